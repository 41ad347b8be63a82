// Context: a node of a cancellation tree. Cancelling a node cancels all its descendants; a node
// may carry a deadline, after which it cancels itself with kDeadlineExceeded. Blocking
// operations take a Context and return promptly once it is done; AfterFunc hooks blocking I/O
// (closing a socket, aborting a transfer) to the cancellation.
//
// Context is a cheap value (a shared pointer); copies refer to the same node.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace kelpwing::base {

inline const ErrorKind kCanceled{"context canceled"};
inline const ErrorKind kDeadlineExceeded{"context deadline exceeded"};

class Context;

// Registration of an AfterFunc hook. Stop() removes the hook if it has not run yet (returns
// true); if it is running on another thread, Stop() waits until it has finished (returns false).
// Destroying the handle stops it.
class AfterFuncHandle {
 public:
  AfterFuncHandle() = default;
  AfterFuncHandle(AfterFuncHandle&&) noexcept = default;
  AfterFuncHandle& operator=(AfterFuncHandle&& other) noexcept;
  ~AfterFuncHandle();
  bool Stop();

 private:
  friend class Context;
  struct State;
  AfterFuncHandle(std::shared_ptr<void> node, uint64_t id) : node_(std::move(node)), id_(id) {}
  std::shared_ptr<void> node_;
  uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline.
  static Context Background();

  // Children. A child is done when its parent is, or when it is cancelled itself.
  Context WithCancel() const;
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const;
  // A new root that is not cancelled with this one (for work that must finish after a
  // cancellation, usually combined with WithTimeout).
  Context WithoutCancel() const;

  // Cancels this node and its descendants. The first cancellation wins; later calls do nothing.
  // Err() becomes kCanceled; Cause() the given cause (kCanceled when none). No-op on Background.
  void Cancel() const;
  void Cancel(Error cause) const;

  bool Done() const;
  // kCanceled or kDeadlineExceeded once done, else nothing.
  std::optional<Error> Err() const;
  // The cause given to Cancel (or the Err() when none was given), once done.
  std::optional<Error> Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until done.
  void Wait() const;
  // Blocks until done or the timeout passes; true when done.
  bool WaitFor(Clock::duration timeout) const;

  // Runs fn once when the context is done (at once, on this thread, if it already is).
  // fn runs on the cancelling thread: keep it short and never wait inside it.
  [[nodiscard]] AfterFuncHandle AfterFunc(std::function<void()> fn) const;

  struct Node;

 private:
  explicit Context(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  std::shared_ptr<Node> node_;
};

// Sleeps for the duration unless the context ends first; returns the context's error then.
Status SleepFor(const Context& ctx, Context::Clock::duration d);

}  // namespace kelpwing::base
