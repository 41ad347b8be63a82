// The release-file pieces of the companion tool installer that the program's own updater uses
// too: streaming SHA-256 (OpenSSL's), downloads into files, and safe unpacking of archives.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

namespace kelpwing::agentlink {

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

// The destination of an archive entry inside `dest`, or "недопустимый путь в архиве: %s".
base::Result<std::filesystem::path> inside(const std::filesystem::path& dest,
                                           std::string_view name);

// Unpack an archive file into `dest`: gzip-compressed tar, or zip.
base::Status untar(const std::filesystem::path& archive, const std::filesystem::path& dest);
base::Status unzip(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace kelpwing::agentlink
