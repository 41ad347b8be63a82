// Package-private parts of the agent link, shared with its tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop/agentlink/release_files.h"
#include "net/http.h"

namespace kelpwing::agentlink {

// Runs a program under a time limit taken from the call's context; its environment is ours with
// PATH led by the program's own folder. The combined output and how it ended.
struct RunResult {
  std::string output;
  base::Status status;
};
RunResult run(const base::Context& ctx, std::chrono::milliseconds limit, const std::string& program,
              const std::vector<std::string>& args);
// The first non-blank line of the output, trimmed; else the error's text.
std::string firstLine(const std::string& output, const base::Status& status);

// Checks the archive's digest against the release's checksum list.
base::Status checkSum(std::string_view archive_sha256, std::string_view sums,
                      std::string_view archive_name);

}  // namespace kelpwing::agentlink
