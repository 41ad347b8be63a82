#include "grelkin/browser/browser.h"

#include <gtest/gtest.h>

#include <thread>

namespace grelkin::browser {
namespace {

using namespace std::chrono_literals;

TEST(WaitUntil, HoldsAtOnceWithoutSleeping) {
  int calls = 0;
  // An interval far longer than the test's budget: a sleep before the first check would hang.
  EXPECT_TRUE(WaitUntil(Context::Background(), 1h, 1h, [&] { return ++calls == 1; }));
  EXPECT_EQ(calls, 1);
}

TEST(WaitUntil, ChecksUntilTheConditionHolds) {
  int calls = 0;
  EXPECT_TRUE(WaitUntil(Context::Background(), 1h, 1ms, [&] { return ++calls == 5; }));
  EXPECT_EQ(calls, 5);
}

TEST(WaitUntil, GivesUpAfterTheTimeout) {
  int calls = 0;
  EXPECT_FALSE(WaitUntil(Context::Background(), 20ms, 5ms, [&] {
    ++calls;
    return false;
  }));
  EXPECT_GE(calls, 2);
}

TEST(WaitUntil, StopsWhenTheContextEnds) {
  auto ctx = Context::Background().WithCancel();
  std::jthread canceller([&] { ctx.Cancel(); });
  EXPECT_FALSE(WaitUntil(ctx, 1h, 1h, [] { return false; }));
}

TEST(Sleep, ReturnsTheContextError) {
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto st = Sleep(ctx, 1h);
  ASSERT_FALSE(st);
  EXPECT_TRUE(kelpwing::base::Is(st.error(), kelpwing::base::kCanceled));
  EXPECT_TRUE(Sleep(Context::Background(), 1ms));
}

}  // namespace
}  // namespace grelkin::browser
