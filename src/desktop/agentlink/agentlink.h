// The agent link: connects the user's own coding agents (Claude Code and Codex, through their own
// command-line programs and their `mcp get|add|remove` subcommands) to the Kelpwing server's MCP
// endpoint and to the companion tool grelkin, installs the Kelpwing skill file for an agent that
// does not get it from the server, and installs and updates grelkin itself (download, checksum
// list, a digest of that list pinned in the program, safe unpacking, a swap that works while the
// old copy runs).
//
// Threads: every operation may be called from any thread at once; a Linker only reads its
// settings. Installs are serialised by one lock for the whole process (a sync at start and a
// connect from the page never install together); nothing else takes a lock. Every operation
// looks at PATH, the home folder and the install folder afresh. User-facing texts are Russian and
// are shown as they stand.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http.h"

namespace kelpwing::agentlink {

// ---- the agents ----

struct Agent {
  std::string_view Kind;
  std::string_view Label;
  std::string_view CLI;     // program name
  std::string_view Skills;  // skills folder under the home folder
  bool ServerSkill;         // the Kelpwing skill comes with the server
};

// Claude Code, then Codex.
std::span<const Agent> Agents();
// The agent of a kind, or null.
const Agent* FindAgent(std::string_view kind);

// What is in place for one agent.
struct Status {
  std::string Kind;
  std::string Label;
  std::string CLI;        // full path of the agent's program; empty when not found
  bool Server = false;    // `mcp get kelpwing` succeeded
  bool Grelkin = false;   // `mcp get grelkin` succeeded and names the installed companion tool
  bool Kelpwing = false;  // the Kelpwing skill is available
};
// {"kind", "label", "cli", "server", "grelkin", "kelpwing"}
void to_json(base::Json& j, const Status& s);

// Server and skill names in the agents' configuration.
inline constexpr std::string_view kServerName = "kelpwing";
inline constexpr std::string_view kGrelkinName = "grelkin";
inline constexpr std::string_view kSkillName = "kelpwing";
inline constexpr std::string_view kSkillURI = "skill://kelpwing/SKILL.md";

// ---- the companion tool ----

inline constexpr std::string_view kGrelkinVersion = "v0.4.0";
inline constexpr size_t kArchiveLimit = size_t{200} << 20;  // 209,715,200 bytes
inline constexpr size_t kSumsLimit = size_t{1} << 20;
// What unpacking an archive may write: entries, and bytes over all files.
inline constexpr size_t kMaxEntries = 10000;
inline constexpr size_t kMaxUnpacked = size_t{512} << 20;

// The outcome of a sync.
struct Sync {
  bool Installed = false;   // an executable was there when the sync began
  std::string Version;      // installed now (after a failed update the old one, or "?")
  std::string UpdatedFrom;  // the version this sync replaced ("?" when unknown); empty if none
};
// {"installed", "version", "updated_from"}
void to_json(base::Json& j, const Sync& s);

// The archive name of a platform: grelkin-windows-amd64.zip, grelkin-linux-amd64.tar.gz,
// grelkin-linux-arm64.tar.gz; empty for a platform without a release.
std::string ArchiveName(std::string_view os, std::string_view arch);
// The archive name of the platform this program was built for.
std::string PlatformArchiveName();

// Where the pinned release comes from and what it must be.
struct Settings {
  // The release's download location; the archive and SHA256SUMS are fetched from it followed by
  // their names (a "/" is put between when missing).
  std::string release_url;
  // SHA-256 (hexadecimal) of the release's SHA256SUMS: a changed release is refused even when
  // its checksum list matches its archives.
  std::string sums_sha256;
  std::string archive_name;
  // The install folder; empty: grelkin under the data folder.
  std::filesystem::path install_dir;
  // The home folder whose skills folders are used; empty: the user's.
  std::filesystem::path home;
  // HTTP for the downloads and the skill; null: the shared default.
  std::shared_ptr<net::Transport> http;
};

// The build's settings: the location and digest fixed at build time, the location overridden by
// the environment variable KELPWING_GRELKIN_URL when set.
Settings DefaultSettings();

// Fetches the skill text within the call's context.
using SkillFetcher = std::function<base::Result<std::string>(const base::Context&)>;

// Progress messages, in order, and how the call ended.
struct Messages {
  std::vector<std::string> lines;
  base::Status status;
};

class Linker {
 public:
  explicit Linker(Settings settings = DefaultSettings());

  // One status per agent, in table order; the agents are asked in parallel.
  std::vector<Status> Statuses(const base::Context& ctx) const;
  // Registers the two servers with the agent, installs grelkin when needed, removes the old
  // grelkin skill folder and installs the Kelpwing skill where the server does not bring it.
  // The messages say how far it got, also when it failed.
  Messages Connect(const base::Context& ctx, std::string_view kind, std::string_view base_url,
                   const SkillFetcher& fetch_skill) const;

  // Downloads, checks and installs the pinned release into `dir`; the executable's full path.
  base::Result<std::string> InstallGrelkin(const base::Context& ctx,
                                           const std::filesystem::path& dir) const;
  // The installed version (empty when there is no executable).
  base::Result<std::string> InstalledGrelkin(const base::Context& ctx) const;
  // Brings an installed grelkin to the pinned version; installs nothing when there is none.
  std::pair<Sync, base::Status> SyncGrelkin(const base::Context& ctx) const;

  std::filesystem::path InstallDir() const;
  // The executable in the install folder.
  std::filesystem::path GrelkinPath() const;
  const Settings& Options() const { return settings_; }

 private:
  Status status(const base::Context& ctx, const Agent& agent) const;
  std::filesystem::path home() const;

  Settings settings_;
};

// Reads the skill resource from the server's MCP endpoint (base URL + "/mcp") with the user's
// token and workspace in the headers of every request; null http: the shared default.
base::Result<std::string> FetchKelpwingSkill(const base::Context& ctx, std::string_view base_url,
                                             std::string_view token, std::string_view workspace,
                                             std::shared_ptr<net::Transport> http = nullptr);

// Skill files: skills folder / name / SKILL.md.
base::Status WriteSkill(const std::filesystem::path& skills, std::string_view name,
                        std::string_view text);
bool HasSkill(const std::filesystem::path& skills, std::string_view name);
// Removes skills/grelkin when its SKILL.md declares "name: grelkin" on a line of its own;
// whether it was removed, and the removal's error.
std::pair<bool, base::Status> RemoveSkillFolder(const std::filesystem::path& skills);

}  // namespace kelpwing::agentlink
