// Drives the agent link for bench/agentlink.sh.
//   agentlink_bench statuses ROUNDS
//       Statuses of both agents (programs from PATH, registrations from HOME) ROUNDS times;
//       prints each round's wall time in milliseconds, one a line.
//   agentlink_bench install RELEASE_URL SUMS_SHA256 DIR ROUNDS
//       Installs the release's Linux archive into DIR ROUNDS times; prints each install's wall
//       time in seconds, one a line, then "peak <KiB>" (this process's peak resident memory).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/agentlink/agentlink.h"
#include "desktop/agentlink/internal.h"

namespace al = kelpwing::agentlink;

int main(int argc, char** argv) {
  auto ctx = kelpwing::base::Context::Background();
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "statuses" && argc == 3) {
    al::Linker linker;
    for (int i = 0, n = std::atoi(argv[2]); i < n; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto statuses = linker.Statuses(ctx);
      double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      for (const auto& s : statuses) {
        if (!s.Server || !s.Grelkin) {
          std::fprintf(stderr, "%s is not fully registered\n", s.Kind.c_str());
          return 1;
        }
      }
      std::printf("%.1f\n", ms);
    }
    return 0;
  }
  if (cmd == "run" && argc >= 4) {
    // One program run through the agent link's runner, ROUNDS times: its wall time a line.
    std::vector<std::string> args(argv + 3, argv + argc);
    for (int i = 0, n = std::atoi(argv[2]); i < n; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = al::run(ctx, std::chrono::seconds(30), args[0], {args.begin() + 1, args.end()});
      double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      std::printf("%.1f%s\n", ms, r.status ? "" : " (failed)");
    }
    return 0;
  }
  if (cmd == "install" && argc == 6) {
    al::Settings s = al::DefaultSettings();
    s.release_url = argv[2];
    s.sums_sha256 = argv[3];
    s.install_dir = argv[4];
    al::Linker linker(s);
    for (int i = 0, n = std::atoi(argv[5]); i < n; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto path = linker.InstallGrelkin(ctx, s.install_dir);
      double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!path) {
        std::fprintf(stderr, "install failed: %s\n", path.error().Message().c_str());
        return 1;
      }
      std::printf("%.3f\n", sec);
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("peak %ld\n", ru.ru_maxrss);
    return 0;
  }
  std::fprintf(stderr, "usage: agentlink_bench statuses ROUNDS | install URL SHA256 DIR ROUNDS\n");
  return 2;
}
