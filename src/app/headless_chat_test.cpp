// The headless chat, end to end: the real executable driven through its standard input and
// output, the stand-in server (devserver/) as the backend, and the scripted ACP agent
// (interop/acp_agent.mjs, official ACP and MCP SDKs) on PATH under the adapters' names. Each
// prompt is a script of the agent (see the top of acp_agent.mjs).
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "api/client.h"
#include "app/run_program_test.h"
#include "base/json.h"
#include "desktop/localstore/localstore.h"
#include "grelkin/standin/standin.h"
#include "mcp/devserver.h"

extern char** environ;

namespace kelpwing::app {
namespace {

namespace fs = std::filesystem;
using base::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr auto kWait = std::chrono::seconds(60);  // a loaded machine starts Node slowly

// One run of `kelpwing ARG` with pipes on its standard input and output.
class ChatProcess {
 public:
  ChatProcess(const std::string& arg, const std::vector<std::string>& env) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    app::testing::InitShellSpawnAttr(attr);
    std::vector<std::string> argv_s{KELPWING_BIN, arg};
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = env;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, KELPWING_BIN, &fa, &attr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~ChatProcess() {
    CloseInput();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) ::close(out_);
  }

  void Send(const Json& line) { SendRaw(base::ToLine(line)); }
  void SendRaw(const std::string& line) {
    std::string data = line + "\n";
    ASSERT_EQ(::write(in_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }

  // The next event; nothing at the end of output or after the wait.
  std::optional<Json> Next() {
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        auto j = base::ParseJson(line);
        EXPECT_TRUE(j) << line;
        return j ? *j : Json(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Status events up to and including the first with `status` (token events are joined into
  // Tokens()); fails the test when it does not come.
  std::vector<Json> Until(std::string_view status) {
    std::vector<Json> seen;
    while (auto e = Next()) {
      if (e->contains("token")) {
        tokens_ += (*e)["token"].get<std::string>();
        continue;
      }
      seen.push_back(*e);
      if (e->value("status", "") == status) return seen;
    }
    ADD_FAILURE() << "no \"" << status << "\" event; got " << Json(seen).dump();
    return seen;
  }
  // The first token event; the text of the tokens before it stays in Tokens().
  void UntilToken() {
    while (auto e = Next()) {
      if (e->contains("token")) {
        tokens_ += (*e)["token"].get<std::string>();
        return;
      }
    }
    ADD_FAILURE() << "no token event";
  }
  std::string Tokens() { return std::exchange(tokens_, std::string()); }

  // The status events of the rest of the output (tokens go to Tokens()).
  std::vector<Json> Rest() {
    std::vector<Json> rest;
    while (auto e = Next()) {
      if (e->contains("token")) {
        tokens_ += (*e)["token"].get<std::string>();
      } else {
        rest.push_back(*e);
      }
    }
    return rest;
  }
  int Wait() {
    if (pid_ <= 0) return exit_;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, exit_ = -1;
  std::string buf_, tokens_;
};

// The statuses of events, in order.
std::vector<std::string> statuses(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.value("status", "?"));
  return out;
}

// Whether the process is gone or has at least ended (a zombie waiting for its parent).
bool ended(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

class HeadlessChatTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fs::path interop = fs::path(KW_SOURCE_DIR) / "interop";
    if (!fs::exists(interop / "node_modules/@agentclientprotocol/sdk/package.json")) return;
    srv_ = mcp::nodepeer::DevServer::Start(KW_SOURCE_DIR).release();
    if (srv_ == nullptr) return;
    std::string tmpl = (fs::temp_directory_path() / "kw-chat-bin-XXXXXX").string();
    bin_ = new fs::path(::mkdtemp(tmpl.data()));
    for (const char* name : {"claude-agent-acp", "codex-acp"}) {
      fs::path p = *bin_ / name;
      std::ofstream(p) << "#!/bin/sh\nexec node '" << (interop / "acp_agent.mjs").string()
                       << "' \"$@\"\n";
      fs::permissions(p, fs::perms::owner_all);
    }
  }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
    if (bin_ != nullptr) fs::remove_all(*bin_);
    delete bin_;
    bin_ = nullptr;
  }

  void SetUp() override {
    if (srv_ == nullptr) GTEST_SKIP() << "devserver or interop not installed: run scripts/setup";
    std::string tmpl = (fs::temp_directory_path() / "kw-chat-home-XXXXXX").string();
    home_ = ::mkdtemp(tmpl.data());
    api_ = api::Client::New(srv_->URL(), srv_->Token());
  }
  void TearDown() override {
    if (!home_.empty()) fs::remove_all(home_);
  }

  Json call(std::string_view method, std::string_view path, const Json& body = nullptr) {
    Json out;
    auto st = api_->Do(base::Context::Background().WithTimeout(kWait), method, path,
                       body.is_null() ? nullptr : &body, &out);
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
  Json chatRequest(const std::string& chat, const std::string& dataset) {
    return Json{{"command", "chat"},
                {"thread_id", chat},
                {"dataset_id", dataset},
                {"auth_token", srv_->Token()},
                {"base_url", srv_->URL()}};
  }
  // The program with the scripted agent on PATH (or the given PATH).
  std::unique_ptr<ChatProcess> start(const Json& request, std::string path = "",
                                     std::vector<std::string> env = {}) {
    if (path.empty()) {
      const char* inherited = std::getenv("PATH");
      path = bin_->string() + ":" + (inherited ? inherited : "/usr/bin:/bin");
    }
    env.push_back("HOME=" + home_.string());
    env.push_back("PATH=" + path);
    return std::make_unique<ChatProcess>(base::ToLine(request), env);
  }
  std::vector<std::string> savedAnswers(const std::string& chat) {
    std::vector<std::string> out;
    for (const auto& m : call("GET", "/chats/" + chat + "/messages")) {
      if (m["role"] == "assistant") out.push_back(m["content"]);
    }
    return out;
  }

  static inline mcp::nodepeer::DevServer* srv_ = nullptr;
  static inline fs::path* bin_ = nullptr;
  fs::path home_;
  std::shared_ptr<api::Client> api_;
};

// Both tool servers from the first turn (the request's message), a second prompt, an expired
// token that the backend refuses, and a fresh one sent on standard input that the next
// pass-through call uses; the agent never sees the user's token.
TEST_F(HeadlessChatTest, TurnsToolsAndTokens) {
  auto [dataset, chat] = boardAndChat();
  std::string old_token = call("POST", "/admin/tokens", Json{{"ttl_seconds", 60}})["token"];
  std::string new_token = call("POST", "/admin/tokens", Json{{"ttl_seconds", 86400}})["token"];
  Json req = chatRequest(chat, dataset);
  req["auth_token"] = old_token;
  req.erase("agent");  // the default agent
  req["message"] = "call kelpwing read_board {} && call kelpwing_local read_local_cells {}";
  auto p = start(req);

  auto events = p->Until("turn_done");
  ASSERT_EQ(statuses(events), (std::vector<std::string>{"chat_ready", "turn_start", "turn_done"}));
  EXPECT_EQ(events[0], (Json{{"status", "chat_ready"},
                             {"thread_id", chat},
                             {"messages", 0},
                             {"agent", "claude"},
                             {"agent_name", "scripted-agent"}}));
  std::string first = events[2]["answer"];
  EXPECT_EQ(p->Tokens(), first);
  EXPECT_THAT(first, HasSubstr("kelpwing/read_board: {"));
  EXPECT_THAT(first, HasSubstr("7707083893"));
  EXPECT_THAT(first, HasSubstr("kelpwing_local/read_local_cells: {"));
  EXPECT_THAT(first, Not(HasSubstr(": error ")));

  // The old token runs out while the second turn runs (after the first answer was saved): the
  // backend refuses the saving of this answer and the pass-through of the next turn.
  p->Send(Json{{"prompt", "holds " + old_token + " && slow"}});
  p->Until("turn_start");
  while (p->Tokens().find("holds:") == std::string::npos) p->UntilToken();
  call("POST", "/admin/clock", Json{{"advance_seconds", 120}});
  p->Send(Json{{"command", "cancel"}});
  events = p->Until("warning");
  ASSERT_EQ(statuses(events), (std::vector<std::string>{"turn_cancelled", "warning"}));
  EXPECT_THAT(events[0]["answer"].get<std::string>(), StartsWith("holds:no"));
  EXPECT_THAT(events[1]["message"].get<std::string>(),
              StartsWith("Не сохранил ответ на бэкенде: "));

  p->Send(Json{{"prompt", "call kelpwing read_board {}"}});
  events = p->Until("warning");
  ASSERT_EQ(statuses(events), (std::vector<std::string>{"turn_start", "turn_done", "warning"}));
  EXPECT_THAT(events[1]["answer"].get<std::string>(), StartsWith("kelpwing/read_board: error"));

  p->Send(Json{{"auth_token", new_token}, {"prompt", "call kelpwing read_board {}"}});
  events = p->Until("turn_done");
  std::string last = events.back()["answer"];
  EXPECT_THAT(last, StartsWith("kelpwing/read_board: {"));

  p->Send(Json{{"command", "Exit"}});
  EXPECT_EQ(p->Rest(), (std::vector<Json>{{{"status", "chat_ended"}, {"thread_id", chat}}}));
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(savedAnswers(chat), (std::vector<std::string>{first, last}));
}

// The first prompt carries the instructions, the history and the board's state; later ones the
// state and the text. Standard input closed while a turn runs: the turn ends, then the session.
TEST_F(HeadlessChatTest, PromptsAndHistory) {
  auto [dataset, chat] = boardAndChat();
  call("POST", "/chats/" + chat + "/messages", Json{{"role", "user"}, {"content", "привет"}});
  call("POST", "/chats/" + chat + "/messages",
       Json{{"role", "assistant"}, {"content", "здравствуйте"}});
  Json req = chatRequest(chat, dataset);
  req["agent"] = "codex";
  req["user_instructions"] = "пиши коротко";
  auto p = start(req);
  auto events = p->Until("chat_ready");
  EXPECT_EQ(events.back()["messages"], 2);
  EXPECT_EQ(events.back()["agent"], "codex");

  p->Send(Json{{"message", "echo"}});
  std::string first = p->Until("turn_done").back()["answer"];
  EXPECT_THAT(first, StartsWith("Ты — ассистент Келпвинга"));
  EXPECT_THAT(first,
              HasSubstr("\n\nДополнительно от пользователя:\nпиши коротко\n\n"
                        "Этот диалог уже шёл раньше. Вот он, для контекста:\n"
                        "Пользователь: привет\n\nТы: здравствуйте\n\nСОСТОЯНИЕ ДОСКИ ЧАТА: 1 "
                        "строк"));
  EXPECT_THAT(first, ::testing::EndsWith("\n\necho"));

  p->Send(Json{{"request", "echo"}});
  p->CloseInput();
  std::string second = p->Until("turn_done").back()["answer"];
  EXPECT_THAT(second, StartsWith("СОСТОЯНИЕ ДОСКИ ЧАТА: 1 строк"));
  EXPECT_THAT(second, ::testing::EndsWith("добавляй только недостающие колонки.\n\necho"));
  EXPECT_EQ(statuses(p->Rest()), (std::vector<std::string>{"chat_ended"}));
  EXPECT_EQ(p->Wait(), 0);
}

// Every process's command line as the kernel shows it (NULs as blanks), by pid.
std::map<pid_t, std::string> commandLines() {
  std::map<pid_t, std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream f(entry.path() / "cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::replace(text.begin(), text.end(), '\0', ' ');
    out[std::stoi(name)] = text;
  }
  return out;
}

// The token stays off every command line but the program's own: the helper that watches the agent
// (a fork of the program) shows only its name. A controller may keep it off that one as well,
// through KELPWING_AUTH_TOKEN.
TEST_F(HeadlessChatTest, TheTokenStaysOffTheProcessList) {
  auto [dataset, chat] = boardAndChat();
  std::string token = call("POST", "/admin/tokens", Json{{"ttl_seconds", 600}})["token"];
  Json req = chatRequest(chat, dataset);
  req["auth_token"] = token;
  {
    auto p = start(req);
    p->Until("chat_ready");
    auto lines = commandLines();
    std::vector<pid_t> holding, reapers;
    for (const auto& [pid, line] : lines) {
      if (line.find(token) != std::string::npos) holding.push_back(pid);
      if (line.starts_with("kelpwing-reaper ") || line == "kelpwing-reaper") reapers.push_back(pid);
    }
    EXPECT_EQ(holding, (std::vector<pid_t>{p->Pid()}));
    EXPECT_FALSE(reapers.empty()) << "no helper process named kelpwing-reaper";
    p->CloseInput();
    p->Rest();
    EXPECT_EQ(p->Wait(), 0);
  }

  req.erase("auth_token");
  req["message"] = "call kelpwing read_board {}";
  auto p = start(req, "", {"KELPWING_AUTH_TOKEN=" + token});
  auto events = p->Until("turn_done");
  EXPECT_THAT(events.back()["answer"].get<std::string>(), StartsWith("kelpwing/read_board: {"));
  for (const auto& [pid, line] : commandLines())
    EXPECT_EQ(line.find(token), std::string::npos) << pid;
  p->CloseInput();
  p->Rest();
  EXPECT_EQ(p->Wait(), 0);

  // From the environment, the token is refused with a control character as anywhere else.
  auto bad = start(req, "", {"KELPWING_AUTH_TOKEN=" + token + "\r\nX-Injected: yes"});
  EXPECT_EQ(bad->Rest(), (std::vector<Json>{{{"status", "error"},
                                             {"message",
                                              "Команда не разобралась: Значение "
                                              "\"KELPWING_AUTH_TOKEN\" содержит "
                                              "управляющие символы (например, перевод "
                                              "строки) и не принято."}}}));
  EXPECT_EQ(bad->Wait(), 1);
}

// A command line with an unknown member beyond a double's range keeps its prompt.
TEST_F(HeadlessChatTest, UnknownMemberBeyondADoublesRangeKeepsTheLine) {
  auto [dataset, chat] = boardAndChat();
  auto p = start(chatRequest(chat, dataset));
  p->Until("chat_ready");
  p->SendRaw(R"({"message":"echo","extra":1e400,"more":{"n":-2E+999}})");
  auto events = p->Until("turn_done");
  EXPECT_EQ(statuses(events), (std::vector<std::string>{"turn_start", "turn_done"}));
  EXPECT_THAT(events.back()["answer"].get<std::string>(), ::testing::EndsWith("echo"));
  p->CloseInput();
  EXPECT_EQ(statuses(p->Rest()), (std::vector<std::string>{"chat_ended"}));
  EXPECT_EQ(p->Wait(), 0);
}

// A cancelled turn's new local columns are removed; the next turn runs and no longer sees them;
// a cancelled turn that made none reports no rollback.
TEST_F(HeadlessChatTest, CancelRollsBackTheTurnsLocalColumns) {
  auto [dataset, chat] = boardAndChat();
  auto p = start(chatRequest(chat, dataset));
  p->Until("chat_ready");

  p->Send(Json{{"prompt",
                R"(call kelpwing_local collect_social_column {"operation_key":"vk_members"} && )"
                R"(call kelpwing_local collect_social_column {"operation_key":"instagram_lpr"} && )"
                "slow"}});
  p->Until("turn_start");
  while (p->Tokens().find("s1;") == std::string::npos) p->UntilToken();
  p->Send(Json{{"command", "cancel"}});
  auto events = p->Until("rolled_back");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2]["status"], "turn_cancelled");
  std::string cancelled = events[events.size() - 2]["answer"];
  EXPECT_THAT(cancelled, StartsWith("kelpwing_local/collect_social_column: "));
  EXPECT_EQ(events.back(), (Json{{"status", "rolled_back"}, {"removed_columns", 2}}));

  p->Send(Json{{"prompt", "echo"}});
  std::string state = p->Until("turn_done").back()["answer"];
  EXPECT_THAT(state, StartsWith("СОСТОЯНИЕ ДОСКИ ЧАТА"));
  EXPECT_THAT(state, Not(HasSubstr("(local)")));

  // A cancel between turns cancels the next one as soon as it begins.
  p->Send(Json{{"command", "cancel"}});
  p->Send(Json{{"prompt", "text 1"}});
  p->CloseInput();
  EXPECT_EQ(p->Rest(), (std::vector<Json>{{{"status", "turn_start"}},
                                          {{"status", "turn_cancelled"}, {"answer", ""}},
                                          {{"status", "chat_ended"}, {"thread_id", chat}}}));
  EXPECT_EQ(p->Wait(), 0);
  // The cancelled turn's text and the state are saved; the empty answer is not.
  EXPECT_EQ(savedAnswers(chat), (std::vector<std::string>{cancelled, state}));
}

// An agent that goes on streaming long after a cancel: the turn ends after the grace, the rest
// of the cancelled answer reaches no one, and the next prompt is sent only once the agent has
// answered the cancelled one, so the next answer is the next turn's alone.
TEST_F(HeadlessChatTest, ALateHonouredCancelLeaksNothingIntoTheNextTurn) {
  auto [dataset, chat] = boardAndChat();
  auto p = start(chatRequest(chat, dataset));
  p->Until("chat_ready");
  p->Send(Json{{"prompt", "stubborn"}});
  p->Until("turn_start");
  while (p->Tokens().find("u1;") == std::string::npos) p->UntilToken();
  p->Send(Json{{"command", "cancel"}});
  std::string cancelled = p->Until("turn_cancelled").back()["answer"];
  EXPECT_THAT(cancelled, StartsWith("u"));
  (void)p->Tokens();  // the cancelled turn's

  p->Send(Json{{"prompt", "text 1"}});
  auto events = p->Until("turn_done");
  EXPECT_EQ(events.back()["answer"], "часть 1;");
  EXPECT_EQ(p->Tokens(), "часть 1;");
  p->CloseInput();
  EXPECT_EQ(statuses(p->Rest()), (std::vector<std::string>{"chat_ended"}));
  EXPECT_EQ(p->Wait(), 0);
  EXPECT_EQ(savedAnswers(chat), (std::vector<std::string>{cancelled, "часть 1;"}));
}

// Each way a session ends: its events, exit status 0, and no process of the agent's tree left
// (the agent's own process and a child it started in a session of its own).
TEST_F(HeadlessChatTest, EveryEndLeavesNoAgentProcess) {
  struct Case {
    std::string name;
    std::function<void(ChatProcess&)> end;
    std::vector<Json> rest;  // the events after what `end` read
  };
  const Json ended_event{{"status", "chat_ended"}};
  const Case cases[] = {
      {"interrupt",
       [](ChatProcess& p) {
         p.Send(Json{{"prompt", "slow"}});
         p.Until("turn_start");
         p.UntilToken();
         p.Signal(SIGINT);
         EXPECT_EQ(statuses(p.Until("turn_cancelled")),
                   (std::vector<std::string>{"turn_cancelled"}));
         // Every later turn is cancelled as it starts; the session ends with the input.
         p.Send(Json{{"prompt", "text 1"}});
         p.CloseInput();
       },
       {{{"status", "turn_start"}}, {{"status", "turn_cancelled"}, {"answer", ""}}, ended_event}},
      {"input closed during a turn",
       [](ChatProcess& p) {
         p.Send(Json{{"prompt", "text 2"}});
         p.CloseInput();
       },
       {{{"status", "turn_start"}},
        {{"status", "turn_done"}, {"answer", "часть 1;часть 2;"}},
        ended_event}},
      {"agent crashed",
       [](ChatProcess& p) {
         p.Send(Json{{"prompt", "crash"}});
         auto events = p.Until("error");
         EXPECT_THAT(events.back()["message"].get<std::string>(),
                     HasSubstr("агент завершил работу"));
         // The next turn finds the agent gone, and the session ends.
         p.Send(Json{{"prompt", "text 1"}});
       },
       {{{"status", "error"}, {"message", "Агент завершился — откройте чат заново."}},
        ended_event}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [dataset, chat] = boardAndChat();
    auto p = start(chatRequest(chat, dataset));
    p->Until("chat_ready");
    p->Send(Json{{"prompt", "spawn"}});
    std::string pids = p->Until("turn_done").back()["answer"];  // "pid:N node:M"
    int child = 0, agent = 0;
    ASSERT_EQ(std::sscanf(pids.c_str(), "pid:%d node:%d", &child, &agent), 2) << pids;
    c.end(*p);
    auto rest = p->Rest();
    if (!rest.empty() && rest.back().value("status", "") == "chat_ended") {
      rest.back().erase("thread_id");
    }
    EXPECT_EQ(rest, c.rest);
    EXPECT_EQ(p->Wait(), 0);
    EXPECT_TRUE(ended(child)) << "the agent's child " << child << " still runs";
    EXPECT_TRUE(ended(agent)) << "the agent " << agent << " still runs";
  }
}

// The agent's permission question is answered by a line on standard input.
TEST_F(HeadlessChatTest, PermissionAnswerFromStandardInput) {
  auto [dataset, chat] = boardAndChat();
  auto p = start(chatRequest(chat, dataset));
  p->Until("chat_ready");
  p->Send(Json{{"prompt", "permission"}});
  auto events = p->Until("permission_request");
  std::string id = events.back()["request_id"];
  ASSERT_FALSE(id.empty());
  p->Send(Json{{"request_id", id}, {"option_id", "yes"}});
  events = p->Until("turn_done");
  EXPECT_EQ(events.back()["answer"], "outcome:yes");
  p->CloseInput();
  EXPECT_EQ(statuses(p->Rest()), (std::vector<std::string>{"chat_ended"}));
  EXPECT_EQ(p->Wait(), 0);
}

// A chat opened again in a new process continues the agent's own session (resumed where the
// agent offers it, else loaded, its replay not passed on): the agent remembers the earlier turn
// and gets no history prompt. An agent that offers neither gets a new session and the history.
TEST_F(HeadlessChatTest, AChatOpenedAgainContinuesTheAgentsSession) {
  for (const char* mode : {"resume", "load", ""}) {
    SCOPED_TRACE(mode);
    auto [dataset, chat] = boardAndChat();
    Json req = chatRequest(chat, dataset);
    req["agent_env"] = Json{{"SCRIPTED_AGENT_SESSIONS", mode}};
    {
      auto p = start(req);
      p->Until("chat_ready");
      p->Send(Json{{"prompt", "text 1"}});
      p->Until("turn_done");
      p->CloseInput();
      p->Rest();
      EXPECT_EQ(p->Wait(), 0);
    }
    auto p = start(req);
    p->Until("chat_ready");
    p->Send(Json{{"prompt", "remember"}});
    std::string answer = p->Until("turn_done").back()["answer"];
    if (*mode != '\0') {
      EXPECT_EQ(answer, "text 1|remember");
      EXPECT_EQ(p->Tokens(), "text 1|remember");  // nothing of a load's replay
    } else {
      EXPECT_EQ(answer, "history:remember");
    }
    p->CloseInput();
    p->Rest();
    EXPECT_EQ(p->Wait(), 0);
  }
}

// The input closed while a permission question waits: no answer can come, so the question is
// refused, the turn ends and so does the session (instead of waiting forever).
TEST_F(HeadlessChatTest, InputClosedWhileAQuestionWaitsRefusesIt) {
  auto [dataset, chat] = boardAndChat();
  auto p = start(chatRequest(chat, dataset));
  p->Until("chat_ready");
  p->Send(Json{{"prompt", "permission"}});
  p->Until("permission_request");
  p->CloseInput();
  auto events = p->Until("turn_done");
  EXPECT_EQ(events.back()["answer"], "outcome:no");
  EXPECT_EQ(events.at(events.size() - 2)["status"], "permission_resolved");
  EXPECT_EQ(events.at(events.size() - 2)["answered"], false);
  EXPECT_EQ(statuses(p->Rest()), (std::vector<std::string>{"chat_ended"}));
  EXPECT_EQ(p->Wait(), 0);
}

// Requests that cannot start a session: one error event and exit status 1; a malformed command
// line: one error event, and the session goes on and ends normally.
TEST_F(HeadlessChatTest, BadInput) {
  struct Case {
    Json request;
    std::string message;
  };
  const Case cases[] = {
      {Json{{"command", "chat"}, {"auth_token", "x"}},
       "Не передан thread_id — сначала создайте чат."},
      {Json{{"command", "chat"}, {"thread_id", "  "}},
       "Не передан thread_id — сначала создайте чат."},
      {Json{{"command", "chat"}, {"thread_id", "c"}, {"agent", "gemini"}},
       "Неизвестный агент \"gemini\"."},
      {Json{{"command", "chat"}, {"thread_id", 5}},
       "Команда не разобралась: поле \"thread_id\" должно быть строкой, а не число"},
      // Both go into the server's request headers.
      {Json{{"command", "chat"}, {"thread_id", "c\r\nX-Injected: yes"}},
       "Команда не разобралась: Значение \"thread_id\" содержит управляющие символы (например, "
       "перевод строки) и не принято."},
      {Json{{"command", "chat"}, {"thread_id", "c"}, {"auth_token", "t\n"}},
       "Команда не разобралась: Значение \"auth_token\" содержит управляющие символы (например, "
       "перевод строки) и не принято."},
  };
  for (const auto& c : cases) {
    auto p = start(c.request);
    EXPECT_EQ(p->Rest(), (std::vector<Json>{{{"status", "error"}, {"message", c.message}}}))
        << c.request.dump();
    EXPECT_EQ(p->Wait(), 1) << c.request.dump();
  }

  // No adapter and no npx anywhere the registry looks: the agent is missing, and no error event.
  if (!fs::exists("/usr/local/bin/npx")) {
    fs::path empty = home_ / "empty-bin";
    fs::create_directories(empty);
    auto p =
        start(Json{{"command", "chat"}, {"thread_id", "c"}, {"agent", "codex"}}, empty.string());
    auto events = p->Rest();
    EXPECT_EQ(p->Wait(), 1);
    ASSERT_EQ(events.size(), 1u) << Json(events).dump();
    EXPECT_EQ(events[0]["status"], "agent_missing");
    EXPECT_EQ(events[0]["agent"], "codex");
    EXPECT_EQ(events[0]["package"], "@agentclientprotocol/codex-acp");
    EXPECT_EQ(events[0]["installable"], false);
    EXPECT_THAT(events[0]["message"].get<std::string>(),
                StartsWith("не найдены ни codex-acp, ни npx"));
  }

  auto [dataset, chat] = boardAndChat();
  auto p = start(chatRequest(chat, dataset));
  p->Until("chat_ready");
  p->SendRaw("это не JSON");
  p->Send(Json{{"prompt", "text 1"}});
  p->CloseInput();
  EXPECT_EQ(p->Rest(),
            (std::vector<Json>{
                {{"status", "warning"},
                 {"message", "Строка команды пропущена: нужен объект JSON в одной строке."}},
                {{"status", "turn_start"}},
                {{"status", "turn_done"}, {"answer", "часть 1;"}},
                {{"status", "chat_ended"}, {"thread_id", chat}}}));
  EXPECT_EQ(p->Wait(), 0);
}

// A chat the server does not know: no history, no saved answers, and the session still works.
TEST_F(HeadlessChatTest, ServerRefusesTheChat) {
  Json req = chatRequest("no-such-chat", "");
  req["message"] = "text 1";
  auto p = start(req);
  p->CloseInput();
  auto events = p->Rest();
  ASSERT_EQ(statuses(events), (std::vector<std::string>{"warning", "chat_ready", "turn_start",
                                                        "turn_done", "warning", "chat_ended"}));
  EXPECT_THAT(events[0]["message"].get<std::string>(),
              StartsWith("История недоступна на бэкенде: "));
  EXPECT_THAT(events[0]["message"].get<std::string>(), ::testing::EndsWith(". Продолжаю без неё."));
  EXPECT_THAT(events[4]["message"].get<std::string>(),
              StartsWith("Не сохранил ответ на бэкенде: "));
  EXPECT_EQ(p->Wait(), 0);
}

// A fill through the real MCP host, called by the agent, on the stand-in Telegram Web in a
// real headless Chromium (found through GRELKIN_CDP_URL, as a user's Chrome would be).
class HeadlessFillTest : public HeadlessChatTest {
 protected:
  static constexpr int kRows = 12;
  static void SetUpTestSuite() {
    HeadlessChatTest::SetUpTestSuite();
    if (srv_ == nullptr) return;
    sites_ = new grelkin::standin::Sites();
    Json peers = Json::object(), groups = Json::object();
    for (int i = 0; i < kRows; i++) {
      peers[fmt::format("company_{:02}", i)] = {
          {"_", "channel"}, {"id", 1000 + i}, {"megagroup", true}};
      // Two pages a channel, with the collector's pause of 300 ms between them.
      groups[std::to_string(1000 + i)] = {{"generate", 250 + i}};
    }
    sites_->SetTelegram(Json{{"peers", peers}, {"groups", groups}});
    auto c = sites_->StartChromium();
    if (c) chromium_ = std::move(*c).release();
  }
  static void TearDownTestSuite() {
    delete chromium_;
    chromium_ = nullptr;
    delete sites_;
    sites_ = nullptr;
    HeadlessChatTest::TearDownTestSuite();
  }
  void SetUp() override {
    HeadlessChatTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NE(chromium_, nullptr);
  }
  std::pair<std::string, std::string> telegramBoardAndChat() {
    Json rows = Json::array();
    for (int i = 0; i < kRows; i++) {
      rows.push_back(Json{{"cells",
                           {{"inn", fmt::format("77000000{:02}", i)},
                            {"telegram", fmt::format("https://t.me/company_{:02}", i)}}}});
    }
    Json board = call("POST", "/admin/datasets", Json{{"name", "Каналы"}, {"rows", rows}});
    std::string dataset = board["id"];
    Json chat = call("POST", "/chats", Json{{"dataset_id", dataset}});
    return {dataset, chat["id"]};
  }
  std::unique_ptr<ChatProcess> startWithChrome(const Json& request) {
    const char* inherited = std::getenv("PATH");
    std::string path = bin_->string() + ":" + (inherited ? inherited : "/usr/bin:/bin");
    return std::make_unique<ChatProcess>(
        base::ToLine(request),
        std::vector<std::string>{"HOME=" + home_.string(), "PATH=" + path,
                                 "GRELKIN_CDP_URL=127.0.0.1:" + std::to_string(chromium_->Port())});
  }
  // The program's local store, read beside it (WAL allows it).
  std::unique_ptr<localstore::Store> store() {
    auto s = localstore::Store::Open(home_ / ".kelpwing" / "rizizided.db");
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }
  // The tool's answer in a "call" script's text: the JSON after "S/T: ".
  static Json toolResult(const std::string& answer, size_t nth = 0) {
    const std::string head = "kelpwing_local/collect_social_column: ";
    size_t at = 0;
    for (size_t i = 0; i <= nth; i++) {
      at = answer.find(head, i == 0 ? 0 : at + 1);
      if (at == std::string::npos) return Json();
    }
    const size_t from = at + head.size();
    auto j = base::ParseJson(answer.substr(from, answer.find('\n', from) - from));
    return j ? *j : Json();
  }

  static inline grelkin::standin::Sites* sites_ = nullptr;
  static inline grelkin::cdp::testing::Chromium* chromium_ = nullptr;
};

// Stop in the middle of a fill: the tool call is stopped and waited for before the rollback,
// the column stays with every value collected (none written after the stop, no cell without
// its column), and «продолжай» collects only the rest.
TEST_F(HeadlessFillTest, StopMidFillKeepsTheColumnAndContinueFinishesTheRest) {
  auto [dataset, chat] = telegramBoardAndChat();
  auto p = startWithChrome(chatRequest(chat, dataset));
  p->Until("chat_ready");
  const std::string collect =
      R"(call kelpwing_local collect_social_column {"operation_key":"telegram_members"})";
  p->Send(Json{{"prompt", collect}});
  p->Until("turn_start");
  for (int i = 0; i < 3; i++) p->Until("tg_done");
  p->Send(Json{{"command", "cancel"}});
  auto events = p->Until("turn_cancelled");
  for (const Json& e : events) EXPECT_NE(e.value("status", ""), "rolled_back") << e.dump();

  auto cellsNow = [&] {
    std::map<std::string, std::pair<Json, std::string>> out;
    auto s = store();
    if (!s) return out;
    auto cols = s->Columns(dataset);
    EXPECT_TRUE(cols);
    auto cells = s->Cells(dataset);
    EXPECT_TRUE(cells);
    for (const auto& c : *cells) {
      EXPECT_TRUE(
          std::any_of(cols->begin(), cols->end(),
                      [&](const localstore::Column& col) { return col.key == c.column_key; }))
          << "a cell without its column: " << c.column_key;
      out[c.row_key] = {c.value, c.status};
    }
    EXPECT_EQ(cols->size(), 1u);
    return out;
  };
  // The next event after the cancel: the turn's end, with no rollback of the column.
  p->Send(Json{{"prompt", "text 1"}});
  events = p->Until("turn_done");
  for (const Json& e : events) EXPECT_NE(e.value("status", ""), "rolled_back") << e.dump();
  auto stopped = cellsNow();
  ASSERT_GE(stopped.size(), 3u);
  ASSERT_LT(stopped.size(), size_t(kRows));
  int64_t done = 0;
  for (const auto& [row, v] : stopped) done += v.second == "done" ? 1 : 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(cellsNow(), stopped);  // nothing written after the stop

  // «продолжай»: the rest only.
  p->Send(Json{{"prompt", collect}});
  std::string answer = p->Until("turn_done").back()["answer"];
  Json r = toolResult(answer);
  ASSERT_TRUE(r.is_object()) << answer;
  EXPECT_EQ(r["status"], "done") << answer;
  EXPECT_EQ(r["already_done"], done);
  EXPECT_EQ(r["rows_filled"], kRows - done);
  auto all = cellsNow();
  ASSERT_EQ(all.size(), size_t(kRows));
  for (int i = 0; i < kRows; i++) {
    EXPECT_EQ(all[fmt::format("77000000{:02}", i)], (std::pair<Json, std::string>{250 + i, "done"}))
        << i;
  }
  p->CloseInput();
  p->Rest();
  EXPECT_EQ(p->Wait(), 0);
}

// An agent that gives a tool call 60 s: each call works within its budget and answers what it
// did; a few calls in a row fill every row, none collected twice.
TEST_F(HeadlessFillTest, ABudgetedFillEndsFilledAfterAFewCalls) {
  auto [dataset, chat] = telegramBoardAndChat();
  Json req = chatRequest(chat, dataset);
  req["tool_budget_seconds"] = 1;
  auto p = startWithChrome(req);
  p->Until("chat_ready");
  const std::string collect =
      R"(call kelpwing_local collect_social_column {"operation_key":"telegram_members"})";
  std::string script = collect;
  for (int i = 1; i < 20; i++) script += " && " + collect;
  p->Send(Json{{"prompt", script}});
  std::string answer = p->Until("turn_done").back()["answer"];
  int64_t filled = 0;
  int calls = 0;
  bool finished = false;
  for (size_t i = 0; i < 20; i++) {
    Json r = toolResult(answer, i);
    ASSERT_TRUE(r.is_object()) << answer;
    ++calls;
    filled += r.value("rows_filled", int64_t{0});
    if (r["status"] == "done") {
      finished = true;
      break;
    }
    EXPECT_EQ(r["status"], "cancelled") << r.dump();
    EXPECT_EQ(r["time_budget_reached"], true) << r.dump();
    EXPECT_EQ(r["note"], "остановлено; скажи «продолжай», чтобы дособрать остальные строки");
  }
  EXPECT_TRUE(finished) << answer;
  EXPECT_GE(calls, 2);
  // Every row once (a value cut short and collected again counts each time it was written).
  auto s = store();
  ASSERT_NE(s, nullptr);
  auto cells = s->Cells(dataset);
  ASSERT_TRUE(cells);
  ASSERT_EQ(cells->size(), size_t(kRows));
  for (const auto& c : *cells) EXPECT_EQ(c.status, "done") << c.row_key;
  EXPECT_GE(filled, kRows);
  p->CloseInput();
  p->Rest();
  EXPECT_EQ(p->Wait(), 0);
}

}  // namespace
}  // namespace kelpwing::app
