// A child program for process tests. Modes (first argument):
//   tree N [term=K] [group=K] [session=K]
//       starts a chain of N generations (this process is generation 0); each prints
//       "pid G PID" on standard output and then sleeps until it is ended. Generation K of
//       term=K ignores SIGTERM, of group=K starts a process group of its own, of session=K a
//       session of its own.
//   echo             copies standard input to standard output line by line
//   after-eof        reads standard input to its end, then writes "bye" on standard output
//   exit N           exits with code N
//   env NAME...      prints "NAME=value" or "NAME unset" for each name, then exits
//   sigmask          prints "blocked N ignored M": how many of SIGINT, SIGTERM, SIGPIPE are
//                    blocked or ignored, then exits
//   cwd              prints the working folder
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

int option(int argc, char** argv, const char* key) {
  size_t len = std::strlen(key);
  for (int i = 3; i < argc; ++i) {
    if (std::strncmp(argv[i], key, len) == 0 && argv[i][len] == '=')
      return std::atoi(argv[i] + len + 1);
  }
  return -1;
}

int tree(int argc, char** argv) {
  int n = std::atoi(argv[2]);
  for (int gen = 0; gen < n; ++gen) {
    if (gen == option(argc, argv, "term")) signal(SIGTERM, SIG_IGN);
    if (gen == option(argc, argv, "group")) setpgid(0, 0);
    if (gen == option(argc, argv, "session")) setsid();
    std::printf("pid %d %d\n", gen, static_cast<int>(getpid()));
    std::fflush(stdout);
    if (gen + 1 == n || fork() != 0) break;  // the parent stays, the child goes one deeper
  }
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "tree" && argc > 2) return tree(argc, argv);
  if (mode == "echo") {
    std::string line;
    while (std::getline(std::cin, line)) std::cout << line << std::endl;
    return 0;
  }
  if (mode == "after-eof") {
    std::string rest((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    std::cout << "bye " << rest.size() << std::endl;
    return 0;
  }
  if (mode == "exit" && argc > 2) return std::atoi(argv[2]);
  if (mode == "env") {
    for (int i = 2; i < argc; ++i) {
      const char* v = std::getenv(argv[i]);
      if (v != nullptr) {
        std::cout << argv[i] << "=" << v << "\n";
      } else {
        std::cout << argv[i] << " unset\n";
      }
    }
    return 0;
  }
  if (mode == "sigmask") {
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    int blocked = 0, ignored = 0;
    for (int sig : {SIGINT, SIGTERM, SIGPIPE}) {
      if (sigismember(&mask, sig) == 1) ++blocked;
      struct sigaction sa {};
      sigaction(sig, nullptr, &sa);
      if (sa.sa_handler == SIG_IGN) ++ignored;
    }
    std::cout << "blocked " << blocked << " ignored " << ignored << std::endl;
    return 0;
  }
  if (mode == "cwd") {
    char buf[4096];
    std::cout << (getcwd(buf, sizeof buf) != nullptr ? buf : "?") << std::endl;
    return 0;
  }
  std::cerr << "proctree: unknown mode\n";
  return 2;
}
