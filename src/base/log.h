// Logging to standard error. Plain lines carry the "YYYY/MM/DD HH:MM:SS " prefix; diagnostic
// records add their level. Never pass tokens, keys, passwords or other secrets.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace kelpwing::base::log {

// A plain line: "2026/12/15 10:00:00 text".
void Line(std::string_view text);
// Diagnostic records with a level: "2026/12/15 10:00:00 [error] turn failed ...".
void Debug(std::string_view text);
void Info(std::string_view text);
void Warn(std::string_view text);
void Error(std::string_view text);
// A plain line, then exit with status 1.
[[noreturn]] void Fatal(std::string_view text);

// Level below which diagnostic records are dropped (default: info; KELPWING_LOG=debug lowers it).
void SetDebug(bool on);

}  // namespace kelpwing::base::log
