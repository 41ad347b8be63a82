// The entry of the window module (see window_module.h); the only symbol the module exports.
#include <type_traits>

#include "app/desktop.h"
#include "app/window_module.h"

extern "C" __attribute__((visibility("default"))) int kelpwing_window_main(int argc, char** argv) {
  static_assert(std::is_same_v<decltype(&kelpwing_window_main), kelpwing::app::WindowEntry>);
  return kelpwing::app::RunApp(argc, argv);
}
