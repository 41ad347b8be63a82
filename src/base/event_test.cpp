#include "base/event.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kelpwing::base {
namespace {

using namespace std::chrono_literals;

TEST(Event, SetWakesWaitersAndStays) {
  Event e;
  EXPECT_FALSE(e.IsSet());
  EXPECT_FALSE(e.WaitFor(1ms));
  std::jthread setter([&] {
    std::this_thread::sleep_for(10ms);
    e.Set();
  });
  e.Wait();
  EXPECT_TRUE(e.IsSet());
  e.Set();  // a second Set changes nothing
  EXPECT_TRUE(e.WaitFor(0ms));
  EXPECT_TRUE(e.WaitFor(Context::Background()));
}

TEST(Event, WaitForAContextEndsWithTheContext) {
  Event e;
  Context done = Context::Background().WithCancel();
  done.Cancel();
  EXPECT_FALSE(e.WaitFor(done));  // already done: returns at once

  Context later = Context::Background().WithCancel();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(10ms);
    later.Cancel();
  });
  EXPECT_FALSE(e.WaitFor(later));
  EXPECT_TRUE(later.Done());

  Context live = Context::Background().WithCancel();
  std::jthread setter([&] {
    std::this_thread::sleep_for(10ms);
    e.Set();
  });
  EXPECT_TRUE(e.WaitFor(live));
  EXPECT_FALSE(live.Done());
  EXPECT_TRUE(e.WaitFor(done));  // a set event wins over a done context
}

}  // namespace
}  // namespace kelpwing::base
