#include "agent/acp/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "agent/acp/client_internal.h"
#include "agent/acp/testing/fixtures.h"
#include "agent/acp/trace.h"
#include "jsonrpc/jsonrpc.h"
#include "mcp/nodepeer.h"

namespace kelpwing::agent::acp {
namespace {

namespace fs = std::filesystem;
using acptest::EnvGuard;
using acptest::makeExecutable;
using acptest::TempDir;
using testing::HasSubstr;
using testing::StartsWith;

// The interop folder with both SDKs installed, or empty.
fs::path interopDir() {
  fs::path dir = fs::path(KW_SOURCE_DIR) / "interop";
  if (!fs::exists(dir / "node_modules/@agentclientprotocol/sdk/package.json")) return {};
  return dir;
}

// Records every event; answers permission questions with the queued option IDs, and cancels a
// context on the first token when asked to.
class Peer : public events::Recorder {
 public:
  dispatcher::Dispatcher* disp = nullptr;
  std::deque<std::string> answers;
  std::optional<base::Context> cancel_on_token;
  std::optional<base::Context> cancel_on_question;  // cancels instead of answering

  void Emit(const Json& value) override {
    events::Recorder::Emit(value);
    if (value.contains("token") && cancel_on_token) cancel_on_token->Cancel();
    if (value.value("status", "") == "permission_request") {
      if (cancel_on_question) {
        cancel_on_question->Cancel();
        return;
      }
      std::string option;
      {
        std::lock_guard lock(mu_);
        if (!answers.empty()) {
          option = answers.front();
          answers.pop_front();
        }
      }
      disp->Reply(value["request_id"].get<std::string>(), option);
    }
  }
  std::vector<Json> Statuses(std::string_view name) const {
    std::vector<Json> out;
    for (const auto& e : Events()) {
      if (e.value("status", "") == name) out.push_back(e);
    }
    return out;
  }
  std::string Tokens() const {
    std::string out;
    for (const auto& e : Events()) {
      if (e.contains("token")) out += e["token"].get<std::string>();
    }
    return out;
  }

 private:
  std::mutex mu_;
};

// Puts the scripted agent on PATH under the names of both adapters, so the registry starts it
// as it would start a real one.
class ScriptedAgentTest : public testing::Test {
 protected:
  void SetUp() override {
    interop_ = interopDir();
    if (interop_.empty()) GTEST_SKIP() << "interop/node_modules missing: run scripts/setup";
    std::string agent = (interop_ / "acp_agent.mjs").string();
    // With KW_TEE_DIR set, the wrapper also keeps what flows each way (files "in" and "out").
    // tee writes its standard output before its file, so the tees ignore the group's SIGTERM at
    // close and end when their input does (closing waits for the whole group): a line the
    // program read is then always in the file.
    std::string body =
        "#!/bin/sh\nif [ -n \"$KW_TEE_DIR\" ]; then\n"
        "  keep() { trap '' TERM; exec tee \"$1\"; }\n"
        "  keep \"$KW_TEE_DIR/in\" | node '" +
        agent +
        "' | keep \"$KW_TEE_DIR/out\"\n"
        "  exit\nfi\nexec node '" +
        agent + "' \"$@\"\n";
    for (const char* name : {"claude-agent-acp", "codex-acp"}) {
      makeExecutable(tmp_.path / "bin" / name, body);
    }
    env_.Set("PATH", (tmp_.path / "bin").string() + ":" + std::getenv("PATH"));
    peer_.disp = &disp_;
  }

  OpenOptions options(std::string kind = "codex") {
    OpenOptions o;
    o.kind = std::move(kind);
    o.cwd = tmp_.path.string();
    o.mcp_servers = {"kelpwing", "kelpwing_local"};
    o.emit = &peer_;
    o.disp = &disp_;
    return o;
  }

  std::unique_ptr<Session> open(OpenOptions o) {
    auto s = Open(base::Context::Background(), std::move(o));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    return s ? std::move(*s) : nullptr;
  }

  // One prompt that must succeed; its answer text.
  std::string prompt(Session& s, const std::string& text) {
    auto [answer, st] = s.Prompt(base::Context::Background(), text);
    EXPECT_TRUE(st.has_value()) << text << ": " << (st ? "" : st.error().Message());
    EXPECT_FALSE(answer.cancelled) << text;
    return answer.text;
  }

  fs::path interop_;
  TempDir tmp_;
  EnvGuard env_;
  dispatcher::Dispatcher disp_{""};
  Peer peer_;
};

TEST_F(ScriptedAgentTest, StreamedTextAndToolActivity) {
  auto s = open(options());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->agent_name, "scripted-agent");
  EXPECT_EQ(prompt(*s, "text 3"), "часть 1;часть 2;часть 3;");
  EXPECT_EQ(peer_.Tokens(), "часть 1;часть 2;часть 3;");

  // The meta data names the tool (behind the adapter's own prefix); the update in progress is
  // reported with the remembered name, the completed one is not.
  EXPECT_EQ(prompt(*s, "tool"), "прочитал");
  auto tools = peer_.Statuses("tool_call");
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0],
            (Json{{"status", "tool_call"}, {"tool", "Read"}, {"title", "Read README.md"}}));
  EXPECT_EQ(tools[1], (Json{{"status", "tool_call"}, {"tool", "Read"}, {"title", ""}}));
  EXPECT_FALSE(s->Lost());
  s->Close();
  EXPECT_TRUE(s->Lost());
}

// One session, one step after another: what the user answers (empty: no question may be
// asked) and what the agent did.
TEST_F(ScriptedAgentTest, PermissionsFollowTheAnswers) {
  struct Step {
    std::string prompt;
    std::optional<std::string> answer;  // none: answered without asking
    std::string outcome;
  };
  const Step steps[] = {
      {"permission Bash", "yes", "outcome:yes"},
      {"permission Bash", "no", "outcome:no"},
      {"permission Bash", "not-offered", "outcome:no"},  // an option the agent never offered
      {"permission mcp__kelpwing__find_companies", std::nullopt, "outcome:yes"},
      {"permission mcp.kelpwing_local.read_local_cells", std::nullopt, "outcome:yes"},
      {"permission mcp__other__tool", "no", "outcome:no"},
      {"permission Edit", "always", "outcome:always"},
      {"permission Edit", std::nullopt, "outcome:yes"},  // allowed for the rest of the session
      {"permission Bash", "yes", "outcome:yes"},         // another tool still asks
  };
  auto s = open(options());
  ASSERT_TRUE(s);
  size_t asked = 0;
  for (const auto& step : steps) {
    if (step.answer) peer_.answers.push_back(*step.answer);
    EXPECT_EQ(prompt(*s, step.prompt), step.outcome) << step.prompt;
    auto questions = peer_.Statuses("permission_request");
    ASSERT_EQ(questions.size(), asked + (step.answer ? 1 : 0)) << step.prompt;
    asked = questions.size();
  }
  auto first = peer_.Statuses("permission_request").front();
  EXPECT_EQ(first["tool"], "Bash");
  EXPECT_EQ(first["title"], "rm -rf build");
  EXPECT_EQ(first["text"], "Разрешить Bash: rm -rf build?");
  EXPECT_EQ(first["request_id"].get<std::string>().size(), 16u);
  EXPECT_EQ(first["options"][2],
            (Json{{"id", "no"}, {"kind", "reject_once"}, {"label", "Запретить"}}));
  auto resolved = peer_.Statuses("permission_resolved");
  ASSERT_EQ(resolved.size(), asked);
  EXPECT_EQ(resolved[0], (Json{{"status", "permission_resolved"},
                               {"request_id", first["request_id"]},
                               {"answered", true}}));
}

// Cancelling a prompt tells the agent, and the turn ends cancelled with the text so far:
// mid-stream; while a question waits for the user (it ends unanswered while the prompt still
// runs, not when the session closes); and with an agent that ignores the cancel (given up after
// the grace). The session goes on after each; after an agent that never answers the cancelled
// prompt, the next prompt waits for that answer, then ends the agent with a clear error.
TEST_F(ScriptedAgentTest, CancelEndsTheTurn) {
  struct Case {
    std::string script;
    bool on_question;  // cancel when the question comes, else on the first token
    std::chrono::milliseconds grace;
    std::string text;  // the start of the answer text
    size_t unanswered;
  };
  const Case cases[] = {
      {"slow", false, kCancelGrace, "s1;", 0},
      {"permission Bash", true, kCancelGrace, "aborted", 1},
      {"hang", false, std::chrono::milliseconds(200), "жду", 0},
  };
  for (const auto& c : cases) {
    auto o = options();
    o.cancel_grace = c.grace;
    o.late_answer_limit = std::chrono::milliseconds(300);
    auto s = open(std::move(o));
    ASSERT_TRUE(s);
    base::Context ctx = base::Context::Background().WithCancel();
    (c.on_question ? peer_.cancel_on_question : peer_.cancel_on_token) = ctx;
    size_t resolved_before = peer_.Statuses("permission_resolved").size();
    auto [answer, st] = s->Prompt(ctx, c.script);
    auto resolved = peer_.Statuses("permission_resolved");
    peer_.cancel_on_question.reset();
    peer_.cancel_on_token.reset();
    ASSERT_TRUE(st.has_value()) << c.script << ": " << st.error().Message();
    EXPECT_TRUE(answer.cancelled) << c.script;
    EXPECT_THAT(answer.text, StartsWith(c.text)) << c.script;
    ASSERT_EQ(resolved.size() - resolved_before, c.unanswered) << c.script;
    if (c.unanswered > 0) {
      EXPECT_EQ(resolved.back()["answered"], false);
    }
    if (c.script == "hang") {
      auto [next, next_st] = s->Prompt(base::Context::Background(), "text 1");
      ASSERT_FALSE(next_st.has_value());
      EXPECT_TRUE(base::Is(next_st.error(), kErrAgentLost));
      EXPECT_THAT(next_st.error().Message(), HasSubstr("не ответил на отмену"));
      EXPECT_TRUE(s->Lost());
      continue;
    }
    EXPECT_EQ(prompt(*s, "text 1"), "часть 1;") << c.script;
  }
}

TEST_F(ScriptedAgentTest, AgentCrashMidTurnIsAClearError) {
  auto s = open(options());
  ASSERT_TRUE(s);
  auto [answer, st] = s->Prompt(base::Context::Background(), "crash");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), kErrAgentLost));
  EXPECT_THAT(st.error().Message(), StartsWith("session/prompt: агент завершил работу"));
  EXPECT_EQ(answer.text, "падаю");
  EXPECT_TRUE(s->Lost());
  auto [again, st2] = s->Prompt(base::Context::Background(), "text 1");
  EXPECT_TRUE(!st2.has_value() && base::Is(st2.error(), kErrAgentLost));
}

// An answer past the cap is cut there, with a note, and nothing after the gap is kept; a line
// past the connection's limit ends it with that said, not as if the agent had gone.
TEST_F(ScriptedAgentTest, VeryLongAnswersAndLines) {
  auto s = open(options());
  ASSERT_TRUE(s);
  auto [answer, st] = s->Prompt(base::Context::Background(), "big 17000000");
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_EQ(answer.text.size(), Client::kMaxFinal + Client::kCutNote.size());
  EXPECT_TRUE(answer.text.ends_with(Client::kCutNote));
  EXPECT_EQ(answer.text.find("small"), std::string::npos);
  EXPECT_EQ(prompt(*s, "text 1"), "часть 1;");

  auto [long_answer, long_st] = s->Prompt(base::Context::Background(), "big 70000000");
  ASSERT_FALSE(long_st.has_value());
  EXPECT_THAT(long_st.error().Message(), HasSubstr("длиннее 64 МиБ")) << long_st.error().Message();
}

TEST_F(ScriptedAgentTest, OddLinesAndUnknownMessagesDoNotEndTheSession) {
  auto s = open(options());
  ASSERT_TRUE(s);
  EXPECT_EQ(prompt(*s, "malformed"), "после");
  EXPECT_FALSE(s->Lost());
  EXPECT_EQ(prompt(*s, "text 2"), "часть 1;часть 2;");
}

TEST_F(ScriptedAgentTest, AgentRequestsAreRefusedWithErrors) {
  auto s = open(options());
  ASSERT_TRUE(s);
  std::string text = prompt(*s, "requests");
  EXPECT_THAT(text,
              HasSubstr("fs/read_text_file=-32603:чтение файлов недоступно в этом приложении\n"));
  EXPECT_THAT(text,
              HasSubstr("fs/write_text_file=-32603:запись файлов недоступна в этом приложении\n"));
  EXPECT_THAT(text, HasSubstr("terminal/create=-32603:терминал недоступен в этом приложении\n"));
  EXPECT_THAT(text, HasSubstr("_kelpwing/unknown=-32601:"));
}

// The mode and model as the agent kinds choose them: Codex through the session's mode and
// configuration option (matched by the choice's name here), Claude through the environment.
TEST_F(ScriptedAgentTest, ModeAndModelSelection) {
  struct Case {
    std::string kind, model, state;
  };
  const Case cases[] = {
      {"codex", "BIG ONE", "mode=agent model=big-one env="},
      {"codex", "big-one", "mode=agent model=big-one env="},
      {"codex", "unknown-model", "mode=agent model=small env="},
      {"codex", "", "mode=agent model=small env="},
      {"claude", "opus", "mode=default model=small env=opus"},
  };
  for (const auto& c : cases) {
    auto o = options(c.kind);
    o.model = c.model;
    auto s = open(std::move(o));
    ASSERT_TRUE(s);
    EXPECT_EQ(prompt(*s, "state"), c.state + " cwd=" + tmp_.path.string()) << c.kind << c.model;
  }
}

TEST_F(ScriptedAgentTest, AgentCallsTheMcpServersItIsGiven) {
  mcp::nodepeer::Process server;
  ASSERT_TRUE(server.Start(interop_, "mcp_server.mjs", {"secret-token"}));
  auto port = server.ReadLine(std::chrono::seconds(30));
  ASSERT_TRUE(port);
  Json seen_caps;
  auto o = options();
  o.mcp = [&](const Json& caps) -> base::Result<Json> {
    seen_caps = caps;
    return Json::array({{{"type", "http"},
                         {"name", "kelpwing"},
                         {"url", "http://127.0.0.1:" + *port + "/mcp"},
                         {"headers", {{{"name", "X-Interop-Token"}, {"value", "secret-token"}}}}}});
  };
  auto s = open(std::move(o));
  ASSERT_TRUE(s);
  EXPECT_EQ(seen_caps, (Json{{"http", true}, {"sse", false}}));
  EXPECT_EQ(prompt(*s, "mcp"), "kelpwing: {\"text\":\"привет\"}\n");
}

TEST_F(ScriptedAgentTest, OpenFailures) {
  makeExecutable(tmp_.path / "quits" / "codex-acp", "#!/bin/sh\nexit 0\n");
  makeExecutable(tmp_.path / "silent" / "codex-acp", "#!/bin/sh\nexec sleep 60\n");
  struct Case {
    std::string name;
    std::function<void(OpenOptions&)> setup;
    std::string message;  // the start of the error's message
  };
  const Case cases[] = {
      {"unknown kind", [](OpenOptions& o) { o.kind = "nope"; }, "неизвестный агент \"nope\""},
      {"agent quits at once",
       [&](OpenOptions&) { env_.Set("PATH", (tmp_.path / "quits").string() + ":/usr/bin:/bin"); },
       "initialize: агент завершил работу"},
      {"agent never answers",
       [&](OpenOptions& o) {
         env_.Set("PATH", (tmp_.path / "silent").string() + ":/usr/bin:/bin");
         o.initialize_limit = std::chrono::milliseconds(300);
       },
       "initialize: Codex не ответил за 0 с — проверьте, что он установлен и запускается"},
      {"servers refused",
       [](OpenOptions& o) {
         o.mcp = [](const Json&) -> base::Result<Json> { return base::Fail("нет MCP"); };
       },
       "нет MCP"},
      {"no credentials", [](OpenOptions& o) { o.env["SCRIPTED_AGENT_AUTH"] = "1"; },
       "Codex просит войти в учётную запись. Войдите в агента на этом компьютере и откройте чат "
       "заново. Способы входа: API Key, Login. В терминале: "},
      {"agent program cannot start",
       [](OpenOptions& o) { o.env["SCRIPTED_AGENT_AUTH"] = "internal"; },
       "session/new: Internal error (agent process exited with code 1) — проверьте, что Codex "
       "установлен и вход в него на этом компьютере выполнен"},
  };
  std::string path = std::getenv("PATH");
  for (const auto& c : cases) {
    auto o = options();
    c.setup(o);
    auto s = Open(base::Context::Background(), std::move(o));
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_THAT(s.error().Message(), StartsWith(c.message)) << c.name;
    env_.Set("PATH", path);
  }
}

// An agent that wants a sign-in: "authenticate" is called once with a method this machine can
// satisfy (the API-key method when its variable is set, the only method offered), then the
// session opens; otherwise one clear text says how to sign in, and a session whose prompts are
// refused ends with it instead of failing every turn.
TEST_F(ScriptedAgentTest, SignInWhenTheAgentAsksForIt) {
  {
    auto o = options();
    o.env["SCRIPTED_AGENT_AUTH"] = "1";
    o.env["OPENAI_API_KEY"] = "sk-test";
    auto s = Open(base::Context::Background(), std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(prompt(**s, "text 1"), "часть 1;");
  }
  {
    auto o = options();
    o.env["SCRIPTED_AGENT_AUTH"] = "only";
    auto s = Open(base::Context::Background(), std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
  }
  {
    auto o = options();
    o.env["SCRIPTED_AGENT_AUTH"] = "1";
    auto s = Open(base::Context::Background(), std::move(o));
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(base::Is(s.error(), kErrSignInNeeded));
    EXPECT_THAT(s.error().Message(), HasSubstr("codex-acp login."));
    EXPECT_THAT(s.error().Message(), HasSubstr("OPENAI_API_KEY или CODEX_API_KEY"));
  }
  {
    auto o = options();
    o.env["SCRIPTED_AGENT_AUTH"] = "prompt";
    auto s = Open(base::Context::Background(), std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    auto [answer, st] = (*s)->Prompt(base::Context::Background(), "text 1");
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), kErrSignInNeeded));
    EXPECT_THAT(st.error().Message(), StartsWith("Codex просит войти в учётную запись."));
    EXPECT_TRUE((*s)->Lost());
  }
  {
    auto o = options();
    o.env["SCRIPTED_AGENT_AUTH"] = "prompt";
    o.env["OPENAI_API_KEY"] = "sk-test";
    auto s = Open(base::Context::Background(), std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(prompt(**s, "text 1"), "часть 1;");
  }
}

TEST(AcpClientTest, SignInMethodsAndTheirText) {
  Json methods = Json::parse(R"([
    {"id": "api-key", "name": "API Key", "_meta": {"api-key": {"provider": "openai"}}},
    {"id": "chat-gpt", "name": "ChatGPT"},
    {"id": "console", "name": "Console", "type": "terminal", "args": ["--cli", "auth login"]},
    {"name": "no id"}])");
  auto read = readAuthMethods(methods);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].env_vars, (std::vector<std::string>{"OPENAI_API_KEY", "CODEX_API_KEY"}));
  EXPECT_TRUE(read[2].terminal);
  auto none = [](const std::string&) { return false; };
  auto codex_key = [](const std::string& v) { return v == "CODEX_API_KEY"; };
  EXPECT_EQ(pickAuthMethod(read, codex_key), "api-key");
  EXPECT_EQ(pickAuthMethod(read, none), "");  // a browser method among others is not chosen
  EXPECT_EQ(pickAuthMethod(readAuthMethods(Json::parse(R"([{"id": "only", "name": "x"}])")), none),
            "only");
  EXPECT_EQ(
      pickAuthMethod(readAuthMethods(Json::parse(R"([{"id": "t", "type": "terminal"}])")), none),
      "");
  EXPECT_EQ(
      pickAuthMethod(
          readAuthMethods(Json::parse(R"([{"id": "a"}, {"id": "b", "_meta": {"default": true}}])")),
          none),
      "b");
  EXPECT_EQ(signInText("Claude Code", read, "/opt/bin/claude-agent-acp"),
            "Claude Code просит войти в учётную запись. Войдите в агента на этом компьютере и "
            "откройте чат заново. Способы входа: API Key, ChatGPT, Console. В терминале: "
            "/opt/bin/claude-agent-acp --cli 'auth login'. Для входа по ключу задайте переменную "
            "OPENAI_API_KEY или CODEX_API_KEY в настройках агента.");
}

std::vector<std::string> lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// With ACP_DEBUG set, the trace holds every line that flowed each way, in order and byte for
// byte (but the masked MCP header and a line too long to keep), and one cancel.
TEST_F(ScriptedAgentTest, TraceHoldsTheWire) {
  env_.Set("ACP_DEBUG", "1");
  TempDir wire;
  auto o = options();
  o.trace_dir = tmp_.path.string();
  o.env["KW_TEE_DIR"] = wire.path.string();
  o.mcp = [](const Json&) -> base::Result<Json> {
    return Json::array({{{"type", "http"},
                         {"name", "kelpwing"},
                         {"url", "http://127.0.0.1:9/mcp"},
                         {"headers", {{{"name", "Authorization"}, {"value", "Bearer secret"}}}}}});
  };
  auto s = open(std::move(o));
  ASSERT_TRUE(s);
  prompt(*s, "text 2");
  prompt(*s, "malformed");
  prompt(*s, "big 5000000");
  base::Context ctx = base::Context::Background().WithCancel();
  peer_.cancel_on_token = ctx;
  auto [answer, st] = s->Prompt(ctx, "slow");
  ASSERT_TRUE(st.has_value() && answer.cancelled);
  s->Close();

  // Each record's payload as the bytes that stand in the trace.
  std::vector<std::string> to_agent, from_agent;
  int cancels = 0;
  auto recs = lines(tmp_.path / "acp-debug.jsonl");
  ASSERT_FALSE(recs.empty());
  EXPECT_NE(recs[0].find(R"("dir":"app","kind":"trace_started","payload":{"pid":)"),
            std::string::npos);
  for (size_t i = 1; i < recs.size(); i++) {
    auto rec = Json::parse(recs[i]);
    size_t at = recs[i].find(",\"payload\":");
    ASSERT_NE(at, std::string::npos);
    std::string payload = recs[i].substr(at + 11, recs[i].size() - at - 12);
    if (rec["kind"] == "session/cancel") cancels++;
    (rec["dir"] == "app→agent" ? to_agent : from_agent).push_back(payload);
  }
  EXPECT_EQ(cancels, 1);

  auto sent = lines(wire.path / "in");
  ASSERT_EQ(to_agent.size(), sent.size());
  for (size_t i = 0; i < sent.size(); i++) {
    if (sent[i].find("session/new") != std::string::npos) {
      EXPECT_EQ(to_agent[i].find("secret"), std::string::npos);
      EXPECT_NE(to_agent[i].find("http://127.0.0.1:9/mcp"), std::string::npos);
      continue;
    }
    EXPECT_EQ(to_agent[i], sent[i]) << i;
  }
  std::vector<std::string> received;
  for (auto& line : lines(wire.path / "out")) {
    if (line.size() > LineSplitter::kMaxLine) continue;
    // A line that is not JSON stands in the trace as a JSON string.
    received.push_back(base::ParseJson(line) ? line : base::Dump(Json(line)));
  }
  ASSERT_GT(received.size(), 10u);
  EXPECT_EQ(from_agent, received);
}

// ---- the pieces of the callback object ----

TEST(AcpClientTest, ToolNames) {
  struct Case {
    Json meta;
    std::string kind;
    Json raw;
    std::string name;
  };
  const Case cases[] = {
      {{{"toolName", "Bash"}}, "", nullptr, "Bash"},
      {{{"claudeCode", {{"toolName", "mcp__acp__Read"}}}}, "read", nullptr, "Read"},
      {{{"toolName", ""}, {"x", {{"toolName", "Grep"}}}}, "", nullptr, "Grep"},
      {nullptr, "edit", {{"path", "a"}, {"content", "x"}}, "Write"},
      {nullptr, "edit", {{"file_path", "a"}, {"content", "x"}, {"old_string", "y"}}, "Edit"},
      {nullptr, "read", {{"abs_path", "a"}}, "Read"},
      {nullptr, "search", {{"pattern", "p"}, {"glob", "*"}}, "Grep"},
      {nullptr, "search", {{"glob", "*"}}, "Glob"},
      {nullptr, "execute", {{"command", "ls"}}, "Bash"},
      {nullptr, "execute", Json::array({"ls"}), ""},
      {"not an object", "fetch", {{"url", "u"}}, ""},
  };
  for (const auto& c : cases) {
    std::string name = metaToolName(c.meta);
    if (name.empty()) name = inferToolName(c.kind, c.raw);
    EXPECT_EQ(name, c.name) << c.meta.dump() << " " << c.kind << " " << c.raw.dump();
  }
}

TEST(AcpClientTest, OptionChoice) {
  const Json reject_only_other = Json::array({{{"optionId", "a"}, {"kind", "allow_once"}},
                                              {{"optionId", "r"}, {"kind", "reject_always"}}});
  const Json allow_only = Json::array({{{"optionId", "a"}, {"kind", "allow_always"}}});
  const Json odd =
      Json::array({"x", {{"optionId", 5}}, {{"optionId", "ok"}, {"kind", "allow_once"}}});
  struct Case {
    Json options;
    std::string kind;
    Json outcome;
  };
  const Case cases[] = {
      {reject_only_other, "reject_once", {{"outcome", "selected"}, {"optionId", "r"}}},
      {reject_only_other, "allow_once", {{"outcome", "selected"}, {"optionId", "a"}}},
      {allow_only, "reject_once", {{"outcome", "cancelled"}}},
      {allow_only, "allow_once", {{"outcome", "selected"}, {"optionId", "a"}}},
      {odd, "allow_once", {{"outcome", "selected"}, {"optionId", "ok"}}},
      {"not a list", "allow_once", {{"outcome", "cancelled"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selectOption(readOptions(c.options), c.kind), (Json{{"outcome", c.outcome}}))
        << c.options.dump() << " " << c.kind;
  }
}

TEST(AcpClientTest, PermissionTexts) {
  EXPECT_EQ(permissionText("Bash", "ls"), "Разрешить Bash: ls?");
  EXPECT_EQ(permissionText("", "ls"), "Разрешить: ls?");
  EXPECT_EQ(permissionText("Bash", ""), "Разрешить Bash?");
  EXPECT_EQ(permissionText("", ""), "Разрешить действие агента?");
}

TEST(AcpClientTest, ConfigValueMatching) {
  const Json flat = {
      {"options",
       {{{"value", "gpt-5"}, {"name", "GPT-5"}}, {{"value", "o3"}, {"name", "Reasoner"}}}}};
  const Json groups = {{"options",
                        {{{"group", "a"}, {"options", {{{"value", "Mini"}, {"name", "small"}}}}},
                         {{"group", "b"}, {"options", {{{"value", "mini"}, {"name", "exact"}}}}}}}};
  struct Case {
    Json option;
    std::string model;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {flat, "gpt-5", "gpt-5"},  {flat, "GPT-5", "gpt-5"},
      {flat, "reasoner", "o3"},  {flat, "gpt", std::nullopt},
      {groups, "mini", "mini"},  {groups, "MINI", "Mini"},
      {groups, "SMALL", "Mini"}, {Json::object(), "x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchConfigValue(c.option, c.model), c.value) << c.option.dump() << " " << c.model;
  }
}

TEST(AcpClientTest, ToolNameMapKeepsAtMost512) {
  ToolNameMap names;
  for (int i = 0; i < 513; i++) names.put("call-" + std::to_string(i), "Read");
  EXPECT_EQ(names.size(), ToolNameMap::kMax);
  EXPECT_EQ(names.get("call-512"), "Read");
  names.put("call-512", "Edit");  // an ID already there evicts nothing
  EXPECT_EQ(names.size(), ToolNameMap::kMax);
  EXPECT_EQ(names.get("call-512"), "Edit");
}

}  // namespace
}  // namespace kelpwing::agent::acp
