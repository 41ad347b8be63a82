// The companion tool installer against a release location on loopback: archives built here with
// libarchive's writer, the real download, checksum and unpacking, the swap in a real folder.
#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "desktop/agentlink/agentlink.h"
#include "desktop/agentlink/internal.h"
#include "net/httplib_server.h"
#include "platform/files.h"

namespace kelpwing::agentlink {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::string_view kTarName = "grelkin-linux-amd64.tar.gz";
constexpr std::string_view kZipName = "grelkin-windows-amd64.zip";
constexpr std::string_view kNewTool = "#!/bin/sh\necho v0.4.0\n";
constexpr std::string_view kOldTool = "#!/bin/sh\necho v0.3.0\n";

base::Context ctx() { return base::Context::Background(); }

// One archive entry: a regular file (data, or `zeros` bytes of zeros), a folder, a link or a
// device.
struct Entry {
  std::string name;
  std::string data;
  mode_t type = AE_IFREG;
  int mode = 0755;
  std::string link;      // symbolic link target
  std::string hardlink;  // hard link target
  size_t zeros = 0;
};

la_ssize_t appendTo(struct archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

// A gzip-compressed tar, or a zip (deflated), of the entries.
std::string makeArchive(bool zip, const std::vector<Entry>& entries) {
  std::string out;
  struct archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  archive_write_set_bytes_in_last_block(a, 1);
  EXPECT_EQ(archive_write_open(a, &out, nullptr, appendTo, nullptr), ARCHIVE_OK);
  std::string zeros(size_t{1} << 20, '\0');
  for (const auto& e : entries) {
    struct archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_filetype(en, e.type);
    archive_entry_set_perm(en, static_cast<mode_t>(e.mode));
    if (!e.link.empty()) archive_entry_set_symlink(en, e.link.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(en, e.hardlink.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(en, makedev(1, 3));
    size_t size = e.type == AE_IFREG && e.hardlink.empty() ? e.data.size() + e.zeros : 0;
    archive_entry_set_size(en, static_cast<la_int64_t>(size));
    EXPECT_EQ(archive_write_header(a, en), ARCHIVE_OK) << archive_error_string(a);
    if (size > 0) {
      archive_write_data(a, e.data.data(), e.data.size());
      for (size_t left = e.zeros; left > 0;) {
        size_t n = std::min(left, zeros.size());
        archive_write_data(a, zeros.data(), n);
        left -= n;
      }
    }
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The tool at the layout's path (the executable's name on this system, in either archive).
std::string goodArchive(bool zip) {
  return makeArchive(zip, {{.name = "grelkin", .type = AE_IFDIR},
                           {.name = "grelkin/grelkin", .data = std::string(kNewTool)}});
}

std::string sumsFor(std::string_view name, std::string_view archive) {
  return fmt::format("{}  {}\n", sha256Hex(archive), name);
}

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// A release location: files by name, or a body streamed from a prefix and zeros.
class Release {
 public:
  struct File {
    std::string body;
    size_t zeros = 0;  // zero bytes after the body, streamed
    bool cut = false;  // the full length announced, half sent
  };

  Release() {
    srv_.Server().Get(
        R"(/rel/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
          std::string name = req.matches[1];
          int now = ++in_flight_;
          {
            std::lock_guard lock(mu_);
            requests_.push_back(name);
            max_in_flight_ = std::max(max_in_flight_, now);
          }
          std::optional<File> f;
          {
            std::lock_guard lock(mu_);
            if (auto it = files_.find(name); it != files_.end()) f = it->second;
          }
          // Long enough for a second install to overlap if nothing kept it out.
          std::this_thread::sleep_for(std::chrono::milliseconds(name == "SHA256SUMS" ? 0 : 20));
          --in_flight_;
          if (!f) {
            res.status = 404;
            res.set_content("not found", "text/plain");
            return;
          }
          if (f->cut) {
            auto body = std::make_shared<std::string>(f->body);
            res.set_content_provider(body->size(), "application/octet-stream",
                                     [body](size_t offset, size_t, httplib::DataSink& sink) {
                                       if (offset >= body->size() / 2) return false;
                                       sink.write(body->data(), body->size() / 2);
                                       return true;
                                     });
            return;
          }
          if (f->zeros == 0) {
            res.set_content(f->body, "application/octet-stream");
            return;
          }
          auto body = std::make_shared<std::string>(f->body);
          size_t total = body->size() + f->zeros;
          auto zeros = std::make_shared<std::string>(size_t{1} << 20, '\0');
          res.set_content_provider(
              total, "application/octet-stream",
              [body, zeros](size_t offset, size_t length, httplib::DataSink& sink) {
                if (offset < body->size()) {
                  size_t n = std::min(length, body->size() - offset);
                  return sink.write(body->data() + offset, n);
                }
                return sink.write(zeros->data(), std::min(length, zeros->size()));
              });
        });
    EXPECT_TRUE(srv_.Start());
  }

  void Remove(std::string_view name) {
    std::lock_guard lock(mu_);
    files_.erase(std::string(name));
  }
  void Clear() {
    std::lock_guard lock(mu_);
    files_.clear();
  }
  void Put(std::string_view name, File f) {
    std::lock_guard lock(mu_);
    files_[std::string(name)] = std::move(f);
  }
  std::string URL() const { return srv_.URL() + "/rel/"; }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int MaxInFlight() {
    std::lock_guard lock(mu_);
    return max_in_flight_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, File> files_;
  std::vector<std::string> requests_;
  std::atomic<int> in_flight_{0};
  int max_in_flight_ = 0;
  net::HttplibServer srv_;
};

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("kw-agentlink-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "tmp");
    // The installer's temporary folders land here, where the test can see every one of them.
    ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
    dir_ = root_ / "install";
  }
  void TearDown() override {
    ::unsetenv("TMPDIR");
    fs::remove_all(root_);
  }

  // The release holds the archive under `name` and a checksum list; the program pins that list.
  void Publish(std::string_view name, const std::string& archive, std::string sums = "") {
    if (sums.empty()) sums = sumsFor(name, archive);
    release_.Put(name, {.body = archive});
    release_.Put("SHA256SUMS", {.body = sums});
    pinned_ = sha256Hex(sums);
  }

  Linker linker(std::string_view name = kTarName) {
    return Linker(Settings{.release_url = release_.URL(),
                           .sums_sha256 = pinned_,
                           .archive_name = std::string(name),
                           .install_dir = dir_,
                           .home = root_ / "home"});
  }

  void PutOld() {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "grelkin") << kOldTool;
    fs::permissions(dir_ / "grelkin", fs::perms(0755));
  }

  // Nothing but the old copy in the install folder, and no temporary folder left.
  void ExpectOnlyOldCopy() {
    EXPECT_EQ(namesIn(dir_), std::set<std::string>{"grelkin"});
    EXPECT_EQ(readText(dir_ / "grelkin"), kOldTool);
    EXPECT_TRUE(namesIn(root_ / "tmp").empty());
  }

  fs::path root_;
  fs::path dir_;
  std::string pinned_;
  Release release_;
};

TEST_F(InstallTest, InstallsFromATarWhoseChecksumLineHasAStarAndUpperCaseDigits) {
  std::string archive = goodArchive(false);
  std::string digest = sha256Hex(archive);
  for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Publish(kTarName, archive,
          fmt::format("{}  other.zip\nbroken line with four fields\n{} *{}\n", std::string(64, '0'),
                      digest, kTarName));
  auto path = linker().InstallGrelkin(ctx(), dir_);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, (dir_ / "grelkin").string());
  EXPECT_EQ(readText(*path), kNewTool);
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(namesIn(dir_), std::set<std::string>{"grelkin"});
  EXPECT_TRUE(namesIn(root_ / "tmp").empty());
  auto version = linker().InstalledGrelkin(ctx());
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_EQ(*version, "v0.4.0");
}

TEST_F(InstallTest, InstallsFromAZipAndNeverFollowsALinkEntry) {
  // A link named like the tool's folder, pointing outside, then a file under that folder: had the
  // link been made, the file would land outside.
  fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  std::string archive = makeArchive(
      true, {{.name = "grelkin", .type = AE_IFLNK, .mode = 0777, .link = outside.string()},
             {.name = "grelkin/grelkin", .data = std::string(kNewTool)}});
  Publish(kZipName, archive);
  auto path = linker(kZipName).InstallGrelkin(ctx(), dir_);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(readText(dir_ / "grelkin"), kNewTool);
  EXPECT_TRUE(namesIn(outside).empty());
  EXPECT_TRUE(namesIn(root_ / "tmp").empty());
}

TEST_F(InstallTest, AnEntryThatStepsBackInsideStaysInside) {
  Publish(kTarName,
          makeArchive(false, {{.name = "grelkin/sub/../grelkin", .data = std::string(kNewTool)}}));
  auto path = linker().InstallGrelkin(ctx(), dir_);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(readText(*path), kNewTool);
}

TEST(ArchiveNameTest, NamesTheReleaseOfEachPlatform) {
  EXPECT_EQ(ArchiveName("windows", "amd64"), "grelkin-windows-amd64.zip");
  EXPECT_EQ(ArchiveName("linux", "amd64"), "grelkin-linux-amd64.tar.gz");
  EXPECT_EQ(ArchiveName("linux", "arm64"), "grelkin-linux-arm64.tar.gz");
  EXPECT_EQ(ArchiveName("windows", "arm64"), "");
  EXPECT_EQ(ArchiveName("plan9", "amd64"), "");
  // Every name this program can ask for is in the stand-in release's list.
  auto sums =
      platform::ReadFile(fs::path(KW_SOURCE_DIR) / "devserver/releases/grelkin/v0.4.0/SHA256SUMS");
  ASSERT_TRUE(sums);
  for (auto [os, arch] : {std::pair{"windows", "amd64"}, {"linux", "amd64"}, {"linux", "arm64"}}) {
    EXPECT_THAT(*sums, HasSubstr("  " + ArchiveName(os, arch) + "\n"));
  }
  EXPECT_EQ(sha256Hex(*sums), DefaultSettings().sums_sha256);
  EXPECT_FALSE(PlatformArchiveName().empty());
}

TEST(InsideTest, KeepsEveryEntryInsideTheDestination) {
  const fs::path dest = "/d";
  struct Case {
    std::string name;
    std::string want;  // empty: refused
  } cases[] = {
      {"grelkin/grelkin", "/d/grelkin/grelkin"},
      {"dir/../file", "/d/file"},
      {"./a//b/", "/d/a/b"},
      {"../evil", ""},
      {"..", ""},
      {"a/../../evil", ""},
      {"/etc/passwd", ""},
      {"C:/Windows/evil", ""},
      {"C:evil", ""},
      {"..\\evil", ""},
      {"\\\\server\\share\\x", ""},
  };
  for (const auto& c : cases) {
    auto got = inside(dest, c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), "недопустимый путь в архиве: " + c.name);
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(got->string(), c.want) << c.name;
    }
  }
}

// Releases that must be refused, each leaving the old copy alone and no temporary folder.
TEST_F(InstallTest, RefusesBadReleasesAndKeepsTheOldCopy) {
  const std::string good = goodArchive(false);
  const std::string exe(kNewTool);
  struct Case {
    std::string what;
    std::function<void()> publish;
    std::string error;
    std::string_view archive = kTarName;
  };
  std::vector<Case> cases = {
      {"wrong digest",
       [&] { Publish(kTarName, good, fmt::format("{}  {}\n", std::string(64, 'a'), kTarName)); },
       "grelkin-linux-amd64.tar.gz не совпал с контрольной суммой релиза"},
      {"not in the list",
       [&] { Publish(kTarName, good, sumsFor("grelkin-linux-arm64.tar.gz", good)); },
       "в контрольных суммах релиза нет grelkin-linux-amd64.tar.gz"},
      {"a changed release whose list matches its archive",
       [&] {
         Publish(kTarName, good);
         pinned_ = sha256Hex("another list");
       },
       "SHA256SUMS не совпал с контрольной суммой, закреплённой в программе для grelkin v0.4.0"},
      {"404",
       [&] {
         Publish(kTarName, good);
         release_.Remove(kTarName);
       },
       "grelkin не скачался: grelkin-linux-amd64.tar.gz: 404 Not Found"},
      {"cut body",
       [&] {
         Publish(kTarName, good);
         release_.Put(kTarName, {.body = good, .cut = true});
       },
       "grelkin не скачался: "},
      {"list missing",
       [&] {
         Publish(kTarName, good);
         release_.Put("SHA256SUMS", {.body = sumsFor(kTarName, good), .cut = true});
       },
       "контрольные суммы grelkin не скачались: "},
      {"../evil",
       [&] { Publish(kTarName, makeArchive(false, {{.name = "../evil", .data = exe}})); },
       "архив grelkin не распаковался: недопустимый путь в архиве: ../evil"},
      {"a drive path",
       [&] { Publish(kTarName, makeArchive(false, {{.name = "C:/evil", .data = exe}})); },
       "архив grelkin не распаковался: недопустимый путь в архиве: C:/evil"},
      {"an absolute path in a zip",
       [&] { Publish(kZipName, makeArchive(true, {{.name = "/tmp/evil", .data = exe}})); },
       "архив grelkin не распаковался: недопустимый путь в архиве: /tmp/evil", kZipName},
      {"a hard link as the executable",
       [&] {
         Publish(kTarName,
                 makeArchive(false, {{.name = "grelkin/grelkin", .hardlink = "/bin/sh"}}));
       },
       "в архиве grelkin нет бинаря"},
      {"a device as the executable",
       [&] {
         Publish(kTarName, makeArchive(false, {{.name = "grelkin/grelkin", .type = AE_IFCHR}}));
       },
       "в архиве grelkin нет бинаря"},
      {"100,000 empty entries",
       [&] {
         std::vector<Entry> many;
         for (int i = 0; i < 100000; ++i) many.push_back({.name = fmt::format("grelkin/f{}", i)});
         Publish(kTarName, makeArchive(false, many));
       },
       "архив grelkin не распаковался: в архиве больше 10000 записей"},
      {"a zip bomb",
       [&] {
         Publish(kZipName,
                 makeArchive(true, {{.name = "grelkin/grelkin", .zeros = kMaxUnpacked + 1}}));
       },
       "архив grelkin не распаковался: распакованные файлы больше 512 МиБ", kZipName},
      {"a tar bomb",
       [&] {
         Publish(kTarName,
                 makeArchive(false, {{.name = "grelkin/a", .zeros = kMaxUnpacked / 2},
                                     {.name = "grelkin/b", .zeros = kMaxUnpacked / 2 + 1}}));
       },
       "архив grelkin не распаковался: распакованные файлы больше 512 МиБ"},
      {"not an archive", [&] { Publish(kTarName, "plain text, no gzip"); },
       "архив grelkin не распаковался: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    PutOld();
    release_.Clear();
    c.publish();
    auto path = linker(c.archive).InstallGrelkin(ctx(), dir_);
    ASSERT_FALSE(path);
    EXPECT_THAT(path.error().Message(), HasSubstr(c.error));
    ExpectOnlyOldCopy();
  }
}

// The archive limit: a body of exactly 200 MiB (a real archive padded with zeros after its end,
// streamed, never held whole) installs; one byte more is refused before anything is unpacked.
TEST_F(InstallTest, TakesAnArchiveOfExactlyTheLimitAndRefusesOneByteMore) {
  const std::string good = goodArchive(false);
  for (size_t size : {kArchiveLimit, kArchiveLimit + 1}) {
    SCOPED_TRACE(size);
    PutOld();
    size_t zeros = size - good.size();
    Sha256 digest;
    digest.Add(good);
    std::string block(size_t{1} << 20, '\0');
    for (size_t left = zeros; left > 0;) {
      size_t n = std::min(left, block.size());
      digest.Add(std::string_view(block.data(), n));
      left -= n;
    }
    std::string sums = fmt::format("{}  {}\n", digest.Hex(), kTarName);
    release_.Put(kTarName, {.body = good, .zeros = zeros});
    release_.Put("SHA256SUMS", {.body = sums});
    pinned_ = sha256Hex(sums);
    auto path = linker().InstallGrelkin(ctx(), dir_);
    if (size == kArchiveLimit) {
      ASSERT_TRUE(path) << path.error().Message();
      EXPECT_EQ(readText(*path), kNewTool);
    } else {
      ASSERT_FALSE(path);
      EXPECT_EQ(path.error().Message(),
                "grelkin не скачался: grelkin-linux-amd64.tar.gz больше ожидаемого");
      ExpectOnlyOldCopy();
    }
    EXPECT_TRUE(namesIn(root_ / "tmp").empty());
  }
}

// The old copy is a real program that is running: it is moved aside, keeps running, and the new
// copy takes its name (writing over a running executable in place would fail here).
TEST_F(InstallTest, ReplacesACopyThatIsRunning) {
  Publish(kTarName, goodArchive(false));
  fs::create_directories(dir_);
  fs::copy_file("/bin/sleep", dir_ / "grelkin");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl((dir_ / "grelkin").c_str(), "grelkin", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // Wait until the program runs from that file.
  for (int i = 0; i < 200; ++i) {
    std::error_code ec;
    if (fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec) == dir_ / "grelkin") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto path = linker().InstallGrelkin(ctx(), dir_);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(readText(*path), kNewTool);
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the old copy stopped";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Here a running file can be deleted, so no .old is left for the next sync.
  EXPECT_EQ(namesIn(dir_), std::set<std::string>{"grelkin"});
}

TEST_F(InstallTest, InstallsOneAtATimeInTheWholeProcess) {
  Publish(kTarName, goodArchive(false));
  std::vector<std::jthread> installs;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    installs.emplace_back([&] {
      if (linker().InstallGrelkin(ctx(), dir_)) ++ok;
    });
  }
  installs.clear();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(release_.MaxInFlight(), 1);
  EXPECT_EQ(release_.Requests().size(), 8u);
}

TEST_F(InstallTest, SyncLeavesAMissingToolUninstalledAndDownloadsNothing) {
  Publish(kTarName, goodArchive(false));
  auto [sync, st] = linker().SyncGrelkin(ctx());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(sync.Installed);
  EXPECT_EQ(sync.Version, "");
  EXPECT_EQ(sync.UpdatedFrom, "");
  EXPECT_TRUE(release_.Requests().empty());
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(InstallTest, SyncUpdatesAnOlderOrUnreadableCopyAndReportsWhatItReplaced) {
  Publish(kTarName, goodArchive(false));
  struct Case {
    std::string old_tool;
    std::string updated_from;
  } cases[] = {
      {std::string(kOldTool), "v0.3.0"},
      {"#!/bin/sh\necho broken >&2\nexit 3\n", "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.updated_from);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "grelkin") << c.old_tool;
    fs::permissions(dir_ / "grelkin", fs::perms(0755));
    std::ofstream(dir_ / "grelkin.old") << "left by an earlier install";
    auto [sync, st] = linker().SyncGrelkin(ctx());
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(sync.Installed);
    EXPECT_EQ(sync.Version, "v0.4.0");
    EXPECT_EQ(sync.UpdatedFrom, c.updated_from);
    EXPECT_EQ(readText(dir_ / "grelkin"), kNewTool);
    EXPECT_EQ(namesIn(dir_), std::set<std::string>{"grelkin"});
    EXPECT_EQ(base::Json(sync).dump(), R"({"installed":true,"updated_from":")" + c.updated_from +
                                           R"(","version":"v0.4.0"})");
  }
  // Up to date: nothing more is downloaded.
  auto before = release_.Requests().size();
  auto [sync, st] = linker().SyncGrelkin(ctx());
  ASSERT_TRUE(st);
  EXPECT_EQ(sync.Version, "v0.4.0");
  EXPECT_EQ(sync.UpdatedFrom, "");
  EXPECT_EQ(release_.Requests().size(), before);
}

TEST_F(InstallTest, SyncWithoutTheReleaseKeepsTheOldVersionAndReportsTheError) {
  PutOld();
  auto [sync, st] = linker().SyncGrelkin(ctx());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "grelkin не скачался: grelkin-linux-amd64.tar.gz: 404 Not Found");
  EXPECT_TRUE(sync.Installed);
  EXPECT_EQ(sync.Version, "v0.3.0");
  EXPECT_EQ(sync.UpdatedFrom, "");
  ExpectOnlyOldCopy();
}

TEST_F(InstallTest, AFailingVersionProbeNamesTheToolAndItsFirstLine) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "grelkin") << "#!/bin/sh\necho\necho '  no such command  ' >&2\nexit 2\n";
  fs::permissions(dir_ / "grelkin", fs::perms(0755));
  auto version = linker().InstalledGrelkin(ctx());
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().Message(), (dir_ / "grelkin").string() + " version: no such command");
}

}  // namespace
}  // namespace kelpwing::agentlink
