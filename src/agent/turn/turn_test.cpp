// The turn host on the stand-in server: its turns in mode "byok" wait for a host to lease them,
// its scripted model calls the tools the prompt names ("/call name {args}", "/then" for the next
// step), and its chat history shows every checkpoint.
#include "agent/turn/turn.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/egress/egress.h"
#include "agent/turn/turn_testing.h"
#include "base/chan.h"
#include "contracts/agent/texts.h"
#include "mcp/devserver.h"
#include "platform/process.h"

namespace kelpwing::agent::turn {
namespace {

namespace stdfs = std::filesystem;
using base::Context;
using base::Json;
using mcp::nodepeer::DevServer;
using testing::ScriptedHost;
using testing::Tool;

Context testCtx() { return Context::Background().WithTimeout(std::chrono::seconds(60)); }

// The statuses of the events, in order.
std::vector<std::string> statuses(const events::Recorder& r) {
  std::vector<std::string> out;
  for (const auto& e : r.Events()) {
    if (e.contains("status")) out.push_back(e["status"].get<std::string>());
  }
  return out;
}

Json lastEvent(const events::Recorder& r) {
  auto all = r.Events();
  return all.empty() ? Json() : all.back();
}

TEST(ErrorCode, FollowsTheErrorsKind) {
  auto server = [](int status, std::string body) {
    return api::MakeError(
        api::Error{.method = "POST", .path = "/x", .status = status, .body = body});
  };
  struct Case {
    base::Error err;
    std::string code;
  } cases[] = {
      {base::NewCoded("byok_key_required", "x"), "byok_key_required"},
      {base::Wrap(server(429, R"({"detail":{"code":"quota_exhausted"}})"), "checkpoint: %w"),
       "quota_exhausted"},
      {server(401, "{}"), "session_expired"},
      {server(502, "Bad Gateway"), "backend_error"},
      {base::Error("something else"), "agent_failed"},
      {base::Wrap(base::Error(egress::kErrRouteNotAllowed), "proxy: %w"), "invalid_route"},
      {base::Error(egress::kErrNotPublic), "invalid_route"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorCode(c.err), c.code) << c.err.Message();
}

TEST(FromHistory, SplitsTheChatAroundTheTurn) {
  auto msg = [](std::string role, std::string content, std::optional<std::string> turn,
                Json parts = nullptr) {
    return api::ChatMessage{.role = std::move(role),
                            .content = std::move(content),
                            .turn_id = std::move(turn),
                            .parts = std::move(parts)};
  };
  Json call = {{"tool_calls", {{{"id", "c1"}, {"name", "note"}, {"args", Json::object()}}}}};
  auto h = FromHistory({msg("user", "раньше", std::nullopt), msg("assistant", "ответ", "t0"),
                        msg("tool", "", "t0", "not parts"), msg("user", "сейчас", "t1"),
                        msg("assistant", "", "t1", call), msg("user", "чужое", "t2")},
                       "t1");
  ASSERT_TRUE(h.prompt_found);
  EXPECT_EQ(h.prompt, "сейчас");
  ASSERT_EQ(h.earlier.size(), 2u);  // the tool message without results is dropped
  ASSERT_EQ(h.saved.size(), 1u);
  ASSERT_EQ(h.saved[0].tool_calls.size(), 1u);
  // Resumed, the call without a result gets the "tool lost" answer.
  std::vector<loop::Message> list = h.saved;
  auto [resumed, ok] = loop::Resume(list);
  EXPECT_TRUE(ok);
  ASSERT_EQ(resumed.size(), 2u);
  EXPECT_TRUE(resumed[1].tool_results[0].is_error);
}

class TurnHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { srv_ = DevServer::Start(KW_SOURCE_DIR); }
  static void TearDownTestSuite() { srv_.reset(); }
  void SetUp() override {
    if (!srv_) GTEST_SKIP() << "devserver is not installed (run scripts/setup)";
    api_ = api::Client::New(srv_->URL(), srv_->Token());
    freshChat();
  }
  // A chat of its own (a chat runs one turn at a time).
  void freshChat() {
    Json body = {{"title", "turn"}}, out;
    auto st = api_->Do(testCtx(), "POST", "/chats", &body, &out);
    ASSERT_TRUE(st) << st.error().Message();
    chat_ = out.value("id", "");
  }

  std::string startTurn(const std::string& prompt) {
    auto t = api_->StartTurn(testCtx(), chat_, {.prompt = prompt, .mode = "byok"});
    EXPECT_TRUE(t) << t.error().Message();
    return t ? t->id : "";
  }
  api::Turn serverTurn(const std::string& id) {
    auto t = api_->GetTurn(testCtx(), chat_, id);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : api::Turn{};
  }
  // The turn's stored messages after its prompt.
  std::vector<api::ChatMessage> steps(const std::string& id) {
    std::vector<api::ChatMessage> out;
    auto h = api_->ChatHistory(testCtx(), chat_);
    EXPECT_TRUE(h);
    for (auto& m : h ? *h : std::vector<api::ChatMessage>{}) {
      if (m.turn_id == id && m.role != "user") out.push_back(m);
    }
    return out;
  }
  Host host(std::string owner = "desktop-test") {
    Host h = ScriptedHost(srv_->URL(), srv_->Token(), std::move(owner));
    h.renew_every = std::chrono::milliseconds(100);
    return h;
  }
  // A host whose local tool "block" tells `entered` and waits until the turn's context ends.
  Host blockingHost(std::shared_ptr<base::Chan<int>> entered, std::string owner = "desktop-test") {
    Host h = host(std::move(owner));
    h.local = [entered](const std::string&, const std::vector<std::string>&) {
      return LocalTools{.tools = {Tool("block", [entered](const Context& ctx, std::string_view) {
                          entered->TrySend(1);
                          ctx.Wait();
                          return std::string("unblocked");
                        })}};
    };
    return h;
  }

  static inline std::unique_ptr<DevServer> srv_;
  std::shared_ptr<api::Client> api_;
  std::string chat_;
};

// Passes runs on and keeps the system text it was given.
class SystemSpy : public loop::Runner {
 public:
  explicit SystemSpy(std::shared_ptr<loop::Runner> inner) : inner_(std::move(inner)) {}
  std::pair<loop::Result, base::Status> Run(const Context& ctx, const loop::Turn& turn,
                                            loop::Events& events,
                                            const loop::Hooks& hooks) override {
    system = turn.system;
    return inner_->Run(ctx, turn, events, hooks);
  }
  std::string system;

 private:
  std::shared_ptr<loop::Runner> inner_;
};

TEST_F(TurnHost, SavesEveryStepAndFinishes) {
  auto started =
      api_->StartTurn(testCtx(), chat_,
                      {.prompt = "/call list_boards {}\n/then\n/call echo {\"text\": \"эхо\"}",
                       .mode = "byok",
                       .instructions = "  пиши коротко \n"});
  ASSERT_TRUE(started) << started.error().Message();
  std::string id = started->id;
  Host h = host();
  std::shared_ptr<SystemSpy> spy;
  h.model = [&, scripted = h.model](const Context& ctx, const api::Turn& t) -> base::Result<Model> {
    auto m = scripted(ctx, t);
    if (!m) return m;
    spy = std::make_shared<SystemSpy>(m->runner);
    m->runner = spy;
    return m;
  };
  int echoed = 0;
  h.local = [&](const std::string& turn, const std::vector<std::string>& server_tools) {
    EXPECT_EQ(turn, id);
    EXPECT_NE(std::find(server_tools.begin(), server_tools.end(), "list_boards"),
              server_tools.end());
    return LocalTools{.tools = {Tool("echo",
                                     [&](const Context&, std::string_view args) {
                                       ++echoed;
                                       return std::string(args);
                                     })},
                      .prompt = "локальные"};
  };
  events::Recorder events;
  h.Run(testCtx(), chat_, id, events);

  auto st = statuses(events);
  ASSERT_FALSE(st.empty());
  EXPECT_EQ(st.front(), "turn_start");
  EXPECT_EQ(st.back(), "turn_done") << lastEvent(events);
  EXPECT_EQ(lastEvent(events)["steps"], 3);
  EXPECT_EQ(echoed, 1);
  auto t = serverTurn(id);
  EXPECT_EQ(t.status, "done");
  EXPECT_EQ(t.step, 3);  // one checkpoint a step
  auto saved = steps(id);
  std::vector<std::string> roles;
  for (const auto& m : saved) roles.push_back(m.role);
  EXPECT_EQ(roles,
            (std::vector<std::string>{"assistant", "tool", "assistant", "tool", "assistant"}));
  EXPECT_EQ(saved[3].parts["tool_results"][0]["output"], R"({"text":"эхо"})");

  // The system text: the shared one, the server's instructions and skill, the local tools' text,
  // the user's instructions trimmed; an empty line between them.
  ASSERT_TRUE(spy);
  const auto& texts = contracts::agent::Texts();
  EXPECT_TRUE(spy->system.starts_with(texts.system + "\n\n")) << spy->system;
  EXPECT_NE(spy->system.find("# Kelpwing"), std::string::npos) << spy->system;
  EXPECT_TRUE(spy->system.ends_with("\n\nлокальные\n\n" + texts.user_instructions + "пиши коротко"))
      << spy->system;
}

TEST_F(TurnHost, ResumesAfterTheHostProcessIsKilled) {
  auto dir = stdfs::temp_directory_path() / ("kw-turn-" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  auto log = (dir / "calls.log").string();
  std::string id = startTurn("/call note {}\n/then\n/call block {}");

  // The first host saves step 1 (the note and its result) and is killed inside "block".
  auto child = platform::ChildProcess::Start(
      {.argv = {KW_TURN_CHILD, srv_->URL(), srv_->Token(), chat_, id, log}, .pipe_stdin = false});
  ASSERT_TRUE(child) << child.error().Message();
  std::string out;
  char buf[256];
  while (out.find("blocked") == std::string::npos) {
    auto n = (*child)->Stdout().Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0) << "the host ended before its blocking call: " << out;
    out.append(buf, *n);
  }
  ASSERT_EQ(::kill(static_cast<pid_t>((*child)->Pid()), SIGKILL), 0);
  auto ended = (*child)->Wait();
  ASSERT_FALSE(ended);
  EXPECT_EQ(serverTurn(id).step, 1);

  // A new host (another owner) takes the turn once the dead host's lease has run out.
  Host h = host("desktop-second");
  h.local = [&](const std::string&, const std::vector<std::string>&) {
    auto noting = [&](std::string name) {
      return Tool(name, [log, name](const Context&, std::string_view) {
        std::ofstream(log, std::ios::app) << name << " second\n";
        return std::string("ok");
      });
    };
    return LocalTools{.tools = {noting("note"), noting("block")}};
  };
  auto run = std::make_unique<events::Recorder>();
  for (int i = 0; i < 50; ++i) {
    run = std::make_unique<events::Recorder>();
    h.Run(testCtx(), chat_, id, *run);
    if (lastEvent(*run).value("code", "") != "lease_held") break;
    base::SleepFor(testCtx(), std::chrono::milliseconds(100));  // the lease is a time on the server
  }
  const events::Recorder& events = *run;
  auto st = statuses(events);
  ASSERT_GE(st.size(), 3u);
  EXPECT_EQ(st[1], "resumed");
  EXPECT_EQ(events.Events()[1]["step"], 1);
  EXPECT_EQ(st.back(), "turn_done") << lastEvent(events);

  std::ifstream in(log);
  std::string calls((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(calls, "note child\nblock child\nblock second\n");  // the saved call ran once
  auto saved = steps(id);
  std::vector<std::string> roles;
  for (const auto& m : saved) roles.push_back(m.role);
  EXPECT_EQ(roles,
            (std::vector<std::string>{"assistant", "tool", "assistant", "tool", "assistant"}));
  EXPECT_EQ(saved[0].parts["tool_calls"][0]["name"], "note");
  EXPECT_EQ(saved[2].parts["tool_calls"][0]["name"], "block");
  auto t = serverTurn(id);
  EXPECT_EQ(t.status, "done");
  EXPECT_EQ(t.step, 3);
  stdfs::remove_all(dir);
}

TEST_F(TurnHost, ATurnLeasedElsewhereIsNotRun) {
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> before;
    std::string code;
  } cases[] = {
      {"held by another owner",
       [&](const std::string& id) {
         ASSERT_TRUE(api_->LeaseTurn(testCtx(), chat_, id, "someone-else", 60));
       },
       "lease_held"},
      {"already finished",
       [&](const std::string& id) {
         ASSERT_TRUE(api_->LeaseTurn(testCtx(), chat_, id, "someone-else", 60));
         ASSERT_TRUE(api_->FinishTurn(testCtx(), chat_, id, "someone-else", "done", ""));
       },
       "turn_finished"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshChat();
    std::string id = startTurn("/call list_boards {}");
    c.before(id);
    events::Recorder events;
    host().Run(testCtx(), chat_, id, events);
    ASSERT_EQ(events.Events().size(), 1u);
    EXPECT_EQ(lastEvent(events),
              (Json{{"status", "error"},
                    {"code", c.code},
                    {"message", "Ход сейчас ведёт другой процесс или он уже закончен."}}));
    EXPECT_TRUE(steps(id).empty());
  }
}

TEST_F(TurnHost, HandsOverWhenAnotherOwnerTakesTheLease) {
  std::string id = startTurn("/call block {}");
  auto entered = std::make_shared<base::Chan<int>>(4);
  Host h = blockingHost(entered);
  h.lease_seconds = 1;
  h.renew_every = std::chrono::milliseconds(1500);  // the lease runs out between renewals
  events::Recorder events;
  std::jthread running([&] { h.Run(testCtx(), chat_, id, events); });
  ASSERT_TRUE(entered->RecvFor(std::chrono::seconds(30)));
  bool taken = false;
  for (int i = 0; i < 50 && !taken; ++i) {
    taken = api_->LeaseTurn(testCtx(), chat_, id, "desktop-other", 60).has_value();
    if (!taken) base::SleepFor(testCtx(), std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(taken);
  running.join();

  EXPECT_EQ(lastEvent(events), (Json{{"status", "warning"},
                                     {"code", "turn_moved"},
                                     {"message", "Ход продолжает другой процесс."}}));
  auto t = serverTurn(id);
  EXPECT_EQ(t.status, "running");  // not finished here
  EXPECT_EQ(t.lease_owner, "desktop-other");
}

// A renewal the server never answers is given up once the next one is due, and when the lease
// has run out without one getting through the turn is handed over (not failed) while its tool runs.
TEST_F(TurnHost, HandsOverWhenRenewalsStallPastTheLease) {
  std::string id = startTurn("/call block {}");
  auto entered = std::make_shared<base::Chan<int>>(4);
  Host h = blockingHost(entered);
  h.lease_seconds = 1;
  h.renew_every = std::chrono::milliseconds(300);
  events::Recorder events;
  std::jthread running([&] { h.Run(testCtx(), chat_, id, events); });
  ASSERT_TRUE(entered->RecvFor(std::chrono::seconds(30)));
  Json stall = {{"path", "/chats/" + chat_ + "/turns/" + id + "/lease"},
                {"method", "POST"},
                {"action", "stall"},
                {"count", 100}};
  ASSERT_TRUE(api_->Do(testCtx(), "POST", "/admin/faults", &stall, nullptr));
  running.join();
  ASSERT_TRUE(api_->Do(testCtx(), "DELETE", "/admin/faults", nullptr, nullptr));

  EXPECT_EQ(lastEvent(events), (Json{{"status", "warning"},
                                     {"code", "turn_moved"},
                                     {"message", "Ход продолжает другой процесс."}}));
  EXPECT_EQ(serverTurn(id).status, "running");  // left for the next host, not finished as failed
}

TEST_F(TurnHost, ServerCancelEndsTheTurnAsCancelled) {
  struct Case {
    const char* name;
    bool before_lease;  // else while the tool runs
  };
  for (const Case& c : {Case{"before the lease", true}, Case{"during a call", false}}) {
    SCOPED_TRACE(c.name);
    freshChat();
    std::string id = startTurn("/call block {}");
    if (c.before_lease) {
      ASSERT_TRUE(api_->CancelTurn(testCtx(), chat_, id));
    }
    auto entered = std::make_shared<base::Chan<int>>(4);
    Host h = blockingHost(entered);
    std::string told;
    h.cancelled = [&](const std::string& turn) { told = turn; };
    events::Recorder events;
    std::jthread running([&] { h.Run(testCtx(), chat_, id, events); });
    if (!c.before_lease) {
      ASSERT_TRUE(entered->RecvFor(std::chrono::seconds(30)));
      ASSERT_TRUE(api_->CancelTurn(testCtx(), chat_, id));
    }
    running.join();
    EXPECT_EQ(lastEvent(events)["status"], "turn_cancelled") << lastEvent(events);
    EXPECT_EQ(told, id);
    EXPECT_EQ(serverTurn(id).status, "cancelled");
  }
}

// A renewal thread the system refuses fails the turn: the user sees the error, the server has the
// turn finished as failed, and no step ran.
TEST_F(TurnHost, ARefusedRenewalThreadFailsTheTurn) {
  std::string id = startTurn("/call list_boards {}");
  Host h = host();
  h.start_thread = [](std::function<void()>) -> base::Result<std::jthread> {
    return base::Fail("Resource temporarily unavailable");
  };
  events::Recorder events;
  h.Run(testCtx(), chat_, id, events);
  EXPECT_EQ(statuses(events), std::vector<std::string>{"error"});
  EXPECT_EQ(lastEvent(events)["code"], "agent_failed") << lastEvent(events);
  EXPECT_EQ(lastEvent(events)["message"], "Ход прервался из-за ошибки. Попробуйте ещё раз.");
  EXPECT_EQ(serverTurn(id).status, "error");
  EXPECT_TRUE(steps(id).empty());
}

TEST_F(TurnHost, FinishesSurviveTheCallersCancellation) {
  struct Case {
    const char* name;
    std::optional<base::Error> cause;
    std::string server_status;  // what the server has afterwards
    std::string last;           // the last event's status
  } cases[] = {
      {"caller cancelled", std::nullopt, "cancelled", "turn_cancelled"},
      {"host stopping", kErrHostStopping, "running", "warning"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    freshChat();
    std::string id = startTurn("/call block {}");
    auto entered = std::make_shared<base::Chan<int>>(4);
    Host h = blockingHost(entered);
    Context caller = testCtx().WithCancel();
    events::Recorder events;
    std::jthread running([&] { h.Run(caller, chat_, id, events); });
    ASSERT_TRUE(entered->RecvFor(std::chrono::seconds(30)));
    if (c.cause) {
      caller.Cancel(*c.cause);
    } else {
      caller.Cancel();
    }
    running.join();
    EXPECT_EQ(lastEvent(events)["status"], c.last) << lastEvent(events);
    auto t = serverTurn(id);
    EXPECT_EQ(t.status, c.server_status);
    // The step in progress was saved after the cancellation: the call with its "interrupted"
    // answer, so a later host does not call it again.
    auto saved = steps(id);
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].parts["tool_calls"][0]["name"], "block");
    EXPECT_TRUE(saved[1].parts["tool_results"][0].value("is_error", false));
    EXPECT_EQ(t.step, 1);
  }
}

}  // namespace
}  // namespace kelpwing::agent::turn
