// Hand-overs between threads that ThreadSanitizer cannot see: work queued through a library that
// is not built with the sanitizer (GLib's main loop, whose locks are futexes of its own). The
// queueing thread calls HandOver on the queued object before queueing it; the thread that runs it
// calls TakeOver on the same object first. Both do nothing outside a thread sanitizer build.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace kelpwing::base {

inline void HandOver([[maybe_unused]] void* object) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(object);
#endif
}

inline void TakeOver([[maybe_unused]] void* object) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(object);
#endif
}

}  // namespace kelpwing::base
