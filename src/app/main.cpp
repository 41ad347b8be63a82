// kelpwing: the desktop window with no argument, a headless command with one JSON argument.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "agent/ndjson/ndjson.h"
#include "app/headless.h"
#include "app/window_module.h"
#include "base/memory.h"
#include "desktop/update/layout.h"
#include "platform/module.h"
#include "platform/signals.h"

namespace {

// A window start of an installed copy first lets the updater finish what it began: a version
// switched to but never started up falls back to the one before, whose program then runs in
// this process's place with the same arguments.
void finishPendingUpdate(char** argv) {
  auto dir = kelpwing::platform::ExecutableDir();
  if (!dir) return;
  auto check = kelpwing::update::CheckStart(*dir);
  if (!check.run_instead) return;
  std::vector<std::string> args;
  for (char** a = argv; *a != nullptr; ++a) args.emplace_back(*a);
  (void)kelpwing::update::ExecProgram(*check.run_instead, args);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelpwing;
  base::KeepFreedMemory();  // streamed answers reuse the memory of the ones before
  platform::PrepareSignals();
  if (argc >= 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%.*s\n", static_cast<int>(update::Version().size()), update::Version().data());
    return 0;
  }
  if (argc >= 2 && app::IsHeadlessArgument(argv[1])) {
    return app::RunHeadless(argv[1], STDOUT_FILENO);
  }
  platform::RestoreSignals();
  finishPendingUpdate(argv);
  return app::runWindow(argc, argv);
}
