// Where an installed program lives and how one version replaces another without ever leaving a
// broken program. An installation is a folder:
//
//   ROOT/versions/0.1.4/     one unpacked release each (the program and its modules)
//   ROOT/current             link to the version that starts (versions/0.1.4); on Windows, where
//                            links need rights a user lacks, a small file naming that folder
//   ROOT/pending             present while a newly switched version has not yet started once:
//                            "NEW OLD TRIES" (versions and how many starts of NEW were tried)
//
// The program always runs as ROOT/versions/V/kelpwing (its modules beside it); ROOT/current/
// kelpwing is what users, the desktop entry and a restart start. Switching writes `pending`, then
// replaces `current` by a rename (atomic). A start of the new version that gets its window up
// confirms it (the old folder goes); a start that finds its own trial already tried once falls
// back to OLD. A program that is not inside such a folder (a build tree) is not installed and
// installs nothing.
//
// This part is linked into the headless program too (the start check), so it uses the standard
// library and the platform seams only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/os.h"

namespace kelpwing::update {

// The version this program was built as (a build setting).
std::string_view Version();

// Compares dotted numeric versions ("0.1.10" > "0.1.9"); none when either is not such a text
// (one to four numbers of at most nine digits).
std::optional<int> CompareVersions(std::string_view a, std::string_view b);

struct Pending {
  std::string version;   // switched to, not yet confirmed
  std::string previous;  // the one to fall back to
  int tries = 0;
};

class Installation {
 public:
  // The installation holding the folder of the running executable, if it is one.
  static std::optional<Installation> OfExecutableDir(const std::filesystem::path& exe_dir);
  // How `current` is kept: a link here, a pointer file on Windows.
  enum class Pointer { kLink, kFile };
  static constexpr Pointer kDefaultPointer = platform::kWindows ? Pointer::kFile : Pointer::kLink;
  explicit Installation(std::filesystem::path root, Pointer pointer = kDefaultPointer)
      : root_(std::move(root)), pointer_(pointer) {}

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path VersionDir(std::string_view version) const;
  // The program inside a version folder, and the one `current` starts (through the link, so a
  // restart finds the new version; through the named folder where `current` is a file).
  std::filesystem::path Program(std::string_view version) const;
  std::filesystem::path CurrentProgram() const;
  // The version `current` names (the link's or the file's last element).
  base::Result<std::string> Current() const;

  base::Result<std::optional<Pending>> ReadPending() const;
  base::Status WritePending(const Pending& p) const;
  base::Status ClearPending() const;

  // Points `current` at the version's folder by one rename; the folder must exist.
  base::Status Switch(std::string_view version) const;

  // Removes what an interrupted install left (staging folders, a half-made link).
  void Tidy() const;

 private:
  std::filesystem::path root_;
  Pointer pointer_;
};

// What the start check tells main.
struct StartCheck {
  // Set when the program should run another one instead (a fall-back to the previous version):
  // the program to start with the same arguments.
  std::optional<std::filesystem::path> run_instead;
};

// The start check of a window start, before anything else: tidies an interrupted install, counts
// a trial start of a newly switched version, and falls back to the previous version when the
// trial was already tried once without being confirmed. Never fails: an installation it cannot
// read is left as it is.
StartCheck CheckStart(const std::filesystem::path& exe_dir);

// Called once the window is up: the running version is the one to keep; a pending switch to it
// is confirmed and the previous version's folder removed.
void ConfirmStart(const std::filesystem::path& exe_dir);

// Replaces the process with the program and the arguments (argv[0] included); returns only when
// that fails.
base::Status ExecProgram(const std::filesystem::path& program,
                         const std::vector<std::string>& args);

}  // namespace kelpwing::update
