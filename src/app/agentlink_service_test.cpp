// AgentLinkService with a window-less shell: the one-check-at-a-time rule and its two events,
// the state the page reads, and connecting without sign-in data. The release is the stand-in
// server's (devserver/releases), served from a loopback server here.
#include "app/agentlink_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "desktop/shell/fake.h"
#include "net/httplib_server.h"
#include "platform/files.h"

namespace kelpwing::app {
namespace {

namespace fs = std::filesystem;
using base::Json;
using ::testing::HasSubstr;

int agentlinkEvents(const shell::FakeShell& shell) {
  int n = 0;
  for (const auto& e : shell.Events()) {
    if (e.name == "agentlink" && e.data.is_null()) ++n;
  }
  return n;
}

class AgentLinkServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("kw-agentlink-svc-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    fs::path release = fs::path(KW_SOURCE_DIR) / "devserver" / "releases" / "grelkin" / "v0.4.0";
    release_.Server().Get(R"(/rel/([^/]+))",
                          [this, release](const httplib::Request& req, httplib::Response& res) {
                            ++requests_;
                            auto body = platform::ReadFile(release / std::string(req.matches[1]));
                            if (!body) {
                              res.status = 404;
                              return;
                            }
                            res.set_content(*body, "application/octet-stream");
                          });
    ASSERT_TRUE(release_.Start());
  }
  void TearDown() override { fs::remove_all(root_); }

  agentlink::Settings settings(std::string url = "") {
    agentlink::Settings s = agentlink::DefaultSettings();
    s.release_url = url.empty() ? release_.URL() + "/rel/" : url;
    s.install_dir = root_ / "grelkin";
    s.home = root_;
    return s;
  }

  // An installed copy that answers `version` with `version` after `delay`.
  void putTool(std::string_view version, std::string_view delay = "0") {
    fs::create_directories(root_ / "grelkin");
    std::ofstream(root_ / "grelkin" / "grelkin")
        << "#!/bin/sh\nsleep " << delay << "\necho " << version << "\n";
    fs::permissions(root_ / "grelkin" / "grelkin", fs::perms(0755));
  }

  GrelkinState waitChecked(AgentLinkService& svc, const shell::FakeShell& shell, int events) {
    for (int i = 0; i < 3000 && (svc.Grelkin().checking || agentlinkEvents(shell) < events); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return svc.Grelkin();
  }

  fs::path root_;
  std::atomic<int> requests_{0};
  net::HttplibServer release_;
};

TEST_F(AgentLinkServiceTest, ARetryDuringACheckIsIgnoredAndTwoEventsAreSent) {
  putTool("v0.3.0", "0.5");
  shell::FakeShell shell;
  AgentLinkService svc(settings());
  svc.SetApplication(&shell);
  svc.RetryGrelkin();
  EXPECT_TRUE(svc.Grelkin().checking);
  svc.RetryGrelkin();
  auto state = waitChecked(svc, shell, 2);
  EXPECT_EQ(
      Json(state).dump(),
      R"({"checking":false,"error":"","installed":true,"updated_from":"v0.3.0","version":"v0.4.0"})");
  EXPECT_EQ(agentlinkEvents(shell), 2);
  EXPECT_EQ(requests_.load(), 2);  // one archive and one checksum list: one sync
  auto version = agentlink::Linker(settings()).InstalledGrelkin(base::Context::Background());
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_EQ(*version, "v0.4.0");
}

TEST_F(AgentLinkServiceTest, ACheckWithoutTheToolInstallsNothing) {
  shell::FakeShell shell;
  AgentLinkService svc(settings());
  EXPECT_EQ(Json(svc.Grelkin()).dump(),
            R"({"checking":false,"error":"","installed":false,"updated_from":"","version":""})");
  svc.SetApplication(&shell);
  svc.RetryGrelkin();
  auto state = waitChecked(svc, shell, 2);
  EXPECT_FALSE(state.sync.Installed);
  EXPECT_EQ(state.sync.Version, "");
  EXPECT_EQ(state.error, "");
  EXPECT_EQ(requests_.load(), 0);
}

TEST_F(AgentLinkServiceTest, AnOutdatedToolWithoutNetworkKeepsItsVersionAndShowsTheError) {
  putTool("v0.3.0");
  shell::FakeShell shell;
  AgentLinkService svc(settings("http://127.0.0.1:9/rel/"));
  svc.SetApplication(&shell);
  svc.RetryGrelkin();
  auto state = waitChecked(svc, shell, 2);
  EXPECT_TRUE(state.sync.Installed);
  EXPECT_EQ(state.sync.Version, "v0.3.0");
  EXPECT_EQ(state.sync.UpdatedFrom, "");
  EXPECT_THAT(state.error, HasSubstr("grelkin не скачался: "));
}

TEST_F(AgentLinkServiceTest, ConnectingNeedsTheSignInAndEveryAttemptIsFollowedByACheck) {
  shell::FakeShell shell;
  AgentLinkService svc(settings());
  svc.SetApplication(&shell);
  auto service = svc.Bind();
  auto call = [&](const std::string& method, Json args) {
    return service.methods.at(method)(base::Context::Background(), args);
  };
  for (const auto& args : {Json::array({"claude", "http://127.0.0.1:8001", "", "ws"}),
                           Json::array({"claude", "", "token", "ws"})}) {
    auto r = call("ConnectAgent", args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "войдите в приложение");
  }
  EXPECT_EQ(agentlinkEvents(shell), 0);
  auto bad = call("ConnectAgent", Json::array({"claude", 1}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "неверные аргументы вызова");

  auto unknown = call("ConnectAgent", Json::array({"gemini", "http://127.0.0.1:8001", "t", "ws"}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "неизвестная программа \"gemini\"");
  waitChecked(svc, shell, 2);
  EXPECT_EQ(agentlinkEvents(shell), 2);
  auto state = call("Grelkin", Json::array());
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["checking"], false);
  auto statuses = call("AgentStatuses", Json::array());
  ASSERT_TRUE(statuses);
  ASSERT_EQ(statuses->size(), 2u);
  EXPECT_EQ((*statuses)[0]["kind"], "claude");
  EXPECT_EQ((*statuses)[1]["kind"], "codex");
}

TEST_F(AgentLinkServiceTest, ShutdownEndsARunningCheck) {
  putTool("v0.3.0", "30");
  shell::FakeShell shell;
  AgentLinkService svc(settings());
  svc.SetApplication(&shell);
  svc.RetryGrelkin();
  auto start = std::chrono::steady_clock::now();
  svc.Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  auto state = svc.Grelkin();
  EXPECT_FALSE(state.checking);
  EXPECT_FALSE(state.error.empty());
}

}  // namespace
}  // namespace kelpwing::app
