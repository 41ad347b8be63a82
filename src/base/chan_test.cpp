#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kelpwing::base {
namespace {

using namespace std::chrono_literals;

TEST(Chan, BufferedKeepsOrderAndDrainsAfterClose) {
  Chan<int> ch(3);
  ASSERT_TRUE(ch.Send(1));
  ASSERT_TRUE(ch.Send(2));
  EXPECT_TRUE(ch.TrySend(3));
  EXPECT_FALSE(ch.TrySend(4));  // full
  ch.Close();
  EXPECT_TRUE(Is(ch.Send(5).error(), kChanClosed));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Chan, UnbufferedSendWaitsForReceiver) {
  Chan<std::string> ch;
  EXPECT_FALSE(ch.TrySend("nobody listens"));
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    ASSERT_TRUE(ch.Send("hello"));
    sent = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Recv(), "hello");
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Chan, UnbufferedSendCancelledWithdrawsValue) {
  Chan<int> ch;
  auto ctx = Context::Background().WithTimeout(20ms);
  auto st = ch.Send(ctx, 42);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kDeadlineExceeded));
  EXPECT_EQ(ch.TryRecv(), std::nullopt);
}

TEST(Chan, CloseWakesBlockedReceiversAndSenders) {
  Chan<int> ch;
  std::atomic<int> receivers_done{0};
  std::vector<std::jthread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      EXPECT_EQ(ch.Recv(), std::nullopt);
      ++receivers_done;
    });
  }
  Chan<int> full(1);
  ASSERT_TRUE(full.Send(1));
  std::jthread blocked_sender([&] { EXPECT_TRUE(Is(full.Send(2).error(), kChanClosed)); });
  std::this_thread::sleep_for(20ms);
  ch.Close();
  full.Close();
  ts.clear();
  blocked_sender.join();
  EXPECT_EQ(receivers_done.load(), 4);
}

TEST(Chan, RecvWithContextReturnsContextError) {
  Chan<int> ch(1);
  auto ctx = Context::Background().WithCancel();
  std::jthread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  auto r = ch.Recv(ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kCanceled));
  EXPECT_EQ(ch.RecvFor(5ms), std::nullopt);
}

TEST(Chan, ManyProducersManyConsumersLoseNothing) {
  Chan<int> ch(8);
  constexpr int kPer = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < 3; ++c) {
      consumers.emplace_back([&] {
        while (auto v = ch.Recv()) {
          sum += *v;
          ++count;
        }
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < 3; ++p) {
        producers.emplace_back([&] {
          for (int i = 1; i <= kPer; ++i) ASSERT_TRUE(ch.Send(i));
        });
      }
    }
    ch.Close();
  }
  EXPECT_EQ(count.load(), 3 * kPer);
  EXPECT_EQ(sum.load(), 3L * kPer * (kPer + 1) / 2);
}

}  // namespace
}  // namespace kelpwing::base
