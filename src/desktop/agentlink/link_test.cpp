// The agent link against the real Claude Code and Codex programs (npm packages installed once
// into the build folder, run offline with a home folder of the test's own) and the stand-in
// server (the skill over MCP, the companion tool's release).
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/defer.h"
#include "desktop/agentlink/agentlink.h"
#include "desktop/agentlink/internal.h"
#include "mcp/devserver.h"
#include "net/curl.h"
#include "platform/files.h"
#include "platform/process.h"

namespace kelpwing::agentlink {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const fs::path kPeers = fs::path(KW_BUILD_DIR) / "agent-peers";
const fs::path kPeerBin = kPeers / "node_modules" / ".bin";

base::Context ctx() { return base::Context::Background(); }

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Installs the two agent programs once (kept across runs); the reason when npm cannot.
std::string installPeers() {
  fs::create_directories(kPeers);
  // Test processes run in parallel: one installs, the others wait for it.
  int lock = ::open((kPeers / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  base::Defer unlock([lock] {
    if (lock >= 0) ::close(lock);
  });
  if (fs::exists(kPeerBin / "claude") && fs::exists(kPeerBin / "codex")) return "";
  auto npm = platform::LookPath("npm");
  if (!npm) return "npm is not installed";
  platform::SpawnSpec spec;
  spec.argv = {*npm,           "install",   "--prefix",         kPeers.string(),
               "--no-audit",   "--no-fund", "--loglevel=error", "@anthropic-ai/claude-code",
               "@openai/codex"};
  auto r = platform::RunCollected(ctx().WithTimeout(std::chrono::minutes(5)), spec);
  if (!r.status || !fs::exists(kPeerBin / "claude") || !fs::exists(kPeerBin / "codex")) {
    return "npm could not install @anthropic-ai/claude-code and @openai/codex: " +
           firstLine(r.output, r.status);
  }
  return "";
}

base::Status admin(const std::string& url, const std::string& method, const base::Json& body) {
  net::Request req;
  req.method = method;
  req.url = url;
  req.headers.Set("Content-Type", "application/json");
  req.body = body.dump();
  auto resp = net::DefaultTransport()->RoundTrip(ctx(), req);
  if (!resp) return base::Fail(resp.error());
  (void)net::ReadAll(*resp->body);
  if (resp->status >= 300) return base::Fail("admin call answered " + std::to_string(resp->status));
  return {};
}

class LinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_ = installPeers();
    if (!skip_.empty()) return;
    // Programs come from the peers' folder and the system's; node from the system.
    ::setenv("PATH", (kPeerBin.string() + ":/usr/bin:/bin").c_str(), 1);
    server_ = mcp::nodepeer::DevServer::Start(KW_SOURCE_DIR);
    if (!server_) skip_ = "the stand-in server did not start (scripts/setup installs it)";
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    home_ = fs::path(KW_BUILD_DIR) / "agentlink-homes" /
            (std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    for (const char* v : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "KELPWING_GRELKIN_URL"}) ::unsetenv(v);
    (void)admin(server_->URL() + "/admin/faults", "DELETE", nullptr);
  }
  void TearDown() override {
    if (!home_.empty()) fs::remove_all(home_);
  }

  // The build's pinned release, served by the stand-in; the install folder under the home.
  Linker linker() const {
    Settings s = DefaultSettings();
    s.release_url = server_->URL() + "/releases/grelkin/v0.4.0";
    return Linker(s);
  }
  std::string base() const { return server_->URL() + "/"; }  // a trailing slash on purpose
  std::string endpoint() const { return server_->URL() + "/mcp"; }
  std::string exe() const { return (home_ / ".kelpwing" / "grelkin" / "grelkin").string(); }

  Messages connect(std::string_view kind) const {
    std::string url = server_->URL();
    return linker().Connect(ctx(), kind, base(), [url](const base::Context& c) {
      return FetchKelpwingSkill(c, url, "dev-token", "ws_demo");
    });
  }

  RunResult cli(const std::string& name, std::vector<std::string> args) const {
    return run(ctx(), std::chrono::seconds(30), (kPeerBin / name).string(), args);
  }

  static std::string skip_;
  static std::unique_ptr<mcp::nodepeer::DevServer> server_;
  fs::path home_;
};

std::string LinkTest::skip_;
std::unique_ptr<mcp::nodepeer::DevServer> LinkTest::server_;

TEST_F(LinkTest, AFirstConnectRegistersBothServersAndASecondFindsThemInPlace) {
  auto before = linker().Statuses(ctx());
  ASSERT_EQ(before.size(), 2u);
  const base::Json claudeBefore = {
      {"kind", "claude"}, {"label", "Claude Code"}, {"cli", (kPeerBin / "claude").string()},
      {"server", false},  {"grelkin", false},       {"kelpwing", true}};
  EXPECT_EQ(base::Json(before[0]), claudeBefore);
  EXPECT_EQ(before[1].Kind, "codex");
  EXPECT_EQ(before[1].CLI, (kPeerBin / "codex").string());
  EXPECT_FALSE(before[1].Server || before[1].Grelkin || before[1].Kelpwing);

  auto claude = connect("claude");
  ASSERT_TRUE(claude.status) << claude.status.error().Message();
  EXPECT_THAT(claude.lines, ElementsAre("Добавлен сервер kelpwing (" + endpoint() + ").",
                                        "grelkin v0.4.0 установлен: " + exe() + ".",
                                        "Добавлен сервер grelkin (" + exe() + " mcp)."));
  auto codex = connect("codex");
  ASSERT_TRUE(codex.status) << codex.status.error().Message();
  std::string skills = (home_ / ".agents" / "skills").string();
  EXPECT_THAT(codex.lines, ElementsAre("Добавлен сервер kelpwing (" + endpoint() + ").",
                                       "grelkin v0.4.0 уже установлен: " + exe() + ".",
                                       "Добавлен сервер grelkin (" + exe() + " mcp).",
                                       "Скилл kelpwing установлен в " + skills + "."));

  // The agents' own configuration files.
  auto claudeConfig = base::Json::parse(readText(home_ / ".claude.json"));
  EXPECT_EQ(claudeConfig["mcpServers"]["kelpwing"]["type"], "http");
  EXPECT_EQ(claudeConfig["mcpServers"]["kelpwing"]["url"], endpoint());
  EXPECT_EQ(claudeConfig["mcpServers"]["grelkin"]["command"], exe());
  EXPECT_EQ(claudeConfig["mcpServers"]["grelkin"]["args"], base::Json::array({"mcp"}));
  std::string codexConfig = readText(home_ / ".codex" / "config.toml");
  EXPECT_THAT(codexConfig, HasSubstr("[mcp_servers.kelpwing]\nurl = \"" + endpoint() + "\""));
  EXPECT_THAT(codexConfig, HasSubstr("[mcp_servers.grelkin]\ncommand = \"" + exe() + "\""));
  // The user's token reached the server in headers only, never the agents' files.
  EXPECT_THAT(readText(home_ / ".claude.json"), ::testing::Not(HasSubstr("dev-token")));
  EXPECT_THAT(codexConfig, ::testing::Not(HasSubstr("dev-token")));
  std::string skill = readText(home_ / ".agents" / "skills" / "kelpwing" / "SKILL.md");
  EXPECT_TRUE(skill.starts_with("---\nname: kelpwing\n")) << skill;
  EXPECT_FALSE(fs::exists(home_ / ".claude" / "skills" / "kelpwing"));
  EXPECT_EQ(readText(exe()).substr(0, 19), "#!/usr/bin/env node");

  for (const auto& s : linker().Statuses(ctx())) {
    SCOPED_TRACE(s.Kind);
    EXPECT_TRUE(s.Server && s.Grelkin && s.Kelpwing);
  }

  auto again = connect("claude");
  ASSERT_TRUE(again.status) << again.status.error().Message();
  EXPECT_THAT(again.lines, ElementsAre("Сервер kelpwing уже подключён.",
                                       "grelkin v0.4.0 уже установлен: " + exe() + ".",
                                       "Сервер grelkin уже подключён."));
  EXPECT_FALSE(fs::exists(home_ / ".claude" / "skills"));
  auto codexAgain = connect("codex");
  ASSERT_TRUE(codexAgain.status) << codexAgain.status.error().Message();
  EXPECT_THAT(
      codexAgain.lines,
      ElementsAre("Сервер kelpwing уже подключён.", "grelkin v0.4.0 уже установлен: " + exe() + ".",
                  "Сервер grelkin уже подключён.", "Скилл kelpwing установлен в " + skills + "."));
}

TEST_F(LinkTest, AGrelkinRegisteredWithAnOldPathIsReplacedAndOnlyItsOwnSkillFolderGoes) {
  ASSERT_TRUE(
      cli("claude", {"mcp", "add", "--scope", "user", "grelkin", "--", "/old/grelkin", "mcp"})
          .status);
  ASSERT_TRUE(cli("codex", {"mcp", "add", "grelkin", "--", "/old/grelkin", "mcp"}).status);
  fs::path claudeSkills = home_ / ".claude" / "skills";
  fs::path codexSkills = home_ / ".agents" / "skills";
  ASSERT_TRUE(WriteSkill(claudeSkills, "grelkin", "---\nname: grelkin\ndescription: old\n---\n"));
  ASSERT_TRUE(WriteSkill(codexSkills, "grelkin", "---\nname: grelkin-notes\n---\nmy own notes\n"));

  auto claude = connect("claude");
  ASSERT_TRUE(claude.status) << claude.status.error().Message();
  EXPECT_THAT(claude.lines, ElementsAre("Добавлен сервер kelpwing (" + endpoint() + ").",
                                        "grelkin v0.4.0 установлен: " + exe() + ".",
                                        "Добавлен сервер grelkin (" + exe() + " mcp).",
                                        "Папка скилла grelkin убрана из " + claudeSkills.string() +
                                            ": скилл приходит с сервером."));
  EXPECT_FALSE(fs::exists(claudeSkills / "grelkin"));
  auto codex = connect("codex");
  ASSERT_TRUE(codex.status) << codex.status.error().Message();
  EXPECT_EQ(codex.lines.size(), 4u);
  EXPECT_TRUE(fs::exists(codexSkills / "grelkin" / "SKILL.md"));

  auto claudeConfig = base::Json::parse(readText(home_ / ".claude.json"));
  EXPECT_EQ(claudeConfig["mcpServers"]["grelkin"]["command"], exe());
  std::string codexConfig = readText(home_ / ".codex" / "config.toml");
  EXPECT_THAT(codexConfig, HasSubstr("command = \"" + exe() + "\""));
  EXPECT_THAT(codexConfig, ::testing::Not(HasSubstr("/old/grelkin")));
}

TEST_F(LinkTest, AnAgentWithoutItsProgramIsReportedAndNotConnected) {
  ::setenv("PATH", "/usr/bin:/bin", 1);
  auto statuses = linker().Statuses(ctx());
  ::setenv("PATH", (kPeerBin.string() + ":/usr/bin:/bin").c_str(), 1);
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(
      base::Json(statuses[0]).dump(),
      R"({"cli":"","grelkin":false,"kelpwing":true,"kind":"claude","label":"Claude Code","server":false})");
  EXPECT_EQ(
      base::Json(statuses[1]).dump(),
      R"({"cli":"","grelkin":false,"kelpwing":false,"kind":"codex","label":"Codex","server":false})");

  ::setenv("PATH", "/usr/bin:/bin", 1);
  auto missing = connect("codex");
  ::setenv("PATH", (kPeerBin.string() + ":/usr/bin:/bin").c_str(), 1);
  ASSERT_FALSE(missing.status);
  EXPECT_EQ(missing.status.error().Message(),
            "Codex не найден на этом компьютере: установите его и нажмите ещё раз");
  EXPECT_TRUE(missing.lines.empty());
  auto unknown = connect("gemini");
  ASSERT_FALSE(unknown.status);
  EXPECT_EQ(unknown.status.error().Message(), "неизвестная программа \"gemini\"");
}

// A release that fails stops the connect after the server step, which stays done.
TEST_F(LinkTest, AFailedInstallEndsTheConnectAndKeepsTheRegisteredServer) {
  struct Case {
    std::string file;
    base::Json rule;
    std::string error;
  } cases[] = {
      {"grelkin-linux-amd64.tar.gz",
       {{"action", "status"}, {"status", 404}},
       "grelkin не скачался: grelkin-linux-amd64.tar.gz: 404 Not Found"},
      {"grelkin-linux-amd64.tar.gz", {{"action", "cut"}}, "grelkin не скачался: "},
      {"grelkin-linux-amd64.tar.gz",
       {{"action", "change"}},
       "grelkin-linux-amd64.tar.gz не совпал с контрольной суммой релиза"},
      {"SHA256SUMS",
       {{"action", "change"}},
       "SHA256SUMS не совпал с контрольной суммой, закреплённой в программе для grelkin v0.4.0"},
  };
  bool first = true;
  for (auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.rule.dump());
    c.rule["path"] = "/releases/grelkin/v0.4.0/" + c.file;
    ASSERT_TRUE(admin(server_->URL() + "/admin/faults", "POST", c.rule));
    auto m = connect("claude");
    ASSERT_FALSE(m.status);
    EXPECT_THAT(m.status.error().Message(), HasSubstr(c.error));
    EXPECT_THAT(m.lines, ElementsAre(first ? "Добавлен сервер kelpwing (" + endpoint() + ")."
                                           : std::string("Сервер kelpwing уже подключён.")));
    first = false;
    EXPECT_FALSE(fs::exists(exe()));
    (void)admin(server_->URL() + "/admin/faults", "DELETE", nullptr);
  }
}

TEST_F(LinkTest, TheSkillIsReadWithTheTokenAndWorkspaceOnEveryRequest) {
  ASSERT_TRUE(admin(server_->URL() + "/admin/journal", "POST", nullptr));
  auto skill = FetchKelpwingSkill(ctx(), server_->URL() + "//", "dev-token", "ws_demo");
  ASSERT_TRUE(skill) << skill.error().Message();
  EXPECT_TRUE(skill->starts_with("---\n"));
  auto resp = net::DefaultTransport()->RoundTrip(
      ctx(), net::Request{.url = server_->URL() + "/admin/journal"});
  ASSERT_TRUE(resp);
  auto journal = base::Json::parse(*net::ReadAll(*resp->body));
  (void)admin(server_->URL() + "/admin/journal", "DELETE", nullptr);
  ASSERT_GE(journal["requests"].size(), 2u);  // initialisation, then the read
  for (const auto& r : journal["requests"]) {
    EXPECT_EQ(r["url"], "/mcp");
    EXPECT_EQ(r["headers"]["authorization"], "Bearer dev-token");
    EXPECT_EQ(r["headers"]["x-kelpwing-workspace"], "ws_demo");
  }

  auto noWorkspace = FetchKelpwingSkill(ctx(), server_->URL(), "dev-token", "");
  ASSERT_FALSE(noWorkspace);
  EXPECT_EQ(noWorkspace.error().Message(), "нет пространства, чтобы прочитать скилл kelpwing");
  auto badToken = FetchKelpwingSkill(ctx(), server_->URL(), "not-a-token", "ws_demo");
  ASSERT_FALSE(badToken);
  EXPECT_THAT(badToken.error().Message(), HasSubstr("сервер Келпвинг не ответил: "));
  EXPECT_THAT(badToken.error().Message(), ::testing::Not(HasSubstr("not-a-token")));
  auto closed = FetchKelpwingSkill(ctx(), "http://127.0.0.1:9", "dev-token", "ws_demo");
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().Message(), HasSubstr("сервер Келпвинг не ответил: "));
}

TEST(SkillFilesTest, RemovesOnlyAFolderWhoseSkillDeclaresItselfGrelkin) {
  fs::path skills = fs::temp_directory_path() / ("kw-skills-" + std::to_string(::getpid()));
  fs::remove_all(skills);
  struct Case {
    std::string text;  // empty: no SKILL.md
    bool removed;
  } cases[] = {
      {"---\nname: grelkin\ndescription: x\n---\n", true},
      {"---\r\nname: grelkin\r\n---\r\n", true},
      {"---\nname: grelkin-notes\n---\n", false},
      {"---\nname:  grelkin\n---\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fs::create_directories(skills / "grelkin");
    if (!c.text.empty()) {
      ASSERT_TRUE(WriteSkill(skills, "grelkin", c.text));
    }
    auto [removed, st] = RemoveSkillFolder(skills);
    EXPECT_TRUE(st);
    EXPECT_EQ(removed, c.removed);
    EXPECT_EQ(fs::exists(skills / "grelkin"), !c.removed);
    fs::remove_all(skills / "grelkin");
  }
  ASSERT_TRUE(WriteSkill(skills, "kelpwing", "one"));
  ASSERT_TRUE(WriteSkill(skills, "kelpwing", "two"));
  EXPECT_TRUE(HasSkill(skills, "kelpwing"));
  EXPECT_EQ(readText(skills / "kelpwing" / "SKILL.md"), "two");
  EXPECT_EQ(fs::status(skills / "kelpwing" / "SKILL.md").permissions() & fs::perms::all,
            fs::perms(0644));
  EXPECT_FALSE(HasSkill(skills, "other"));
  fs::remove_all(skills);
}

TEST(FirstLineTest, TakesTheFirstNonBlankLineOrTheError) {
  EXPECT_EQ(firstLine("\n  \n  Error: no such server  \nmore\n", {}), "Error: no such server");
  EXPECT_EQ(firstLine(" \n\t\n", base::Fail("exit status 1")), "exit status 1");
  EXPECT_EQ(firstLine("", {}), "");
}

}  // namespace
}  // namespace kelpwing::agentlink
