// UpdateService over a scripted updater and a fake shell: the state it keeps for the page, the
// "update" events, the poller and the set-up failures; and once over the real updater and a
// release location on loopback.
#include "app/update_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "desktop/shell/fake.h"

namespace kelpwing::app {
namespace {

using ::testing::HasSubstr;
using K = update::Event::Kind;

// An updater whose answers the test scripts; it counts the calls.
struct ScriptedUpdater final : update::Updater {
  std::mutex mu;
  std::string state = "idle";
  std::function<void(const update::Event&)> listener;
  std::deque<base::Result<std::optional<update::Release>>> checks;
  base::Status install_result;
  bool hold = false;  // DownloadAndInstall waits until released
  int check_calls = 0, install_calls = 0, restart_calls = 0;
  std::condition_variable cv;

  std::string StateName() override {
    std::lock_guard lock(mu);
    return state;
  }
  void Set(std::string s) {
    std::lock_guard lock(mu);
    state = std::move(s);
  }
  void Fire(const update::Event& e) { listener(e); }
  base::Result<std::optional<update::Release>> Check(const base::Context&) override {
    std::unique_lock lock(mu);
    ++check_calls;
    cv.notify_all();
    if (checks.empty()) return std::optional<update::Release>();
    auto r = checks.front();
    checks.pop_front();
    return r;
  }
  base::Status DownloadAndInstall(const base::Context&) override {
    std::unique_lock lock(mu);
    ++install_calls;
    cv.notify_all();
    cv.wait(lock, [this] { return !hold; });
    return install_result;
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  base::Status Restart() override {
    ++restart_calls;
    return base::Fail("обновление ещё не установлено");
  }
  base::Status RestartIfAsked() override { return {}; }
  void OnEvent(std::function<void(const update::Event&)> l) override { listener = std::move(l); }
  void WaitCalls(int checks_wanted, int installs_wanted) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] {
      return check_calls >= checks_wanted && install_calls >= installs_wanted;
    }));
  }
};

// Hands the service a view of the test's updater, so the test may read it after the service is
// gone.
struct Forward final : update::Updater {
  std::shared_ptr<ScriptedUpdater> to;
  explicit Forward(std::shared_ptr<ScriptedUpdater> u) : to(std::move(u)) {}
  std::string StateName() override { return to->StateName(); }
  base::Result<std::optional<update::Release>> Check(const base::Context& c) override {
    return to->Check(c);
  }
  base::Status DownloadAndInstall(const base::Context& c) override {
    return to->DownloadAndInstall(c);
  }
  base::Status Restart() override { return to->Restart(); }
  base::Status RestartIfAsked() override { return to->RestartIfAsked(); }
  void OnEvent(std::function<void(const update::Event&)> l) override { to->OnEvent(std::move(l)); }
};

struct Service : ::testing::Test {
  shell::FakeShell shell;
  std::shared_ptr<ScriptedUpdater> updater;
  std::unique_ptr<UpdateService> svc;

  void start(UpdateOptions o = {}) {
    o.current_version = "0.1.4";
    if (o.manifest_url.empty()) o.manifest_url = "https://dl.example.com/kelpwing/update.json";
    o.make_updater = [this](update::ManifestSource,
                            update::Config) -> base::Result<std::unique_ptr<update::Updater>> {
      updater = std::make_shared<ScriptedUpdater>();
      return std::unique_ptr<update::Updater>(std::make_unique<Forward>(updater));
    };
    if (o.first_check == std::chrono::milliseconds(15000)) o.first_check = std::chrono::hours(1);
    svc = std::make_unique<UpdateService>(o);
    svc->Start(&shell);
  }
  int updateEvents() {
    int n = 0;
    for (const auto& e : shell.Events()) n += e.name == "update" && e.data.is_null();
    return n;
  }
  update::Release release() {
    return {.version = "0.2.0", .notes = "Новое", .size = 1000, .url = "", .sha256 = ""};
  }
};

TEST_F(Service, AnInvalidManifestAddressLeavesUpdatesOff) {
  UpdateOptions o;
  o.manifest_url = "http://dl.example.com/update.json";  // not HTTPS, not loopback
  o.current_version = "0.1.4";
  bool made = false;
  o.make_updater = [&made](update::ManifestSource,
                           update::Config) -> base::Result<std::unique_ptr<update::Updater>> {
    made = true;
    return base::Fail("unused");
  };
  UpdateService off(o);
  testing::internal::CaptureStderr();
  off.Start(&shell);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("обновления выключены: адрес обновлений должен быть HTTPS"));
  EXPECT_FALSE(made);
  auto s = off.State();
  EXPECT_FALSE(s.supported);
  EXPECT_EQ(s.current_version, "0.1.4");
  off.Install();  // nothing
  EXPECT_TRUE(off.Restart());
  EXPECT_EQ(updateEvents(), 0);
}

TEST_F(Service, AFailingUpdaterSetUpLeavesUpdatesOff) {
  UpdateOptions o;
  o.current_version = "0.1.4";
  o.manifest_url = "https://dl.example.com/update.json";
  o.make_updater = [](update::ManifestSource,
                      update::Config) -> base::Result<std::unique_ptr<update::Updater>> {
    return base::Fail("ключ сломан");
  };
  UpdateService off(o);
  testing::internal::CaptureStderr();
  off.Start(&shell);
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("обновления выключены: ключ сломан"));
  EXPECT_FALSE(off.State().supported);
}

TEST_F(Service, EventsShapeTheStateAndEachSendsUpdate) {
  start();
  ASSERT_TRUE(svc->State().supported);
  updater->Set("available");
  updater->Fire({.kind = K::kAvailable, .release = release()});
  auto s = svc->State();
  EXPECT_EQ(s.available_version, "0.2.0");
  EXPECT_EQ(s.notes, "Новое");
  EXPECT_EQ(s.size_bytes, 1000);
  EXPECT_EQ(s.status, "available");

  updater->Set("downloading");
  updater->Fire({.kind = K::kProgress, .progress = update::Progress{400, 0}});  // total 0
  s = svc->State();
  EXPECT_EQ(s.downloaded, 400);
  EXPECT_EQ(s.size_bytes, 1000);
  updater->Fire({.kind = K::kProgress, .progress = update::Progress{500, 2000}});
  EXPECT_EQ(svc->State().size_bytes, 2000);

  updater->Fire({.kind = K::kAvailable});  // no release data: only the status
  EXPECT_EQ(svc->State().available_version, "0.2.0");

  testing::internal::CaptureStderr();
  updater->Fire({.kind = K::kError, .error = std::string("сеть упала")});
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("обновление: сеть упала"));
  EXPECT_EQ(svc->State().error, "сеть упала");
  updater->Fire({.kind = K::kVerifying, .release = release()});
  EXPECT_EQ(svc->State().error, "");

  updater->Fire({.kind = K::kNoUpdate});
  s = svc->State();
  EXPECT_EQ(s.available_version, "");
  EXPECT_EQ(s.downloaded, 0);
  EXPECT_EQ(s.size_bytes, 0);
  EXPECT_EQ(updateEvents(), 7);
  EXPECT_EQ(
      base::Json(s).dump(),
      R"({"availableVersion":"","currentVersion":"0.1.4","downloaded":0,"error":"","notes":"","sizeBytes":0,"status":"downloading","supported":true})");
}

TEST_F(Service, InstallWhileAvailableGoesStraightToTheDownload) {
  start();
  updater->Set("available");
  svc->Install();
  updater->WaitCalls(0, 1);
  EXPECT_EQ(updater->check_calls, 0);
}

TEST_F(Service, ASecondInstallWhileOneRunsReturnsAtOnceAndStartsNothing) {
  start();
  updater->Set("available");
  updater->hold = true;
  svc->Install();
  updater->WaitCalls(0, 1);
  auto t = std::chrono::steady_clock::now();
  svc->Install();  // the first one still runs, its state still "available"
  EXPECT_LT(std::chrono::steady_clock::now() - t, std::chrono::seconds(1));
  updater->Release();
  svc.reset();
  EXPECT_EQ(updater->install_calls, 1);
}

TEST_F(Service, InstallChecksFirstAndReportsFailures) {
  start();
  // The check finds nothing: no install, no error.
  svc->Install();
  updater->WaitCalls(1, 0);
  svc.reset();  // joins the install's thread
  EXPECT_EQ(updater->install_calls, 0);

  start();
  updater->checks.push_back(base::Fail("подпись манифеста обновления неверна"));
  testing::internal::CaptureStderr();
  svc->Install();
  updater->WaitCalls(1, 0);
  svc->Shutdown();
  for (int i = 0; i < 100 && svc->State().error.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("обновление: подпись"));
  EXPECT_THAT(svc->State().error, HasSubstr("подпись манифеста"));
}

TEST_F(Service, ThePollerChecksAndSkipsWhileAnUpdateIsUnderWay) {
  UpdateOptions o;
  o.first_check = std::chrono::milliseconds(1);
  o.interval = std::chrono::milliseconds(20);
  start(o);
  updater->WaitCalls(1, 0);
  updater->Set("downloading");
  int before;
  {
    std::lock_guard lock(updater->mu);
    before = updater->check_calls;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  {
    std::lock_guard lock(updater->mu);
    EXPECT_LE(updater->check_calls, before + 1);  // at most one already past its state test
  }
  // A failed background check shows no error.
  updater->Set("idle");
  {
    std::lock_guard lock(updater->mu);
    for (int i = 0; i < 50; ++i) updater->checks.push_back(base::Fail("нет сети"));
  }
  updater->Fire({.kind = K::kError, .error = std::string("старое")});
  testing::internal::CaptureStderr();
  updater->WaitCalls(before + 3, 0);
  svc->Shutdown();
  svc->Shutdown();  // the second does nothing
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("проверка обновлений: нет сети"));
  EXPECT_EQ(svc->State().error, "");
}

TEST_F(Service, RestartReturnsTheUpdatersAnswer) {
  start();
  auto st = svc->Restart();
  ASSERT_FALSE(st);
  EXPECT_EQ(updater->restart_calls, 1);
}

}  // namespace
}  // namespace kelpwing::app
