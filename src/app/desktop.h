// The desktop run: the window on the embedded UI and the services bound to it.
#pragma once

namespace kelpwing::app {

// Starts the desktop application and blocks until it ends; returns the exit status.
int runApp(int argc, char** argv);

}  // namespace kelpwing::app
