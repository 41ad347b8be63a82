#include <signal.h>

#include <cerrno>
#include <ctime>
#include <thread>

#include "platform/signals.h"

namespace kelpwing::platform {

namespace {
sigset_t watchedSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void PrepareSignals() {
  // A write to a closed pipe or socket is an error value (EPIPE) where it happens, not the end
  // of the program.
  signal(SIGPIPE, SIG_IGN);
  sigset_t set = watchedSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void RestoreSignals() {
  sigset_t set = watchedSet();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

struct SignalWatcher::Impl {
  std::jthread thread;
};

SignalWatcher::SignalWatcher(std::function<void()> on_signal) : impl_(std::make_unique<Impl>()) {
  // The signals stay blocked in every thread; this one collects them.
  impl_->thread = std::jthread([fn = std::move(on_signal)](std::stop_token st) {
    sigset_t set = watchedSet();
    const timespec tick{0, 100 * 1000 * 1000};
    while (!st.stop_requested()) {
      int sig = sigtimedwait(&set, nullptr, &tick);
      if (st.stop_requested()) break;
      if (sig == SIGINT || sig == SIGTERM) fn();
    }
  });
}

SignalWatcher::~SignalWatcher() {
  // Wake the watcher at once rather than at its next tick (a headless command would otherwise
  // wait up to the tick before it exits): a terminate signal sent to that thread alone, which it
  // takes as the stop.
  impl_->thread.request_stop();
  pthread_kill(impl_->thread.native_handle(), SIGTERM);
}

}  // namespace kelpwing::platform
