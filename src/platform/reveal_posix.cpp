// The POSIX side of revealing a file: xdg-open on its folder, in a session of its own, reaped by
// a detached thread so no zombie is left.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/files.h"
#include "platform/reveal.h"

extern char** environ;

namespace kelpwing::platform {

base::Status RevealInFileManager(const std::string& path) {
  std::filesystem::path folder = PathFromUTF8(path).parent_path();
  std::string target = folder.empty() ? std::string(".") : PathToUTF8(folder);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  std::string program = "xdg-open";
  char* argv[] = {program.data(), target.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return base::Fail("не удалось открыть папку: xdg-open: " + std::string(std::strerror(rc)));
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace kelpwing::platform
