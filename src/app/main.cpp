// kelpwing: the desktop window with no argument, a headless command with one JSON argument.
#include <unistd.h>

#include "agent/ndjson/ndjson.h"
#include "app/headless.h"
#include "app/window_module.h"
#include "base/memory.h"
#include "platform/signals.h"

namespace {

// The updater can start this program to finish an installation it downloaded; until updates
// are built, no process is such a one.
bool finishPendingUpdate() { return false; }

}  // namespace

int main(int argc, char** argv) {
  using namespace kelpwing;
  base::KeepFreedMemory();  // streamed answers reuse the memory of the ones before
  platform::PrepareSignals();
  if (finishPendingUpdate()) return 0;
  if (argc >= 2 && app::IsHeadlessArgument(argv[1])) {
    return app::runHeadless(argv[1], STDOUT_FILENO);
  }
  platform::RestoreSignals();
  return app::runWindow(argc, argv);
}
