#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kelpwing::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  auto bg = Context::Background();
  bg.Cancel();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelReachesDescendantsNotParents) {
  auto parent = Context::Background().WithCancel();
  auto child = parent.WithCancel();
  auto grandchild = child.WithTimeout(1h);
  auto sibling = parent.WithCancel();
  child.Cancel(Error("stopped by user"));
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(*grandchild.Err(), kCanceled));
  EXPECT_EQ(grandchild.Cause()->Message(), "stopped by user");
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  // A child made from a done parent is done at once.
  EXPECT_TRUE(child.WithCancel().Done());
}

TEST(Context, FirstCancelWins) {
  auto c = Context::Background().WithCancel();
  c.Cancel(Error("first"));
  c.Cancel(Error("second"));
  EXPECT_EQ(c.Cause()->Message(), "first");
}

TEST(Context, DeadlineCancelsWithDeadlineExceeded) {
  auto c = Context::Background().WithTimeout(20ms);
  EXPECT_TRUE(c.WaitFor(5s));
  EXPECT_TRUE(Is(*c.Err(), kDeadlineExceeded));
  // The child keeps the earlier deadline of its parent.
  auto parent = Context::Background().WithTimeout(1h);
  auto child = parent.WithTimeout(2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  // A deadline already in the past.
  EXPECT_TRUE(Context::Background().WithTimeout(-1s).Done());
}

TEST(Context, WithoutCancelSurvivesParent) {
  auto parent = Context::Background().WithCancel();
  auto detached = parent.WithoutCancel().WithTimeout(1h);
  parent.Cancel();
  EXPECT_FALSE(detached.Done());
}

TEST(Context, WaitersWokenByCancelFromAnotherThread) {
  auto c = Context::Background().WithCancel();
  std::atomic<int> woken{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&] {
      c.Wait();
      ++woken;
    });
  }
  std::this_thread::sleep_for(10ms);
  std::jthread canceller([&] { c.Cancel(); });
  waiters.clear();
  EXPECT_EQ(woken.load(), 8);
}

TEST(Context, AfterFuncRunsOnceOnCancelAndNotAfterStop) {
  auto c = Context::Background().WithCancel();
  std::atomic<int> ran{0}, stopped_ran{0};
  auto h = c.AfterFunc([&] { ++ran; });
  auto h2 = c.AfterFunc([&] { ++stopped_ran; });
  EXPECT_TRUE(h2.Stop());
  c.Cancel();
  c.Cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(stopped_ran.load(), 0);
  EXPECT_FALSE(h.Stop());
  // Registered on a done context: runs at once.
  int now = 0;
  auto h3 = c.AfterFunc([&] { ++now; });
  EXPECT_EQ(now, 1);
}

TEST(Context, StopWaitsForRunningHook) {
  auto c = Context::Background().WithCancel();
  std::atomic<bool> started{false}, finished{false};
  auto h = c.AfterFunc([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::jthread t([&] { c.Cancel(); });
  while (!started) std::this_thread::yield();
  EXPECT_FALSE(h.Stop());  // already running: Stop waits for it to end
  EXPECT_TRUE(finished.load());
}

TEST(Context, SleepForEndsEarlyOnCancel) {
  auto c = Context::Background().WithCancel();
  std::jthread t([&] {
    std::this_thread::sleep_for(10ms);
    c.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto st = SleepFor(c, 10s);
  EXPECT_FALSE(st.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(SleepFor(Context::Background(), 1ms).has_value());
}

}  // namespace
}  // namespace kelpwing::base
