// Event: a one-shot latch. Once set it stays set; waiters wake when it is set, or when the
// context or timeout they wait with ends first.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"

namespace kelpwing::base {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the event and wakes every waiter. Later calls do nothing.
  void Set();
  bool IsSet() const;
  // Blocks until set.
  void Wait() const;
  // Blocks until set or the timeout passes; true when set.
  bool WaitFor(Context::Clock::duration timeout) const;
  // Blocks until set or `ctx` is done; true when set (a set event wins over a done context).
  bool WaitFor(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace kelpwing::base
