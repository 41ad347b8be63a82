// Interrupt (Ctrl+C) and terminate signals turned into a callback, so a headless command can
// cancel its context instead of being killed.
#pragma once

#include <functional>
#include <memory>

namespace kelpwing::platform {

// Call once at the very start of main, before any thread exists: from then on interrupt and
// terminate are delivered only to a SignalWatcher (or, with none, handled as usual once
// RestoreSignals is called), and a write to a closed pipe fails with EPIPE instead of killing
// the program (SIGPIPE is ignored). A child process inherits ignored signals: whoever starts one
// resets SIGPIPE, SIGINT and SIGTERM to their defaults in it (POSIX_SPAWN_SETSIGDEF) and gives it
// an empty signal mask.
void PrepareSignals();
void RestoreSignals();

// While it lives, every interrupt or terminate signal calls on_signal (on the watcher's own
// thread) instead of ending the process.
class SignalWatcher {
 public:
  explicit SignalWatcher(std::function<void()> on_signal);
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelpwing::platform
