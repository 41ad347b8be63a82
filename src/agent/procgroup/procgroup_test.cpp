#include "agent/procgroup/procgroup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace kelpwing::agent::procgroup {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kHelper = KW_PROCTREE_HELPER;

// Reads one line from the pipe, giving up after 20 s (a test that fails must not hang).
std::optional<std::string> readLine(platform::PipeEnd& out, std::string& buf) {
  auto deadline = Clock::now() + 20s;
  for (;;) {
    if (size_t nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    pollfd p{static_cast<int>(out.Native()), POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char tmp[4096];
    auto n = out.Read(tmp, sizeof tmp);
    if (!n || *n == 0) return std::nullopt;
    buf.append(tmp, *n);
  }
}

std::string readAll(platform::PipeEnd& out) {
  std::string all, buf;
  while (auto line = readLine(out, buf)) all += *line + "\n";
  return all;
}

bool processExists(int pid) { return std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Children of this process that have ended and were never reaped.
std::vector<int> zombieChildren() {
  std::vector<int> z;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid() && state == 'Z') z.push_back(std::stoi(name));
  }
  return z;
}

std::unique_ptr<Process> spawn(std::vector<std::string> args, std::vector<std::string> add = {},
                               std::vector<std::string> drop = {}) {
  args.insert(args.begin(), kHelper);
  auto p = Spawn(base::Context::Background(), args, "", add, drop);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
  return p ? std::move(*p) : nullptr;
}

struct TreeCase {
  std::string name;
  std::vector<std::string> args;  // after "tree 3"
  std::chrono::milliseconds grace;
  bool stubborn;              // a member ignores SIGTERM: the kill must take the grace period
  int root_signal = SIGTERM;  // what ends generation 0
};

class KillGroupTest : public testing::TestWithParam<TreeCase> {};

TEST_P(KillGroupTest, EndsEveryGenerationAndLeavesNoZombie) {
  const TreeCase& c = GetParam();
  std::vector<std::string> args = {"tree", "3"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  auto p = spawn(args);
  ASSERT_TRUE(p);
  std::string buf;
  std::vector<int> pids;
  for (int i = 0; i < 3; ++i) {
    auto line = readLine(p->Stdout, buf);
    ASSERT_TRUE(line) << "generation " << i << " did not report";
    int gen = 0, pid = 0;
    ASSERT_EQ(sscanf(line->c_str(), "pid %d %d", &gen, &pid), 2) << *line;
    pids.push_back(pid);
  }
  EXPECT_EQ(pids[0], p->Pid());
  for (int pid : pids) EXPECT_TRUE(processExists(pid));

  auto start = Clock::now();
  p->KillGroup(c.grace);
  auto took = Clock::now() - start;
  if (c.stubborn) {
    EXPECT_GE(took, c.grace);
  } else {
    EXPECT_LT(took, c.grace / 2) << "a polite end should not wait out the grace period";
  }
  for (int pid : pids) EXPECT_FALSE(processExists(pid)) << "pid " << pid << " survived";

  auto st = p->Wait();
  ASSERT_FALSE(st.has_value());
  const auto* es = base::As<platform::ExitStatus>(st.error());
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(es->signal, c.root_signal);
  EXPECT_EQ(st.error().Message(),
            c.root_signal == SIGTERM ? "signal: terminated" : "signal: killed");
  EXPECT_FALSE(p->Stdout.IsOpen());
  p.reset();
  EXPECT_THAT(zombieChildren(), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Trees, KillGroupTest,
    testing::Values(
        TreeCase{"Polite", {}, 60000ms, false},
        TreeCase{"GrandchildInOwnGroupIgnoresTerm", {"group=1", "term=2"}, 400ms, true},
        TreeCase{"GrandchildInOwnSession", {"session=2"}, 60000ms, false},
        // The middle generation goes on SIGTERM and leaves its child orphaned; the orphan, in
        // a session of its own and ignoring SIGTERM, must still be found and ended.
        TreeCase{"OrphanInOwnSessionIgnoresTerm", {"session=2", "term=2"}, 400ms, true},
        TreeCase{"ChildItselfIgnoresTerm", {"term=0", "group=1"}, 300ms, true, SIGKILL}),
    [](const auto& info) { return info.param.name; });

TEST(ProcgroupTest, WaitGivesTheExitStatus) {
  auto ok = spawn({"exit", "0"});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->Wait().has_value());
  EXPECT_THAT(zombieChildren(), testing::IsEmpty())
      << "a child that ended with its tree is reaped by Wait";

  auto three = spawn({"exit", "3"});
  ASSERT_TRUE(three);
  auto st = three->Wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "exit status 3");
  ASSERT_NE(base::As<platform::ExitStatus>(st.error()), nullptr);
  EXPECT_EQ(base::As<platform::ExitStatus>(st.error())->code, 3);
  // Asking again gives the same answer; ending the already ended tree returns at once.
  EXPECT_EQ(three->Wait().error().Message(), "exit status 3");
  auto start = Clock::now();
  three->KillGroup(10s);
  EXPECT_LT(Clock::now() - start, 5s);
  three.reset();
  EXPECT_THAT(zombieChildren(), testing::IsEmpty());
}

TEST(ProcgroupTest, ContextEndDoesNotKillTheChild) {
  base::Context ctx = base::Context::Background().WithCancel();
  auto p = Spawn(ctx, {kHelper, "echo"}, "", {}, {});
  ASSERT_TRUE(p.has_value());
  ctx.Cancel();
  ASSERT_TRUE((*p)->Stdin.Write("still here\n").has_value());
  std::string buf;
  EXPECT_EQ(readLine((*p)->Stdout, buf), "still here");
  (*p)->Stdin.Close();
  EXPECT_TRUE((*p)->Wait().has_value());

  // A context that has already ended starts nothing.
  auto none = Spawn(ctx, {kHelper, "echo"}, "", {}, {});
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(base::Is(none.error(), base::kCanceled));
}

TEST(ProcgroupTest, ChildWritesAfterItsInputClosed) {
  auto p = spawn({"after-eof"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->Stdin.Write("abc").has_value());
  p->Stdin.Close();
  std::string buf;
  EXPECT_EQ(readLine(p->Stdout, buf), "bye 3");
  EXPECT_TRUE(p->Wait().has_value());
}

TEST(ProcgroupTest, WritingToAGoneChildIsAnErrorNotASignal) {
  auto p = spawn({"exit", "0"});
  ASSERT_TRUE(p);
  platform::PipeEnd in = std::move(p->Stdin);  // taken out, so Wait leaves it open
  EXPECT_TRUE(p->Wait().has_value());
  ASSERT_TRUE(in.IsOpen());
  auto st = in.Write(std::string(1 << 20, 'x'));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "write: Broken pipe");
}

TEST(ProcgroupTest, ChildGetsDefaultSignalsWhateverWeBlock) {
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  auto old_pipe = signal(SIGPIPE, SIG_IGN);
  auto p = spawn({"sigmask"});
  signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(p);
  EXPECT_EQ(readAll(p->Stdout), "blocked 0 ignored 0\n");
  EXPECT_TRUE(p->Wait().has_value());
}

TEST(ProcgroupTest, EnvironmentDropsExactNamesAndAddedEntriesWin) {
  setenv("CLAUDECODE", "1", 1);
  setenv("CLAUDECODE_SESSION", "2", 1);
  setenv("claudecode", "3", 1);
  setenv("KW_OVERRIDDEN", "old", 1);
  auto p =
      spawn({"env", "CLAUDECODE", "CLAUDECODE_SESSION", "claudecode", "KW_OVERRIDDEN", "KW_NEW"},
            {"KW_OVERRIDDEN=new", "KW_NEW=x=y"}, {"CLAUDECODE"});
  ASSERT_TRUE(p);
  EXPECT_EQ(
      readAll(p->Stdout),
      "CLAUDECODE unset\nCLAUDECODE_SESSION=2\nclaudecode=3\nKW_OVERRIDDEN=new\nKW_NEW=x=y\n");
  EXPECT_TRUE(p->Wait().has_value());
}

TEST(ProcgroupTest, ChildEnvOrder) {
  EXPECT_THAT(
      platform::ChildEnv({"A=1", "DROP=2", "DROPX=3", "B=4", "drop=5"}, {"DROP"}, {"A=9", "C=7"}),
      testing::ElementsAre("DROPX=3", "B=4", "drop=5", "A=9", "C=7"));
  // Windows compares names without regard to case and keeps its per-drive "=C:" entries.
  EXPECT_THAT(platform::ChildEnv({"=C:=C:\\x", "Path=a", "X=1"}, {}, {"PATH=b"}, true),
              testing::ElementsAre("=C:=C:\\x", "X=1", "PATH=b"));
}

TEST(ProcgroupTest, WorkingFolder) {
  auto dir = std::filesystem::temp_directory_path();
  auto p = Spawn(base::Context::Background(), {kHelper, "cwd"}, dir.string(), {}, {});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(readAll((*p)->Stdout), std::filesystem::canonical(dir).string() + "\n");
  EXPECT_TRUE((*p)->Wait().has_value());
}

TEST(ProcgroupTest, StartFailuresLeaveNothingRunning) {
  auto missing = Spawn(base::Context::Background(), {"/nonexistent/kw-agent"}, "", {}, {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "fork/exec /nonexistent/kw-agent: No such file or directory");

  auto not_in_path = Spawn(base::Context::Background(), {"kw-no-such-program"}, "", {}, {});
  ASSERT_FALSE(not_in_path.has_value());
  EXPECT_THAT(not_in_path.error().Message(), testing::HasSubstr("executable file not found"));

  auto bad_dir = Spawn(base::Context::Background(), {kHelper, "cwd"}, "/nonexistent-dir", {}, {});
  ASSERT_FALSE(bad_dir.has_value());
  EXPECT_THAT(bad_dir.error().Message(), testing::HasSubstr("No such file or directory"));

  EXPECT_THAT(zombieChildren(), testing::IsEmpty());
}

// When the program itself dies without ending the tree (a crash), the tree goes with it.
TEST(ProcgroupTest, TreeEndsWhenTheProgramDies) {
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t program = fork();
  if (program == 0) {
    // Stands in for a program that crashes while its agent runs.
    auto p = Spawn(base::Context::Background(), {kHelper, "tree", "2", "term=1", "session=1"}, "",
                   {}, {});
    if (!p) _exit(1);
    std::string buf, pids;
    for (int i = 0; i < 2; ++i) {
      auto line = readLine((*p)->Stdout, buf);
      if (!line) _exit(1);
      pids += *line + "\n";
    }
    (void)!write(report[1], pids.data(), pids.size());
    _exit(0);
  }
  close(report[1]);
  std::string text;
  char tmp[256];
  ssize_t n;
  while ((n = read(report[0], tmp, sizeof tmp)) > 0) text.append(tmp, static_cast<size_t>(n));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(program, &status, 0), program);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::istringstream lines(text);
  std::string word;
  int gen = 0, pid = 0, seen = 0;
  while (lines >> word >> gen >> pid) {
    ++seen;
    // Wait for the process to end (a pidfd becomes readable then), at most 20 s.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) continue;  // already gone
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 20000), 1) << "generation " << gen << " outlived the program";
    close(fd);
  }
  EXPECT_EQ(seen, 2);
}

TEST(ProcgroupTest, DestroyingAProcessEndsItsTree) {
  auto p = spawn({"tree", "2", "term=1"});
  ASSERT_TRUE(p);
  std::string buf;
  std::vector<int> pids;
  for (int i = 0; i < 2; ++i) {
    auto line = readLine(p->Stdout, buf);
    ASSERT_TRUE(line);
    int gen = 0, pid = 0;
    sscanf(line->c_str(), "pid %d %d", &gen, &pid);
    pids.push_back(pid);
  }
  p.reset();
  for (int pid : pids) EXPECT_FALSE(processExists(pid));
  EXPECT_THAT(zombieChildren(), testing::IsEmpty());
}

}  // namespace
}  // namespace kelpwing::agent::procgroup
