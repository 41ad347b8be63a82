// End to end on the stand-in server: a server-hosted turn calls this machine's local tools
// through the local channel; the channel survives a cut stream and ends on a refusal. The local
// store lives in a temporary home folder.
#include "desktop/chat/builtintools.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>

#include "desktop/chat/chat_testing.h"
#include "mcp/devserver.h"
#include "net/curl.h"
#include "net/sse.h"

namespace kelpwing::chat {
namespace {

namespace stdfs = std::filesystem;
using base::Context;
using base::Json;
using mcp::nodepeer::DevServer;

// Whether a tool result came from this machine's tools: they answer a JSON object with a
// "status"; the server's own texts for a missing or broken channel are plain sentences.
bool answeredHere(const Json& result) {
  auto out = base::ParseJson(result.value("output", ""));
  return out && out->is_object() && out->contains("status");
}

Context testCtx() { return Context::Background().WithTimeout(std::chrono::seconds(60)); }

using testing::StuckBrowser;
using testing::TempHome;

class LocalChannel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { srv_ = DevServer::Start(KW_SOURCE_DIR); }
  static void TearDownTestSuite() { srv_.reset(); }
  void SetUp() override {
    if (!srv_) GTEST_SKIP() << "devserver is not installed (run scripts/setup)";
    home_ = std::make_unique<TempHome>("kw-chat-");
    api_ = api::Client::New(srv_->URL(), srv_->Token());
    Json body = {{"title", "local"}}, out;
    auto st = api_->Do(testCtx(), "POST", "/chats", &body, &out);
    ASSERT_TRUE(st) << st.error().Message();
    chat_ = out.value("id", "");
  }
  void TearDown() override {
    if (!srv_) return;
    admin("DELETE", "/admin/faults", nullptr);
    home_.reset();
  }

  LocalToolsOptions options(std::string chat) {
    return {.builtin = {.chat_id = std::move(chat),
                        .api_base = srv_->URL(),
                        .token = srv_->Token(),
                        .browser = browser_},
            .agent_url = srv_->URL() + "/agent/",
            .backoff = std::chrono::milliseconds(50)};
  }
  void admin(const char* method, const char* path, const Json* body) {
    api::Client c(srv_->URL(), "");
    auto st = c.Do(Context::Background(), method, path, body, nullptr);
    ASSERT_TRUE(st) << st.error().Message();
  }

  // Starts a server-hosted turn and follows its events to the end; the turn's tool results.
  // `started` runs once the turn has started.
  std::vector<Json> runServerTurn(const std::string& prompt, std::string want_end = "turn_done",
                                  const std::function<void(const std::string&)>& started = {}) {
    auto turn = api_->StartTurn(testCtx(), chat_, {.prompt = prompt});
    EXPECT_TRUE(turn) << turn.error().Message();
    if (!turn) return {};
    if (started) started(turn->id);
    net::Request req{.url = srv_->URL() + "/chats/" + chat_ + "/turns/" + turn->id + "/events"};
    req.headers.Set("Authorization", "Bearer " + srv_->Token());
    auto resp = net::DefaultTransport()->RoundTrip(testCtx(), req);
    EXPECT_TRUE(resp && resp->status == 200);
    if (!resp) return {};
    net::SseReader events(*resp->body);
    std::string end;
    while (auto ev = events.Next()) {
      if (!*ev) break;
      auto data = base::ParseJson((*ev)->data);
      if (!data) continue;
      std::string status = data->value("status", "");
      if (status == "turn_done" || status == "turn_cancelled" || status == "error") {
        end = status;
        break;
      }
    }
    resp->body->Close();
    EXPECT_EQ(end, want_end);
    std::vector<Json> results;
    auto history = api_->ChatHistory(testCtx(), chat_);
    EXPECT_TRUE(history);
    for (const auto& m : history ? *history : std::vector<api::ChatMessage>{}) {
      if (m.turn_id != turn->id || m.role != "tool") continue;
      for (const auto& r : m.parts.value("tool_results", Json::array())) results.push_back(r);
    }
    return results;
  }

  static inline std::unique_ptr<DevServer> srv_;
  std::shared_ptr<StuckBrowser> browser_ = std::make_shared<StuckBrowser>();
  std::shared_ptr<api::Client> api_;
  std::string chat_;
  std::unique_ptr<TempHome> home_;
};

TEST_F(LocalChannel, ServerTurnCallsTheLocalToolsThroughTheChannel) {
  auto lt = OpenLocalTools(options(chat_));
  ASSERT_TRUE(lt) << lt.error().Message();
  EXPECT_TRUE(lt->second);

  // A call with blank arguments and one with an unknown network: both answered by this
  // machine's tools (the server's own texts for a missing channel would say so).
  auto results =
      runServerTurn("/call read_local_cells\n/call open_social_login {\"network\": \"myspace\"}");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["name"], "read_local_cells");
  EXPECT_TRUE(answeredHere(results[0])) << results[0];
  EXPECT_NE(
      results[1]["output"].get<std::string>().find("network должен быть telegram или instagram"),
      std::string::npos)
      << results[1];
  lt->first->Close();
}

TEST_F(LocalChannel, ReattachesAfterTheStreamIsCut) {
  // The attachment's stream breaks in the middle of the event after "attached" (the first call).
  Json cut = {{"path", "/agent/chats/" + chat_ + "/local"},
              {"method", "POST"},
              {"action", "cut"},
              {"after_events", 1}};
  admin("POST", "/admin/faults", &cut);
  auto lt = OpenLocalTools(options(chat_));
  ASSERT_TRUE(lt) << lt.error().Message();
  ASSERT_TRUE(lt->second);

  auto lost = runServerTurn("/call read_local_cells {}");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0]["output"], "Связь с компьютером пользователя прервалась.");

  // The client attached again on its own; the next turn reaches the tools.
  std::vector<Json> again;
  for (int i = 0; i < 100; ++i) {
    again = runServerTurn("/call read_local_cells {}");
    if (again.size() == 1 && answeredHere(again[0])) break;
    // Not attached yet: the server answered for the missing channel; wait one backoff.
    base::SleepFor(Context::Background(), std::chrono::milliseconds(50));
  }
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(answeredHere(again[0])) << again[0];
  lt->first->Close();
}

TEST_F(LocalChannel, ServerCancelStopsTheRunningLocalCall) {
  auto lt = OpenLocalTools(options(chat_));
  ASSERT_TRUE(lt) << lt.error().Message();
  ASSERT_TRUE(lt->second);
  // The call waits in the browser until the server's "cancel" ends it here.
  auto results = runServerTurn("/call open_social_login {\"network\": \"telegram\"}",
                               "turn_cancelled", [&](const std::string& turn) {
                                 ASSERT_TRUE(browser_->entered.RecvFor(std::chrono::seconds(30)));
                                 ASSERT_TRUE(api_->CancelTurn(testCtx(), chat_, turn));
                               });
  EXPECT_TRUE(browser_->left.RecvFor(std::chrono::seconds(30)));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["output"], "Остановлено.");
  lt->first->Close();
}

TEST_F(LocalChannel, RefusedAttachEndsOpenWithItsError) {
  struct Case {
    const char* name;
    bool unknown_chat;  // else a 403 answer
  };
  for (const Case& c : {Case{"403", false}, Case{"404 unknown chat", true}}) {
    SCOPED_TRACE(c.name);
    if (!c.unknown_chat) {
      Json refuse = {
          {"path", "/agent/chats/" + chat_ + "/local"}, {"action", "status"}, {"status", 403}};
      admin("POST", "/admin/faults", &refuse);
    }
    auto lt = OpenLocalTools(options(c.unknown_chat ? "chat_missing" : chat_));
    ASSERT_FALSE(lt);
    EXPECT_TRUE(base::Is(lt.error(), agent::localchan::kErrRefused));
    EXPECT_EQ(lt.error().Message(), "localchan: attachment refused");
  }
}

// A thread of the tools that the system refuses (the in-memory server's, then the channel's) is
// an error of OpenLocalTools, and the thread that did start is ended with it.
TEST_F(LocalChannel, ARefusedThreadEndsOpenWithAnError) {
  for (int refused : {1, 2}) {
    SCOPED_TRACE(refused);
    int started = 0;
    LocalToolsOptions o = options(chat_);
    o.builtin.start_thread = [&](std::function<void()> fn) -> base::Result<std::jthread> {
      if (++started == refused) return base::Fail("Resource temporarily unavailable");
      return std::jthread(std::move(fn));
    };
    auto lt = OpenLocalTools(std::move(o));
    ASSERT_FALSE(lt);
    EXPECT_EQ(lt.error().Message(),
              "Не удалось запустить локальные инструменты: Resource temporarily unavailable");
    EXPECT_EQ(started, refused);
  }
}

TEST_F(LocalChannel, CancelStopsTheRunningCallOnly) {
  auto tools = BuiltinTools::Open(options(chat_).builtin);
  ASSERT_TRUE(tools) << tools.error().Message();
  auto& t = **tools;
  agent::localchan::Result stuck;
  std::jthread running([&] {
    stuck = t.Call(testCtx(), "turn_1", "open_social_login", R"({"network": "telegram"})");
  });
  ASSERT_TRUE(browser_->entered.RecvFor(std::chrono::seconds(30)));
  t.Cancel();
  running.join();
  EXPECT_EQ(stuck.output, "Остановлено.");
  EXPECT_TRUE(stuck.is_error);

  auto after = t.Call(testCtx(), "turn_1", "open_social_login", R"({"network": "myspace"})");
  EXPECT_FALSE(after.output.empty());
  EXPECT_NE(after.output, "Остановлено.");
  t.Close();
}

}  // namespace
}  // namespace kelpwing::chat
