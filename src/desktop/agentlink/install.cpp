// Installing and updating the companion tool: download, checksums, safe unpacking, the swap.
#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/random.h"
#include "base/text.h"
#include "desktop/agentlink/agentlink.h"
#include "desktop/agentlink/internal.h"
#include "net/curl.h"
#include "platform/files.h"
#include "platform/os.h"

#ifndef KELPWING_GRELKIN_URL
#define KELPWING_GRELKIN_URL ""
#endif
#ifndef KELPWING_GRELKIN_SUMS_SHA256
#define KELPWING_GRELKIN_SUMS_SHA256 ""
#endif

namespace kelpwing::agentlink {

namespace fs = std::filesystem;

namespace {

constexpr auto kDownloadLimit = std::chrono::seconds(300);
constexpr auto kVersionLimit = std::chrono::seconds(15);
constexpr size_t kChunk = size_t{1} << 16;

// The whole process installs one copy at a time.
std::mutex& installMutex() {
  static std::mutex mu;
  return mu;
}

// The last element of a URL's path ("SHA256SUMS" of ".../v0.4.0/SHA256SUMS?x").
std::string lastElement(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  return std::string(url.substr(url.rfind('/') + 1));
}

std::string releaseFile(const std::string& location, std::string_view name) {
  std::string url = location;
  if (!url.empty() && url.back() != '/') url.push_back('/');
  return url + std::string(name);
}

std::string exeName() { return platform::kWindows ? "grelkin.exe" : "grelkin"; }

base::Error fsError(const std::string& what, const fs::path& path, const std::error_code& ec) {
  return base::Error(fmt::format("{} {}: {}", what, platform::PathToUTF8(path), ec.message()));
}

base::Status makeDirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(fsError("не удалось создать папку", dir, ec));
  fs::permissions(dir, fs::perms(0755), ec);
  return {};
}

// A fresh folder for one install, removed with the object.
class TempDir {
 public:
  static base::Result<TempDir> Make() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return base::Fail(fsError("нет временной папки", base, ec));
    for (int i = 0; i < 8; ++i) {
      fs::path dir = base / platform::PathFromUTF8("kelpwing-grelkin-" + base::RandomHex(8));
      if (fs::create_directory(dir, ec) && !ec) {
        fs::permissions(dir, fs::perms::owner_all, ec);
        return TempDir(dir);
      }
    }
    return base::Fail(fsError("не удалось создать временную папку в", base, ec));
  }
  TempDir(TempDir&& o) noexcept : dir_(std::exchange(o.dir_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& Path() const { return dir_; }

 private:
  explicit TempDir(fs::path dir) : dir_(std::move(dir)) {}
  fs::path dir_;
};

// ---- libarchive over a file opened by path (wide-character names on Windows) ----

struct Source {
  std::ifstream in;
  std::vector<char> buf = std::vector<char>(kChunk);
};

la_ssize_t readSource(struct archive* a, void* data, const void** out) {
  auto* s = static_cast<Source*>(data);
  s->in.read(s->buf.data(), static_cast<std::streamsize>(s->buf.size()));
  std::streamsize n = s->in.gcount();
  if (n == 0 && s->in.bad()) {
    archive_set_error(a, EIO, "the archive file could not be read");
    return -1;
  }
  *out = s->buf.data();
  return n;
}

la_int64_t seekSource(struct archive*, void* data, la_int64_t offset, int whence) {
  auto* s = static_cast<Source*>(data);
  s->in.clear();
  std::ios_base::seekdir dir = whence == SEEK_SET   ? std::ios_base::beg
                               : whence == SEEK_CUR ? std::ios_base::cur
                                                    : std::ios_base::end;
  s->in.seekg(offset, dir);
  if (!s->in) return ARCHIVE_FATAL;
  return static_cast<la_int64_t>(s->in.tellg());
}

la_int64_t skipSource(struct archive*, void* data, la_int64_t request) {
  auto* s = static_cast<Source*>(data);
  s->in.clear();
  auto before = s->in.tellg();
  s->in.seekg(0, std::ios_base::end);
  auto end = s->in.tellg();
  la_int64_t n = std::min<la_int64_t>(request, static_cast<la_int64_t>(end - before));
  s->in.seekg(before + static_cast<std::streamoff>(n));
  return n;
}

using ArchivePtr = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

base::Error archiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return base::Error(text != nullptr ? text : "archive error");
}

// Writes the current entry's data to path (parents made, the file created or truncated).
base::Status writeFile(struct archive* a, const fs::path& path, fs::perms mode, size_t& written) {
  if (auto st = makeDirs(path.parent_path()); !st) return st;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return base::Fail(fmt::format("не удалось создать {}", platform::PathToUTF8(path)));
  std::vector<char> buf(kChunk);
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) return base::Fail(archiveError(a));
    if (n == 0) break;
    written += static_cast<size_t>(n);
    if (written > kMaxUnpacked) {
      return base::Fail(fmt::format("распакованные файлы больше {} МиБ", kMaxUnpacked >> 20));
    }
    out.write(buf.data(), n);
    if (!out) return base::Fail(fmt::format("не удалось записать {}", platform::PathToUTF8(path)));
  }
  out.close();
  if (!out) return base::Fail(fmt::format("не удалось записать {}", platform::PathToUTF8(path)));
  std::error_code ec;
  fs::permissions(path, mode, ec);
  if (ec) return base::Fail(fsError("не удалось задать права", path, ec));
  return {};
}

base::Status unpack(const fs::path& file, const fs::path& dest, bool zip) {
  ArchivePtr a(archive_read_new(), archive_read_free);
  if (!a) return base::Fail("libarchive: no memory");
  if (zip) {
    // The central directory is read, so the sizes it declares are known before any data.
    archive_read_support_format_zip_seekable(a.get());
  } else {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  Source src;
  src.in.open(file, std::ios::binary);
  if (!src.in) return base::Fail(fmt::format("не открылся {}", platform::PathToUTF8(file)));
  archive_read_set_read_callback(a.get(), readSource);
  archive_read_set_seek_callback(a.get(), seekSource);
  archive_read_set_skip_callback(a.get(), skipSource);
  archive_read_set_callback_data(a.get(), &src);
  if (archive_read_open1(a.get()) != ARCHIVE_OK) return base::Fail(archiveError(a.get()));

  size_t entries = 0;
  size_t written = 0;
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return base::Fail(archiveError(a.get()));
    if (++entries > kMaxEntries) {
      return base::Fail(fmt::format("в архиве больше {} записей", kMaxEntries));
    }
    const char* raw = archive_entry_pathname_utf8(e);
    if (raw == nullptr) raw = archive_entry_pathname(e);
    std::string name = raw != nullptr ? raw : "";
    auto path = inside(dest, name);
    if (!path) return base::Fail(path.error());
    // A hard link carries no data of its own here; like every other non-regular entry, skipped.
    if (archive_entry_hardlink(e) != nullptr) continue;
    auto type = archive_entry_filetype(e);
    if (type == AE_IFDIR) {
      if (auto st = makeDirs(*path); !st) return st;
      continue;
    }
    if (type != AE_IFREG) continue;
    if (archive_entry_size_is_set(e) && archive_entry_size(e) > 0 &&
        static_cast<size_t>(archive_entry_size(e)) > kMaxUnpacked - written) {
      return base::Fail(fmt::format("распакованные файлы больше {} МиБ", kMaxUnpacked >> 20));
    }
    auto mode = zip ? fs::perms(0755)
                    : fs::perms((static_cast<unsigned>(archive_entry_perm(e)) & 0755U) | 0644U);
    if (auto st = writeFile(a.get(), *path, mode, written); !st) return st;
  }
  return {};
}

}  // namespace

// ---- private steps ----

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::Add(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
std::string Sha256::Hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md.data(), &n);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kDigits[md[i] >> 4]);
    out.push_back(kDigits[md[i] & 15]);
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.Add(data);
  return h.Hex();
}

namespace {

// The answer to a GET, its status checked; the body is pulled by the caller.
base::Result<net::Response> get(const base::Context& ctx, net::Transport& http,
                                const std::string& url) {
  net::Request req;
  req.method = "GET";
  req.url = url;
  auto resp = http.RoundTrip(ctx, req);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) {
    resp->body->Close();
    return base::Fail(fmt::format("{}: {}", lastElement(url), net::StatusLine(resp->status)));
  }
  return resp;
}

// Pulls the body, handing each piece on; more than `limit` bytes fail.
template <class Sink>
base::Result<size_t> pull(net::Body& body, const std::string& url, size_t limit, Sink&& sink) {
  std::vector<char> buf(kChunk);
  size_t total = 0;
  for (;;) {
    auto n = body.Read(buf.data(), buf.size());
    if (!n) return base::Fail(n.error());
    if (*n == 0) return total;
    total += *n;
    if (total > limit) {
      body.Close();
      return base::Fail(fmt::format("{} больше ожидаемого", lastElement(url)));
    }
    if (auto st = sink(std::string_view(buf.data(), *n)); !st) {
      body.Close();
      return base::Fail(st.error());
    }
  }
}

}  // namespace

base::Result<Downloaded> downloadFile(const base::Context& ctx, net::Transport& http,
                                      const std::string& url, size_t limit, const fs::path& file) {
  base::Context limited = ctx.WithTimeout(kDownloadLimit);
  auto resp = get(limited, http, url);
  if (!resp) return base::Fail(resp.error());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return base::Fail(fmt::format("не удалось создать {}", platform::PathToUTF8(file)));
  Sha256 digest;
  auto size = pull(*resp->body, url, limit, [&](std::string_view piece) -> base::Status {
    digest.Add(piece);
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    if (!out) return base::Fail(fmt::format("не удалось записать {}", platform::PathToUTF8(file)));
    return {};
  });
  if (!size) return base::Fail(size.error());
  out.close();
  if (!out) return base::Fail(fmt::format("не удалось записать {}", platform::PathToUTF8(file)));
  return Downloaded{.size = *size, .sha256 = digest.Hex()};
}

base::Result<std::string> download(const base::Context& ctx, net::Transport& http,
                                   const std::string& url, size_t limit) {
  base::Context limited = ctx.WithTimeout(kDownloadLimit);
  auto resp = get(limited, http, url);
  if (!resp) return base::Fail(resp.error());
  std::string body;
  auto size = pull(*resp->body, url, limit, [&](std::string_view piece) -> base::Status {
    body.append(piece);
    return {};
  });
  if (!size) return base::Fail(size.error());
  return body;
}

base::Status checkSum(std::string_view archive_sha256, std::string_view sums,
                      std::string_view archive_name) {
  std::string computed = base::text::ToLower(archive_sha256);
  while (!sums.empty()) {
    size_t nl = sums.find('\n');
    std::string_view line = sums.substr(0, nl);
    sums = nl == std::string_view::npos ? std::string_view() : sums.substr(nl + 1);
    auto fields = base::text::Fields(line);
    if (fields.size() != 2) continue;
    std::string_view name = fields[1];
    if (!name.empty() && name.front() == '*') name.remove_prefix(1);
    if (name != archive_name) continue;
    if (!base::text::EqualFold(fields[0], computed)) {
      return base::Fail(fmt::format("{} не совпал с контрольной суммой релиза", archive_name));
    }
    return {};
  }
  return base::Fail(fmt::format("в контрольных суммах релиза нет {}", archive_name));
}

base::Result<fs::path> inside(const fs::path& dest, std::string_view name) {
  auto unsafe = [&] { return base::Fail(fmt::format("недопустимый путь в архиве: {}", name)); };
  // Both separators count on every system, so the rules are the ones that hold on Windows.
  std::string s(name);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (s.find('\0') != std::string::npos) return unsafe();
  if (!s.empty() && s.front() == '/') return unsafe();  // absolute, or a network share
  // A drive or volume name ("C:", "C:x", "\\?\C:"): a colon in the first element.
  if (s.substr(0, s.find('/')).find(':') != std::string::npos) return unsafe();
  std::vector<std::string_view> parts;
  std::string_view rest = s;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part == "..") {
      if (parts.empty()) return unsafe();
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  fs::path out = dest;
  for (auto part : parts) out /= platform::PathFromUTF8(part);
  return out;
}

base::Status untar(const fs::path& archive, const fs::path& dest) {
  return unpack(archive, dest, false);
}
base::Status unzip(const fs::path& archive, const fs::path& dest) {
  return unpack(archive, dest, true);
}

// ---- the public operations ----

std::string ArchiveName(std::string_view os, std::string_view arch) {
  if (os == "windows" && arch == "amd64") return "grelkin-windows-amd64.zip";
  if (os == "linux" && (arch == "amd64" || arch == "arm64")) {
    return fmt::format("grelkin-linux-{}.tar.gz", arch);
  }
  return "";
}

std::string PlatformArchiveName() {
  std::string_view os = platform::kWindows ? "windows" : "linux";
#if defined(__x86_64__) || defined(_M_X64)
  return ArchiveName(os, "amd64");
#elif defined(__aarch64__) || defined(_M_ARM64)
  return ArchiveName(os, "arm64");
#else
  return ArchiveName(os, "");
#endif
}

Settings DefaultSettings() {
  Settings s;
  s.release_url = KELPWING_GRELKIN_URL;
  if (auto env = platform::Getenv("KELPWING_GRELKIN_URL"); env && !env->empty())
    s.release_url = *env;
  s.sums_sha256 = KELPWING_GRELKIN_SUMS_SHA256;
  s.archive_name = PlatformArchiveName();
  return s;
}

Linker::Linker(Settings settings) : settings_(std::move(settings)) {}

fs::path Linker::InstallDir() const {
  if (!settings_.install_dir.empty()) return settings_.install_dir;
  if (auto data = platform::DataDir()) return *data / "grelkin";
  // No data folder (no home folder): InstallGrelkin refuses to install there.
  if (auto home = platform::HomeDir()) return *home / ".kelpwing" / "grelkin";
  return fs::path(".kelpwing") / "grelkin";
}

fs::path Linker::GrelkinPath() const { return InstallDir() / exeName(); }

base::Result<std::string> Linker::InstallGrelkin(const base::Context& ctx,
                                                 const fs::path& dir) const {
  std::lock_guard lock(installMutex());
  const std::string& name = settings_.archive_name;
  if (name.empty()) return base::Fail("для этой системы нет сборки grelkin");
  // The data folder's own place: never made without a home folder to hold it.
  if (settings_.install_dir.empty() && dir == InstallDir()) {
    if (auto data = platform::DataDir(); !data) return base::Fail(data.error());
  }
  std::shared_ptr<net::Transport> http = settings_.http ? settings_.http : net::DefaultTransport();

  auto tmp = TempDir::Make();
  if (!tmp) return base::Fail(tmp.error());
  fs::path archive = tmp->Path() / platform::PathFromUTF8(name);
  auto got =
      downloadFile(ctx, *http, releaseFile(settings_.release_url, name), kArchiveLimit, archive);
  if (!got) return base::Fail(base::Wrap(got.error(), "grelkin не скачался: %w"));
  auto sums = download(ctx, *http, releaseFile(settings_.release_url, "SHA256SUMS"), kSumsLimit);
  if (!sums)
    return base::Fail(base::Wrap(sums.error(), "контрольные суммы grelkin не скачались: %w"));
  // The list is fetched from where the archive came from, so it only shows the archive is
  // whole; the digest of the list built into the program shows the release is the pinned one.
  if (settings_.sums_sha256.empty() ||
      !base::text::EqualFold(sha256Hex(*sums), settings_.sums_sha256)) {
    return base::Fail(fmt::format(
        "SHA256SUMS не совпал с контрольной суммой, закреплённой в программе для grelkin {}",
        kGrelkinVersion));
  }
  if (auto st = checkSum(got->sha256, *sums, name); !st) return base::Fail(st.error());

  fs::path files = tmp->Path() / "files";
  base::Status unpacked = name.ends_with(".zip") ? unzip(archive, files) : untar(archive, files);
  if (!unpacked)
    return base::Fail(base::Wrap(unpacked.error(), "архив grelkin не распаковался: %w"));
  fs::path unpackedExe = files / "grelkin" / platform::PathFromUTF8(exeName());
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(unpackedExe, ec))) {
    return base::Fail("в архиве grelkin нет бинаря");
  }

  if (auto st = makeDirs(dir); !st) return base::Fail(st.error());
  fs::path exe = dir / exeName();
  fs::path next = dir / (exeName() + ".new");
  fs::path old = dir / (exeName() + ".old");
  fs::copy_file(unpackedExe, next, fs::copy_options::overwrite_existing, ec);
  if (ec) return base::Fail(fsError("не удалось записать", next, ec));
  fs::permissions(next, fs::perms(0755), ec);
  if (ec) return base::Fail(fsError("не удалось задать права", next, ec));
  fs::remove(old, ec);
  bool moved = false;
  if (fs::exists(fs::symlink_status(exe, ec))) {
    fs::rename(exe, old, ec);
    if (ec) {
      fs::remove(next, ec);
      return base::Fail(
          base::Wrap(base::Error(fmt::format("{}: {}", platform::PathToUTF8(exe), ec.message())),
                     "старый grelkin занят: закройте Claude Code и Codex и нажмите ещё раз (%w)"));
    }
    moved = true;
  }
  fs::rename(next, exe, ec);
  if (ec) {
    base::Error err = fsError("не удалось поставить", exe, ec);
    if (moved) fs::rename(old, exe, ec);  // the old copy back in its place
    return base::Fail(err);
  }
  // A copy still running cannot be deleted on every system; the next sync removes it.
  fs::remove(old, ec);
  return platform::PathToUTF8(exe);
}

base::Result<std::string> Linker::InstalledGrelkin(const base::Context& ctx) const {
  fs::path exe = GrelkinPath();
  std::error_code ec;
  if (!fs::exists(exe, ec)) return std::string();
  std::string path = platform::PathToUTF8(exe);
  auto r = run(ctx, kVersionLimit, path, {"version"});
  if (!r.status)
    return base::Fail(fmt::format("{} version: {}", path, firstLine(r.output, r.status)));
  return std::string(base::text::TrimSpace(r.output));
}

std::pair<Sync, base::Status> Linker::SyncGrelkin(const base::Context& ctx) const {
  Sync sync;
  fs::path exe = GrelkinPath();
  std::error_code ec;
  if (!fs::exists(exe, ec)) return {sync, {}};
  sync.Installed = true;
  fs::remove(InstallDir() / (exeName() + ".old"), ec);
  auto version = InstalledGrelkin(ctx);
  if (version && *version == kGrelkinVersion) {
    sync.Version = *version;
    return {sync, {}};
  }
  std::string old = version && !version->empty() ? *version : "?";
  auto installed = InstallGrelkin(ctx, InstallDir());
  if (!installed) {
    sync.Version = old;
    return {sync, base::Fail(installed.error())};
  }
  sync.Version = std::string(kGrelkinVersion);
  sync.UpdatedFrom = old;
  return {sync, {}};
}

void to_json(base::Json& j, const Sync& s) {
  j = base::Json{
      {"installed", s.Installed}, {"version", s.Version}, {"updated_from", s.UpdatedFrom}};
}

}  // namespace kelpwing::agentlink
