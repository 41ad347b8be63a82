// The channel client against a scripted loopback channel: the retry delays, the ready signal,
// the wire form of calls and results, and a call stopped by the server.
#include "agent/localchan/localchan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/chan.h"
#include "net/httplib_server.h"

namespace kelpwing::agent::localchan {
namespace {

using base::Context;
using Clock = std::chrono::steady_clock;

// Answers every call with "ok" unless told to wait for its context; notes what it was given.
class Recorder : public Executor {
 public:
  Result Call(const Context& ctx, const std::string& turn, const std::string& tool,
              const std::string& args) override {
    {
      std::lock_guard lk(mu);
      seen.push_back(turn + "|" + tool + "|" + args);
    }
    entered.TrySend(1);
    if (block) {
      ctx.Wait();
      left.TrySend(1);
    }
    return {.output = "ok"};
  }
  void TurnCancelled(const std::string& turn) override { cancelled.TrySend(turn); }

  bool block = false;
  std::mutex mu;
  std::vector<std::string> seen;
  base::Chan<int> entered{8};
  base::Chan<int> left{8};
  base::Chan<std::string> cancelled{8};
};

// A channel whose attach answers follow a script: a status, or (0) an event stream of the given
// events, each sent once the previous step's wait is over.
struct Channel {
  struct Answer {
    int status = 0;
    std::vector<std::string> events;
    std::function<void()> before_last;  // runs before the last event (when given)
  };
  explicit Channel(std::vector<Answer> script) : script_(std::move(script)) {
    http.Server().Post("/agent/chats/c1/local", [this](const httplib::Request&,
                                                       httplib::Response& res) {
      Answer a;
      {
        std::lock_guard lk(mu);
        attaches.push_back(Clock::now());
        a = next_ < script_.size() ? script_[next_++] : Answer{.status = 404};
      }
      if (a.status != 0) {
        res.status = a.status;
        return;
      }
      res.set_chunked_content_provider("text/event-stream", [a](size_t, httplib::DataSink& sink) {
        for (size_t i = 0; i < a.events.size(); ++i) {
          if (i + 1 == a.events.size() && a.before_last) a.before_last();
          sink.write(a.events[i].data(), a.events[i].size());
        }
        sink.done();
        return true;
      });
    });
    http.Server().Post(R"(/agent/chats/c1/local/([^/]+))", [this](const httplib::Request& req,
                                                                  httplib::Response& res) {
      std::lock_guard lk(mu);
      posts.push_back(req.matches[1].str() + "|" + req.get_header_value("X-Kelpwing-Local") + "|" +
                      req.get_header_value("Authorization") + "|" + req.body);
      posted.TrySend(1);
      res.status = 204;
    });
    EXPECT_TRUE(http.Start());
  }

  std::mutex mu;
  std::vector<Clock::time_point> attaches;
  std::vector<std::string> posts;
  base::Chan<int> posted{8};

 private:
  std::vector<Answer> script_;
  size_t next_ = 0;

 public:
  net::HttplibServer http;  // last: stopped before the state its handlers use
};

Client::Options options(const Channel& ch, std::shared_ptr<Executor> exec) {
  return {.url = ch.http.URL() + "/agent/",
          .chat = "c1",
          .token = [] { return std::string("tok"); },
          .exec = std::move(exec),
          .backoff = std::chrono::milliseconds(40)};
}

TEST(Client, RetriesWithDoublingDelaysThenServesCalls) {
  auto exec = std::make_shared<Recorder>();
  std::shared_ptr<Channel> ch;
  ch = std::make_shared<Channel>(std::vector<Channel::Answer>{
      {.status = 500},
      {.status = 502},
      {.events = {"data: {\"attached\": \"att_1\"}\n\n",
                  // One event in two data lines; blank arguments.
                  "event: message\ndata: {\"call\": {\"id\": \"call 1\", \"turn\": \"t1\",\n"
                  "data: \"tool\": \"echo\"}}\n\n",
                  ": a comment\n\n"},
       .before_last = [&] { ASSERT_TRUE(ch->posted.RecvFor(std::chrono::seconds(30))); }},
  });
  int ready = 0;
  auto o = options(*ch, exec);
  o.on_ready = [&] { ++ready; };
  Client c(std::move(o));
  auto st = c.Run(Context::Background().WithTimeout(std::chrono::seconds(30)));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrRefused));  // the fourth attach is answered 404

  std::lock_guard lk(ch->mu);
  ASSERT_EQ(ch->attaches.size(), 4u);
  using std::chrono::milliseconds;
  EXPECT_GE(ch->attaches[1] - ch->attaches[0], milliseconds(40));
  EXPECT_GE(ch->attaches[2] - ch->attaches[1], milliseconds(80));
  EXPECT_GE(ch->attaches[3] - ch->attaches[2], milliseconds(40));  // attached: back to the base
  EXPECT_EQ(ready, 1);
  EXPECT_TRUE(c.Ready());
  EXPECT_EQ(exec->seen, (std::vector<std::string>{"t1|echo|"}));
  // The id went out escaped as one path segment; the server reads it back whole.
  EXPECT_EQ(ch->posts, (std::vector<std::string>{"call 1|att_1|Bearer tok|{\"output\":\"ok\"}"}));
}

TEST(Client, ServerCancelStopsTheCallAndNothingIsPosted) {
  auto exec = std::make_shared<Recorder>();
  exec->block = true;
  auto ch = std::make_shared<Channel>(std::vector<Channel::Answer>{
      {.events = {"data: {\"attached\": \"att_1\"}\n\n",
                  "data: {\"call\": {\"id\": \"c9\", \"turn\": \"t1\", \"tool\": \"slow\", "
                  "\"args\": {\"a\": 1}}}\n\n",
                  "data: {\"cancel\": \"c9\"}\n\n", "data: {\"cancel\": \"gone\"}\n\n",
                  "data: not json\n\n", "data: {\"turn_cancelled\": \"t1\"}\n\n"},
       .before_last = [&] { ASSERT_TRUE(exec->left.RecvFor(std::chrono::seconds(30))); }},
  });
  Client c(options(*ch, exec));
  auto st = c.Run(Context::Background().WithTimeout(std::chrono::seconds(30)));
  EXPECT_TRUE(base::Is(st.error(), kErrRefused));
  EXPECT_EQ(exec->cancelled.RecvFor(std::chrono::seconds(1)), "t1");
  EXPECT_EQ(exec->seen, (std::vector<std::string>{"t1|slow|{\"a\":1}"}));
  std::lock_guard lk(ch->mu);
  EXPECT_TRUE(ch->posts.empty());
}

TEST(Client, CallsBeyondTheRunningLimitAreRefused) {
  auto exec = std::make_shared<Recorder>();
  exec->block = true;
  std::vector<std::string> events = {"data: {\"attached\": \"att_1\"}\n\n"};
  for (int i = 0; i <= 64; ++i) {
    events.push_back(fmt::format(
        "data: {{\"call\": {{\"id\": \"c{}\", \"turn\": \"t1\", \"tool\": \"slow\"}}}}\n\n", i));
  }
  events.push_back(": end\n\n");
  std::shared_ptr<Channel> ch;
  ch = std::make_shared<Channel>(
      std::vector<Channel::Answer>{{.events = events, .before_last = [&] {
                                      ASSERT_TRUE(ch->posted.RecvFor(std::chrono::seconds(30)));
                                    }}});
  Client c(options(*ch, exec));
  auto st = c.Run(Context::Background().WithTimeout(std::chrono::seconds(30)));
  EXPECT_TRUE(base::Is(st.error(), kErrRefused));
  std::lock_guard lk(ch->mu);
  EXPECT_EQ(ch->posts, (std::vector<std::string>{
                           "c64|att_1|Bearer tok|{\"is_error\":true,\"output\":\"Слишком много "
                           "одновременных вызовов.\"}"}));
  std::lock_guard lk2(exec->mu);
  EXPECT_EQ(exec->seen.size(), 64u);
}

TEST(Client, ACallNoThreadCanRunIsAnsweredWithAnError) {
  // The system refuses the call's thread: the server gets an error result, the client goes on.
  auto exec = std::make_shared<Recorder>();
  auto ch = std::make_shared<Channel>(std::vector<Channel::Answer>{
      {.events = {"data: {\"attached\": \"att_1\"}\n\n",
                  "data: {\"call\": {\"id\": \"c1\", \"turn\": \"t1\", \"tool\": \"x\"}}\n\n"}}});
  auto o = options(*ch, exec);
  o.start_thread = [](std::function<void()>) -> base::Result<std::jthread> {
    return base::Fail("Resource temporarily unavailable");
  };
  Client c(std::move(o));
  auto st = c.Run(Context::Background().WithTimeout(std::chrono::seconds(30)));
  EXPECT_TRUE(base::Is(st.error(), kErrRefused));
  std::lock_guard lk(ch->mu);
  EXPECT_EQ(ch->posts, (std::vector<std::string>{
                           "c1|att_1|Bearer tok|{\"is_error\":true,\"output\":\"Не удалось "
                           "запустить вызов: Resource temporarily unavailable\"}"}));
  std::lock_guard lk2(exec->mu);
  EXPECT_TRUE(exec->seen.empty());
}

TEST(Client, ResultWireForm) {
  EXPECT_EQ(Json(Result{.output = "x"}).dump(), R"({"output":"x"})");
  EXPECT_EQ(Json(Result{.output = "x", .is_error = true}).dump(),
            R"({"is_error":true,"output":"x"})");
}

}  // namespace
}  // namespace kelpwing::agent::localchan
