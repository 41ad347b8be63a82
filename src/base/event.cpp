#include "base/event.h"

namespace kelpwing::base {

void Event::Set() {
  {
    std::lock_guard lock(mu_);
    set_ = true;
  }
  cv_.notify_all();
}

bool Event::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

void Event::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return set_; });
}

bool Event::WaitFor(Context::Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return set_; });
}

bool Event::WaitFor(const Context& ctx) const {
  bool ended = false;  // under mu_
  // Made before taking the lock: the hook runs at once, on this thread, when ctx is already done.
  auto hook = ctx.AfterFunc([&] {
    {
      std::lock_guard lock(mu_);
      ended = true;
    }
    cv_.notify_all();
  });
  bool set;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_ || ended; });
    set = set_;
  }
  hook.Stop();  // waits for a hook running on another thread: `ended` outlives it
  return set;
}

}  // namespace kelpwing::base
