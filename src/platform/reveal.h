// Showing a file to the user in the system's file manager. Windows: Explorer with the file
// selected ("explorer /select,"PATH"", passed to the system exactly as written); elsewhere the
// desktop's opener (xdg-open) on the file's folder. Neither is waited for. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kelpwing::platform {

// The Explorer command line that selects a file: the path goes inside double quotes as it is
// (callers refuse paths that hold a double quote; no file name can contain one).
std::string ExplorerSelectCommand(std::string_view path);

// Starts the file manager on the file (UTF-8 path, already cleaned); returns the start error.
base::Status RevealInFileManager(const std::string& path);

}  // namespace kelpwing::platform
