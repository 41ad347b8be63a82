// Test helper: runs the real kelpwing executable as a child process with HOME set and collects
// its exit status and both output streams.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kelpwing::app::testing {

struct Run {
  int exit_code = -1;  // 128 + signal when killed by one
  std::string out, err;
};

struct RunOptions {
  // Standard output is a pipe nobody reads: its reader is gone before the program starts.
  bool stdout_closed = false;
  // Further NAME=VALUE entries of the program's environment (HOME or PATH here replace the
  // defaults).
  std::vector<std::string> extra_env;
};

// Spawn attributes that start the program with the signal dispositions of a program started
// from a shell (SIGPIPE, SIGINT and SIGTERM at their defaults). The caller destroys them.
inline void InitShellSpawnAttr(posix_spawnattr_t& attr) {
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
}

inline Run RunKelpwing(const std::vector<std::string>& args, const std::filesystem::path& home,
                       RunOptions opts = {}) {
  int out_pipe[2], err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) return {};
  if (opts.stdout_closed) {
    ::close(out_pipe[0]);
    out_pipe[0] = -1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  if (out_pipe[0] >= 0) posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  posix_spawn_file_actions_addclose(&fa, err_pipe[0]);
  posix_spawnattr_t attr;
  InitShellSpawnAttr(attr);
  // No DISPLAY or WAYLAND_DISPLAY: the desktop mode must report that instead of opening a window.
  std::vector<std::string> env_store{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  for (const auto& e : opts.extra_env) {
    // An entry for HOME or PATH replaces the default one.
    auto same = [&e](const std::string& d) {
      return d.substr(0, d.find('=') + 1) == e.substr(0, e.find('=') + 1);
    };
    if (auto it = std::find_if(env_store.begin(), env_store.begin() + 2, same);
        it != env_store.begin() + 2) {
      *it = e;
    } else {
      env_store.push_back(e);
    }
  }
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store{KELPWING_BIN};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, KELPWING_BIN, &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  Run r;
  auto drain = [](int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<size_t>(n));
    ::close(fd);
  };
  {
    std::jthread err_reader([&] { drain(err_pipe[0], r.err); });
    if (out_pipe[0] >= 0) drain(out_pipe[0], r.out);
  }
  if (rc != 0) return r;
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

}  // namespace kelpwing::app::testing
