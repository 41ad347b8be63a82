// File-system helpers: the user's home and the program's data folder.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace kelpwing::base::fs {

// The user's home folder (HOME, then USERPROFILE).
Result<std::filesystem::path> HomeDir();
// The data folder `.kelpwing` under the home folder, created with its parents on every call;
// the folder itself is owner-only (0700).
Result<std::filesystem::path> DataDir();
// Writes a whole file (replacing it); the error names the path.
Status WriteFile(const std::filesystem::path& path, std::string_view data);
// Reads a whole file; the error names the path.
Result<std::string> ReadFile(const std::filesystem::path& path);

}  // namespace kelpwing::base::fs
