// Package-private parts of the desktop run, shared with the tests.
#pragma once

#include <optional>
#include <string>

#include "app/desktop.h"
#include "desktop/shell/shell.h"

namespace kelpwing::app {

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
