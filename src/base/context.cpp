#include "base/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kelpwing::base {

struct Context::Node : std::enable_shared_from_this<Context::Node> {
  bool cancellable = true;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  // done, for the checks made without the lock (an answer stream checks after every part).
  std::atomic<bool> ended{false};
  std::optional<Error> err;
  std::optional<Error> cause;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<Node>> children;
  size_t prune_at = 16;
  std::map<uint64_t, std::function<void()>> hooks;
  uint64_t next_hook = 1;
  bool hooks_running = false;
  std::thread::id hook_thread;

  void cancel(const Error& e, const Error& c) {
    std::vector<std::weak_ptr<Node>> kids;
    std::map<uint64_t, std::function<void()>> fns;
    {
      std::lock_guard lock(mu);
      if (done || !cancellable) return;
      done = true;
      err = e;
      cause = c;
      ended.store(true, std::memory_order_release);
      kids.swap(children);
      fns.swap(hooks);
      hooks_running = true;
      hook_thread = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->cancel(e, c);
    }
    for (auto& [id, fn] : fns) fn();
    {
      std::lock_guard lock(mu);
      hooks_running = false;
    }
    cv.notify_all();
  }

  void adopt(const std::shared_ptr<Node>& child) {
    std::optional<Error> e, c;
    {
      std::lock_guard lock(mu);
      if (!done) {
        if (children.size() >= prune_at) {
          std::erase_if(children, [](const std::weak_ptr<Node>& w) { return w.expired(); });
          prune_at = std::max<size_t>(16, children.size() * 2);
        }
        children.push_back(child);
        return;
      }
      e = err;
      c = cause;
    }
    child->cancel(*e, *c);
  }
};

namespace {

// One thread for every deadline in the process: it cancels nodes whose deadline has passed.
class Timers {
 public:
  static Timers& Get() {
    static Timers timers;
    return timers;
  }

  void Add(Context::Clock::time_point when, std::weak_ptr<Context::Node> node) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(when, std::move(node));
    }
    cv_.notify_one();
  }

 private:
  Timers() : thread_([this](std::stop_token st) { run(st); }) {}
  ~Timers() {
    thread_.request_stop();
    cv_.notify_one();
  }

  void run(std::stop_token st) {
    std::unique_lock lock(mu_);
    while (!st.stop_requested()) {
      if (queue_.empty()) {
        cv_.wait(lock, st, [&] { return !queue_.empty(); });
        continue;
      }
      auto when = queue_.begin()->first;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, st, when, [&] { return queue_.begin()->first < when; });
        continue;
      }
      auto node = queue_.begin()->second.lock();
      queue_.erase(queue_.begin());
      if (node) {
        lock.unlock();
        node->cancel(Error(kDeadlineExceeded), Error(kDeadlineExceeded));
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::Node>> queue_;
  std::jthread thread_;
};

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<Node> root = [] {
    auto n = std::make_shared<Node>();
    n->cancellable = false;
    return n;
  }();
  return Context(root);
}

Context Context::WithCancel() const {
  auto child = std::make_shared<Node>();
  {
    std::lock_guard lock(node_->mu);
    child->deadline = node_->deadline;
  }
  if (node_->cancellable) node_->adopt(child);
  return Context(child);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  Context c = WithCancel();
  {
    std::lock_guard lock(c.node_->mu);
    if (c.node_->deadline && *c.node_->deadline <= deadline) return c;
    c.node_->deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    c.node_->cancel(Error(kDeadlineExceeded), Error(kDeadlineExceeded));
  } else {
    Timers::Get().Add(deadline, c.node_);
  }
  return c;
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

Context Context::WithoutCancel() const { return Background().WithCancel(); }

void Context::Cancel() const { node_->cancel(Error(kCanceled), Error(kCanceled)); }
void Context::Cancel(Error cause) const { node_->cancel(Error(kCanceled), cause); }

bool Context::Done() const { return node_->ended.load(std::memory_order_acquire); }

std::optional<Error> Context::Err() const {
  if (!node_->ended.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(node_->mu);
  return node_->err;
}

std::optional<Error> Context::Cause() const {
  std::lock_guard lock(node_->mu);
  return node_->cause;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(node_->mu);
  return node_->deadline;
}

void Context::Wait() const {
  std::unique_lock lock(node_->mu);
  node_->cv.wait(lock, [&] { return node_->done; });
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock lock(node_->mu);
  return node_->cv.wait_for(lock, timeout, [&] { return node_->done; });
}

AfterFuncHandle Context::AfterFunc(std::function<void()> fn) const {
  {
    std::lock_guard lock(node_->mu);
    if (!node_->cancellable) return {};
    if (!node_->done) {
      uint64_t id = node_->next_hook++;
      node_->hooks.emplace(id, std::move(fn));
      return AfterFuncHandle(node_, id);
    }
  }
  fn();
  return {};
}

AfterFuncHandle& AfterFuncHandle::operator=(AfterFuncHandle&& other) noexcept {
  if (this != &other) {
    Stop();
    node_ = std::move(other.node_);
    id_ = other.id_;
    other.node_.reset();
  }
  return *this;
}

AfterFuncHandle::~AfterFuncHandle() { Stop(); }

bool AfterFuncHandle::Stop() {
  if (!node_) return false;
  auto node = std::static_pointer_cast<Context::Node>(node_);
  node_.reset();
  std::unique_lock lock(node->mu);
  if (node->hooks.erase(id_) > 0) return true;
  if (node->hook_thread != std::this_thread::get_id()) {
    node->cv.wait(lock, [&] { return !node->hooks_running; });
  }
  return false;
}

Status SleepFor(const Context& ctx, Context::Clock::duration d) {
  if (ctx.WaitFor(d)) return Fail(*ctx.Err());
  return {};
}

}  // namespace kelpwing::base
