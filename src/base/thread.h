// Starting a thread where the system may refuse one (too many threads, no memory for a stack):
// the refusal is an error value for the caller to report, never a std::system_error escaping
// into a callback of a C library.
#pragma once

#include <functional>
#include <thread>

#include "base/error.h"

namespace kelpwing::base {

// Starts a thread running fn, or fails when the system cannot start one.
Result<std::jthread> StartThread(std::function<void()> fn);

// The signature of StartThread, for callers that let a test replace it (a starter that fails).
using ThreadStarter = std::function<Result<std::jthread>(std::function<void()> fn)>;

// Starts fn through starter when one is set (a test's), through StartThread otherwise.
Result<std::jthread> StartThread(const ThreadStarter& starter, std::function<void()> fn);

}  // namespace kelpwing::base
