// ChatService against the real pieces, with the window-less FakeShell as the window: the
// stand-in server (devserver/) as the backend, its local channel and its provider API (behind a
// TLS front, for own-key turns), and the scripted ACP agent (interop/acp_agent.mjs) on PATH under
// the adapters' names. The local store lives in a temporary home folder; Chrome is a browser
// whose tabs never open.
#include "app/chat_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "api/client.h"
#include "base/error.h"
#include "base/text.h"
#include "desktop/chat/chat_testing.h"
#include "desktop/shell/fake.h"
#include "grelkin/standin/standin.h"
#include "mcp/devserver.h"
#include "net/curl.h"
#include "net/sse.h"

namespace kelpwing::app {
namespace {

namespace fs = std::filesystem;
using base::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr auto kWait = 60s;  // a loaded machine starts Node slowly
constexpr const char* kProviderKey = "sk-dev-provider";

base::Context testCtx() { return base::Context::Background().WithTimeout(kWait); }

// Whether the process is gone or has at least ended (a zombie waiting for its parent).
bool ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// The events of one chat as the page gets them: the window events named "chat:" + thread id.
class ChatEvents {
 public:
  ChatEvents(shell::FakeShell& fake, const std::string& thread)
      : fake_(fake), topic_("chat:" + thread) {}

  // The status events up to and including the next one with `status` (tokens are joined into
  // Tokens()); fails the test and gives what came when it does not come within the wait.
  std::vector<Json> Until(std::string_view status) {
    std::vector<Json> seen;
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto all = fake_.Events();
      for (; next_ < all.size(); ++next_) {
        if (all[next_].name != topic_) continue;
        const Json& e = all[next_].data;
        if (e.contains("token")) {
          tokens_ += e["token"].get<std::string>();
          continue;
        }
        seen.push_back(e);
        if (e.value("status", "") == status) {
          ++next_;
          return seen;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no \"" << status << "\" on " << topic_ << "; got " << Json(seen).dump();
    return seen;
  }
  // Waits until the tokens so far hold `text`.
  void UntilToken(std::string_view text) {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (tokens_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      auto all = fake_.Events();
      for (; next_ < all.size(); ++next_) {
        if (all[next_].name == topic_ && all[next_].data.contains("token")) {
          tokens_ += all[next_].data["token"].get<std::string>();
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_THAT(tokens_, HasSubstr(std::string(text)));
  }
  std::string Tokens() { return std::exchange(tokens_, std::string()); }
  const std::string& Topic() const { return topic_; }

 private:
  shell::FakeShell& fake_;
  std::string topic_;
  size_t next_ = 0;
  std::string tokens_;
};

// The error text of a status; "" when it succeeded.
template <class T>
std::string errorText(const base::Result<T>& r) {
  return r ? std::string() : r.error().Message();
}

// Whether SendTurn refuses the chat within a few seconds: a session that has ended takes no
// more turns once its thread has finished (just after its last event).
bool refusesTurns(ChatService& svc, const std::string& chat) {
  for (int i = 0; i < 500; ++i) {
    auto st = svc.SendTurn(chat, "text 1", "");
    if (!st) return st.error().Message() == kChatNotRunning;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::vector<std::string> statuses(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.value("status", "?"));
  return out;
}

class ChatServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fs::path interop = fs::path(KW_SOURCE_DIR) / "interop";
    if (!fs::exists(interop / "node_modules/@agentclientprotocol/sdk/package.json")) return;
    srv_ = mcp::nodepeer::DevServer::Start(KW_SOURCE_DIR, {"--token-delay-ms", "0"}).release();
    if (srv_ == nullptr) return;
    int port = std::stoi(srv_->URL().substr(srv_->URL().rfind(':') + 1));
    front_ = new grelkin::standin::TlsFront(port);
    std::string tmpl = (fs::temp_directory_path() / "kw-chatsvc-bin-XXXXXX").string();
    bin_ = new fs::path(::mkdtemp(tmpl.data()));
    for (const char* name : {"claude-agent-acp", "codex-acp"}) {
      fs::path p = *bin_ / name;
      std::ofstream(p) << "#!/bin/sh\nexec node '" << (interop / "acp_agent.mjs").string()
                       << "' \"$@\"\n";
      fs::permissions(p, fs::perms::owner_all);
    }
    std::ofstream(*bin_ / "ca.pem") << front_->CertificatePEM();
    const char* path = std::getenv("PATH");
    old_path_ = new std::string(path ? path : "/usr/bin:/bin");
    setenv("PATH", (bin_->string() + ":" + *old_path_).c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (old_path_ != nullptr) setenv("PATH", old_path_->c_str(), 1);
    delete old_path_;
    old_path_ = nullptr;
    delete front_;
    front_ = nullptr;
    delete srv_;
    srv_ = nullptr;
    if (bin_ != nullptr) fs::remove_all(*bin_);
    delete bin_;
    bin_ = nullptr;
  }

  void SetUp() override {
    if (srv_ == nullptr) GTEST_SKIP() << "devserver or interop not installed: run scripts/setup";
    home_ = std::make_unique<chat::testing::TempHome>("kw-chatsvc-");
    api_ = api::Client::New(srv_->URL(), srv_->Token());
    svc_ = std::make_unique<ChatService>(
        ChatServiceOptions{.browser = browser_,
                           .model_http = {.ca_file = (*bin_ / "ca.pem").string()},
                           .channel_backoff = 50ms,
                           .channel_wait = 10s,
                           .renew_every = 200ms});
    svc_->SetApplication(&fake_);
    bound_ = svc_->Bind();
  }
  void TearDown() override {
    if (srv_ == nullptr) return;
    svc_.reset();
    call("DELETE", "/admin/faults");
    home_.reset();
  }

  Json call(std::string_view method, std::string_view path, const Json& body = nullptr) {
    Json out;
    auto st = api_->Do(testCtx(), method, path, body.is_null() ? nullptr : &body, &out);
    EXPECT_TRUE(st) << method << " " << path << ": " << (st ? "" : st.error().Message());
    return out;
  }
  // A board of one company and a chat on it.
  std::pair<std::string, std::string> boardAndChat() {
    Json board =
        call("POST", "/admin/datasets",
             Json{{"name", "Тест"},
                  {"rows", {{{"cells", {{"inn", "7707083893"}, {"company_name", "А"}}}}}}});
    std::string dataset = board["id"];
    Json chat = call("POST", "/chats", Json{{"dataset_id", dataset}});
    return {dataset, chat["id"]};
  }
  base::Status open(const std::string& chat, const std::string& dataset,
                    const std::string& token = "") {
    return svc_->OpenChat(chat, dataset, "claude", token.empty() ? srv_->Token() : token,
                          srv_->URL(), "", "");
  }
  chat::Choice choice() const {
    return {.key = kProviderKey,
            .gateway = "https://localhost:" + std::to_string(front_->Port()) + "/provider/v1"};
  }
  // A page call through the service's bindings.
  base::Result<Json> page(const std::string& method, Json args) {
    auto it = bound_.methods.find(method);
    if (it == bound_.methods.end()) return base::Fail("no method " + method);
    return it->second(base::Context::Background(), args);
  }

  // Starts a server-hosted turn and follows its events to the end; the turn's tool results.
  std::vector<Json> serverTurn(const std::string& chat, const std::string& prompt) {
    auto turn = api_->StartTurn(testCtx(), chat, {.prompt = prompt});
    EXPECT_TRUE(turn) << turn.error().Message();
    if (!turn) return {};
    net::Request req{.url = srv_->URL() + "/chats/" + chat + "/turns/" + turn->id + "/events"};
    req.headers.Set("Authorization", "Bearer " + srv_->Token());
    auto resp = net::DefaultTransport()->RoundTrip(testCtx(), req);
    EXPECT_TRUE(resp && resp->status == 200);
    if (!resp) return {};
    net::SseReader events(*resp->body);
    while (auto ev = events.Next()) {
      if (!*ev) break;
      auto data = base::ParseJson((*ev)->data);
      if (!data) continue;
      std::string status = data->value("status", "");
      if (status == "turn_done" || status == "turn_cancelled" || status == "error") break;
    }
    resp->body->Close();
    std::vector<Json> results;
    auto history = api_->ChatHistory(testCtx(), chat);
    for (const auto& m : history ? *history : std::vector<api::ChatMessage>{}) {
      if (m.turn_id != turn->id || m.role != "tool") continue;
      for (const auto& r : m.parts.value("tool_results", Json::array())) results.push_back(r);
    }
    return results;
  }
  // Whether a tool result came from this machine's tools (they answer an object with "status").
  static bool answeredHere(const Json& result) {
    auto out = base::ParseJson(result.value("output", ""));
    return out && out->is_object() && out->contains("status");
  }

  static inline mcp::nodepeer::DevServer* srv_ = nullptr;
  static inline grelkin::standin::TlsFront* front_ = nullptr;
  static inline fs::path* bin_ = nullptr;
  static inline std::string* old_path_ = nullptr;
  std::unique_ptr<chat::testing::TempHome> home_;
  std::shared_ptr<api::Client> api_;
  std::shared_ptr<chat::testing::StuckBrowser> browser_ =
      std::make_shared<chat::testing::StuckBrowser>();
  shell::FakeShell fake_;
  std::unique_ptr<ChatService> svc_;
  shell::Service bound_;
};

// Agent mode: open, a turn with a tool call, a permission answered from the page, a cancelled
// turn, a token that the backend refuses and the fresh one that the next turn uses, close.
TEST_F(ChatServiceTest, AgentChatOpenTurnsCancelAndClose) {
  auto [dataset, chat] = boardAndChat();
  ChatEvents ev(fake_, chat);
  ASSERT_TRUE(open(chat, dataset, "expired-token"));
  auto events = ev.Until("chat_ready");
  EXPECT_EQ(events.back(), (Json{{"status", "chat_ready"},
                                 {"thread_id", chat},
                                 {"messages", 0},
                                 {"agent", "claude"},
                                 {"agent_name", "scripted-agent"}}));

  // The opening token is refused by the backend; the one handed with the next turn is used.
  ASSERT_TRUE(svc_->SendTurn(chat, "call kelpwing read_board {}", "expired-token"));
  EXPECT_THAT(ev.Until("turn_done").back()["answer"].get<std::string>(),
              StartsWith("kelpwing/read_board: error"));
  ASSERT_TRUE(svc_->SendTurn(chat, "call kelpwing read_board {}", srv_->Token()));
  std::string board = ev.Until("turn_done").back()["answer"];
  EXPECT_THAT(board, StartsWith("kelpwing/read_board: {"));
  EXPECT_THAT(board, HasSubstr("7707083893"));
  // An empty token is a token too: the next turn runs without one.
  ASSERT_TRUE(svc_->SendTurn(chat, "call kelpwing read_board {}", ""));
  EXPECT_THAT(ev.Until("turn_done").back()["answer"].get<std::string>(),
              StartsWith("kelpwing/read_board: error"));
  ev.Tokens();

  ASSERT_TRUE(svc_->SendTurn(chat, "tool", srv_->Token()));
  events = ev.Until("turn_done");
  EXPECT_EQ(events.back()["answer"], "прочитал");
  EXPECT_EQ(ev.Tokens(), "прочитал");
  EXPECT_GE(std::ranges::count(statuses(events), "tool_call"), 1) << Json(events).dump();

  ASSERT_TRUE(svc_->SendTurn(chat, "permission", srv_->Token()));
  std::string request = ev.Until("permission_request").back()["request_id"];
  svc_->AnswerPermission(chat, "no-such-request", "yes");  // dropped
  svc_->AnswerPermission(chat, request, "no");
  EXPECT_EQ(ev.Until("turn_done").back()["answer"], "outcome:no");

  ASSERT_TRUE(svc_->SendTurn(chat, "slow", srv_->Token()));
  ev.Until("turn_start");
  ev.UntilToken("s2;");
  svc_->CancelTurn(chat);
  EXPECT_THAT(ev.Until("turn_cancelled").back()["answer"].get<std::string>(), StartsWith("s1;"));

  svc_->CloseChat(chat);
  EXPECT_EQ(ev.Until("chat_ended").back(), (Json{{"status", "chat_ended"}, {"thread_id", chat}}));
  EXPECT_EQ(errorText(svc_->SendTurn(chat, "text 1", "")), kChatNotRunning);
  svc_->CloseChat(chat);  // a second close does nothing
}

// An agent that is neither installed nor runnable through npx: the open succeeds, the page hears
// "agent_missing", and the chat leaves the service by itself.
TEST_F(ChatServiceTest, MissingAgent) {
  if (fs::exists("/usr/local/bin/npx")) GTEST_SKIP() << "npx outside PATH is found anyway";
  fs::path empty = fs::path(std::getenv("HOME")) / "empty-bin";
  fs::create_directories(empty);
  std::string path = std::getenv("PATH");
  setenv("PATH", empty.c_str(), 1);
  auto [dataset, chat] = boardAndChat();
  ChatEvents ev(fake_, chat);
  auto st = svc_->OpenChat(chat, dataset, "codex", srv_->Token(), srv_->URL(), "", "");
  Json missing = ev.Until("agent_missing").back();
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(st);
  EXPECT_EQ(missing["agent"], "codex");
  EXPECT_EQ(missing["installable"], false);
  EXPECT_TRUE(refusesTurns(*svc_, chat));
}

// A second open of one thread stops the first session's agent (and its child) before it returns;
// the new session then works.
TEST_F(ChatServiceTest, SecondOpenOfAThreadStopsTheFirstAgent) {
  auto [dataset, chat] = boardAndChat();
  ChatEvents ev(fake_, chat);
  ASSERT_TRUE(open(chat, dataset));
  ev.Until("chat_ready");
  ASSERT_TRUE(svc_->SendTurn(chat, "spawn", srv_->Token()));
  std::string pids = ev.Until("turn_done").back()["answer"];
  int child = 0, agent = 0;
  ASSERT_EQ(std::sscanf(pids.c_str(), "pid:%d node:%d", &child, &agent), 2) << pids;
  EXPECT_FALSE(ended(agent));

  ASSERT_TRUE(open(chat, dataset));
  EXPECT_TRUE(ended(agent)) << "the first agent " << agent << " still runs";
  EXPECT_TRUE(ended(child)) << "the first agent's child " << child << " still runs";
  ev.Until("chat_ended");
  ev.Until("chat_ready");
  ASSERT_TRUE(svc_->SendTurn(chat, "spawn", srv_->Token()));
  std::string again = ev.Until("turn_done").back()["answer"];
  int agent2 = 0;
  ASSERT_EQ(std::sscanf(again.c_str(), "pid:%d node:%d", &child, &agent2), 2) << again;
  EXPECT_NE(agent2, agent);

  // Opens of the thread at once: each returns, one chat is left and it answers.
  std::vector<std::future<base::Status>> opens;
  for (int i = 0; i < 3; ++i) {
    opens.push_back(std::async(std::launch::async, [&] { return open(chat, dataset); }));
  }
  for (auto& o : opens) {
    ASSERT_EQ(o.wait_for(kWait), std::future_status::ready);
    EXPECT_TRUE(o.get());
  }
  EXPECT_TRUE(ended(agent2));
  ev.Until("chat_ready");
  ASSERT_TRUE(svc_->SendTurn(chat, "text 2", srv_->Token()));
  EXPECT_EQ(ev.Until("turn_done").back()["answer"], "часть 1;часть 2;");
}

// Calls for chats that are not open, empty thread ids, and arguments of the wrong type: each has
// its fixed answer; the cancel, answer, token and close calls never fail.
TEST_F(ChatServiceTest, CallsWithoutAChat) {
  struct Case {
    std::string method;
    Json args;
    std::string error;  // empty: succeeds with null
  };
  const Case cases[] = {
      {"SendTurn", {"t-none", "привет", "tok"}, "чат не запущен"},
      {"StartLocalTurn", {"t-none", "привет", "tok", Json::object()}, "чат не запущен"},
      {"FollowLocalTurn", {"t-none", "turn-1", "tok", Json::object()}, "чат не запущен"},
      {"OpenChat", {"", "b", "claude", "tok", srv_->URL(), "", ""}, "не передан thread_id"},
      {"OpenLocalTools",
       {"", "b", srv_->URL(), srv_->URL() + "/agent", "tok", ""},
       "thread_id required"},
      {"OpenLocalAgent", {"", "b", srv_->URL(), "tok", ""}, "thread_id required"},
      {"OpenChat", {5, "b"}, "неверные аргументы вызова"},
      {"StartLocalTurn", {"t", "x", "tok", "not an object"}, "неверные аргументы вызова"},
      {"ExportSocialInput", {"доска", "not a list"}, "неверные аргументы вызова"},
      {"CancelTurn", {"t-none"}, ""},
      {"AnswerPermission", {"t-none", "r", "o"}, ""},
      {"CloseChat", {"t-none"}, ""},
      {"SetLocalToken", {"t-none", ""}, ""},
      {"CancelLocalTools", {"t-none"}, ""},
      {"CloseLocalTools", {7}, ""},
      {"CancelLocalTurn", {}, ""},
      {"CloseLocalAgent", {"t-none"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.args.dump());
    auto got = page(c.method, c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(got->is_null());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  auto agents = page("ListAgents", Json::array());
  ASSERT_TRUE(agents);
  ASSERT_EQ(agents->size(), 2u);
  EXPECT_EQ((*agents)[0]["kind"], "claude");
  EXPECT_EQ((*agents)[0]["ready"], true);
  EXPECT_EQ((*agents)[1]["kind"], "codex");
}

// A chat id or token with a control character is refused before anything starts: both go into
// the server's request headers.
TEST_F(ChatServiceTest, RefusesHeaderValuesWithControlCharacters) {
  const std::string bad = "t\r\nX-Injected: yes";
  struct Case {
    std::string method;
    Json args;
    std::string field;
  };
  const Case cases[] = {
      {"OpenChat", {bad, "b", "claude", "tok", srv_->URL(), "", ""}, "thread_id"},
      {"OpenChat", {"t", "b", "claude", "tok\n", srv_->URL(), "", ""}, "auth_token"},
      {"SendTurn", {"t", "привет", "tok\r"}, "auth_token"},
      {"OpenLocalTools", {bad, "b", srv_->URL(), srv_->URL() + "/agent", "tok", ""}, "thread_id"},
      {"OpenLocalTools", {"t", "b", srv_->URL(), srv_->URL() + "/agent", "a\nb", ""}, "auth_token"},
      {"SetLocalToken", {"t", "tok\n"}, "auth_token"},
      {"OpenLocalAgent", {"t", "b", srv_->URL(), "tok\x7f", ""}, "auth_token"},
      {"StartLocalTurn", {bad, "привет", "tok", Json::object()}, "thread_id"},
      {"FollowLocalTurn", {"t", "turn-1", "tok\n", Json::object()}, "auth_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.args.dump());
    auto got = page(c.method, c.args);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), base::text::ControlRefusal(c.field));
  }
}

TEST(ChatServiceUserError, TextsByCode) {
  auto backend = [](int status, std::string body) {
    return api::MakeError(api::Error{.method = "POST",
                                     .path = "/chats/c/turns",
                                     .status = status,
                                     .body = std::move(body),
                                     .err = std::nullopt});
  };
  struct Case {
    std::string name;
    base::Error err;
    std::string text;
  };
  const Case cases[] = {
      {"access", base::NewCoded("access_denied", "x"), "Нет доступа к ИИ для этого пространства."},
      {"quota", base::NewCoded("quota_exhausted", "x"), "Квота ИИ исчерпана."},
      {"llm quota", base::NewCoded("llm_quota_exhausted", "x"), "Квота ИИ исчерпана."},
      {"session", base::NewCoded("session_expired", "x"),
       "Сессия истекла: войдите снова, ход продолжится."},
      {"model", base::NewCoded("model_not_allowed", "x"), "Эта модель недоступна."},
      {"mismatch", base::NewCoded("model_mismatch", "x"), "Эта модель недоступна."},
      {"key", base::NewCoded("byok_key_required", "x"),
       "Для своего ключа нужен ключ в настройках."},
      {"route", base::NewCoded("invalid_route", "x"),
       "Проверьте gateway и прокси: разрешены только публичные адреса, gateway — HTTPS, без "
       "учётных данных в URL."},
      {"mode", base::NewCoded("mode_mismatch", "x"),
       "Ход начат с другим источником модели; начните новый ход."},
      {"unknown code", base::NewCoded("what", "x"),
       "Ход прервался из-за ошибки. Попробуйте ещё раз."},
      {"wrapped coded", base::Wrap(base::NewCoded("quota_exhausted", "x"), "старт: %w"),
       "Квота ИИ исчерпана."},
      {"401 without code", backend(401, R"({"detail":"nope"})"),
       "Сессия истекла: войдите снова, ход продолжится."},
      {"backend code", backend(402, R"({"detail":{"code":"llm_quota_exhausted"}})"),
       "Квота ИИ исчерпана."},
      {"turn_unavailable", backend(409, R"({"detail":{"code":"turn_unavailable"}})"),
       "Ход прервался из-за ошибки. Попробуйте ещё раз."},
      {"500", backend(500, "oops"), "Ход прервался из-за ошибки. Попробуйте ещё раз."},
      {"plain", base::Error("Чат уже выполняет запрос."), "Чат уже выполняет запрос."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(userError(c.err).Message(), c.text) << c.name;
  }
  // A plain error stays the same error (its kind too).
  static const base::ErrorKind kind{"своя причина"};
  EXPECT_TRUE(base::Is(userError(base::Error(kind)), kind));
}

// Server mode: the server's turn calls this machine's tools through the channel while they are
// open, and no longer once they are closed.
TEST_F(ChatServiceTest, LocalToolsServeTheServersTurn) {
  auto [dataset, chat] = boardAndChat();
  auto attached = page("OpenLocalTools",
                       {chat, dataset, srv_->URL(), srv_->URL() + "/agent", srv_->Token(), ""});
  ASSERT_TRUE(attached) << attached.error().Message();
  EXPECT_EQ(*attached, Json(true));
  svc_->SetLocalToken(chat, srv_->Token());
  auto results = serverTurn(chat, "/call read_local_cells");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(answeredHere(results[0])) << results[0];

  // A local call that waits for Chrome is stopped by the cancel.
  auto turn = std::async(std::launch::async, [&] {
    return serverTurn(chat, "/call open_social_login {\"network\": \"telegram\"}");
  });
  ASSERT_TRUE(browser_->entered.RecvFor(kWait));
  svc_->CancelLocalTools(chat);
  results = turn.get();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_THAT(results[0].value("output", ""), HasSubstr(chat::kStopped));

  svc_->CloseLocalTools(chat);
  results = serverTurn(chat, "/call read_local_cells");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(answeredHere(results[0])) << results[0];
}

// Own-key mode: a turn hosted here ends with "local_turn_end" on the chat's events and is then
// "done" to follow; a cancel stops a running one; refusals come in the user's words.
TEST_F(ChatServiceTest, LocalAgentTurns) {
  auto [dataset, chat] = boardAndChat();
  ChatEvents ev(fake_, chat);
  ASSERT_TRUE(page("OpenLocalAgent", {chat, dataset, srv_->URL(), srv_->Token(), ""}));
  chat::Choice c = choice();
  ASSERT_TRUE(svc_->StartLocalTurn(chat, "/call read_local_cells {}", srv_->Token(), c));
  std::string turn = ev.Until("local_turn_end").back()["turn_id"];
  EXPECT_EQ(svc_->FollowLocalTurn(chat, turn, srv_->Token(), c).value_or("?"), "done");

  auto err = page("StartLocalTurn", {chat, "привет", srv_->Token(), Json{{"key", " "}}});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "Для своего ключа нужен ключ в настройках.");

  // Refused by the backend with 401 and no code.
  for (const std::string& path : {"/chats/" + chat + "/turns", "/agent/chats/" + chat + "/turns"}) {
    call("POST", "/admin/faults",
         Json{{"path", path},
              {"method", "POST"},
              {"action", "status"},
              {"status", 401},
              {"body", {{"detail", "нет"}}}});
  }
  auto refused = svc_->StartLocalTurn(chat, "привет", srv_->Token(), c);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Сессия истекла: войдите снова, ход продолжится.");
  call("DELETE", "/admin/faults");

  ASSERT_TRUE(svc_->StartLocalTurn(chat, "/call open_social_login {\"network\": \"telegram\"}",
                                   srv_->Token(), c));
  ASSERT_TRUE(browser_->entered.RecvFor(kWait));
  svc_->CancelLocalTurn(chat);
  auto events = ev.Until("local_turn_end");
  EXPECT_THAT(statuses(events), ::testing::Contains("turn_cancelled"));
  svc_->CloseLocalAgent(chat);
  EXPECT_EQ(errorText(svc_->StartLocalTurn(chat, "x", "", c)), kChatNotRunning);
}

// Shutdown with one chat of each kind open closes all three: the agent process is gone, the
// chat has ended, the server's turn no longer reaches the local tools, and no chat is left.
TEST_F(ChatServiceTest, ShutdownClosesEveryKind) {
  auto [dataset, chat] = boardAndChat();
  ChatEvents ev(fake_, chat);
  ASSERT_TRUE(open(chat, dataset));
  ev.Until("chat_ready");
  ASSERT_TRUE(svc_->SendTurn(chat, "spawn", srv_->Token()));
  std::string pids = ev.Until("turn_done").back()["answer"];
  int child = 0, agent = 0;
  ASSERT_EQ(std::sscanf(pids.c_str(), "pid:%d node:%d", &child, &agent), 2) << pids;
  auto attached =
      svc_->OpenLocalTools(chat, dataset, srv_->URL(), srv_->URL() + "/agent", srv_->Token(), "");
  ASSERT_TRUE(attached && *attached);
  ASSERT_TRUE(svc_->OpenLocalAgent(chat, dataset, srv_->URL(), srv_->Token(), ""));

  svc_->Shutdown();
  EXPECT_TRUE(ended(agent));
  EXPECT_TRUE(ended(child));
  ev.Until("chat_ended");
  EXPECT_EQ(errorText(svc_->SendTurn(chat, "x", "")), kChatNotRunning);
  EXPECT_EQ(errorText(svc_->StartLocalTurn(chat, "x", "", choice())), kChatNotRunning);
  auto results = serverTurn(chat, "/call read_local_cells");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(answeredHere(results[0])) << results[0];
}

// What an agent may send that is too much or odd: each turn ends with its outcome and the
// service goes on.
TEST_F(ChatServiceTest, OddAgents) {
  auto [dataset, chat] = boardAndChat();
  ChatEvents ev(fake_, chat);
  ASSERT_TRUE(open(chat, dataset));
  ev.Until("chat_ready");

  // An answer of 200 000 characters, whole, and saved.
  ASSERT_TRUE(svc_->SendTurn(chat, "big 200000", srv_->Token()));
  std::string answer = ev.Until("turn_done").back()["answer"];
  EXPECT_EQ(answer.size(), 200005u);
  EXPECT_EQ(ev.Tokens(), answer);

  // A permission question with 500 options, one of them answered; one with none.
  ASSERT_TRUE(svc_->SendTurn(chat, "ask 500", srv_->Token()));
  Json asked = ev.Until("permission_request").back();
  ASSERT_EQ(asked["options"].size(), 500u);
  svc_->AnswerPermission(chat, asked["request_id"], "o500");
  EXPECT_EQ(ev.Until("turn_done").back()["answer"], "chose:o500");
  ASSERT_TRUE(svc_->SendTurn(chat, "ask 0", srv_->Token()));
  asked = ev.Until("permission_request").back();
  EXPECT_EQ(asked["options"], Json::array());
  svc_->AnswerPermission(chat, asked["request_id"], "yes");  // no such option: refused
  EXPECT_EQ(ev.Until("turn_cancelled").back()["answer"], "aborted");

  // A token event of 100 MB: the line is refused, the agent is dropped, the turn ends in an
  // error that says so and the next one in the "agent ended" message; the session ends.
  ASSERT_TRUE(svc_->SendTurn(chat, "big 100000000", srv_->Token()));
  Json failed = ev.Until("error").back();
  EXPECT_THAT(failed.value("message", ""), HasSubstr("длиннее 64 МиБ"));
  ev.Tokens();
  ASSERT_TRUE(svc_->SendTurn(chat, "text 1", srv_->Token()));
  EXPECT_EQ(ev.Until("error").back()["message"], "Агент завершился — откройте чат заново.");
  ev.Until("chat_ended");
  EXPECT_TRUE(refusesTurns(*svc_, chat));
}

// An agent that dies in the middle of a turn: the turn's error, then the next turn finds it gone.
TEST_F(ChatServiceTest, AgentDiesMidTurn) {
  auto [dataset, chat] = boardAndChat();
  ChatEvents ev(fake_, chat);
  ASSERT_TRUE(open(chat, dataset));
  ev.Until("chat_ready");
  ASSERT_TRUE(svc_->SendTurn(chat, "crash", srv_->Token()));
  EXPECT_THAT(ev.Until("error").back()["message"].get<std::string>(),
              HasSubstr("агент завершил работу"));
  ASSERT_TRUE(svc_->SendTurn(chat, "text 1", srv_->Token()));
  EXPECT_EQ(ev.Until("error").back()["message"], "Агент завершился — откройте чат заново.");
  ev.Until("chat_ended");
  // The chat stays registered until closed, but takes no more turns.
  EXPECT_TRUE(refusesTurns(*svc_, chat));
  svc_->CloseChat(chat);
}

// A thread id with slashes and quotes reaches the server as one escaped path segment and the
// page as its own event name; every mode ends in a message.
TEST_F(ChatServiceTest, ThreadIDWithSlashesAndQuotes) {
  const std::string odd = "../a/b\"c'd\\e?x=1#f";
  ChatEvents ev(fake_, odd);
  ASSERT_TRUE(svc_->OpenChat(odd, "", "claude", srv_->Token(), srv_->URL(), "", ""));
  auto events = ev.Until("chat_ready");
  EXPECT_THAT(events.front()["message"].get<std::string>(),
              StartsWith("История недоступна на бэкенде: "));
  EXPECT_EQ(events.back()["thread_id"], odd);
  ASSERT_TRUE(svc_->SendTurn(odd, "text 1", srv_->Token()));
  EXPECT_EQ(ev.Until("turn_done").back()["answer"], "часть 1;");

  auto tools =
      svc_->OpenLocalTools(odd, "", srv_->URL(), srv_->URL() + "/agent", srv_->Token(), "");
  // The server knows no such chat and refuses its channel.
  EXPECT_EQ(errorText(tools), "localchan: attachment refused");
  ASSERT_TRUE(svc_->OpenLocalAgent(odd, "", srv_->URL(), srv_->Token(), ""));
  auto st = svc_->StartLocalTurn(odd, "привет", srv_->Token(), choice());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "Ход прервался из-за ошибки. Попробуйте ещё раз.");
  svc_->Shutdown();
}

// ---- Local data ----

TEST(ChatServiceExport, SuggestedFileNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "grelkin.csv"},
      {"Клиенты", "Клиенты - grelkin.csv"},
      {"a/b:c\td", "a_b_c_d - grelkin.csv"},
      {"  две  строки ", "  две  строки  - grelkin.csv"},
      {"back\\slash\n\x01", "back_slash__ - grelkin.csv"},
      {"точка.csv", "точка.csv - grelkin.csv"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(exportFileName(name), want) << name;
}

class ChatServiceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<chat::testing::TempHome>("kw-chatsvc-files-");
    dir_ = fs::path(std::getenv("HOME"));
    svc_.SetApplication(&fake_);
  }
  static std::vector<socialimport::BoardRow> rows() {
    return {{.row_key = "7707083893",
             .cells = {{"inn", "7707083893"},
                       {"company_name", "Ромашка, ООО"},
                       {"instagram", "https://instagram.com/Romashka"},
                       {"decision_makers", Json{{"people", {"Иванов Иван"}}}}}},
            {.row_key = "r2", .cells = {{"company_name", "Без ссылок"}}}};
  }

  std::unique_ptr<chat::testing::TempHome> home_;
  fs::path dir_;
  shell::FakeShell fake_;
  ChatService svc_{ChatServiceOptions{.browser = std::make_shared<chat::testing::StuckBrowser>()}};
};

TEST_F(ChatServiceFiles, ExportAsksWhereAndWritesOwnerOnly) {
  fs::path target = dir_ / "out.csv";
  fake_.QueueDialogAnswer(target.string());
  auto path = svc_.ExportSocialInput("Доска: весна/лето", rows());
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, target.string());
  std::ifstream in(target);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text,
            "inn,company,telegram,instagram,vk,people\n"
            "7707083893,\"Ромашка, ООО\",,https://instagram.com/Romashka,,Иванов Иван\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto dialogs = fake_.Dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].message, "Сохранить ссылки и ЛПР для grelkin");
  EXPECT_EQ(dialogs[0].button, "Сохранить");
  EXPECT_EQ(dialogs[0].file_name, "Доска_ весна_лето - grelkin.csv");
  ASSERT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].name, "CSV");
  EXPECT_EQ(dialogs[0].filters[0].pattern, "*.csv");
  EXPECT_TRUE(dialogs[0].can_create_folders);
}

TEST_F(ChatServiceFiles, ExportRefusalsAndCancel) {
  // Cancelled: no path, no error, no file.
  auto cancelled = svc_.ExportSocialInput("доска", rows());
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, "");

  EXPECT_EQ(errorText(svc_.ExportSocialInput("доска", {rows()[1]})),
            "ни у одной строки нет ссылки на Telegram, Instagram или VK");
  fake_.QueueDialogAnswer(base::Fail("диалог не открылся"));
  EXPECT_EQ(errorText(svc_.ExportSocialInput("доска", rows())), "диалог не открылся");
  fake_.QueueDialogAnswer((dir_ / "нет-такой-папки" / "x.csv").string());
  EXPECT_THAT(errorText(svc_.ExportSocialInput("доска", rows())),
              StartsWith("не удалось сохранить файл: "));

  ChatService no_app{
      ChatServiceOptions{.browser = std::make_shared<chat::testing::StuckBrowser>()}};
  EXPECT_EQ(errorText(no_app.ExportSocialInput("доска", rows())), "приложение ещё не готово");
  EXPECT_EQ(errorText(no_app.ImportSocialResults("b", rows())), "приложение ещё не готово");
}

// The findings of several files go into the board's social_lpr column, which the local data
// calls then show and delete.
TEST_F(ChatServiceFiles, ImportReadsTheChosenFilesIntoTheStore) {
  fs::path ig = dir_ / "ig.jsonl", tg = dir_ / "tg.ndjson";
  std::ofstream(ig)
      << R"({"profile":"https://www.instagram.com/romashka/","matches":[{"person":"Иванов Иван","profile_url":"https://www.instagram.com/ivan.ivanov/","score":90,"confidence":"high"}],"status":"ok"})"
      << "\n";
  std::ofstream(tg) << "\n";
  fake_.QueueFilesAnswer(std::vector<std::string>{ig.string(), tg.string()});
  auto summary = svc_.ImportSocialResults("board-1", rows());
  ASSERT_TRUE(summary) << summary.error().Message();
  ASSERT_TRUE(summary->has_value());
  EXPECT_EQ((*summary)->rows, 1);
  EXPECT_EQ((*summary)->networks.at("instagram").people, 1);

  auto dialogs = fake_.Dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Результаты grelkin");
  EXPECT_EQ(dialogs[0].message, "Выберите файлы JSONL, которые записал grelkin (--out)");
  EXPECT_EQ(dialogs[0].button, "Импортировать");
  ASSERT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].name, "JSON Lines");
  EXPECT_EQ(dialogs[0].filters[0].pattern, "*.jsonl;*.json;*.ndjson");

  auto social = [this] {
    std::optional<localstore::Cell> found;
    auto cells = svc_.LocalCells("board-1");
    EXPECT_TRUE(cells) << errorText(cells);
    for (auto& c : cells ? *cells : std::vector<localstore::Cell>{}) {
      if (c.row_key == "7707083893" && c.column_key == "social_lpr") found = c;
    }
    return found;
  };
  auto keys = [this] {
    std::vector<std::string> out;
    auto columns = svc_.LocalColumns("board-1");
    EXPECT_TRUE(columns) << errorText(columns);
    for (const auto& c : columns ? *columns : std::vector<localstore::Column>{}) {
      out.push_back(c.key);
    }
    return out;
  };
  auto cell = social();
  ASSERT_TRUE(cell);
  EXPECT_THAT(cell->value.dump(), HasSubstr("ivan.ivanov"));
  EXPECT_THAT(keys(), ::testing::Contains("social_lpr"));
  ASSERT_TRUE(svc_.DeleteLocalColumn("board-1", "social_lpr"));
  EXPECT_THAT(keys(), ::testing::Not(::testing::Contains("social_lpr")));
  EXPECT_FALSE(social());
  EXPECT_TRUE(svc_.LocalCells("no-such-board")->empty());
}

TEST_F(ChatServiceFiles, ImportRefusalsAndCancel) {
  auto cancelled = svc_.ImportSocialResults("board-1", rows());
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(cancelled->has_value());

  EXPECT_EQ(errorText(svc_.ImportSocialResults("", rows())), "таблица не выбрана");
  fake_.QueueFilesAnswer(base::Fail("диалог не открылся"));
  EXPECT_EQ(errorText(svc_.ImportSocialResults("board-1", rows())), "диалог не открылся");

  fs::path ok = dir_ / "ok.jsonl";
  std::ofstream(ok) << "\n";
  fake_.QueueFilesAnswer(std::vector<std::string>{ok.string(), (dir_ / "нет.jsonl").string()});
  EXPECT_EQ(errorText(svc_.ImportSocialResults("board-1", rows())),
            "не удалось открыть нет.jsonl: open " + (dir_ / "нет.jsonl").string() +
                ": no such file or directory");
}

}  // namespace
}  // namespace kelpwing::app
