// The start of the window, step by step, for measuring it (bench/shell.sh): with the environment
// variable KELPWING_START_TRACE set to a non-empty value, each step goes to standard error as
// one line "kelpwing start: STEP EPOCH_MS", the wall-clock time of the step in milliseconds since
// the epoch, so a caller that noted the time it started the process subtracts. Without the
// variable nothing is written. The steps, in order: "main" (the program runs), "module" (the window
// module and its libraries are loaded), then the shell's (AppOptions::on_start_step): "display",
// "window", "mapped", "committed", "loaded", "painted". Any thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kelpwing::app {

inline bool StartTraced() {
  static const bool traced = [] {
    const char* v = std::getenv("KELPWING_START_TRACE");
    return v != nullptr && *v != '\0';
  }();
  return traced;
}

inline double EpochMilliseconds() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

inline void TraceStart(std::string_view step, double epoch_ms) {
  if (!StartTraced()) return;
  std::fprintf(stderr, "kelpwing start: %.*s %.1f\n", static_cast<int>(step.size()), step.data(),
               epoch_ms);
}

inline void TraceStart(std::string_view step) {
  if (StartTraced()) TraceStart(step, EpochMilliseconds());
}

}  // namespace kelpwing::app
