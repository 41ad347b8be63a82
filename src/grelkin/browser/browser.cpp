#include "grelkin/browser/browser.h"

namespace grelkin::browser {

Status Sleep(const Context& ctx, std::chrono::steady_clock::duration d) {
  return kelpwing::base::SleepFor(ctx, d);
}

bool WaitUntil(const Context& ctx, std::chrono::steady_clock::duration timeout,
               std::chrono::steady_clock::duration interval, const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!Sleep(ctx, interval)) return false;
  }
}

}  // namespace grelkin::browser
