#include "grelkin/cdp/testing/chromium.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace grelkin::cdp::testing {

using kelpwing::base::Fail;

kelpwing::base::Result<std::unique_ptr<Chromium>> Chromium::Start(
    std::filesystem::path dir, std::vector<std::string> extra_args) {
  const bool owns_dir = dir.empty();
  if (owns_dir) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kw-chromium-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return Fail("mkdtemp failed");
    dir = tmpl;
  } else {
    std::error_code ignored;
    std::filesystem::remove(dir / "DevToolsActivePort", ignored);  // wait for the new one
  }

  std::vector<std::string> args = {"/usr/bin/chromium",
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + dir.string(),
                                   "--remote-debugging-port=0",
                                   "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
                                   "about:blank"};
  for (std::string& a : extra_args) {
    constexpr std::string_view kRules = "--host-resolver-rules=";
    if (a.starts_with(kRules)) {
      std::erase_if(args, [&](const std::string& x) { return x.starts_with(kRules); });
    }
    args.insert(args.end() - 1, std::move(a));
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Signals the parent ignores (SIGPIPE) start at their defaults in the child.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group, so the helpers die with it
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (owns_dir) std::filesystem::remove_all(dir);
    return Fail(fmt::format("posix_spawn chromium: {}", rc));
  }
  std::unique_ptr<Chromium> c(new Chromium(pid, dir, owns_dir));

  // Chromium writes the file once its debugging server listens; wait generously on a busy box.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream f(dir / "DevToolsActivePort");
    int port = 0;
    std::string path;
    if (f && (f >> port >> path) && port > 0 && !path.empty()) {
      c->port_ = port;
      return c;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      c->pid_ = 0;
      return Fail("chromium exited before it wrote DevToolsActivePort");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Fail("chromium did not write DevToolsActivePort within 60 s");
}

void Chromium::Kill() {
  if (pid_ <= 0) return;
  ::killpg(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = 0;
}

Chromium::~Chromium() {
  Kill();
  std::error_code ignored;
  if (owns_dir_) std::filesystem::remove_all(dir_, ignored);
}

PageServer::PageServer(kelpwing::net::LoopbackOptions options) : srv_(std::move(options)) {
  if (auto st = srv_.Start(); !st) throw std::runtime_error(st.error().Message());
}

std::string PageServer::URL(std::string_view path) const { return srv_.URL() + std::string(path); }

}  // namespace grelkin::cdp::testing
