// The desktop run: the window on the embedded UI and the services bound to it.
#pragma once

#include <optional>
#include <string>

#include "desktop/shell/shell.h"

namespace kelpwing::app {

// Starts the desktop application and blocks until it ends; returns the exit status (a start
// failure logs "не удалось запустить приложение: ..." and exits with status 1).
int runApp(int argc, char** argv);

// The built web UI compiled into the executable, rooted above frontend/dist.
const shell::FileTree& EmbeddedUI();

// The options of the main window before they are fitted to the screen.
shell::WindowOptions mainWindowOptions();

// Wraps the asset handler for a single-page UI: a request whose path (without its outer "/")
// is not empty, whose last segment has no extension and which names no entry of the files
// (their frontend/dist sub-tree when there is one) is served as "/", so the page's own router
// handles it. Paths with an extension are never rewritten: a missing script stays "not found".
shell::AssetHandler spaFallback(const shell::FileTree& files, shell::AssetHandler assets);

// Wraps the asset handler so that "/config.js" sets the page's configuration to the given API
// base (KELPWING_API_URL); without one the UI's own config.js (the build default) is served.
shell::AssetHandler withConfig(std::optional<std::string> api_url, shell::AssetHandler assets);

}  // namespace kelpwing::app
