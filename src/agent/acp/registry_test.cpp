#include "agent/acp/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "agent/acp/registry_internal.h"
#include "agent/acp/testing/fixtures.h"
#include "agent/procgroup/procgroup.h"
#include "base/text.h"

namespace kelpwing::agent::acp {
namespace {

namespace fs = std::filesystem;
using acptest::EnvGuard;
using acptest::makeExecutable;
using acptest::TempDir;
using testing::ElementsAre;
using testing::ElementsAreArray;

const std::string kHelper = KW_PROCTREE_HELPER;
const std::string kFixture = KW_ADAPTER_FIXTURE;

struct Layout {
  std::string name;
  std::vector<std::string> files;  // executables to create, relative to the temporary folder
  bool ready;
  bool via_npx;
  bool installable;
  std::string path;  // expected path, relative to the temporary folder; empty: none
  std::string detail;
};

class StatusLayoutTest : public testing::TestWithParam<Layout> {};

// PATH is the folder "path" alone and the home folder is "home", so nothing of this machine
// leaks into the answer.
TEST_P(StatusLayoutTest, Claude) {
  const Layout& c = GetParam();
  TempDir tmp;
  for (const auto& f : c.files) makeExecutable(tmp.path / f);
  EnvGuard env;
  env.Set("PATH", (tmp.path / "path").string());
  std::map<std::string, std::string> vars = {{"NVM_DIR", (tmp.path / "nvm").string()}};
  auto dirs = binDirs((tmp.path / "home").string(),
                      [&](const std::string& n) { return vars.contains(n) ? vars[n] : ""; }, false);
  ASSERT_EQ(dirs.back(), "/usr/local/bin");
  dirs.pop_back();  // this machine's own folder
  BinLookup lookup = [&](const std::string& name) { return lookupBin(name, dirs, false); };

  Status s = statusOf("claude", lookup);
  EXPECT_EQ(s.kind, "claude");
  EXPECT_EQ(s.label, "Claude Code");
  EXPECT_EQ(s.package, "@agentclientprotocol/claude-agent-acp");
  EXPECT_EQ(s.ready, c.ready);
  EXPECT_EQ(s.via_npx, c.via_npx);
  EXPECT_EQ(s.installable, c.installable);
  EXPECT_EQ(s.path, c.path.empty() ? "" : (tmp.path / c.path).string());
  EXPECT_EQ(s.detail, c.detail);

  auto plan = resolveLaunch("claude", "", lookup);
  if (!c.ready) {
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().Message(),
              "не найдены ни claude-agent-acp, ни npx — установите Node.js и выполните "
              "`npm install -g @agentclientprotocol/claude-agent-acp`");
  } else if (c.via_npx) {
    ASSERT_TRUE(plan.has_value());
    EXPECT_THAT(plan->argv, ElementsAre((tmp.path / "path/npx").string(), "--yes",
                                        "@agentclientprotocol/claude-agent-acp"));
  } else {
    ASSERT_TRUE(plan.has_value());
    EXPECT_THAT(plan->argv, ElementsAre((tmp.path / c.path).string()));
  }
}

const char kNoNpx[] =
    "не найдены ни claude-agent-acp, ни npx — установите Node.js, затем "
    "`npm install -g @agentclientprotocol/claude-agent-acp`";
const char kViaNpx[] =
    "claude-agent-acp не установлен — запустится через npx (первый запуск дольше)";

INSTANTIATE_TEST_SUITE_P(
    Registry, StatusLayoutTest,
    testing::Values(Layout{"Missing", {}, false, false, false, "", kNoNpx},
                    Layout{"NpmMissingNoNpx", {"path/node"}, false, false, false, "", kNoNpx},
                    Layout{"NpmWithoutNpx", {"path/npm"}, false, false, true, "", kNoNpx},
                    Layout{"NpxOnly", {"path/npx"}, true, true, false, "", kViaNpx},
                    Layout{"NpxAndNpm", {"path/npx", "path/npm"}, true, true, true, "", kViaNpx},
                    Layout{"InPath",
                           {"path/claude-agent-acp", "home/.local/bin/claude-agent-acp"},
                           true,
                           false,
                           false,
                           "path/claude-agent-acp",
                           ""},
                    Layout{"InLocalBin",
                           {"home/.local/bin/claude-agent-acp", "path/npx"},
                           true,
                           false,
                           false,
                           "home/.local/bin/claude-agent-acp",
                           ""},
                    Layout{"InBunBin",
                           {"home/.bun/bin/claude-agent-acp"},
                           true,
                           false,
                           false,
                           "home/.bun/bin/claude-agent-acp",
                           ""},
                    Layout{"SeveralNodeVersionsNewestWins",
                           {"nvm/versions/node/v9.0.0/bin/claude-agent-acp",
                            "nvm/versions/node/v20.11.1/bin/claude-agent-acp",
                            "nvm/versions/node/v18.20.4/bin/claude-agent-acp"},
                           true,
                           false,
                           false,
                           "nvm/versions/node/v20.11.1/bin/claude-agent-acp",
                           ""},
                    Layout{"AFolderIsNotAProgram",
                           {"home/.local/bin/claude-agent-acp/x"},
                           false,
                           false,
                           false,
                           "",
                           kNoNpx}),
    [](const auto& info) { return info.param.name; });

TEST(RegistryTest, UnknownKind) {
  Status s = StatusOf("gemini");
  EXPECT_EQ(s.kind, "gemini");
  EXPECT_FALSE(s.ready);
  EXPECT_EQ(s.detail, "неизвестный агент \"gemini\"");
  EXPECT_EQ(
      base::Json(s).dump(),
      R"({"detail":"неизвестный агент \"gemini\"","kind":"gemini","label":"","ready":false})");
  EXPECT_EQ(resolveLaunch("gemini", "").error().Message(), "неизвестный агент \"gemini\"");
}

TEST(RegistryTest, StatusJsonLeavesOutEmptyMembers) {
  Status s{.kind = "codex",
           .label = "Codex",
           .package = "p",
           .ready = true,
           .via_npx = true,
           .installable = true,
           .detail = "d"};
  EXPECT_EQ(
      base::Json(s).dump(),
      R"({"detail":"d","installable":true,"kind":"codex","label":"Codex","package":"p","ready":true,"via_npx":true})");
}

TEST(RegistryTest, WindowsFolderListNewestNodeFirst) {
  TempDir nvm;
  for (const char* v : {"v9.0.0", "v18.20.4", "v20", "v20.0", "v20.11.1"})
    fs::create_directory(nvm.path / v);
  fs::create_directory(nvm.path / "settings");
  std::map<std::string, std::string> vars = {
      {"APPDATA", "C:\\Users\\u\\AppData\\Roaming"},
      {"NVM_SYMLINK", "C:\\nvm4w\\nodejs"},
      {"NVM_HOME", nvm.path.string()},
      {"ProgramFiles", "C:\\Program Files"},
  };
  auto env = [&](const std::string& n) { return vars.contains(n) ? vars[n] : ""; };
  std::string h = nvm.path.string() + "\\";
  EXPECT_THAT(binDirs("C:\\Users\\u", env, true),
              ElementsAre("C:\\Users\\u\\.local\\bin", "C:\\Users\\u\\.bun\\bin",
                          "C:\\Users\\u\\AppData\\Roaming\\npm", "C:\\nvm4w\\nodejs",
                          h + "v20.11.1", h + "v20.0", h + "v20", h + "v18.20.4", h + "v9.0.0",
                          "C:\\Program Files\\nodejs"));
  // Unset or empty variables contribute nothing.
  vars = {{"APPDATA", ""}};
  EXPECT_THAT(binDirs("C:\\Users\\u", env, true),
              ElementsAre("C:\\Users\\u\\.local\\bin", "C:\\Users\\u\\.bun\\bin"));
}

TEST(RegistryTest, PosixFolderList) {
  std::map<std::string, std::string> vars = {{"NPM_CONFIG_PREFIX", "/opt/npm"},
                                             {"NVM_BIN", "/n/bin"}};
  auto env = [&](const std::string& n) { return vars.contains(n) ? vars[n] : ""; };
  EXPECT_THAT(binDirs("/home/u", env, false),
              ElementsAre("/home/u/.local/bin", "/home/u/.bun/bin", "/opt/npm/bin",
                          "/home/u/.npm-global/bin", "/n/bin", "/usr/local/bin"));
}

TEST(RegistryTest, Candidates) {
  EXPECT_THAT(binCandidates("C:\\b", "codex-acp", true),
              ElementsAre("C:\\b\\codex-acp.exe", "C:\\b\\codex-acp.cmd", "C:\\b\\codex-acp.bat"));
  EXPECT_THAT(binCandidates("C:\\b", "npm.CMD", true), ElementsAre("C:\\b\\npm.CMD"));
  EXPECT_THAT(binCandidates("/b", "npm", false), ElementsAre("/b/npm"));
  EXPECT_TRUE(isWindowsExe("x\\y.Com"));
  EXPECT_FALSE(isWindowsExe("x.exe\\y"));
  EXPECT_FALSE(isWindowsExe("node.js"));
}

TEST(RegistryTest, Versions) {
  struct Case {
    std::string path;
    Version want;
  };
  for (const auto& c : std::vector<Case>{{"C:\\nvm\\v20.11.1", {20, 11, 1}},
                                         {"/x/v18.x.3/bin", {18, 0, 3}},
                                         {"/x/v/vv/v2", {2}},
                                         {"/x/version/bin", {}},
                                         {"v1..2", {1, 0, 2}}}) {
    EXPECT_EQ(versionOf(c.path), c.want) << c.path;
  }
  EXPECT_TRUE(versionLess({20}, {20, 0}));
  EXPECT_TRUE(versionLess({9, 0, 0}, {18, 20, 4}));
  EXPECT_FALSE(versionLess({20, 0}, {20, 0}));
  std::vector<std::string> e = {"v10", "v9.1", "va", "v9.1"};
  sortNewestFirst(e);
  EXPECT_THAT(e, ElementsAre("v10", "v9.1", "v9.1", "va"));
}

TEST(RegistryTest, FullPaths) {
  TempDir tmp;
  auto missing = LookupBin((tmp.path / "nope").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            (tmp.path / "nope").string() + ": No such file or directory");
  EXPECT_EQ(LookupBin(tmp.path.string()), tmp.path.string())
      << "a full path that exists is returned";
  EXPECT_EQ(LookupBin("kw-surely-absent-program").error().Message(),
            "не найден kw-surely-absent-program");
}

TEST(RegistryTest, LaunchPlans) {
  BinLookup found = [](const std::string& name) -> base::Result<std::string> {
    return "/bin/" + name;
  };
  auto claude = resolveLaunch("claude", "opus", found);
  ASSERT_TRUE(claude.has_value());
  EXPECT_THAT(claude->argv, ElementsAre("/bin/claude-agent-acp"));
  EXPECT_THAT(claude->env, ElementsAre("ANTHROPIC_MODEL=opus"));
  EXPECT_THAT(claude->drop_env,
              ElementsAre("CLAUDECODE", "CLAUDE_CODE_CHILD_SESSION", "CLAUDE_CODE_SESSION_ID",
                          "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_EXECPATH",
                          "CLAUDE_CODE_MESSAGING_SOCKET", "CLAUDE_CODE_MESSAGING_TOKEN"));
  EXPECT_EQ(claude->mode, "");
  EXPECT_THAT(resolveLaunch("claude", "", found)->env, testing::IsEmpty());
  auto codex = resolveLaunch("codex", "gpt-5", found);
  ASSERT_TRUE(codex.has_value());
  EXPECT_THAT(codex->env, testing::IsEmpty()) << "codex takes its model through the session option";
  EXPECT_EQ(codex->mode, "agent");
  EXPECT_EQ(findAdapter("codex")->model_config, "model");

  EXPECT_THAT(resolveArgv0({}), testing::IsEmpty());
  EXPECT_THAT(resolveArgv0({"kw-surely-absent-program", "a"}),
              ElementsAre("kw-surely-absent-program", "a"));
  EXPECT_THAT(resolveArgv0({"sh", "-c"}), ElementsAre(*LookupBin("sh"), "-c"));
}

// The launch plan's dropped variables are really absent in the started adapter.
TEST(RegistryTest, DroppedVariablesAbsentInTheChild) {
  EnvGuard env;
  auto plan = resolveLaunch(
      "claude", "sonnet", [](const std::string&) -> base::Result<std::string> { return kHelper; });
  ASSERT_TRUE(plan.has_value());
  for (const auto& name : plan->drop_env) env.Set(name, "inherited");
  env.Set("CLAUDECODE_EXTRA", "kept");
  env.Set("ANTHROPIC_MODEL", "inherited");
  std::vector<std::string> argv = plan->argv;
  argv.push_back("env");
  for (const auto& name : plan->drop_env) argv.push_back(name);
  argv.push_back("CLAUDECODE_EXTRA");
  argv.push_back("ANTHROPIC_MODEL");
  auto p = procgroup::Spawn(base::Context::Background(), argv, "", plan->env, plan->drop_env);
  ASSERT_TRUE(p.has_value());
  std::string out;
  char buf[4096];
  while (auto n = (*p)->Stdout.Read(buf, sizeof buf)) {
    if (*n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_TRUE((*p)->Wait().has_value());
  std::string want;
  for (const auto& name : plan->drop_env) want += name + " unset\n";
  want += "CLAUDECODE_EXTRA=kept\nANTHROPIC_MODEL=sonnet\n";
  EXPECT_EQ(out, want);
}

TEST(RegistryTest, InstallLimitsReadAsDurations) {
  using namespace std::chrono_literals;
  EXPECT_EQ(base::text::FormatDuration(kInstallLimit), "10m0s");
  EXPECT_EQ(base::text::FormatDuration(300ms), "300ms");
  EXPECT_EQ(base::text::FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(base::text::FormatDuration(2h), "2h0m0s");
}

TEST(InstallTest, NothingToInstall) {
  auto [out, err] = Install(base::Context::Background(), "gemini");
  EXPECT_EQ(out, "");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "для агента \"gemini\" нечего устанавливать");
}

TEST(InstallTest, NpmMissing) {
  TempDir tmp;
  EnvGuard env;
  env.Set("PATH", tmp.path.string());
  env.Set("HOME", tmp.path.string());
  env.Set("NPM_CONFIG_PREFIX", std::nullopt);
  env.Set("NVM_BIN", std::nullopt);
  env.Set("NVM_DIR", std::nullopt);
  if (fs::exists("/usr/local/bin/npm")) GTEST_SKIP() << "this machine has npm in /usr/local/bin";
  auto [out, err] = Install(base::Context::Background(), "codex");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "не найден npm — установите Node.js");
}

// Real npm installs a tiny adapter package (packed from a fixture) into a temporary prefix;
// the registry then finds the adapter there.
TEST(InstallTest, RealNpmInstallsThePackedFixture) {
  auto npm = LookupBin("npm");
  ASSERT_TRUE(npm.has_value()) << "npm is needed (scripts/setup installs it)";
  TempDir tmp;
  EnvGuard env;
  env.Set("HOME", (tmp.path / "home").string());
  env.Set("NPM_CONFIG_PREFIX", (tmp.path / "prefix").string());
  env.Set("NPM_CONFIG_CACHE", (tmp.path / "cache").string());
  env.Set("NPM_CONFIG_UPDATE_NOTIFIER", "false");
  env.Set("NPM_CONFIG_AUDIT", "false");
  env.Set("NPM_CONFIG_FUND", "false");
  env.Set("NPM_CONFIG_OFFLINE", "true");
  env.Set("NVM_BIN", std::nullopt);
  env.Set("NVM_DIR", std::nullopt);
  std::string pack = "npm pack --silent --pack-destination '" + tmp.path.string() + "' '" +
                     kFixture + "' >/dev/null";
  ASSERT_EQ(std::system(pack.c_str()), 0);
  fs::path tarball = tmp.path / "agentclientprotocol-claude-agent-acp-0.0.0-kelpwing-fixture.tgz";
  ASSERT_TRUE(fs::exists(tarball));
  // PATH keeps node and npm but not the prefix: the registry must find it on its own.
  env.Set("PATH", fs::path(*npm).parent_path().string() + ":/usr/bin:/bin");
  Status before = StatusOf("claude");
  EXPECT_EQ(before.path, "");

  auto [out, err] = installPackage(base::Context::Background(), tarball.string(), kInstallLimit);
  ASSERT_TRUE(err.has_value()) << err.error().Message() << "\n" << out;
  EXPECT_THAT(out, testing::HasSubstr("added 1 package"));

  Status after = StatusOf("claude");
  EXPECT_TRUE(after.ready);
  EXPECT_FALSE(after.via_npx);
  EXPECT_EQ(after.path, (tmp.path / "prefix/bin/claude-agent-acp").string());
  EXPECT_EQ(after.detail, "");

  // A package npm cannot install: the output comes back with the error.
  auto [bad_out, bad] = installPackage(base::Context::Background(),
                                       (tmp.path / "absent.tgz").string(), kInstallLimit);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(),
              testing::StartsWith("npm install -g " + (tmp.path / "absent.tgz").string() +
                                  ": exit status "));
  EXPECT_FALSE(bad_out.empty());
}

// An installer that runs past the limit is ended with everything it started.
TEST(InstallTest, LimitEndsTheInstallerTree) {
  TempDir tmp;
  EnvGuard env;
  makeExecutable(tmp.path / "npm",
                 "#!/bin/sh\necho starting\nsleep 60 &\necho $! > \"$0.child\"\nwait\n");
  env.Set("PATH", tmp.path.string() + ":/usr/bin:/bin");
  auto [out, err] =
      installPackage(base::Context::Background(), "some-package", std::chrono::milliseconds(500));
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "установка some-package не уложилась в 500ms");
  EXPECT_EQ(out, "starting");
  std::ifstream f(tmp.path / "npm.child");
  int pid = 0;
  f >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "the installer's child survived";
}

TEST(InstallTest, CallerCancelStopsTheInstaller) {
  TempDir tmp;
  EnvGuard env;
  makeExecutable(tmp.path / "npm", "#!/bin/sh\nsleep 60\n");
  env.Set("PATH", tmp.path.string() + ":/usr/bin:/bin");
  auto ctx = base::Context::Background().WithCancel();
  std::thread cancel([ctx] { ctx.Cancel(); });
  auto [out, err] = installPackage(ctx, "pkg", kInstallLimit);
  cancel.join();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "npm install -g pkg: context canceled");
}

}  // namespace

// An installed adapter that declares a newer Node.js than the one that would run it is not ready,
// and the detail says which is needed.
TEST(RegistryTest, AdapterNeedingANewerNodeIsNotReady) {
  auto dir = std::filesystem::temp_directory_path() / ("kw-engines-" + std::to_string(::getpid()));
  auto pkg = dir / "lib/node_modules/@agentclientprotocol/codex-acp";
  std::filesystem::create_directories(pkg / "dist");
  std::filesystem::create_directories(dir / "bin");
  {
    std::ofstream(pkg / "package.json")
        << R"({"name": "@agentclientprotocol/codex-acp", "engines": {"node": ">=22"}})";
    std::ofstream(pkg / "dist/index.js") << "#!/usr/bin/env node\n";
  }
  std::filesystem::create_symlink(
      "../lib/node_modules/@agentclientprotocol/codex-acp/dist/index.js", dir / "bin/codex-acp");
  auto lookup = [&](const std::string& name) -> base::Result<std::string> {
    if (name == "codex-acp") return (dir / "bin/codex-acp").string();
    return base::Fail("не найден " + name);
  };
  EXPECT_EQ(declaredNode((dir / "bin/codex-acp").string(), "@agentclientprotocol/codex-acp"),
            ">=22");
  Status old = statusOf("codex", lookup, [] { return std::string("v20.20.2"); });
  EXPECT_FALSE(old.ready);
  EXPECT_EQ(old.detail,
            "codex-acp требует Node.js >=22, а найден v20.20.2 — установите подходящую "
            "версию Node.js");
  EXPECT_TRUE(statusOf("codex", lookup, [] { return std::string("v22.24.0"); }).ready);
  EXPECT_TRUE(statusOf("codex", lookup, [] { return std::string(); }).ready);  // no Node to ask
  std::filesystem::remove_all(dir);
}

TEST(RegistryTest, NodeVersionRanges) {
  struct Case {
    const char* version;
    const char* range;
    bool ok;
  };
  const Case cases[] = {
      {"v20.20.2", ">=22", false},
      {"v22.0.0", ">=22", true},
      {"v20.20.2", ">=18.0.0 <21", true},
      {"v21.1.0", ">=18.0.0 <21", false},
      {"v20.18.0", "^20.19.0 || >=22.12", false},
      {"v20.19.1", "^20.19.0 || >=22.12", true},
      {"v22.12.0", "^20.19.0 || >=22.12", true},
      {"v21.0.0", "^20.19.0 || >=22.12", false},
      {"v22.3.0", "22.x", true},
      {"v23.0.0", "22", false},
      {"v18.2.0", "~18.1", false},
      {"v18.1.5", "~18.1", true},
      {"v20.0.0", "*", true},
      {"v20.0.0", "something odd", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nodeSatisfies(c.version, c.range), c.ok) << c.version << " " << c.range;
  }
}

}  // namespace kelpwing::agent::acp
