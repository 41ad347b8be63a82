// Program modules: shared libraries installed beside the executable and loaded at run time, so a
// run that does not need a part (the window, in a headless command) never loads it or the
// libraries it depends on.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace kelpwing::platform {

// The folder holding the running executable.
base::Result<std::filesystem::path> ExecutableDir();

// Loads the module at `path` (it stays loaded for the life of the process) and returns the
// address of its exported function `symbol`. Any thread may call it.
base::Result<void*> LoadModuleFunction(const std::filesystem::path& path, const char* symbol);

}  // namespace kelpwing::platform
