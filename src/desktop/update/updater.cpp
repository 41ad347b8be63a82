// The updater: manifest and signature, download with resume, checks, install and restart.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <system_error>

#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "desktop/agentlink/release_files.h"
#include "desktop/update/layout.h"
#include "desktop/update/update.h"
#include "net/curl.h"
#include "platform/files.h"
#include "platform/module.h"
#include "platform/os.h"
#include "platform/process.h"

namespace kelpwing::update {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxManifest = size_t{64} << 10;
constexpr size_t kSignatureSize = 64;
constexpr int kMaxRedirects = 5;
constexpr int64_t kProgressStep = int64_t{1} << 20;
constexpr size_t kChunk = size_t{1} << 16;
constexpr auto kManifestLimit = std::chrono::seconds(60);

struct Origin {
  std::string scheme, host, port;
};

// scheme://host[:port][/...]; credentials in the address are refused.
base::Result<Origin> originOf(std::string_view url) {
  auto bad = [&] { return base::Fail(fmt::format("недопустимый адрес: {}", net::RedactURL(url))); };
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return bad();
  Origin o{.scheme = base::text::ToLower(url.substr(0, colon)), .host = {}, .port = {}};
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return bad();
  // cppcheck-suppress containerOutOfBounds ; authority is not empty here
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad();
    o.host = std::string(authority.substr(0, close + 1));
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() != ':') return bad();
    if (!authority.empty()) o.port = std::string(authority.substr(1));
  } else {
    size_t c = authority.find(':');
    o.host = base::text::ToLower(authority.substr(0, c));
    if (c != std::string_view::npos) o.port = std::string(authority.substr(c + 1));
  }
  if (o.host.empty()) return bad();
  for (char ch : o.port) {
    if (ch < '0' || ch > '9') return bad();
  }
  if (o.port.empty()) o.port = o.scheme == "https" ? "443" : "80";
  return o;
}

bool sameOrigin(const Origin& a, const Origin& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string lastElement(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  return std::string(url.substr(url.rfind('/') + 1));
}

// A GET whose redirects are followed only within the same scheme, host and port.
base::Result<net::Response> get(const base::Context& ctx, net::Transport& http, std::string url,
                                const net::Headers& headers = {}) {
  auto origin = originOf(url);
  if (!origin) return base::Fail(origin.error());
  for (int hop = 0;; ++hop) {
    net::Request req;
    req.url = url;
    req.headers = headers;
    auto resp = http.RoundTrip(ctx, req);
    if (!resp) return base::Fail(resp.error());
    if (resp->status < 300 || resp->status >= 400 || resp->status == 304) return resp;
    resp->body->Close();
    auto location = resp->headers.Get("Location");
    if (!location || hop >= kMaxRedirects) {
      return base::Fail(fmt::format("{}: {}", lastElement(url), net::StatusLine(resp->status)));
    }
    std::string next = *location;
    if (next.starts_with("/") && !next.starts_with("//")) {
      std::string_view u = url;
      size_t start = u.find("://") + 3;
      next = std::string(u.substr(0, u.find('/', start))) + next;
    }
    auto to = originOf(next);
    if (!to || !sameOrigin(*origin, *to)) {
      return base::Fail(
          fmt::format("переадресация на другой адрес отклонена: {}", net::RedactURL(next)));
    }
    url = std::move(next);
  }
}

base::Result<std::string> getSmall(const base::Context& ctx, net::Transport& http,
                                   const std::string& url, size_t limit) {
  auto resp = get(ctx, http, url);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) {
    resp->body->Close();
    return base::Fail(fmt::format("{}: {}", lastElement(url), net::StatusLine(resp->status)));
  }
  auto body = net::ReadAll(*resp->body, limit);
  if (!body) {
    if (base::Is(body.error(), net::kErrBodyTooLarge)) {
      return base::Fail(fmt::format("{} больше {} байт", lastElement(url), limit));
    }
    return base::Fail(body.error());
  }
  return body;
}

bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

base::Error fsError(std::string_view what, const fs::path& path, const std::error_code& ec) {
  return base::Error(fmt::format("{} {}: {}", what, platform::PathToUTF8(path), ec.message()));
}

// The release of this platform from the manifest's text.
base::Result<Release> parseManifest(std::string_view text, const std::string& platform) {
  auto json = base::ParseJson(text);
  if (!json || !json->is_object()) return base::Fail("манифест обновления не разобрался");
  auto text_of = [&](const base::Json& obj, const char* key) -> std::string {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Release r;
  r.version = text_of(*json, "version");
  r.notes = text_of(*json, "notes");
  if (!CompareVersions(r.version, "0")) {
    return base::Fail(
        fmt::format("в манифесте обновления недопустимая версия {}", base::Quote(r.version)));
  }
  auto platforms = json->find("platforms");
  if (platforms == json->end() || !platforms->is_object() || !platforms->contains(platform) ||
      !(*platforms)[platform].is_object()) {
    return base::Fail(fmt::format("в манифесте обновления нет сборки для {}", platform));
  }
  const base::Json& art = (*platforms)[platform];
  r.url = text_of(art, "url");
  r.sha256 = base::text::ToLower(text_of(art, "sha256"));
  auto size = art.find("size");
  if (size == art.end() || !size->is_number_integer() || size->get<int64_t>() <= 0) {
    return base::Fail("в манифесте обновления нет размера архива");
  }
  r.size = size->get<int64_t>();
  if (!isHex64(r.sha256)) return base::Fail("в манифесте обновления нет SHA-256 архива");
  if (auto st = CheckURL(r.url); !st) return base::Fail(st.error());
  return r;
}

class Impl final : public Updater {
 public:
  Impl(ManifestSource source, Config config, std::optional<Installation> inst)
      : source_(std::move(source)), config_(std::move(config)), inst_(std::move(inst)) {}

  std::string StateName() override {
    std::lock_guard lock(mu_);
    return state_;
  }

  void OnEvent(std::function<void(const Event&)> listener) override {
    std::lock_guard lock(mu_);
    listener_ = std::move(listener);
  }

  base::Result<std::optional<Release>> Check(const base::Context& ctx) override {
    auto busy = enter("checking");
    if (!busy) return base::Fail(busy.error());
    emit({.kind = Event::Kind::kCheckStarted});
    auto release = check(ctx);
    if (!release) return leave("error", base::Fail(release.error()));
    std::lock_guard lock(mu_);
    busy_ = false;
    offered_ = *release;
    state_ = release->has_value() ? "available" : "idle";
    return release;
  }

  base::Status DownloadAndInstall(const base::Context& ctx) override {
    std::optional<Release> offered;
    {
      std::lock_guard lock(mu_);
      if (busy_) return base::Fail("обновление уже идёт");
      if (!offered_) return base::Fail("нет предложенного обновления");
      offered = offered_;
      busy_ = true;
    }
    auto st = install(ctx, *offered);
    if (!st) return leave("error", st);
    {
      std::lock_guard lock(mu_);
      busy_ = false;
      state_ = "ready";
      installed_ = offered->version;
    }
    emit({.kind = Event::Kind::kReady, .release = offered});
    return {};
  }

  base::Status Restart() override {
    std::function<void()> quit;
    {
      std::lock_guard lock(mu_);
      if (state_ != "ready" || !inst_) return base::Fail("обновление ещё не установлено");
      restart_ = true;
      quit = config_.quit;
    }
    if (quit) quit();
    return {};
  }

  base::Status RestartIfAsked() override {
    {
      std::lock_guard lock(mu_);
      if (!restart_ || !inst_) return {};
    }
    std::vector<std::string> args = config_.restart_args;
    fs::path program = inst_->CurrentProgram();
    if (args.empty()) args.emplace_back();
    args[0] = platform::PathToUTF8(program);
    return ExecProgram(program, args);
  }

 private:
  base::Status enter(const char* state) {
    std::lock_guard lock(mu_);
    if (busy_) return base::Fail("обновление уже идёт");
    busy_ = true;
    state_ = state;
    return {};
  }
  template <class R>
  R leave(const char* state, R result) {
    std::lock_guard lock(mu_);
    busy_ = false;
    state_ = state;
    return result;
  }
  void step(std::string_view name) {
    if (config_.on_step) config_.on_step(name);
  }
  void setState(const char* state) {
    std::lock_guard lock(mu_);
    state_ = state;
  }
  void emit(const Event& e) {
    std::function<void(const Event&)> listener;
    {
      std::lock_guard lock(mu_);
      listener = listener_;
    }
    if (listener) listener(e);
  }

  base::Result<std::optional<Release>> check(const base::Context& ctx) {
    base::Context limited = ctx.WithTimeout(kManifestLimit);
    auto manifest = getSmall(limited, *config_.http, source_.URL(), kMaxManifest);
    if (!manifest) {
      return base::Fail(base::Wrap(manifest.error(), "манифест обновления не получен: %w"));
    }
    auto signature = getSmall(limited, *config_.http, source_.URL() + ".sig", 1024);
    if (!signature) {
      return base::Fail(
          base::Wrap(signature.error(), "подпись манифеста обновления не получена: %w"));
    }
    if (auto st = VerifySignature(config_.public_key_pem, *manifest, *signature); !st) {
      return base::Fail(st.error());
    }
    auto release = parseManifest(*manifest, config_.platform);
    if (!release) return base::Fail(release.error());
    int cmp = *CompareVersions(release->version, config_.current_version);
    if (cmp < 0) {
      return base::Fail(
          fmt::format("предложена версия {}, старее установленной {}: обновление отклонено",
                      release->version, config_.current_version));
    }
    if (cmp == 0) {
      emit({.kind = Event::Kind::kNoUpdate});
      return std::optional<Release>();
    }
    if (release->size > config_.max_artifact) {
      return base::Fail(
          fmt::format("архив обновления больше допустимых {} МиБ", config_.max_artifact >> 20));
    }
    emit({.kind = Event::Kind::kAvailable, .release = *release});
    return std::optional<Release>(*release);
  }

  base::Status install(const base::Context& ctx, const Release& r) {
    if (!inst_) return base::Fail("программа запущена не из установленной копии: обновлять нечего");
    fs::path downloads = inst_->Root() / "downloads";
    std::error_code ec;
    fs::create_directories(downloads, ec);
    if (ec == std::errc::permission_denied || ec == std::errc::read_only_file_system) {
      // A copy the system's package manager installed (under /opt) is updated by it.
      return base::Fail(
          fmt::format("нет прав на запись в папку программы {}: обновите её "
                      "через установщик пакетов системы",
                      platform::PathToUTF8(inst_->Root())));
    }
    if (ec) return base::Fail(fsError("не удалось создать папку", downloads, ec));
    fs::path part = downloads / platform::PathFromUTF8("kelpwing-" + r.version + ".part");

    setState("downloading");
    emit({.kind = Event::Kind::kDownloadStarted, .release = r});
    auto digest = download(ctx, r, part);
    if (!digest) return base::Fail(digest.error());
    step("downloaded");
    emit({.kind = Event::Kind::kDownloadComplete, .release = r});

    setState("verifying");
    emit({.kind = Event::Kind::kVerifying, .release = r});
    if (*digest != r.sha256) {
      fs::remove(part, ec);
      return base::Fail(
          "контрольная сумма архива обновления не совпала: архив повреждён или подменён");
    }

    step("verified");
    setState("installing");
    emit({.kind = Event::Kind::kInstalling, .release = r});
    if (auto st = unpackAndSwitch(ctx, r, part); !st) return st;
    fs::remove(part, ec);
    return {};
  }

  // The archive in `part`, resumed where an earlier download stopped; its SHA-256.
  base::Result<std::string> download(const base::Context& ctx, const Release& r,
                                     const fs::path& part) {
    std::error_code ec;
    int64_t have = 0;
    if (fs::exists(part, ec)) {
      auto size = fs::file_size(part, ec);
      have = ec ? 0 : static_cast<int64_t>(size);
      if (have > r.size) {
        fs::remove(part, ec);
        have = 0;
      }
    }
    auto digest = std::make_unique<agentlink::Sha256>();
    if (have > 0) {
      std::ifstream in(part, std::ios::binary);
      std::vector<char> buf(kChunk);
      int64_t read = 0;
      while (in && read < have) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        digest->Add(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
        read += in.gcount();
      }
      if (read != have)
        return base::Fail(fmt::format("не читается {}", platform::PathToUTF8(part)));
    }
    emit({.kind = Event::Kind::kProgress, .progress = Progress{have, r.size}});
    if (have == r.size) return digest->Hex();

    net::Headers headers;
    if (have > 0) headers.Set("Range", fmt::format("bytes={}-", have));
    auto resp = get(ctx, *config_.http, r.url, headers);
    if (!resp) return base::Fail(base::Wrap(resp.error(), "архив обновления не загрузился: %w"));
    bool append = false;
    if (resp->status == 206 && have > 0) {
      auto range = resp->headers.Get("Content-Range").value_or("");
      if (!range.starts_with(fmt::format("bytes {}-", have))) {
        resp->body->Close();
        return base::Fail("сервер обновлений ответил не тем куском архива");
      }
      append = true;
    } else if (resp->status != 200) {
      resp->body->Close();
      return base::Fail(
          fmt::format("архив обновления не загрузился: {}", net::StatusLine(resp->status)));
    }
    if (!append) {
      have = 0;
      digest = std::make_unique<agentlink::Sha256>();
    }
    std::ofstream out(part, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    if (!out) return base::Fail(fmt::format("не удалось создать {}", platform::PathToUTF8(part)));
    std::vector<char> buf(kChunk);
    int64_t reported = have;
    for (;;) {
      auto n = resp->body->Read(buf.data(), buf.size());
      if (!n) {
        out.close();
        return base::Fail(fmt::format(
            "загрузка обновления прервалась на {} из {} байт ({}); следующая попытка продолжит её",
            have, r.size, n.error().Message()));
      }
      if (*n == 0) break;
      if (have + static_cast<int64_t>(*n) > r.size) {
        resp->body->Close();
        out.close();
        fs::remove(part, ec);
        return base::Fail(fmt::format("архив обновления больше заявленных {} байт", r.size));
      }
      out.write(buf.data(), static_cast<std::streamsize>(*n));
      if (!out) {
        resp->body->Close();
        return base::Fail(
            fmt::format("не удалось записать {}: нет места на диске?", platform::PathToUTF8(part)));
      }
      digest->Add(std::string_view(buf.data(), *n));
      have += static_cast<int64_t>(*n);
      if (have - reported >= kProgressStep) {
        out.flush();
        if (reported == 0) step("downloading");
        reported = have;
        emit({.kind = Event::Kind::kProgress, .progress = Progress{have, r.size}});
      }
    }
    out.close();
    if (!out) return base::Fail(fmt::format("не удалось записать {}", platform::PathToUTF8(part)));
    emit({.kind = Event::Kind::kProgress, .progress = Progress{have, r.size}});
    if (have != r.size) {
      return base::Fail(fmt::format(
          "загрузка обновления прервалась на {} из {} байт; следующая попытка продолжит её", have,
          r.size));
    }
    return digest->Hex();
  }

  base::Status unpackAndSwitch(const base::Context& ctx, const Release& r, const fs::path& part) {
    std::error_code ec;
    fs::path staging = inst_->Root() / "versions" /
                       platform::PathFromUTF8(".staging-" + r.version + "-" + base::RandomHex(4));
    fs::create_directories(staging, ec);
    if (ec) return base::Fail(fsError("не удалось создать папку", staging, ec));
    auto cleanup = [&] {
      std::error_code e;
      fs::remove_all(staging, e);
    };
    if (auto st = agentlink::untar(part, staging); !st) {
      cleanup();
      fs::remove(part, ec);
      return base::Fail(base::Wrap(st.error(), "архив обновления не распаковался: %w"));
    }
    step("unpacked");
    fs::path program = staging / (platform::kWindows ? "kelpwing.exe" : "kelpwing");
    auto ran = platform::RunCollected(
        ctx.WithTimeout(config_.version_limit),
        platform::SpawnSpec{.argv = {platform::PathToUTF8(program), "--version"},
                            .pipe_stdin = false,
                            .stderr_to_stdout = true});
    std::string answer(base::text::TrimSpace(ran.output));
    if (!ran.status || answer != r.version) {
      cleanup();
      return base::Fail(fmt::format(
          "новая версия не запустилась: {}",
          !ran.status ? ran.status.error().Message() : "она назвала себя " + base::Quote(answer)));
    }
    auto current = inst_->Current();
    if (!current) {
      cleanup();
      return base::Fail(current.error());
    }
    fs::path dest = inst_->VersionDir(r.version);
    if (*current != r.version) fs::remove_all(dest, ec);
    fs::rename(staging, dest, ec);
    if (ec) {
      cleanup();
      return base::Fail(fsError("не удалось переместить новую версию в", dest, ec));
    }
    step("moved");
    if (auto st = inst_->WritePending({.version = r.version, .previous = *current, .tries = 0});
        !st) {
      return st;
    }
    step("pending");
    if (auto st = inst_->Switch(r.version); !st) {
      (void)inst_->ClearPending();
      return st;
    }
    step("switched");
    return {};
  }

  ManifestSource source_;
  Config config_;
  std::optional<Installation> inst_;
  std::mutex mu_;  // guards the fields below
  std::function<void(const Event&)> listener_;
  std::string state_ = "idle";
  bool busy_ = false;
  bool restart_ = false;
  std::optional<Release> offered_;
  std::string installed_;
};

}  // namespace

base::Status CheckURL(std::string_view url) {
  auto o = originOf(url);
  if (!o) return base::Fail(o.error());
  if (o->scheme == "https") return {};
  if (o->scheme == "http" &&
      (o->host == "127.0.0.1" || o->host == "localhost" || o->host == "[::1]")) {
    return {};
  }
  return base::Fail(fmt::format("адрес обновлений должен быть HTTPS: {}", net::RedactURL(url)));
}

base::Result<ManifestSource> ManifestSource::New(std::string_view url) {
  if (auto st = CheckURL(url); !st) return base::Fail(st.error());
  return ManifestSource(std::string(url));
}

std::string DefaultPlatform() { return platform::kWindows ? "windows-amd64" : "linux-amd64"; }

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

base::Result<KeyPtr> loadKey(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return base::Fail("нет памяти для ключа обновлений");
  KeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) {
    return base::Fail("ключ проверки обновлений не является открытым ключом Ed25519");
  }
  return key;
}

}  // namespace

base::Status VerifySignature(std::string_view public_key_pem, std::string_view message,
                             std::string_view signature) {
  auto key = loadKey(public_key_pem);
  if (!key) return base::Fail(key.error());
  if (signature.size() != kSignatureSize) {
    return base::Fail("подпись манифеста обновления неверна: обновление отклонено");
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key->get()) != 1) {
    return base::Fail("проверка подписи обновления не началась");
  }
  int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  if (ok != 1) return base::Fail("подпись манифеста обновления неверна: обновление отклонено");
  return {};
}

base::Result<std::unique_ptr<Updater>> New(ManifestSource source, Config config) {
  // The key is checked once here, so a build with a broken key runs without updates.
  if (auto key = loadKey(config.public_key_pem); !key) return base::Fail(key.error());
  if (CompareVersions(config.current_version, "0") == std::nullopt) {
    return base::Fail(fmt::format("текущая версия {} не разобралась", config.current_version));
  }
  if (config.platform.empty()) config.platform = DefaultPlatform();
  if (!config.http)
    config.http = net::NewCurlTransport({.redirects = net::CurlOptions::Redirects::kStop});
  std::optional<Installation> inst;
  if (config.install_root) {
    inst = Installation(*config.install_root);
  } else if (auto dir = platform::ExecutableDir()) {
    inst = Installation::OfExecutableDir(*dir);
  }
  return std::unique_ptr<Updater>(
      std::make_unique<Impl>(std::move(source), std::move(config), std::move(inst)));
}

}  // namespace kelpwing::update
