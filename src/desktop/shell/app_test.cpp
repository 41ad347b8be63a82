// A real window under X: a test page on the asset scheme calls a test service through the
// bridge and hears a window event; closing the window ends Run and runs the shutdown hook.
#include "desktop/shell/app.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

namespace kelpwing::shell {
namespace {

constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge test</title></head>
<body><p id="t">проверка</p><script>
(async () => {
  const k = window.__kelpwing;
  const out = {};
  try {
    const gotEvent = new Promise((resolve) => {
      const off = k.on('test:ping', (data) => { off(); resolve(data); });
    });
    out.echo = await k.services.TestService.Echo(1, 'два', { x: [3, null] });
    out.fail = await k.call('TestService', 'Fail', []).then(() => 'resolved', (e) => e instanceof Error ? 'rejected: ' + e.message : 'not an Error');
    out.unknown = await k.call('NoService', 'Nope', []).then(() => 'resolved', (e) => 'rejected: ' + e.message);
    out.met = await Promise.all([k.services.TestService.Meet(), k.services.TestService.Meet()]);
    await k.services.TestService.SendEvent();
    out.event = await gotEvent;
    out.title = document.getElementById('t').textContent;
  } catch (e) {
    out.error = String(e);
  }
  await k.services.TestService.Report(out);
})();
</script></body></html>)HTML";

struct Fixture {
  std::mutex mu;
  std::condition_variable cv;
  int meeting = 0;
  std::optional<Json> report;
  std::vector<std::thread::id> call_threads;
};

TEST(AppWindow, PageCallsServicesAndHearsEvents) {
  Fixture fx;
  App* app_ptr = nullptr;
  WindowID main_window = 0;
  bool hook_ran = false;

  Service test{"TestService", {}};
  auto note_thread = [&fx] {
    std::lock_guard lock(fx.mu);
    fx.call_threads.push_back(std::this_thread::get_id());
  };
  test.Bind("Echo", [&](const base::Context&, const Json& args) -> base::Result<Json> {
    note_thread();
    return args;
  });
  test.Bind("Fail", [&](const base::Context&, const Json&) -> base::Result<Json> {
    note_thread();
    return base::Fail("не получилось: boom");
  });
  // Two calls that can only both succeed if they run at the same time.
  test.Bind("Meet", [&](const base::Context&, const Json&) -> base::Result<Json> {
    note_thread();
    std::unique_lock lock(fx.mu);
    ++fx.meeting;
    fx.cv.notify_all();
    return fx.cv.wait_for(lock, std::chrono::seconds(60), [&] { return fx.meeting >= 2; });
  });
  test.Bind("SendEvent", [&](const base::Context&, const Json&) -> base::Result<Json> {
    app_ptr->Emit("test:other", Json{{"ignored", true}});
    app_ptr->Emit("test:ping", Json{{"n", 7}, {"text", "привет <b>&"}, {"list", {1, 2}}});
    return nullptr;
  });
  test.Bind("Report", [&](const base::Context&, const Json& args) -> base::Result<Json> {
    {
      std::lock_guard lock(fx.mu);
      fx.report = args.empty() ? Json() : args[0];
    }
    // Closing the main window from a worker thread ends the run.
    if (auto st = app_ptr->CloseWindow(main_window); !st) return base::Fail(st.error());
    return nullptr;
  });

  auto tmp = std::filesystem::temp_directory_path() / ("kw_shell_test_" + std::to_string(getpid()));
  AppOptions opts{
      .name = "kelpwing-test",
      .description = "test",
      .services = {test},
      .assets =
          [](const AssetRequest& req) {
            AssetResponse r;
            if (req.path == "/") {
              r.content_type = "text/html; charset=utf-8";
              r.embedded = std::string_view(kPage);
            } else {
              r.status = 404;
              r.text = "404 page not found\n";
            }
            return r;
          },
      .on_shutdown = [&] { hook_ran = true; },
      .data_dir = tmp.string(),
  };
  auto app = App::New(std::move(opts));
  if (!app) GTEST_SKIP() << "no X server: " << app.error().Message();
  app_ptr = app->get();

  auto screen = (*app)->PrimaryScreen();
  ASSERT_TRUE(screen.has_value());
  EXPECT_GT(screen->work_area.width, 0);

  auto id = (*app)->NewWindow(WindowOptions{.title = "Bridge test", .width = 800, .height = 600});
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  main_window = *id;

  // A run that never reports must not hang the suite.
  auto watch = base::Context::Background().WithCancel();
  std::jthread watchdog([&] {
    if (!watch.WaitFor(std::chrono::seconds(180))) app_ptr->Quit();
  });
  auto st = (*app)->Run();
  watch.Cancel();
  watchdog.join();
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_TRUE(hook_ran);

  std::lock_guard lock(fx.mu);
  ASSERT_TRUE(fx.report.has_value()) << "the page never reported (watchdog ended the run)";
  const Json& r = *fx.report;
  EXPECT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["echo"], Json::parse(R"([1,"два",{"x":[3,null]}])"));
  EXPECT_EQ(r["fail"], "rejected: не получилось: boom");
  EXPECT_EQ(r["unknown"], "rejected: unknown method NoService.Nope");
  EXPECT_EQ(r["met"], Json::parse("[true,true]"));
  EXPECT_EQ(r["event"], Json::parse(R"({"n":7,"text":"привет <b>&","list":[1,2]})"));
  EXPECT_EQ(r["title"], "проверка");  // the page's UTF-8 arrived intact
  for (auto tid : fx.call_threads) EXPECT_NE(tid, std::this_thread::get_id());
  std::filesystem::remove_all(tmp);
}

TEST(AppWindow, QuitWithoutWindowsAndRefusedAddresses) {
  bool hook_ran = false;
  auto app = App::New(AppOptions{.name = "kelpwing-test", .on_shutdown = [&] { hook_ran = true; }});
  if (!app) GTEST_SKIP() << "no X server: " << app.error().Message();
  // With no window there is nothing to wait for.
  ASSERT_TRUE((*app)->Run().has_value());
  EXPECT_TRUE(hook_ran);
  // Once the loop has ended, window work fails instead of waiting forever.
  std::thread worker([&] {
    auto id = (*app)->NewWindow(WindowOptions{});
    EXPECT_FALSE(id.has_value());
  });
  worker.join();
  // Local files and programs are never opened for a page.
  EXPECT_FALSE((*app)->OpenURL("file:///etc/passwd").has_value());
  EXPECT_FALSE((*app)->OpenURL("not a url").has_value());
}

}  // namespace
}  // namespace kelpwing::shell
