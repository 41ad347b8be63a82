// The agent commands of the headless mode, end to end: the real executable, a temporary home,
// and real npm installing a packed stand-in adapter (nothing goes to the network).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/acp/registry.h"
#include "app/run_program_test.h"
#include "base/json.h"

namespace kelpwing::app {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::RunKelpwing;
using testing::RunOptions;

std::vector<Json> jsonLines(const std::string& out) {
  std::vector<Json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
  return lines;
}

class HeadlessAgentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("kw-agents-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path home_;
};

TEST_F(HeadlessAgentsTest, InstallFailures) {
  const std::string no_agent = R"({"message":"Не передан agent.","status":"error"})";
  struct Case {
    std::string arg;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {R"({"command":"install_acp_agent"})", {no_agent}},
      {R"({"command":"install_acp_agent","agent":""})", {no_agent}},
      {R"({"command":"install_acp_agent","agent":7})", {no_agent}},
      {R"({"command":"install_acp_agent","AGENT":"gemini"})",
       {R"({"agent":"gemini","status":"installing"})",
        R"({"agent":"gemini","message":"для агента \"gemini\" нечего устанавливать","output":"","status":"install_failed"})"}},
  };
  for (const auto& c : cases) {
    auto r = RunKelpwing({c.arg}, home_);
    EXPECT_EQ(r.exit_code, 1) << c.arg;
    std::string want;
    for (const auto& l : c.lines) want += l + "\n";
    EXPECT_EQ(r.out, want) << c.arg;
    EXPECT_EQ(r.err, "") << c.arg;
  }
}

// npm on PATH is a wrapper that hands the real npm the packed stand-in adapter in place of the
// registry's package name; the program runs it as it would run npm.
TEST_F(HeadlessAgentsTest, InstallThenList) {
  auto npm = agent::acp::LookupBin("npm");
  ASSERT_TRUE(npm.has_value()) << "npm is needed (scripts/setup installs it)";
  fs::path pack = home_ / "pack";
  fs::create_directories(pack);
  std::string cmd = "npm pack --silent --pack-destination '" + pack.string() + "' '" +
                    KW_ADAPTER_FIXTURE + "' >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  fs::path tarball = pack / "agentclientprotocol-claude-agent-acp-0.0.0-kelpwing-fixture.tgz";
  ASSERT_TRUE(fs::exists(tarball));
  fs::path wrapper = home_ / "bin" / "npm";
  fs::create_directories(wrapper.parent_path());
  std::ofstream(wrapper) << "#!/bin/sh\n"
                            "for a; do shift\n"
                            "  [ \"$a\" = @agentclientprotocol/claude-agent-acp ] && a='"
                         << tarball.string() << "'\n  set -- \"$@\" \"$a\"\ndone\nexec '" << *npm
                         << "' \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  fs::path prefix = home_ / "prefix";
  RunOptions opts{.extra_env = {
                      "PATH=" + wrapper.parent_path().string() + ":" +
                          fs::path(*npm).parent_path().string() + ":/usr/bin:/bin",
                      "NPM_CONFIG_PREFIX=" + prefix.string(),
                      "NPM_CONFIG_CACHE=" + (home_ / "cache").string(),
                      "NPM_CONFIG_OFFLINE=true",
                      "NPM_CONFIG_UPDATE_NOTIFIER=false",
                      "NPM_CONFIG_AUDIT=false",
                      "NPM_CONFIG_FUND=false",
                  }};
  const std::string adapter = (prefix / "bin" / "claude-agent-acp").string();

  auto before = RunKelpwing({R"({"command":"list_acp_agents"})"}, home_, opts);
  EXPECT_EQ(before.exit_code, 0);
  EXPECT_EQ(before.err, "");
  auto lines = jsonLines(before.out);
  ASSERT_EQ(lines.size(), 1u) << before.out;
  EXPECT_EQ(lines[0]["status"], "acp_agents");
  ASSERT_EQ(lines[0]["agents"].size(), 2u);
  EXPECT_EQ(lines[0]["agents"][0]["kind"], "claude");
  EXPECT_EQ(lines[0]["agents"][0]["label"], "Claude Code");
  EXPECT_EQ(lines[0]["agents"][1]["kind"], "codex");
  EXPECT_FALSE(lines[0]["agents"][0].contains("path")) << before.out;

  auto install = RunKelpwing({R"({"command":"install_acp_agent","agent":"claude"})"}, home_, opts);
  EXPECT_EQ(install.exit_code, 0) << install.out;
  EXPECT_EQ(install.err, "");
  lines = jsonLines(install.out);
  ASSERT_EQ(lines.size(), 2u) << install.out;
  EXPECT_EQ(lines[0], Json::parse(R"({"agent":"claude","status":"installing"})"));
  EXPECT_EQ(lines[1]["status"], "installed");
  EXPECT_EQ(lines[1]["agent"], "claude");
  EXPECT_NE(lines[1]["output"].get<std::string>().find("added 1 package"), std::string::npos)
      << install.out;
  const Json after = lines[1]["status_after"];
  EXPECT_EQ(after["kind"], "claude");
  EXPECT_EQ(after["ready"], true);
  EXPECT_EQ(after["path"], adapter);
  EXPECT_FALSE(after.contains("via_npx"));

  auto listed = RunKelpwing({R"({"command":"list_acp_agents","agent":"ignored"})"}, home_, opts);
  EXPECT_EQ(listed.exit_code, 0);
  lines = jsonLines(listed.out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["agents"][0], after);
}

}  // namespace
}  // namespace kelpwing::app
