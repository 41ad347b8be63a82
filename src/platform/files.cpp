// The parts of the file seam that are the same on every system.
#include "platform/files.h"

namespace kelpwing::platform {

std::filesystem::path PathFromUTF8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string PathToUTF8(const std::filesystem::path& path) {
  std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

base::Result<std::filesystem::path> DataDir() {
  auto home = HomeDir();
  if (!home) return base::Fail(home.error());
  // Only inside a home folder that is there: a missing one (a wrong HOME) is the user's to fix,
  // never a path to make.
  std::error_code ec;
  if (!std::filesystem::is_directory(*home, ec)) {
    // (Quoted by hand: the platform seam is cross-built for Windows without the JSON library.)
    return std::unexpected(base::Error(kErrNoHome, "домашняя папка \"" + PathToUTF8(*home) +
                                                       "\" не найдена — папку данных .kelpwing "
                                                       "негде создать"));
  }
  auto dir = *home / ".kelpwing";
  std::filesystem::create_directory(dir, ec);
  if (ec) return base::Fail("mkdir " + PathToUTF8(dir) + ": " + ec.message());
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return base::Fail("chmod " + PathToUTF8(dir) + ": " + ec.message());
  return dir;
}

}  // namespace kelpwing::platform
