// Times the updater from the manifest's request to the verified archive, ROUNDS times, each into
// a fresh installation folder; prints one time in seconds a line, then "peak KIB" (the process's
// peak resident memory). The archive is not a real release, so the install stops after the
// verification, which is where the measured part ends.
// Usage: update_bench MANIFEST_URL PUBLIC_KEY_PEM WORK_DIR ROUNDS
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "desktop/update/update.h"

namespace fs = std::filesystem;
using namespace kelpwing;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: update_bench MANIFEST_URL PUBLIC_KEY_PEM WORK_DIR ROUNDS\n");
    return 2;
  }
  std::ifstream key_file(argv[2]);
  std::stringstream key;
  key << key_file.rdbuf();
  int rounds = std::stoi(argv[4]);
  for (int i = 0; i < rounds; ++i) {
    fs::path root = fs::path(argv[3]) / ("inst" + std::to_string(i));
    fs::remove_all(root);
    fs::create_directories(root / "versions" / "0.1.4");
    fs::create_directory_symlink("versions/0.1.4", root / "current");
    auto source = update::ManifestSource::New(argv[1]);
    if (!source) return 1;
    std::chrono::steady_clock::time_point verified{};
    auto u = update::New(*source, update::Config{
                                      .current_version = "0.1.4",
                                      .public_key_pem = key.str(),
                                      .install_root = root,
                                      .on_step =
                                          [&verified](std::string_view step) {
                                            if (step == "verified") {
                                              verified = std::chrono::steady_clock::now();
                                            }
                                          },
                                  });
    if (!u) {
      std::fprintf(stderr, "%s\n", u.error().Message().c_str());
      return 1;
    }
    auto start = std::chrono::steady_clock::now();
    auto found = (*u)->Check(base::Context::Background());
    if (!found || !found->has_value()) {
      std::fprintf(stderr, "check: %s\n", found ? "no release" : found.error().Message().c_str());
      return 1;
    }
    (void)(*u)->DownloadAndInstall(base::Context::Background());
    if (verified == std::chrono::steady_clock::time_point{}) {
      std::fprintf(stderr, "the archive was not verified\n");
      return 1;
    }
    std::printf("%.4f\n", std::chrono::duration<double>(verified - start).count());
    fs::remove_all(root);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak %ld\n", ru.ru_maxrss);
  return 0;
}
