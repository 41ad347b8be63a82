// Interrupt (Ctrl+C) and terminate signals turned into a callback, so a headless command can
// cancel its context instead of being killed.
#pragma once

#include <functional>
#include <memory>

namespace kelpwing::platform {

// Call once at the very start of main, before any thread exists: from then on interrupt and
// terminate are delivered only to a SignalWatcher (or, with none, handled as usual once
// RestoreSignals is called).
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
