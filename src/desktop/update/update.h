// The program's updater: a signed JSON release manifest, the download of the release archive with
// progress and resume, its checks, the install beside the running copy and the restart.
//
// The manifest (UTF-8 JSON, at most 64 KiB) is read from an HTTPS address (plain HTTP only to a
// loopback address); its Ed25519 signature, the 64 raw bytes over the manifest's exact bytes, lies
// at the same address with ".sig" appended:
//
//   {"version": "0.1.5", "notes": "…",
//    "platforms": {"linux-amd64": {"url": "https://…/kelpwing-0.1.5-linux-amd64.tar.gz",
//                                  "size": 123456, "sha256": "…64 hex digits…"}}}
//
// Refused: a missing or bad signature, a version older than the running one (equal: no update),
// an artifact whose size or digest differs, an artifact over the size limit, a redirect to
// another host or scheme, an archive entry outside its folder. Installing unpacks into a staging
// folder of the installation (layout.h), checks that the new program answers `--version` with
// the offered version, moves it to its versions/ folder and switches `current` to it.
//
// Threads: every method may be called from any thread; events are delivered on the thread doing
// the work, never under the updater's lock. One check or install runs at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

namespace kelpwing::update {

// The offered release, from the manifest.
struct Release {
  std::string version;
  std::string notes;
  int64_t size = 0;
  std::string url;
  std::string sha256;
};

struct Progress {
  int64_t written = 0;
  int64_t total = 0;  // 0 when unknown
};

struct Event {
  enum class Kind {
    kCheckStarted,
    kAvailable,
    kNoUpdate,
    kDownloadStarted,
    kProgress,
    kDownloadComplete,
    kVerifying,
    kInstalling,
    kReady,
    kError,
  };
  Kind kind = Kind::kCheckStarted;
  std::optional<Release> release;
  std::optional<Progress> progress;
  std::optional<std::string> error;
};

// State names: "idle", "checking", "available", "downloading", "verifying", "installing",
// "ready", "error".
class Updater {
 public:
  virtual ~Updater() = default;
  virtual std::string StateName() = 0;
  // Reads and checks the manifest: the offered release, or none when the running version is
  // the newest.
  virtual base::Result<std::optional<Release>> Check(const base::Context& ctx) = 0;
  // Downloads, verifies and installs the release the last check offered.
  virtual base::Status DownloadAndInstall(const base::Context& ctx) = 0;
  // Asks for the restart into the installed release (state "ready"): the program's own quit is
  // called, and RestartIfAsked then replaces the process.
  virtual base::Status Restart() = 0;
  // After the window closed: replaces the process with the installed program if a restart was
  // asked for; returns only when none was, or when that failed.
  virtual base::Status RestartIfAsked() = 0;
  // Sets the one event listener (before the first call).
  virtual void OnEvent(std::function<void(const Event&)> listener) = 0;
};

// The manifest's place, checked: HTTPS, or HTTP to 127.0.0.1, ::1 or localhost.
class ManifestSource {
 public:
  static base::Result<ManifestSource> New(std::string_view url);
  const std::string& URL() const { return url_; }

 private:
  explicit ManifestSource(std::string url) : url_(std::move(url)) {}
  std::string url_;
};

// Whether an address may be fetched: "https://host…", or "http://" to a loopback host.
base::Status CheckURL(std::string_view url);

struct Config {
  std::string current_version;
  std::string public_key_pem;  // Ed25519, PEM
  std::string platform;        // "linux-amd64" when empty
  int64_t max_artifact = int64_t{512} << 20;
  // The installation to update; none: the one of the running executable (Install then fails
  // when the program is not an installed copy).
  std::optional<std::filesystem::path> install_root;
  std::shared_ptr<net::Transport> http;   // none: libcurl, redirects handed back
  std::vector<std::string> restart_args;  // argv of the restarted program (argv[0] included)
  std::function<void()> quit;             // closes the program's window for the restart
  // Called as the install passes each of its steps ("downloaded", "verified", "unpacked",
  // "moved", "pending", "switched"; "unpacking" between entries is not reported): tests stop the
  // process there.
  std::function<void(std::string_view step)> on_step;
  // How long the new program may take to answer --version.
  std::chrono::milliseconds version_limit{15000};
};

base::Result<std::unique_ptr<Updater>> New(ManifestSource source, Config config);

// The platform key of this build ("linux-amd64", "windows-amd64").
std::string DefaultPlatform();

// The manifest's address of this build (the environment variable KELPWING_UPDATE_URL moves it;
// the key stays the built-in one), and the built-in public key (PEM).
std::string DefaultManifestURL();
std::string BuiltInKey();

// Verifies an Ed25519 signature (64 bytes) of the message with a PEM public key.
base::Status VerifySignature(std::string_view public_key_pem, std::string_view message,
                             std::string_view signature);

}  // namespace kelpwing::update
