// The updater against a release location on loopback: manifests signed here with fresh Ed25519
// keys, archives written with libarchive, a real installation folder, and the install stopped by
// SIGKILL at each of its steps in a child process.
#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "base/json.h"
#include "base/random.h"
#include "desktop/agentlink/release_files.h"
#include "desktop/update/layout.h"
#include "desktop/update/update.h"
#include "net/curl.h"
#include "net/httplib_server.h"
#include "platform/files.h"
#include "platform/process.h"

namespace kelpwing::update {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

base::Context ctx() { return base::Context::Background(); }

struct Key {
  EVP_PKEY* pkey = nullptr;
  Key() {
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_keygen(kctx, &pkey);
    EVP_PKEY_CTX_free(kctx);
  }
  ~Key() { EVP_PKEY_free(pkey); }
  std::string PublicPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, pkey);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }
  std::string Sign(std::string_view msg) const {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey);
    size_t len = 64;
    std::string sig(len, '\0');
    EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(md);
    sig.resize(len);
    return sig;
  }
};

struct Entry {
  std::string name;
  std::string data;
  size_t zeros = 0;
};

la_ssize_t appendTo(struct archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

std::string makeTarGz(const std::vector<Entry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  archive_write_add_filter_gzip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, appendTo, nullptr);
  std::string zeros(size_t{1} << 20, '\0');
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, AE_IFREG);
    archive_entry_set_perm(en, 0755);
    archive_entry_set_size(en, static_cast<la_int64_t>(e.data.size() + e.zeros));
    archive_write_header(a, en);
    archive_write_data(a, e.data.data(), e.data.size());
    for (size_t left = e.zeros; left > 0;) {
      size_t n = std::min(left, zeros.size());
      archive_write_data(a, zeros.data(), n);
      left -= n;
    }
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string program(std::string_view version) {
  return fmt::format("#!/bin/sh\nif [ \"$1\" = --version ]; then echo {}; fi\n", version);
}

// A release location: the manifest, its signature and the archive, with faults to switch on.
struct Location {
  std::mutex mu;
  std::string manifest, signature, archive;
  size_t cut_at = 0;  // the next archive answer stops after this many bytes (0: none)
  std::vector<std::string> ranges;
  net::HttplibServer srv;

  Location() {
    srv.Server().Get("/update.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      res.set_content(manifest, "application/json");
    });
    srv.Server().Get("/update.json.sig", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      if (signature.empty()) {
        res.status = 404;
        return;
      }
      res.set_content(signature, "application/octet-stream");
    });
    srv.Server().Get("/away", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "http://localhost:1/a.tar.gz");
    });
    srv.Server().Get("/a.tar.gz", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      std::string body = archive;
      // httplib answers a range itself (206 with its Content-Range).
      if (req.has_header("Range")) ranges.push_back(req.get_header_value("Range"));
      size_t cut = std::exchange(cut_at, 0);
      if (cut == 0) {
        res.set_content(body, "application/octet-stream");
        return;
      }
      // Declares the whole length, sends a part and hangs up.
      res.set_content_provider(body.size(), "application/octet-stream",
                               [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset >= cut) return false;
                                 sink.write(body.data() + offset, cut - offset);
                                 return true;
                               });
    });
    EXPECT_TRUE(srv.Start());
  }

  std::string URL(std::string_view path) { return srv.URL() + std::string(path); }

  void Publish(const Key& key, std::string_view version, std::string archive_bytes,
               std::string_view path = "/a.tar.gz", std::optional<std::string> sha = {}) {
    std::lock_guard lock(mu);
    archive = std::move(archive_bytes);
    base::Json m = {{"version", version},
                    {"notes", "Исправления"},
                    {"platforms",
                     {{DefaultPlatform(),
                       {{"url", URL(path)},
                        {"size", archive.size()},
                        {"sha256", sha.value_or(agentlink::sha256Hex(archive))}}}}}};
    manifest = m.dump();
    signature = key.Sign(manifest);
  }
};

// An installation of version 0.1.4 in a fresh folder.
struct Install {
  fs::path root;
  explicit Install(fs::path at = {}) {
    root = at.empty() ? fs::temp_directory_path() / ("kw-update-" + base::RandomHex(6)) : at;
    fs::create_directories(root / "versions" / "0.1.4");
    std::ofstream(root / "versions" / "0.1.4" / "kelpwing") << program("0.1.4");
    fs::permissions(root / "versions" / "0.1.4" / "kelpwing", fs::perms(0755));
    fs::create_directory_symlink("versions/0.1.4", root / "current");
  }
  ~Install() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string Current() { return *Installation(root).Current(); }
  std::vector<std::string> Versions() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(root / "versions")) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string RunCurrent() {
    auto r = platform::RunCollected(
        ctx(),
        {.argv = {(root / "current" / "kelpwing").string(), "--version"}, .pipe_stdin = false});
    return std::string(base::text::TrimSpace(r.output));
  }
};

struct Fixture : ::testing::Test {
  Key key;
  Location loc;
  std::unique_ptr<Install> inst = std::make_unique<Install>();
  std::vector<Event> events;
  std::mutex events_mu;

  std::unique_ptr<Updater> make(Config c = {}) {
    c.current_version = "0.1.4";
    if (c.public_key_pem.empty()) c.public_key_pem = key.PublicPem();
    c.install_root = inst->root;
    c.http = net::NewCurlTransport({.redirects = net::CurlOptions::Redirects::kStop});
    auto u = New(*ManifestSource::New(loc.URL("/update.json")), c);
    EXPECT_TRUE(u) << (u ? "" : u.error().Message());
    (*u)->OnEvent([this](const Event& e) {
      std::lock_guard lock(events_mu);
      events.push_back(e);
    });
    return std::move(*u);
  }
  std::string release(std::string_view version = "0.2.0") {
    return makeTarGz({{"kelpwing", program(version)}, {"kelpwing-window.so", "module"}});
  }
};

TEST_F(Fixture, InstallsANewerReleaseBesideTheRunningOneAndSwitchesToIt) {
  loc.Publish(key, "0.2.0", makeTarGz({{"kelpwing", program("0.2.0")}, {"big", "", 3 << 20}}));
  auto u = make();
  auto offered = u->Check(ctx());
  ASSERT_TRUE(offered) << offered.error().Message();
  ASSERT_TRUE(offered->has_value());
  EXPECT_EQ((*offered)->version, "0.2.0");
  EXPECT_EQ((*offered)->notes, "Исправления");
  EXPECT_EQ(u->StateName(), "available");

  auto st = u->DownloadAndInstall(ctx());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(u->StateName(), "ready");
  EXPECT_EQ(inst->Current(), "0.2.0");
  EXPECT_EQ(inst->RunCurrent(), "0.2.0");
  EXPECT_EQ(inst->Versions(), (std::vector<std::string>{"0.1.4", "0.2.0"}));  // the old one stays
  auto pending = Installation(inst->root).ReadPending();
  ASSERT_TRUE(pending && *pending);
  EXPECT_EQ((*pending)->previous, "0.1.4");
  EXPECT_FALSE(fs::exists(inst->root / "downloads" / "kelpwing-0.2.0.part"));

  // Progress goes up to the whole size, and the kinds come in their order.
  std::vector<Event::Kind> kinds;
  int64_t last = -1;
  for (const auto& e : events) {
    if (e.kind == Event::Kind::kProgress) {
      EXPECT_GE(e.progress->written, last);
      last = e.progress->written;
      EXPECT_EQ(e.progress->total, (*offered)->size);
    } else {
      kinds.push_back(e.kind);
    }
  }
  EXPECT_EQ(last, (*offered)->size);
  using K = Event::Kind;
  EXPECT_EQ(kinds,
            (std::vector<K>{K::kCheckStarted, K::kAvailable, K::kDownloadStarted,
                            K::kDownloadComplete, K::kVerifying, K::kInstalling, K::kReady}));
}

TEST_F(Fixture, TheSameVersionIsNoUpdate) {
  loc.Publish(key, "0.1.4", release("0.1.4"));
  auto u = make();
  auto offered = u->Check(ctx());
  ASSERT_TRUE(offered);
  EXPECT_FALSE(offered->has_value());
  EXPECT_EQ(u->StateName(), "idle");
}

TEST_F(Fixture, RefusalsLeaveTheRunningCopyAlone) {
  Key other;
  struct Case {
    std::string name;
    std::function<void(Fixture&)> publish;
    std::string error;
    Config config = {};
  };
  std::vector<Case> cases = {
      {"signed by another key", [&](Fixture& f) { f.loc.Publish(other, "0.2.0", f.release()); },
       "подпись манифеста"},
      {"no signature",
       [](Fixture& f) {
         f.loc.Publish(f.key, "0.2.0", f.release());
         f.loc.signature.clear();
       },
       "подпись манифеста обновления не получена"},
      {"an older version", [](Fixture& f) { f.loc.Publish(f.key, "0.1.3", f.release("0.1.3")); },
       "старее"},
      {"a flipped byte in the archive",
       [](Fixture& f) {
         std::string a = f.release();
         std::string sha = agentlink::sha256Hex(a);
         a[a.size() / 2] ^= 1;
         f.loc.Publish(f.key, "0.2.0", a, "/a.tar.gz", sha);
       },
       "контрольная сумма"},
      {"a truncated archive",
       [](Fixture& f) {
         std::string a = f.release();
         f.loc.Publish(f.key, "0.2.0", a.substr(0, a.size() / 2));
       },
       "не распаковался"},
      {"an entry outside its folder",
       [](Fixture& f) {
         f.loc.Publish(f.key, "0.2.0",
                       makeTarGz({{"kelpwing", program("0.2.0")}, {"../../evil", "x"}}));
       },
       "недопустимый путь в архиве"},
      {"a program that is not the offered version",
       [](Fixture& f) { f.loc.Publish(f.key, "0.2.0", f.release("0.1.9")); },
       "новая версия не запустилась"},
      {"an archive over the size limit",
       [](Fixture& f) { f.loc.Publish(f.key, "0.2.0", f.release()); }, "больше допустимых",
       Config{.max_artifact = 64}},
      {"a redirect to another host",
       [](Fixture& f) { f.loc.Publish(f.key, "0.2.0", f.release(), "/away"); },
       "переадресация на другой адрес отклонена"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    inst = std::make_unique<Install>();
    c.publish(*this);
    auto u = make(c.config);
    std::string error;
    auto offered = u->Check(ctx());
    if (!offered) {
      error = offered.error().Message();
    } else {
      ASSERT_TRUE(offered->has_value());
      auto st = u->DownloadAndInstall(ctx());
      ASSERT_FALSE(st);
      error = st.error().Message();
    }
    EXPECT_THAT(error, HasSubstr(c.error));
    EXPECT_EQ(u->StateName(), "error");
    EXPECT_EQ(inst->Current(), "0.1.4");
    EXPECT_EQ(inst->RunCurrent(), "0.1.4");
    EXPECT_EQ(inst->Versions(), std::vector<std::string>{"0.1.4"});
    EXPECT_FALSE(fs::exists(inst->root / "pending"));
    EXPECT_FALSE(fs::exists(inst->root / "evil"));
    EXPECT_FALSE(fs::exists(inst->root.parent_path() / "evil"));
  }
}

TEST_F(Fixture, ACutDownloadResumesWhereItStopped) {
  std::string a = makeTarGz({{"kelpwing", program("0.2.0")}, {"noise", base::RandomHex(1 << 20)}});
  loc.Publish(key, "0.2.0", a);
  loc.cut_at = a.size() / 2;
  auto u = make();
  ASSERT_TRUE(u->Check(ctx()));
  auto st = u->DownloadAndInstall(ctx());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("прервалась"));
  EXPECT_EQ(inst->Current(), "0.1.4");
  auto kept = fs::file_size(inst->root / "downloads" / "kelpwing-0.2.0.part");
  EXPECT_GT(kept, 0U);
  EXPECT_LT(kept, a.size());

  ASSERT_TRUE(u->Check(ctx()));
  st = u->DownloadAndInstall(ctx());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(inst->Current(), "0.2.0");
  ASSERT_EQ(loc.ranges.size(), 1U);
  EXPECT_EQ(loc.ranges[0], fmt::format("bytes={}-", kept));
}

TEST_F(Fixture, ADiskThatFillsUpMidUnpackLeavesNothingInstalled) {
  fs::path mnt = fs::temp_directory_path() / ("kw-update-tmpfs-" + base::RandomHex(4));
  fs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=2m") != 0) {
    fs::remove(mnt);
    GTEST_SKIP() << "no tmpfs may be mounted here";
  }
  {
    inst = std::make_unique<Install>(mnt / "kw");
    loc.Publish(key, "0.2.0", makeTarGz({{"kelpwing", program("0.2.0")}, {"big", "", 4 << 20}}));
    auto u = make();
    ASSERT_TRUE(u->Check(ctx()));
    auto st = u->DownloadAndInstall(ctx());
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr("не распаковался"));
    EXPECT_EQ(inst->RunCurrent(), "0.1.4");
    EXPECT_EQ(inst->Versions(), std::vector<std::string>{"0.1.4"});
    inst.reset();
  }
  ::umount(mnt.c_str());
  fs::remove(mnt);
}

// The install killed at each step in a child process: the next start finds a program, the old
// or the new one, and never neither.
TEST_F(Fixture, AnInstallKilledAtAnyStepLeavesAProgramThatStarts) {
  std::string a = makeTarGz({{"kelpwing", program("0.2.0")}, {"noise", base::RandomHex(3 << 20)}});
  for (std::string step :
       {"downloading", "downloaded", "verified", "unpacked", "moved", "pending", "switched"}) {
    SCOPED_TRACE(step);
    inst = std::make_unique<Install>();
    loc.Publish(key, "0.2.0", a);
    pid_t pid = ::fork();
    if (pid == 0) {
      auto u = make(Config{.on_step = [step](std::string_view at) {
        if (at == step) ::kill(::getpid(), SIGKILL);
      }});
      if (u->Check(ctx())) (void)u->DownloadAndInstall(ctx());
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // The next start of whatever `current` names, as main's start check sees it.
    std::string version = inst->Current();
    (void)CheckStart(inst->root / "versions" / version);
    std::string answer = inst->RunCurrent();
    EXPECT_TRUE(answer == "0.1.4" || answer == "0.2.0") << answer;
    EXPECT_EQ(answer, step == "switched" ? "0.2.0" : "0.1.4");
    for (const auto& v : inst->Versions()) EXPECT_FALSE(v.starts_with(".staging")) << v;

    // And the install, tried again, completes (a download kept is resumed or reused).
    auto again = make();
    if (answer == "0.1.4") {
      ASSERT_TRUE(again->Check(ctx()));
      auto st = again->DownloadAndInstall(ctx());
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(inst->RunCurrent(), "0.2.0");
    }
  }
}

TEST(ManifestSource, OnlyHttpsOrLoopback) {
  for (std::string_view ok :
       {"https://dl.example.com/kelpwing/update.json", "http://127.0.0.1:8001/kelpwing/update.json",
        "http://localhost/update.json", "http://[::1]:9/u.json"}) {
    EXPECT_TRUE(ManifestSource::New(ok)) << ok;
  }
  for (std::string_view bad :
       {"http://dl.example.com/update.json", "ftp://x/update.json", "not a url",
        "https://user:pw@host/u.json", "https:///u.json", "http://127.0.0.1.evil.com/u.json", ""}) {
    EXPECT_FALSE(ManifestSource::New(bad)) << bad;
  }
}

TEST(Updater, ABrokenBuiltInKeyLeavesUpdatesOff) {
  auto u = New(*ManifestSource::New("https://example.com/u.json"),
               Config{.current_version = "0.1.4", .public_key_pem = "not a key"});
  ASSERT_FALSE(u);
  EXPECT_THAT(u.error().Message(), HasSubstr("Ed25519"));
  EXPECT_TRUE(New(*ManifestSource::New("https://example.com/u.json"),
                  Config{.current_version = "0.1.4", .public_key_pem = BuiltInKey()}));
}

}  // namespace
}  // namespace kelpwing::update
