#include <fmt/format.h>

#include "app/window_module.h"
#include "app/window_trace.h"
#include "base/log.h"
#include "platform/module.h"

namespace kelpwing::app {

int runWindow(int argc, char** argv) {
  TraceStart("main");
  auto fail = [](const base::Error& err) {
    base::log::Fatal(fmt::format("не удалось запустить приложение: {}", err.Message()));
  };
  auto dir = platform::ExecutableDir();
  if (!dir) fail(dir.error());
  auto entry = platform::LoadModuleFunction(*dir / KELPWING_WINDOW_MODULE, kWindowEntry);
  if (!entry) fail(entry.error());
  TraceStart("module");
  return reinterpret_cast<WindowEntry>(*entry)(argc, argv);
}

}  // namespace kelpwing::app
