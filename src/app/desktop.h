// The desktop run: the window on the embedded UI and the services bound to it.
#pragma once

#include "desktop/shell/shell.h"

namespace kelpwing::app {

// Starts the desktop application and blocks until it ends; returns the exit status (a start
// failure logs "не удалось запустить приложение: ..." and exits with status 1).
int RunApp(int argc, char** argv);

// The built web UI compiled into the executable, rooted above frontend/dist.
const shell::FileTree& EmbeddedUI();

}  // namespace kelpwing::app
