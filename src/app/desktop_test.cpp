// The desktop run's pieces that need no display: the single-page fallback, the chat window
// emitter, and the start failure of the real executable where there is no display.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "app/desktop_internal.h"
#include "app/run_program_test.h"
#include "app/window_emitter.h"
#include "desktop/shell/fake.h"

extern char** environ;

namespace kelpwing::app {
namespace {

TEST(SpaFallback, RewritesOnlyUnknownExtensionlessPaths) {
  shell::FileTree embedded({{"frontend/dist/index.html", "<page>"},
                            {"frontend/dist/favicon.png", "PNG"},
                            {"frontend/dist/assets/app-1.js", "JS"},
                            {"frontend/dist/docs/index.html", "<docs>"}});
  std::vector<shell::AssetRequest> seen;
  auto files = shell::FileServer(*embedded.Sub("frontend/dist"));
  auto handler = spaFallback(embedded, [&](const shell::AssetRequest& r) {
    seen.push_back(r);
    return files(r);
  });
  struct Case {
    std::string path;
    std::string raw_path;
    std::string passed_path;  // the path the asset server got
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/boards/42", "", "/", 200, "<page>"},  // unknown page route
      {"/w/acme/boards/b 1", "/w/acme/boards/b%201", "/", 200, "<page>"},
      {"/settings/", "", "/", 200, "<page>"},  // trailing "/" trimmed first
      {"/assets/missing.js", "", "/assets/missing.js", 404, "404 page not found\n"},
      {"/v1.2/page", "", "/", 200, "<page>"},  // only the last segment counts
      {"/assets/app.min", "", "/assets/app.min", 404, "404 page not found\n"},
      {"/", "", "/", 200, "<page>"},
      {"", "", "", 200, "<page>"},
      {"/favicon.png", "", "/favicon.png", 200, "PNG"},
      {"/docs", "", "/docs", 200, "<docs>"},  // an existing folder is left alone
      {"/assets", "", "/assets", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    seen.clear();
    auto resp =
        handler(shell::AssetRequest{.path = c.path, .raw_path = c.raw_path, .query = "q=1"});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, c.passed_path);
    EXPECT_EQ(seen[0].query, "q=1");
    if (c.passed_path == "/" && c.path != "/" && !c.path.empty()) {
      EXPECT_EQ(seen[0].raw_path, "");
    } else {
      EXPECT_EQ(seen[0].raw_path, c.raw_path);
    }
    EXPECT_EQ(resp.status, c.status);
    EXPECT_EQ(resp.Body(), c.body);
  }
}

TEST(SpaFallback, WholeTreeWhenThereIsNoDistFolder) {
  shell::FileTree flat({{"index.html", "<page>"}, {"app.js", "JS"}});
  auto handler = spaFallback(flat, shell::FileServer(flat));
  EXPECT_EQ(handler(shell::AssetRequest{.path = "/chats"}).Body(), "<page>");
  EXPECT_EQ(handler(shell::AssetRequest{.path = "/app.js"}).Body(), "JS");
}

TEST(MainWindow, OptionsAndEmbeddedUI) {
  auto o = mainWindowOptions();
  EXPECT_EQ(o.title, "Kelpwing");
  EXPECT_EQ(o.width, 1400);
  EXPECT_EQ(o.height, 900);
  EXPECT_EQ(o.url, "/");
  EXPECT_EQ(o.start_state, shell::WindowState::kMaximised);
  // The built UI is in the executable, with an index page that mounts the app.
  auto index = EmbeddedUI().File("frontend/dist/index.html");
  ASSERT_TRUE(index.has_value());
  EXPECT_NE(index->find("<title>Kelpwing</title>"), std::string_view::npos);
  EXPECT_NE(index->find("id=\"app\""), std::string_view::npos);
  // The page names its bundle for boot.js, which starts it after the first frame, instead of
  // loading it with a module script that would run before anything is painted.
  EXPECT_NE(index->find("<meta name=\"kelpwing-bundle\" content=\"/assets/"),
            std::string_view::npos);
  EXPECT_EQ(index->find("type=\"module\""), std::string_view::npos);
  EXPECT_NE(index->find("<script src=\"/boot.js\">"), std::string_view::npos);
  EXPECT_TRUE(EmbeddedUI().File("frontend/dist/favicon.png").has_value());
}

TEST(WindowEmitter, SendsChatEventsUnderTheThreadTopic) {
  shell::FakeShell app;
  WindowEmitter em(&app, "t-42");
  em.Status("turn_done", base::Json{{"answer", "ok"}, {"status", "x"}});
  em.Token("");
  em.Error("a<b");
  auto events = app.Events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e.name, "chat:t-42");
  EXPECT_EQ(events[0].data, (base::Json{{"answer", "ok"}, {"status", "turn_done"}}));
  EXPECT_EQ(events[1].data, (base::Json{{"token", ""}}));
  EXPECT_EQ(events[2].data, (base::Json{{"message", "a<b"}, {"status", "error"}}));

  WindowEmitter detached(nullptr, "t-1");
  detached.Status("turn_start");  // dropped, no crash
}

TEST(DesktopRun, NoDisplayIsAStartFailure) {
  // The desktop mode (no argument, and a first argument that is not a JSON object) without any
  // display: one fatal line, exit status 1, no crash.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"C:\\file.csv"}, {"  "}}) {
    auto home =
        std::filesystem::temp_directory_path() / ("kw-nodisplay-" + std::to_string(getpid()));
    auto run = testing::RunKelpwing(args, home);
    const std::string& err = run.err;
    ASSERT_LT(run.exit_code, 128) << "killed by a signal\n" << err;
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(err.find("не удалось запустить приложение: нет графического дисплея"),
              std::string::npos)
        << err;
    // One line with the date and time prefix.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.substr(4, 1), "/");
    std::filesystem::remove_all(home);
  }
}

}  // namespace
}  // namespace kelpwing::app
