#include "base/fs.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kelpwing::base::fs {

Result<std::filesystem::path> HomeDir() {
  for (const char* var : {"HOME", "USERPROFILE"}) {
    if (const char* v = std::getenv(var); v != nullptr && *v != '\0') return std::filesystem::path(v);
  }
  return Fail("не удалось определить домашнюю папку пользователя");
}

Result<std::filesystem::path> DataDir() {
  auto home = HomeDir();
  if (!home) return Fail(home.error());
  auto dir = *home / ".kelpwing";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("mkdir {}: {}", dir.string(), ec.message()));
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return Fail(fmt::format("chmod {}: {}", dir.string(), ec.message()));
  return dir;
}

Status WriteFile(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Fail(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) return Fail(fmt::format("write {}: {}", path.string(), std::strerror(errno)));
  return {};
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kelpwing::base::fs
