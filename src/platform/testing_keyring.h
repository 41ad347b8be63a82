// A real Secret Service for tests: a private D-Bus session bus (dbus-daemon) with gnome-keyring's
// secrets component on it, whose login keyring is created and unlocked with a password given on
// its standard input, so no prompt is ever needed. Everything lives in a fresh folder; the bus
// and the keyring daemon (which leaves with its bus) end with the object. Header only: the
// credential store's tests and the window tests of the executable share it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace kelpwing::testing {

// The outcome of one helper program run to its end.
struct ToolRun {
  int status = -1;  // exit status, or -1 when it could not start or died of a signal
  std::string out;  // its standard output
};

// The environment of this process with `env` (entries "NAME=value") replacing those of the same
// name.
inline std::vector<std::string> WithEnv(const std::vector<std::string>& env) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string have = *e;
    bool replaced = false;
    for (const auto& mine : env) {
      if (have.starts_with(mine.substr(0, mine.find('=') + 1))) replaced = true;
    }
    if (!replaced) env_store.push_back(std::move(have));
  }
  for (const auto& mine : env) env_store.push_back(mine);
  return env_store;
}

// Runs argv (found on PATH) with this process's environment plus `env`, `input` on its standard
// input, and waits for it. Its standard output is kept only with `capture`: a program that leaves
// a daemon behind with the same output would otherwise never let the reading end.
inline ToolRun RunTool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& input = {}, bool capture = true) {
  std::vector<std::string> env_store = WithEnv(env);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int in[2], out[2];
  if (::pipe(in) != 0) return {};
  if (::pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return {};
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  // Only the copies on 0 and 1 stay open in the program (and in any daemon it leaves).
  for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
  pid_t pid = 0;
  int spawned = posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ToolRun run;
  if (spawned == 0) {
    // Small inputs only (a password, a value): the pipe holds them whole.
    if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) run.out.append(buf, size_t(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    ::close(in[1]);
  }
  ::close(out[0]);
  return run;
}

class TestKeyring {
 public:
  // Starts the bus and the keyring; nothing, with the reason in `why`, when either fails
  // (scripts/setup installs dbus-daemon and gnome-keyring).
  static std::optional<TestKeyring> Start(std::string* why) {
    TestKeyring k;
    k.dir_ = std::filesystem::temp_directory_path() /
             ("kw-keyring-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::error_code ec;
    std::filesystem::remove_all(k.dir_, ec);
    std::filesystem::create_directories(k.dir_ / "home");
    std::filesystem::create_directories(k.dir_ / "run");
    std::filesystem::permissions(k.dir_ / "run", std::filesystem::perms::owner_all);
    k.address_ = "unix:path=" + (k.dir_ / "run/bus").string();
    // The bus in the foreground, as a child of this process: its socket appears once it listens.
    std::vector<std::string> env_store = WithEnv(k.Env());
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string address_arg = "--address=" + k.address_;
    const char* argv[] = {"dbus-daemon", "--session",         "--nofork",
                          "--nopidfile", address_arg.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    int spawned =
        posix_spawnp(&k.bus_pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0) {
      k.bus_pid_ = 0;
      *why = "dbus-daemon did not start";
      return std::nullopt;
    }
    for (int i = 0; i < 200 && !std::filesystem::exists(k.dir_ / "run/bus"); ++i) ::usleep(25000);
    if (!std::filesystem::exists(k.dir_ / "run/bus")) {
      *why = "dbus-daemon did not listen";
      return std::nullopt;
    }
    ToolRun keyring =
        RunTool({"gnome-keyring-daemon", "--unlock", "--components=secrets", "--daemonize"},
                k.Env(), "kelpwing-test\n", false);
    if (keyring.status != 0) {
      *why = "gnome-keyring-daemon did not start";
      return std::nullopt;
    }
    return k;
  }

  TestKeyring(TestKeyring&& o) noexcept
      : dir_(std::move(o.dir_)), address_(std::move(o.address_)), bus_pid_(o.bus_pid_) {
    o.bus_pid_ = 0;
    o.dir_.clear();
  }
  TestKeyring& operator=(TestKeyring&&) = delete;
  TestKeyring(const TestKeyring&) = delete;
  TestKeyring& operator=(const TestKeyring&) = delete;

  ~TestKeyring() {
    // The keyring daemon leaves when its bus goes.
    if (bus_pid_ > 0) {
      ::kill(bus_pid_, SIGTERM);
      ::waitpid(bus_pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // The environment entries that lead a process to this keyring.
  std::vector<std::string> Env() const {
    return {"DBUS_SESSION_BUS_ADDRESS=" + address_, "HOME=" + (dir_ / "home").string(),
            "XDG_RUNTIME_DIR=" + (dir_ / "run").string()};
  }
  std::string BusAddress() const { return address_; }

  // The entry of that name as another client of the keyring reads it (secret-tool), or nothing
  // when there is none.
  std::optional<std::string> Lookup(const std::string& name) const {
    ToolRun r = RunTool({"secret-tool", "lookup", "name", name}, Env());
    if (r.status != 0) return std::nullopt;
    return r.out;
  }

 private:
  TestKeyring() = default;
  static int& counter() {
    static int n = 0;
    return n;
  }

  std::filesystem::path dir_;
  std::string address_;
  pid_t bus_pid_ = 0;
};

}  // namespace kelpwing::testing
