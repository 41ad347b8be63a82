// Package-private parts of the agent link, shared with its tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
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

// A running SHA-256 (OpenSSL's).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Add(std::string_view data);
  // The digest as 64 lower-case hexadecimal digits; once.
  std::string Hex();

 private:
  void* ctx_;
};

// SHA-256 of bytes, as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

// A download kept in a file: its size and SHA-256.
struct Downloaded {
  size_t size = 0;
  std::string sha256;
};
// GETs the URL into the file (created or truncated) under the 300-second limit; a status other
// than 200 or more than `limit` bytes fail.
base::Result<Downloaded> downloadFile(const base::Context& ctx, net::Transport& http,
                                      const std::string& url, size_t limit,
                                      const std::filesystem::path& file);
// GETs the URL into memory under the same rules.
base::Result<std::string> download(const base::Context& ctx, net::Transport& http,
                                   const std::string& url, size_t limit);

// Checks the archive's digest against the release's checksum list.
base::Status checkSum(std::string_view archive_sha256, std::string_view sums,
                      std::string_view archive_name);

// The destination of an archive entry inside `dest`, or "недопустимый путь в архиве: %s".
base::Result<std::filesystem::path> inside(const std::filesystem::path& dest,
                                           std::string_view name);

// Unpack an archive file into `dest`: gzip-compressed tar, or zip.
base::Status untar(const std::filesystem::path& archive, const std::filesystem::path& dest);
base::Status unzip(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace kelpwing::agentlink
