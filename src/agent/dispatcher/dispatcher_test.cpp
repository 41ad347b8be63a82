#include "agent/dispatcher/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <barrier>
#include <future>
#include <thread>

namespace kelpwing::agent::dispatcher {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

// A real pipe as the dispatcher's input; the test writes command lines into it.
struct Input {
  int fds[2] = {-1, -1};
  Input() { EXPECT_EQ(pipe(fds), 0); }
  ~Input() {
    CloseWriter();
    close(fds[0]);
  }
  void Write(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = write(fds[1], s.data(), s.size());
      ASSERT_GT(n, 0);
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  void CloseWriter() {
    if (fds[1] >= 0) close(fds[1]);
    fds[1] = -1;
  }
};

std::vector<std::string> messages(const events::Recorder& rec) {
  std::vector<std::string> out;
  for (const auto& e : rec.Events())
    out.push_back(e.value("status", "") + ": " + e.value("message", ""));
  return out;
}

struct LineCase {
  std::string name;
  std::string input;
  std::vector<std::string> turns;
  std::string token = "t0";
  bool cancel_pending = false;
  std::optional<std::string> answer;  // option id answered for request "q1"
  size_t errors = 0;
};

class LinesTest : public testing::TestWithParam<LineCase> {};

// Feeds the lines, closes the input, and takes every turn as the session would.
TEST_P(LinesTest, Effects) {
  const LineCase& c = GetParam();
  events::Recorder rec;
  Input in;
  Dispatcher d("t0", &rec);
  auto [slot, remove] = d.Await("q1");
  d.StartInput(in.fds[0]);
  in.Write(c.input);
  in.CloseWriter();
  std::vector<std::string> turns;
  std::vector<std::string> tokens;
  while (auto turn = d.Turns().Recv()) {
    turns.push_back(*turn);
    tokens.push_back(d.Token());
  }
  EXPECT_THAT(turns, ElementsAreArray(c.turns));
  EXPECT_EQ(d.Token(), c.token);
  // The token of a line is set before its turn is queued.
  if (!tokens.empty()) {
    EXPECT_EQ(tokens.back(), c.token);
  }
  auto [turn_ctx, end] = d.BeginTurn(base::Context::Background());
  EXPECT_EQ(turn_ctx.Done(), c.cancel_pending);
  end();
  auto answer = slot->TryRecv();
  EXPECT_EQ(answer.has_value(), c.answer.has_value());
  if (answer && c.answer) {
    EXPECT_EQ(answer->request_id, "q1");
    EXPECT_EQ(answer->option_id, *c.answer);
  }
  remove();
  EXPECT_EQ(rec.Events().size(), c.errors) << testing::PrintToString(messages(rec));
  for (const auto& e : rec.Events()) EXPECT_EQ(e.value("status", ""), "warning");
}

INSTANTIATE_TEST_SUITE_P(
    Dispatcher, LinesTest,
    testing::Values(
        LineCase{"Prompt", "{\"prompt\":\"p\"}\n", {"p"}},
        LineCase{"UpperCaseCancel", "{\"command\":\"CANCEL\"}\n", {}, "t0", true},
        LineCase{"StopWordEndsReading",
                 "{\"prompt\":\"a\"}\n{\"command\":\"Exit\"}\n{\"prompt\":\"b\"}\n",
                 {"a"}},
        LineCase{"EveryStopWord", "{\"command\":\"quit\"}\n{\"prompt\":\"x\"}\n", {}},
        LineCase{"StopEnd", "{\"command\":\"END\"}\n{\"prompt\":\"x\"}\n", {}},
        LineCase{"Stop", "{\"command\":\"stop\"}\n{\"prompt\":\"x\"}\n", {}},
        LineCase{"TokenThenTurn", "{\"auth_token\":\"t1\",\"prompt\":\"p\"}\n", {"p"}, "t1"},
        LineCase{"EmptyTokenClears", "{\"auth_token\":\"\"}\n", {}, ""},
        LineCase{
            "CancelWinsOverPrompt", "{\"command\":\"cancel\",\"prompt\":\"p\"}\n", {}, "t0", true},
        LineCase{"RequestBeforePrompt", "{\"prompt\":\"p\",\"request\":\"r\"}\n", {"r"}},
        LineCase{"EmptyMessageSkipped", "{\"message\":\"\",\"prompt\":\"p\"}\n", {"p"}},
        LineCase{"AnswerWithoutOption", "{\"request_id\":\"q1\"}\n", {}, "t0", false, ""},
        LineCase{"Answer",
                 "{\"request_id\":\"q1\",\"option_id\":\"allow\",\"prompt\":\"no\"}\n",
                 {},
                 "t0",
                 false,
                 "allow"},
        LineCase{"FirstAnswerWins",
                 "{\"request_id\":\"q1\",\"option_id\":\"a\"}\n{\"request_id\":\"q1\",\"option_"
                 "id\":\"b\"}\n",
                 {},
                 "t0",
                 false,
                 "a"},
        LineCase{"UnknownRequestDropped", "{\"request_id\":\"zz\",\"option_id\":\"a\"}\n", {}},
        LineCase{"UnknownCommandFallsThrough", "{\"command\":\"hello\",\"prompt\":\"p\"}\n", {"p"}},
        LineCase{"BlankLinesAndCarriageReturns", "  \r\n\n{\"prompt\":\"p\"}\r\n\t\n", {"p"}},
        LineCase{"LastLineWithoutFeed", "{\"prompt\":\"a\"}\n{\"prompt\":\"b\"}", {"a", "b"}},
        // Malformed lines are reported and the session goes on with the next line.
        LineCase{"ListAndPlainTextReported",
                 "[1,2]\nhello\n{\"prompt\":\"p\"}\n",
                 {"p"},
                 "t0",
                 false,
                 std::nullopt,
                 2},
        // A token with a control character (JSON escapes it) would go into request headers:
        // it is refused, the held one stays, and the rest of the line still counts.
        LineCase{"TokenWithLineBreakRefused",
                 "{\"auth_token\":\"t1\\r\\nX-Injected: yes\",\"prompt\":\"p\"}\n"
                 "{\"auth_token\":\"t\\u0000\"}\n",
                 {"p"},
                 "t0",
                 false,
                 std::nullopt,
                 2},
        LineCase{"WrongTypeReportedAndAbsent",
                 "{\"message\":5,\"prompt\":\"m\"}\n{\"auth_token\":7,\"command\":true}\n",
                 {"m"},
                 "t0",
                 false,
                 std::nullopt,
                 3}),
    [](const auto& info) { return info.param.name; });

TEST(DispatcherTest, MalformedLineErrorTexts) {
  events::Recorder rec;
  Input in;
  Dispatcher d("", &rec);
  d.StartInput(in.fds[0]);
  in.Write("not json\n{\"prompt\":[]}\n");
  in.CloseWriter();
  while (d.Turns().Recv()) {
  }
  EXPECT_THAT(
      messages(rec),
      ElementsAre(
          "warning: Строка команды пропущена: нужен объект JSON в одной строке.",
          "warning: Поле \"prompt\" в строке команды должно быть строкой — оно пропущено."));
}

TEST(DispatcherTest, TokenWithControlCharactersIsRefusedInRussian) {
  events::Recorder rec;
  Dispatcher d("t0", &rec);
  Input in;
  d.StartInput(in.fds[0]);
  in.Write("{\"auth_token\":\"a\\nb\"}\n");
  in.CloseWriter();
  while (d.Turns().Recv()) {
  }
  EXPECT_THAT(messages(rec),
              ElementsAre("warning: Значение \"auth_token\" содержит управляющие символы "
                          "(например, перевод строки) и не принято."));
  EXPECT_EQ(d.Token(), "t0");
}

TEST(DispatcherTest, OverlongLineStopsReadingWithAnError) {
  events::Recorder rec;
  Dispatcher d("", &rec);
  // An endless line: the reader gives up after 16 MiB and closes the queue.
  d.Start([](char* buf, size_t cap) -> base::Result<size_t> {
    std::memset(buf, 'x', cap);
    return cap;
  });
  EXPECT_FALSE(d.Turns().Recv().has_value());
  EXPECT_THAT(messages(rec),
              ElementsAre("warning: Строка команды длиннее 16 МиБ — приём команд остановлен."));
}

// A cancel from another thread racing the turn's registration is never lost, and never reaches
// the turn after it.
TEST(DispatcherTest, CancelRacingBeginTurn) {
  Dispatcher d("");
  for (int i = 0; i < 2000; ++i) {
    std::barrier start(2);
    std::thread canceller([&] {
      start.arrive_and_wait();
      d.Cancel();
    });
    start.arrive_and_wait();
    auto [ctx, end] = d.BeginTurn(base::Context::Background());
    canceller.join();
    // The cancel either found the running turn or was pending when it began.
    ASSERT_TRUE(ctx.Done()) << "iteration " << i;
    end();
    auto [next, end_next] = d.BeginTurn(base::Context::Background());
    ASSERT_FALSE(next.Done()) << "iteration " << i;
    end_next();
  }
}

TEST(DispatcherTest, CancelBetweenTurnsCancelsTheNextOnly) {
  Dispatcher d("");
  auto [first, end_first] = d.BeginTurn(base::Context::Background());
  end_first();
  EXPECT_TRUE(first.Done()) << "the end function releases the turn's context";
  d.Cancel();
  auto [second, end_second] = d.BeginTurn(base::Context::Background());
  EXPECT_TRUE(second.Done());
  EXPECT_TRUE(base::Is(*second.Err(), base::kCanceled));
  end_second();
  auto [third, end_third] = d.BeginTurn(base::Context::Background());
  EXPECT_FALSE(third.Done());
  d.Cancel();
  EXPECT_TRUE(third.Done());
  end_third();
}

TEST(DispatcherTest, ParentContextReachesTheTurn) {
  Dispatcher d("");
  auto parent = base::Context::Background().WithCancel();
  auto [turn, end] = d.BeginTurn(parent);
  EXPECT_FALSE(turn.Done());
  parent.Cancel();
  EXPECT_TRUE(turn.Done());
  end();
}

// Standard input closes while a turn runs: the turn is not cancelled and completes; then the
// session finds the queue closed and ends.
TEST(DispatcherTest, InputClosedMidTurn) {
  Input in;
  Dispatcher d("");
  d.StartInput(in.fds[0]);
  in.Write("{\"prompt\":\"one\"}\n");
  auto turn = d.Turns().Recv();
  ASSERT_EQ(turn, "one");
  auto [ctx, end] = d.BeginTurn(base::Context::Background());
  in.CloseWriter();
  // The queue closes once the reader has seen the end of input.
  EXPECT_FALSE(d.Turns().Recv().has_value());
  EXPECT_FALSE(ctx.Done());
  end();
  EXPECT_FALSE(d.Turns().Recv().has_value());
}

// A prompt that arrives during a turn waits in the hand-over; a cancel sent after it is read
// only once the session has taken that prompt, so it cancels the new turn, not the running one.
TEST(DispatcherTest, HandOverHoldsLaterLines) {
  Input in;
  Dispatcher d("");
  d.StartInput(in.fds[0]);
  in.Write("{\"prompt\":\"one\"}\n");
  ASSERT_EQ(d.Turns().Recv(), "one");
  auto [first, end_first] = d.BeginTurn(base::Context::Background());
  in.Write("{\"prompt\":\"two\"}\n{\"command\":\"cancel\"}\n");
  // Give the reader every chance to (wrongly) read past the waiting prompt.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(first.Done());
  end_first();
  ASSERT_EQ(d.Turns().Recv(), "two");
  in.CloseWriter();
  EXPECT_FALSE(d.Turns().Recv().has_value());  // the reader has read the cancel by now
  auto [second, end_second] = d.BeginTurn(base::Context::Background());
  EXPECT_TRUE(second.Done());
  end_second();
}

TEST(DispatcherTest, PushTurnHandsOverAndFailsOnceClosed) {
  Dispatcher d("");
  std::thread session([&] { EXPECT_EQ(d.Turns().Recv(), "desk"); });
  EXPECT_TRUE(d.PushTurn("desk").has_value());
  session.join();
  // A turn queued while the chat is being closed is dropped, not a crash.
  std::thread closer([&] { d.End(); });
  auto st = d.PushTurn("late");
  closer.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::kChanClosed));
  d.End();  // closing twice does nothing
}

TEST(DispatcherTest, RepliesFromServiceCalls) {
  Dispatcher d("");
  auto [slot, remove] = d.Await("r1");
  d.Reply("r1", "first");
  d.Reply("r1", "second");
  auto got = slot->TryRecv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->option_id, "first");
  EXPECT_FALSE(slot->TryRecv().has_value());
  remove();
  d.Reply("r1", "late");  // after the request was resolved: dropped
  EXPECT_FALSE(slot->TryRecv().has_value());
  d.SetToken("fresh");
  EXPECT_EQ(d.Token(), "fresh");
}

// A session that ends on its own (a fatal error) destroys the dispatcher while the input is
// still open: the blocked read is interrupted, nothing hangs.
TEST(DispatcherTest, DestroyedWhileInputStaysOpen) {
  Input in;
  auto d = std::make_unique<Dispatcher>("");
  d->StartInput(in.fds[0]);
  in.Write("{\"prompt\":\"nobody takes this\"}\n");
  auto done = std::async(std::launch::async, [&] { d.reset(); });
  EXPECT_EQ(done.wait_for(20s), std::future_status::ready) << "the reader was not interrupted";
}

}  // namespace
}  // namespace kelpwing::agent::dispatcher
