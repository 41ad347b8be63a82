#include "base/thread.h"

#include <system_error>

namespace kelpwing::base {

Result<std::jthread> StartThread(std::function<void()> fn) {
  try {
    return std::jthread(std::move(fn));
  } catch (const std::system_error& e) {
    return Fail(e.what());
  }
}

Result<std::jthread> StartThread(const ThreadStarter& starter, std::function<void()> fn) {
  return starter ? starter(std::move(fn)) : StartThread(std::move(fn));
}

}  // namespace kelpwing::base
