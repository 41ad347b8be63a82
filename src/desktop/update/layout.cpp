// The installation's folders, the switch between versions and the start check.
#include "desktop/update/layout.h"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

#include "base/random.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/os.h"
#include "platform/process.h"

#ifndef KELPWING_VERSION
#define KELPWING_VERSION "0.1.4"
#endif

namespace kelpwing::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingPrefix = ".staging-";
constexpr std::string_view kLinkTemp = "current.new";
constexpr std::string_view kPendingTemp = "pending.new";

std::optional<std::vector<long>> versionParts(std::string_view v) {
  std::vector<long> out;
  while (true) {
    size_t dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    if (part.empty() || part.size() > 9) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    long n = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
    out.push_back(n);
    if (out.size() > 4) return std::nullopt;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

base::Error fsError(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return base::Error(fmt::format("{} {}: {}", what, platform::PathToUTF8(path), ec.message()));
}

std::string exeName() { return platform::kWindows ? "kelpwing.exe" : "kelpwing"; }

}  // namespace

// The version with a marker before it, so a packaging test can give a copy of a build another
// version of the same length without building it again (scripts/package --retag).
extern const char kVersionTag[];
const char kVersionTag[] = "KELPWING_VERSION=" KELPWING_VERSION;

std::string_view Version() {
  std::string_view tag(kVersionTag);
  return tag.substr(tag.find('=') + 1);
}

std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  auto pa = versionParts(a);
  auto pb = versionParts(b);
  if (!pa || !pb) return std::nullopt;
  pa->resize(4, 0);
  pb->resize(4, 0);
  if (*pa < *pb) return -1;
  if (*pa > *pb) return 1;
  return 0;
}

std::optional<Installation> Installation::OfExecutableDir(const fs::path& exe_dir) {
  fs::path dir = exe_dir.lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();
  fs::path versions = dir.parent_path();
  if (versions.filename() != "versions") return std::nullopt;
  if (!CompareVersions(platform::PathToUTF8(dir.filename()), "0")) return std::nullopt;
  return Installation(versions.parent_path());
}

fs::path Installation::VersionDir(std::string_view version) const {
  return root_ / "versions" / platform::PathFromUTF8(version);
}
fs::path Installation::Program(std::string_view version) const {
  return VersionDir(version) / exeName();
}
fs::path Installation::CurrentProgram() const {
  if (pointer_ == Pointer::kFile) {
    auto current = Current();
    if (current) return Program(*current);
  }
  return root_ / "current" / exeName();
}

base::Result<std::string> Installation::Current() const {
  std::error_code ec;
  fs::path target;
  if (pointer_ == Pointer::kFile) {
    auto text = platform::ReadFile(root_ / "current", 4096);
    if (!text) return base::Fail(text.error());
    target = platform::PathFromUTF8(base::text::TrimSpace(*text));
  } else {
    target = fs::read_symlink(root_ / "current", ec);
    if (ec) return base::Fail(fsError("не читается ссылка", root_ / "current", ec));
  }
  fs::path name = target.lexically_normal();
  if (!name.has_filename()) name = name.parent_path();
  return platform::PathToUTF8(name.filename());
}

base::Result<std::optional<Pending>> Installation::ReadPending() const {
  auto text = platform::ReadFile(root_ / "pending", 4096);
  if (!text) {
    if (base::Is(text.error(), platform::kErrNotFound)) return std::optional<Pending>();
    return base::Fail(text.error());
  }
  auto fields = base::text::Fields(*text);
  Pending p;
  if (fields.size() != 3 || !CompareVersions(fields[0], "0") || !CompareVersions(fields[1], "0")) {
    return base::Fail("запись о незавершённом обновлении повреждена");
  }
  p.version = std::string(fields[0]);
  p.previous = std::string(fields[1]);
  auto [ptr, ec] = std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), p.tries);
  if (ec != std::errc()) return base::Fail("запись о незавершённом обновлении повреждена");
  return std::optional<Pending>(p);
}

base::Status Installation::WritePending(const Pending& p) const {
  fs::path tmp = root_ / platform::PathFromUTF8(kPendingTemp);
  if (auto st = platform::WriteFile(tmp, fmt::format("{} {} {}\n", p.version, p.previous, p.tries));
      !st) {
    return st;
  }
  if (auto st = platform::ReplaceFile(tmp, root_ / "pending"); !st) {
    return base::Fail(base::Wrap(st.error(), "не удалось записать запись об обновлении: %w"));
  }
  return {};
}

base::Status Installation::ClearPending() const {
  std::error_code ec;
  fs::remove(root_ / "pending", ec);
  if (ec) return base::Fail(fsError("не удалось удалить", root_ / "pending", ec));
  return {};
}

base::Status Installation::Switch(std::string_view version) const {
  std::error_code ec;
  if (!fs::is_directory(VersionDir(version), ec)) {
    return base::Fail(fmt::format("нет папки версии {}", version));
  }
  fs::path tmp = root_ / platform::PathFromUTF8(kLinkTemp);
  fs::remove(tmp, ec);
  if (pointer_ == Pointer::kFile) {
    if (auto st = platform::WriteFile(tmp, "versions/" + std::string(version) + "\n"); !st)
      return st;
  } else {
    fs::create_directory_symlink(fs::path("versions") / platform::PathFromUTF8(version), tmp, ec);
    if (ec) return base::Fail(fsError("не удалось создать ссылку", tmp, ec));
  }
  if (auto st = platform::ReplaceFile(tmp, root_ / "current"); !st) {
    fs::remove(tmp, ec);
    return base::Fail(base::Wrap(st.error(), "не удалось переключить версию: %w"));
  }
  return {};
}

void Installation::Tidy() const {
  std::error_code ec;
  fs::remove(root_ / platform::PathFromUTF8(kLinkTemp), ec);
  fs::remove(root_ / platform::PathFromUTF8(kPendingTemp), ec);
  for (fs::directory_iterator it(root_ / "versions", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = platform::PathToUTF8(it->path().filename());
    if (name.starts_with(kStagingPrefix)) fs::remove_all(it->path(), ec), ec.clear();
  }
}

StartCheck CheckStart(const fs::path& exe_dir) {
  auto inst = Installation::OfExecutableDir(exe_dir);
  if (!inst) return {};
  inst->Tidy();
  auto pending = inst->ReadPending();
  if (!pending || !*pending) return {};
  Pending p = **pending;
  auto current = inst->Current();
  if (p.version != Version() || !current || *current != p.version) {
    // A switch that never happened (the install stopped before it), or an old copy started by
    // its own path: the record does not concern this start.
    if (current && *current != p.version) (void)inst->ClearPending();
    return {};
  }
  if (p.tries < 1) {
    p.tries++;
    (void)inst->WritePending(p);
    return {};
  }
  // This version was started before and never got its window up: back to the previous one.
  std::error_code ec;
  if (!fs::exists(inst->Program(p.previous), ec)) return {};
  if (!inst->Switch(p.previous)) return {};
  (void)inst->ClearPending();
  return StartCheck{.run_instead = inst->Program(p.previous)};
}

void ConfirmStart(const fs::path& exe_dir) {
  auto inst = Installation::OfExecutableDir(exe_dir);
  if (!inst) return;
  auto pending = inst->ReadPending();
  if (!pending || !*pending) return;
  const Pending& p = **pending;
  if (p.version != Version()) return;
  auto current = inst->Current();
  if (!current || *current != p.version) return;
  (void)inst->ClearPending();
  if (p.previous != p.version) {
    std::error_code ec;
    fs::remove_all(inst->VersionDir(p.previous), ec);
  }
}

base::Status ExecProgram(const fs::path& program, const std::vector<std::string>& args) {
  return platform::ReplaceProcess(program, args);
}

}  // namespace kelpwing::update
