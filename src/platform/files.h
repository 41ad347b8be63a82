// Files and environment variables in UTF-8 on every system. On Windows paths and variables go
// through the wide-character calls (CreateFileW, GetEnvironmentVariableW), so a user folder with
// Cyrillic letters works; here the POSIX calls take UTF-8 as it is. Paths built from text use
// PathFromUTF8, never std::filesystem::path's narrow constructor (the ANSI code page on Windows).
// Every function may be called from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelpwing::platform {

// Kinds of ReadFile and WriteFile failures that callers tell apart.
inline const base::ErrorKind kErrNotFound{"нет такого файла"};
inline const base::ErrorKind kErrAccessDenied{"нет доступа"};

// The variable's value in UTF-8; nothing when it is not set.
std::optional<std::string> Getenv(std::string_view name);

// A path from UTF-8 text, and back.
std::filesystem::path PathFromUTF8(std::string_view text);
std::string PathToUTF8(const std::filesystem::path& path);

// Reads a whole file of at most `limit` bytes; the error names the path and has a kind above
// when the file is missing or may not be read.
base::Result<std::string> ReadFile(const std::filesystem::path& path,
                                   size_t limit = size_t{64} << 20);
// Writes a whole file, replacing it; the error names the path.
base::Status WriteFile(const std::filesystem::path& path, std::string_view data);

// Moves `from` over `to` in one step (a file, or a link), replacing what `to` was: a reader sees
// the old or the new one, never neither. rename here, MoveFileExW with MOVEFILE_REPLACE_EXISTING
// and MOVEFILE_WRITE_THROUGH on Windows. Both must be on the same volume.
base::Status ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Opens a regular file for reading (POSIX only): a FIFO, a device or a folder is refused with
// kErrNotRegular before it is opened, and the opening itself never blocks (no FIFO or device
// can hold the caller in the kernel, even one put in the file's place meanwhile: what was opened
// is checked again). The descriptor is the caller's to close.
inline const base::ErrorKind kErrNotRegular{"не обычный файл"};
base::Result<int> OpenRegularFile(const std::filesystem::path& path);

// The user's home folder: HOME, then USERPROFILE here; USERPROFILE, then HOME on Windows.
base::Result<std::filesystem::path> HomeDir();
// The data folder `.kelpwing` under the home folder, created on every call when it is missing,
// only inside a home folder that exists (else kErrNoHome); the folder itself is owner-only (0700)
// where the system has such rights.
inline const base::ErrorKind kErrNoHome{"no home folder"};
base::Result<std::filesystem::path> DataDir();

}  // namespace kelpwing::platform
