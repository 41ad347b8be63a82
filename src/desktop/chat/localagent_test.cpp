// Own-key turns end to end on the stand-in server: the agent starts a turn, hosts it here and
// sends its model requests to the stand-in's provider endpoint behind an HTTPS front (a
// throwaway certificate given as the CA file), directly or through a CONNECT proxy that wants a
// password. The server's request journal and attempt list show what reached it; standard error
// is captured for the log lines. The local store lives in a temporary home folder.
#include "desktop/chat/localagent.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "desktop/chat/chat_testing.h"
#include "grelkin/standin/standin.h"
#include "mcp/devserver.h"

namespace kelpwing::chat {
namespace {

namespace stdfs = std::filesystem;
using base::Context;
using base::Json;
using mcp::nodepeer::DevServer;

constexpr const char* kProviderKey = "sk-dev-provider";
constexpr const char* kProxyPassword = "пароль-прокси-7f3a";

Context testCtx() { return Context::Background().WithTimeout(std::chrono::seconds(60)); }

// An emitter whose events a test can wait for.
class Events : public agent::events::Emitter {
 public:
  void Emit(const Json& value) override {
    std::lock_guard lk(mu_);
    all_.push_back(value);
    cv_.notify_all();
  }
  // The first event with this status (waits up to a minute); null when none came.
  Json Wait(const std::string& status) {
    std::unique_lock lk(mu_);
    Json found;
    cv_.wait_for(lk, std::chrono::seconds(60), [&] {
      for (const auto& e : all_) {
        if (e.value("status", "") == status) {
          found = e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> Statuses() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& e : all_) {
      if (e.contains("status")) out.push_back(e["status"].get<std::string>());
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> all_;
};

using testing::StuckBrowser;
using testing::TempHome;

// A forward proxy for HTTPS: answers CONNECT (with the right Basic credentials) by tunnelling
// to the named port on 127.0.0.1, and records every request head it gets.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::string credentials_base64) : want_(std::move(credentials_base64)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::jthread([this] { acceptLoop(); });
  }
  ~ConnectProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    {
      std::lock_guard lk(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    conns_.clear();  // joins
    ::close(fd_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard lk(mu_);
      open_.push_back(c);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    {
      std::lock_guard lk(mu_);
      heads_.push_back(head);
    }
    auto reply = [&](const char* text) { (void)!::write(c, text, strlen(text)); };
    if (head.find("Proxy-Authorization: Basic " + want_ + "\r\n") == std::string::npos) {
      return reply("HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    }
    size_t colon = head.find(':', head.find(' ') + 1);
    if (!head.starts_with("CONNECT ") || colon == std::string::npos) {
      return reply("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
    }
    int port = std::atoi(head.c_str() + colon + 1);
    int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      return reply("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    }
    reply("HTTP/1.1 200 Connection established\r\n\r\n");
    pollfd fds[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) <= 0) break;
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) done = true;
      }
      if (done) break;
    }
    ::close(up);
  }

  std::string want_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;  // guards heads_, open_ and conns_
  std::vector<std::string> heads_;
  std::vector<int> open_;
  std::vector<std::jthread> conns_;
  std::jthread accept_;
};

std::string base64(std::string_view in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += t[(v >> k) & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += rest == 2 ? t[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

class LocalAgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = DevServer::Start(KW_SOURCE_DIR, {"--token-delay-ms", "0"});
    if (!srv_) return;
    int port = std::stoi(srv_->URL().substr(srv_->URL().rfind(':') + 1));
    front_ = std::make_unique<grelkin::standin::TlsFront>(port);
    ca_file_ = stdfs::temp_directory_path() / ("kw-localagent-ca-" + std::to_string(::getpid()));
    std::ofstream(ca_file_) << front_->CertificatePEM();
  }
  static void TearDownTestSuite() {
    front_.reset();
    srv_.reset();
    stdfs::remove(ca_file_);
  }
  void SetUp() override {
    if (!srv_) GTEST_SKIP() << "devserver is not installed (run scripts/setup)";
    home_ = std::make_unique<TempHome>("kw-localagent-");
    api_ = api::Client::New(srv_->URL(), srv_->Token());
    Json body = {{"title", "свой ключ"}}, out;
    auto st = api_->Do(testCtx(), "POST", "/chats", &body, &out);
    ASSERT_TRUE(st) << st.error().Message();
    chat_ = out.value("id", "");
    admin("POST", "/admin/journal");
  }
  void TearDown() override {
    if (!srv_) return;
    if (agent_) agent_->Close();
    admin("DELETE", "/admin/faults");
    admin("DELETE", "/admin/journal");
    Json q = {{"byok_attempts", 10000}};
    admin("POST", "/admin/quotas", &q);
    home_.reset();
  }

  Json admin(const char* method, const std::string& path, const Json* body = nullptr) {
    Json out;
    auto st = api_->Do(testCtx(), method, path, body, &out);
    EXPECT_TRUE(st) << path << ": " << st.error().Message();
    return out;
  }
  std::vector<Json> journal() {
    return admin("GET", "/admin/journal").value("requests", Json::array());
  }
  std::vector<Json> attempts(const std::string& turn) {
    return admin("GET", "/admin/attempts?turn_id=" + turn);
  }
  api::Turn serverTurn(const std::string& id) {
    auto t = api_->GetTurn(testCtx(), chat_, id);
    EXPECT_TRUE(t) << t.error().Message();
    return t.value_or(api::Turn{});
  }

  void open(std::shared_ptr<social::Browser> browser = nullptr,
            base::ThreadStarter start_thread = nullptr) {
    auto a = OpenLocalAgent({.thread = chat_,
                             .api_base = srv_->URL() + "/",
                             .token = srv_->Token(),
                             .events = events_,
                             .browser = std::move(browser),
                             .model_http = {.ca_file = ca_file_.string()},
                             .renew_every = std::chrono::milliseconds(200),
                             .start_thread = std::move(start_thread)});
    ASSERT_TRUE(a) << a.error().Message();
    agent_ = *a;
  }
  Choice choice() const {
    return {.key = kProviderKey,
            .gateway = "https://localhost:" + std::to_string(front_->Port()) + "/provider/v1"};
  }

  static inline std::unique_ptr<DevServer> srv_;
  static inline std::unique_ptr<grelkin::standin::TlsFront> front_;
  static inline stdfs::path ca_file_;
  std::unique_ptr<TempHome> home_;
  std::shared_ptr<api::Client> api_;
  std::string chat_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  std::shared_ptr<LocalAgent> agent_;
};

// One own-key turn with a server tool and a local tool, straight to the gateway or through a
// proxy with a password: every model request is one begun and one finished attempt with the
// stream's usage; the key reaches only the model endpoint and the proxy password only the
// proxy, and neither is in any log line.
class OwnKeyTurn : public LocalAgentTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OwnKeyTurn, EndToEnd) {
  const bool via_proxy = GetParam();
  ConnectProxy proxy(base64(std::string("иван:") + kProxyPassword));
  base::log::SetDebug(true);
  ::testing::internal::CaptureStderr();
  open();
  Choice c = choice();
  if (via_proxy) {
    c.proxy = proxy.URL();
    c.proxy_user = "иван";
    c.proxy_password = kProxyPassword;
  }
  auto st = agent_->Start("/call read_local_cells {}\n/call list_boards {}", srv_->Token(), c);
  Json end = events_->Wait("local_turn_end");
  agent_->Close();
  std::string log = ::testing::internal::GetCapturedStderr();
  base::log::SetDebug(false);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_FALSE(end.is_null());
  std::string turn = end.value("turn_id", "");

  Json done = events_->Wait("turn_done");
  ASSERT_FALSE(done.is_null()) << Json(events_->Statuses()).dump();
  EXPECT_EQ(done.value("steps", 0), 2);
  EXPECT_EQ(events_->Statuses(), (std::vector<std::string>{"turn_start", "tool_call", "tool_call",
                                                           "turn_done", "local_turn_end"}));
  EXPECT_EQ(serverTurn(turn).status, "done");

  auto requests = journal();
  int model_requests = 0;
  for (const Json& r : requests) {
    std::string url = r.value("url", "");
    std::string all = url + r.value("headers", Json::object()).dump() + r.value("body", "");
    bool to_model = url.starts_with("/provider/v1/");
    if (to_model) {
      ++model_requests;
      EXPECT_EQ(r["headers"].value("authorization", ""), std::string("Bearer ") + kProviderKey);
      Json rest = r;
      rest["headers"].erase("authorization");
      EXPECT_EQ(rest.dump().find(kProviderKey), std::string::npos) << url;
    } else {
      EXPECT_EQ(all.find(kProviderKey), std::string::npos) << url;
    }
    EXPECT_EQ(r.dump().find(Json(kProxyPassword).get<std::string>()), std::string::npos) << url;
  }
  EXPECT_EQ(model_requests, 2);
  EXPECT_EQ(log.find(kProviderKey), std::string::npos) << log;
  EXPECT_EQ(log.find(kProxyPassword), std::string::npos) << log;
  if (via_proxy) {
    auto heads = proxy.Heads();
    ASSERT_FALSE(heads.empty());
    EXPECT_TRUE(heads[0].starts_with("CONNECT localhost:")) << heads[0];
  } else {
    EXPECT_TRUE(proxy.Heads().empty());
  }

  auto att = attempts(turn);
  ASSERT_EQ(att.size(), 2u);
  for (const Json& a : att) {
    EXPECT_EQ(a["start"].value("model", ""), "kelpwing-script");
    EXPECT_EQ(a["start"].value("api", ""), "chat_completions");
    EXPECT_EQ(a["start"].value("max_output_tokens", 0), 4096);
    EXPECT_GT(a["start"].value("input_bytes", 0), 0);
    const Json& f = a["finish"];
    ASSERT_TRUE(f.is_object()) << a.dump();
    EXPECT_EQ(f.value("outcome", ""), "success");
    EXPECT_EQ(f.value("completed", false), true);
    EXPECT_EQ(f.value("sent", false), true);
    EXPECT_EQ(f.value("http_status", 0), 200);
    EXPECT_EQ(f.value("model", ""), "kelpwing-script");
    ASSERT_TRUE(f["usage"].is_object()) << f.dump();
    EXPECT_GT(f["usage"].value("prompt_tokens", 0), 0);
    EXPECT_EQ(f["usage"].value("total_tokens", 0),
              f["usage"].value("prompt_tokens", 0) + f["usage"].value("completion_tokens", 0));
  }
  // The second request carries the first step's results: more input than the first.
  EXPECT_GT(att[1]["finish"]["usage"].value("prompt_tokens", 0),
            att[0]["finish"]["usage"].value("prompt_tokens", 0));
}

INSTANTIATE_TEST_SUITE_P(Routes, OwnKeyTurn, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ViaProxy" : "Direct"; });

TEST_F(LocalAgentTest, RefusedAttemptSendsNoModelRequest) {
  Json q = {{"byok_attempts", 0}};
  admin("POST", "/admin/quotas", &q);
  open();
  ASSERT_TRUE(agent_->Start("привет", "", choice()));
  Json end = events_->Wait("local_turn_end");
  ASSERT_FALSE(end.is_null());
  Json err = events_->Wait("error");
  EXPECT_EQ(err.value("code", ""), "llm_quota_exhausted");
  EXPECT_EQ(err.value("message", ""), "Квота ИИ исчерпана.");
  for (const Json& r : journal()) {
    EXPECT_FALSE(r.value("url", "").starts_with("/provider/")) << r.dump();
  }
  api::Turn t = serverTurn(end.value("turn_id", ""));
  EXPECT_EQ(t.status, "error");
  EXPECT_EQ(t.error_code.value_or(""), "llm_quota_exhausted");
  EXPECT_TRUE(attempts(t.id).empty());
}

// The user's own provider refusing the key, or its limit reached, is said so in Russian with
// the provider's own message, not as a failure of the program.
TEST_F(LocalAgentTest, TheProvidersRefusalIsToldInTheUsersWords) {
  struct Case {
    const char* name;
    bool wrong_key;
    const char* code;
    const char* text;
    const char* provider_said;
  };
  const Case cases[] = {
      {"wrong key", true, "byok_key_refused", "Ваш ключ или gateway отклонил запрос",
       "Incorrect API key provided."},
      {"rate limit", false, "byok_rate_limited", "Достигнут лимит запросов у вашего провайдера",
       "slow down"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_ = std::make_shared<Events>();
    if (!c.wrong_key) {
      Json limit = {{"path", "/provider/v1/chat/completions"},
                    {"method", "POST"},
                    {"action", "status"},
                    {"status", 429},
                    {"body", {{"error", {{"message", "slow down"}, {"type", "requests"}}}}}};
      admin("POST", "/admin/faults", &limit);
    }
    open();
    Choice ch = choice();
    if (c.wrong_key) ch.key = "sk-wrong";
    ASSERT_TRUE(agent_->Start("привет", "", ch));
    Json err = events_->Wait("error");
    agent_->Close();
    agent_.reset();
    EXPECT_EQ(err.value("code", ""), c.code) << err;
    EXPECT_NE(err.value("message", "").find(c.text), std::string::npos) << err;
    EXPECT_NE(err.value("message", "").find(c.provider_said), std::string::npos) << err;
    admin("DELETE", "/admin/faults");
  }
}

TEST_F(LocalAgentTest, CancelFromAnotherThread) {
  auto browser = std::make_shared<StuckBrowser>();
  open(browser);
  ASSERT_TRUE(agent_->Start("/call open_social_login {\"network\": \"telegram\"}", "", choice()));
  ASSERT_TRUE(browser->entered.Recv(testCtx()));  // the local tool waits for Chrome
  std::string turn = events_->Wait("turn_start").value("turn_id", "");

  // While it runs: another start is refused without a server call, a follow finds it here.
  EXPECT_EQ(agent_->Start("ещё", "", choice()).error().Message(), kChatBusy);
  EXPECT_EQ(agent_->Follow(turn, "", choice()).value_or(""), "local");

  std::jthread([&] { agent_->Cancel(); }).join();
  ASSERT_FALSE(events_->Wait("local_turn_end").is_null());
  EXPECT_FALSE(events_->Wait("turn_cancelled").is_null());
  EXPECT_EQ(serverTurn(turn).status, "cancelled");
  EXPECT_EQ(agent_->Follow(turn, "", choice()).value_or(""), "done");
}

TEST_F(LocalAgentTest, CloseFromAnotherThreadLeavesTheTurnForTheNextHost) {
  Json stall = {{"path", "/provider/v1/chat/completions"},
                {"method", "POST"},
                {"action", "stall"},
                {"count", 1}};
  admin("POST", "/admin/faults", &stall);
  open();
  ASSERT_TRUE(agent_->Start("привет", "", choice()));
  std::string turn = events_->Wait("turn_start").value("turn_id", "");
  // The model request is on its way once its attempt has begun.
  for (int i = 0; i < 600 && attempts(turn).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(attempts(turn).size(), 1u);

  std::jthread([&] { agent_->Close(); }).join();
  auto s = events_->Statuses();
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[s.size() - 2], "warning");
  EXPECT_EQ(s.back(), "local_turn_end");
  EXPECT_EQ(events_->Wait("warning").value("code", ""), "agent_restarting");
  EXPECT_EQ(serverTurn(turn).status, "running");
  auto att = attempts(turn);
  ASSERT_EQ(att.size(), 1u);
  EXPECT_EQ(att[0]["finish"].value("outcome", ""), "cancel");
  EXPECT_EQ(agent_->Start("после", "", choice()).error().Message(), kChatBusy);
}

TEST_F(LocalAgentTest, StartChecksAndTakeOver) {
  open();
  // A key of blanks: refused before any server call.
  Choice blank = choice();
  blank.key = "  ";
  auto st = agent_->Start("привет", "", blank);
  ASSERT_FALSE(st);
  ASSERT_NE(base::As<base::CodedError>(st.error()), nullptr);
  EXPECT_EQ(base::As<base::CodedError>(st.error())->code, "byok_key_required");
  EXPECT_TRUE(journal().empty());

  // A gateway that is not HTTPS ends the turn with "invalid_route".
  Choice plain = choice();
  plain.gateway = srv_->URL() + "/provider/v1";
  ASSERT_TRUE(agent_->Start("привет", "", plain));
  ASSERT_FALSE(events_->Wait("local_turn_end").is_null());
  EXPECT_EQ(events_->Wait("error").value("code", ""), "invalid_route");

  // An own-key turn that nobody hosts is taken over; the new message is not sent.
  auto running = api_->StartTurn(testCtx(), chat_, {.prompt = "первое", .mode = "byok"});
  ASSERT_TRUE(running) << running.error().Message();
  events_ = std::make_shared<Events>();
  agent_->Close();
  open();
  ASSERT_TRUE(agent_->Start("второе", "", choice()));
  EXPECT_EQ(events_->Wait("warning").value("message", ""), kTakingOverTurn);
  EXPECT_EQ(events_->Wait("local_turn_end").value("turn_id", ""), running->id);
  EXPECT_EQ(serverTurn(running->id).status, "done");
  auto history = api_->ListMessages(testCtx(), chat_);
  ASSERT_TRUE(history);
  for (const auto& m : *history) EXPECT_NE(m.content, "второе");
}

// A turn whose thread the system refuses is not started here: Start says why, nothing runs, and
// the turn stays on the server, so the next Start takes it over.
TEST_F(LocalAgentTest, ATurnWhoseThreadCannotStartFailsItsStart) {
  std::atomic<bool> refuse = true;
  open(nullptr, [&](std::function<void()> fn) -> base::Result<std::jthread> {
    if (refuse) return base::Fail("Resource temporarily unavailable");
    return std::jthread(std::move(fn));
  });
  auto st = agent_->Start("привет", "", choice());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            std::string(kTurnNotStarted) + "Resource temporarily unavailable");
  EXPECT_TRUE(events_->Statuses().empty());
  auto turns = api_->ListTurns(testCtx(), chat_);
  ASSERT_TRUE(turns) << turns.error().Message();
  ASSERT_EQ(turns->size(), 1u);
  EXPECT_EQ((*turns)[0].status, "running");

  refuse = false;
  ASSERT_TRUE(agent_->Start("ещё раз", "", choice()));
  EXPECT_EQ(events_->Wait("warning").value("message", ""), kTakingOverTurn);
  std::string turn = events_->Wait("local_turn_end").value("turn_id", "");
  EXPECT_EQ(turn, (*turns)[0].id);
  EXPECT_EQ(serverTurn(turn).status, "done");
}

// A turn of the chat that runs on the server's model (here held by a local tool that waits for
// Chrome) is not taken over: Start says so and runs nothing here.
TEST_F(LocalAgentTest, StartMeetsAServerTurn) {
  auto browser = std::make_shared<StuckBrowser>();
  auto tools = OpenLocalTools({.builtin = {.chat_id = chat_,
                                           .api_base = srv_->URL(),
                                           .token = srv_->Token(),
                                           .browser = browser},
                               .agent_url = srv_->URL() + "/agent/"});
  ASSERT_TRUE(tools && tools->second) << (tools ? "not attached" : tools.error().Message());
  auto server_turn = api_->StartTurn(
      testCtx(), chat_, {.prompt = "/call open_social_login {\"network\": \"telegram\"}"});
  ASSERT_TRUE(server_turn) << server_turn.error().Message();
  ASSERT_TRUE(browser->entered.Recv(testCtx()));

  open();
  auto st = agent_->Start("привет", "", choice());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), kServerTurnRunning);
  EXPECT_EQ(agent_->Follow(server_turn->id, "", choice()).value_or(""), "server");
  EXPECT_TRUE(events_->Statuses().empty());

  ASSERT_TRUE(api_->CancelTurn(testCtx(), chat_, server_turn->id));
  tools->first->Close();
}

TEST(Choice, TextAndJSONKeepSecretsOut) {
  Choice c;
  from_json(Json{{"model", "gpt-x"},
                 {"reasoning_effort", "low"},
                 {"key", "sk-secret"},
                 {"proxy_password", "pw"},
                 {"gateway", 5}},
            c);
  EXPECT_EQ(c.key, "sk-secret");
  EXPECT_EQ(c.gateway, "");
  EXPECT_EQ(c.String(), "model=gpt-x effort=low");
  EXPECT_TRUE(HostID().starts_with("desktop-"));
  EXPECT_EQ(HostID().size(), 20u);
  EXPECT_EQ(HostID(), HostID());
}

}  // namespace
}  // namespace kelpwing::chat
