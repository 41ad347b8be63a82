// The window part of the program (the desktop shell with GTK and WebKit, the embedded UI and the
// desktop run) is a module beside the executable, loaded only when the window is asked for: a
// headless command never loads it or the libraries it depends on.
#pragma once

namespace kelpwing::app {

// The module's one exported function; it runs the desktop application (RunApp) and returns its
// exit status.
inline constexpr const char* kWindowEntry = "kelpwing_window_main";
using WindowEntry = int (*)(int argc, char** argv);

// Loads the window module from the executable's folder and runs the desktop application. A
// module that cannot be loaded is a start failure: "не удалось запустить приложение: ..." on
// standard error and exit status 1.
int runWindow(int argc, char** argv);

}  // namespace kelpwing::app
