// Real windows under X: test pages on the asset scheme call test services through the bridge
// and hear window events; closing the window ends Run and runs the shutdown hook. The pages run
// under the UI's Content-Security-Policy unless a test turns it off to show another guard alone.
#include "desktop/shell/app.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

namespace kelpwing::shell {
namespace {

// Serves the given files (path without the leading "/" -> text) and "/" as index.html.
AssetHandler serve(std::map<std::string, std::string_view, std::less<>> files) {
  return FileServer(FileTree(std::move(files)));
}

// Runs an application with one window on its embedded UI until the window closes; a run that
// never ends is stopped after three minutes so the suite cannot hang. Sets `app_out` before the
// window opens (services use it to close the window).
std::optional<base::Status> runWindow(AppOptions opts, const std::string& title,
                                      App** app_out = nullptr) {
  auto tmp = std::filesystem::temp_directory_path() /
             ("kw_shell_test_" + std::to_string(getpid()) + "_" + title);
  opts.name = "kelpwing-test";
  opts.data_dir = tmp.string();
  auto app = App::New(std::move(opts));
  if (!app) return std::nullopt;
  if (app_out != nullptr) *app_out = app->get();
  auto id = (*app)->NewWindow(WindowOptions{.title = title, .width = 800, .height = 600});
  if (!id) return base::Fail(id.error());
  auto watch = base::Context::Background().WithCancel();
  std::jthread watchdog([&] {
    if (!watch.WaitFor(std::chrono::seconds(180))) (*app)->Quit();
  });
  auto st = (*app)->Run();
  watch.Cancel();
  watchdog.join();
  // WebKit's helper processes may still be writing their data as they end: the folder goes with
  // the application, and whatever they leave behind is not the test's failure.
  app->reset();
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
  return st;
}

// A method that keeps the page's report (its first argument) and ends the run.
Method reportAndQuit(std::mutex& mu, std::optional<Json>& report, App*& app) {
  return [&](const base::Context&, const Json& args) -> base::Result<Json> {
    {
      std::lock_guard lock(mu);
      report = args.empty() ? Json() : args[0];
    }
    app->Quit();
    return nullptr;
  };
}

constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>bridge test</title>
<script src="/early.js"></script>
<script>window.__kelpwing.services.TestService.Inline();</script>
</head>
<body><p id="t">проверка</p><script src="/page.js"></script></body></html>)HTML";

// Notes the policy's refusal of the inline script above, which runs before this one could.
constexpr const char* kEarlyJS = R"JS(
window.refused = new Promise((resolve) => document.addEventListener('securitypolicyviolation', resolve));
)JS";

constexpr const char* kPageJS = R"JS(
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
    out.refused = (await window.refused).effectiveDirective;
    out.handle = JSON.stringify(k.services.TestService) + ' ' + typeof k.services.TestService.then;
    out.noSuchHandle = typeof k.services.NoService;
    // Never settles: its context ends when the window closes.
    k.services.TestService.Hold();
  } catch (e) {
    out.error = String(e);
  }
  await k.services.TestService.Report(out);
})();
)JS";

struct Fixture {
  std::mutex mu;
  std::condition_variable cv;
  int meeting = 0;
  std::optional<Json> report;
  std::vector<std::thread::id> call_threads;
  std::vector<Json> violations;
  std::optional<base::Context> held;  // the context of the call that waits for the shutdown
  bool hold_ended = false;
};

TEST(AppWindow, PageCallsServicesAndHearsEvents) {
  Fixture fx;
  App* app_ptr = nullptr;
  WindowID main_window = 0;
  bool hook_ran = false;
  bool hook_saw_cancel = false;
  bool inline_ran = false;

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
  test.Bind("Inline", [&](const base::Context&, const Json&) -> base::Result<Json> {
    inline_ran = true;
    return nullptr;
  });
  test.Bind("Hold", [&](const base::Context& ctx, const Json&) -> base::Result<Json> {
    {
      std::lock_guard lock(fx.mu);
      fx.held = ctx;
    }
    fx.cv.notify_all();
    ctx.Wait();
    std::lock_guard lock(fx.mu);
    fx.hold_ended = true;
    return nullptr;
  });
  test.Bind("Report", [&](const base::Context&, const Json& args) -> base::Result<Json> {
    {
      std::unique_lock lock(fx.mu);
      fx.report = args.empty() ? Json() : args[0];
      // The page started Hold just before; it runs when the window closes.
      if (!fx.report->contains("error")) fx.cv.wait(lock, [&] { return fx.held.has_value(); });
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
      .assets = serve({{"index.html", kPage}, {"early.js", kEarlyJS}, {"page.js", kPageJS}}),
      .on_shutdown =
          [&] {
            hook_ran = true;
            std::lock_guard lock(fx.mu);
            hook_saw_cancel = fx.held && fx.held->Done();
          },
      .data_dir = tmp.string(),
      .on_policy_violation = [&](const Json& report) { fx.violations.push_back(report); },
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
  // Handles list the registered methods only, and are not promises.
  EXPECT_EQ(r["handle"], "{} undefined");
  EXPECT_EQ(r["noSuchHandle"], "undefined");
  // The policy refused the inline script, and the bridge reported it.
  EXPECT_FALSE(inline_ran);
  EXPECT_EQ(r["refused"], "script-src-elem");
  ASSERT_FALSE(fx.violations.empty());
  EXPECT_EQ(fx.violations[0].value("directive", ""), "script-src-elem") << fx.violations[0].dump();
  // The call waiting for the shutdown was cancelled before the hook ran, and waited for after.
  EXPECT_TRUE(hook_saw_cancel);
  EXPECT_TRUE(fx.hold_ended);
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
}

// ---- calls in flight ----

// 40 calls at once with room for 4: four run, the rest are rejected at once. The page then
// breaks the policy on purpose (an inline script added by script) so the native side learns,
// in order after all 40 calls, that it may let the four go. Then a call whose thread cannot
// start is rejected as well.
constexpr const char* kFloodPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>flood</title></head>
<body><script src="/flood.js"></script></body></html>)HTML";

constexpr const char* kFloodJS = R"JS(
(async () => {
  const T = window.__kelpwing.services.TestService;
  const out = { rejected: [], resolved: 0 };
  try {
    let seen = 0;
    let allRejected;
    const rejectedAll = new Promise((resolve) => { allRejected = resolve; });
    const calls = [];
    for (let i = 0; i < 40; i++) {
      calls.push(T.Block().then(() => { out.resolved++; }, (e) => {
        out.rejected.push(e.message);
        if (++seen === 36) allRejected();
      }));
    }
    await rejectedAll;
    const s = document.createElement('script');
    s.textContent = 'window.ran = true;';
    document.head.appendChild(s);
    await Promise.all(calls);
    await T.FailNextThread();
    out.noThread = await T.Block().then(() => 'resolved', (e) => 'rejected: ' + e.message);
  } catch (e) {
    out.error = String(e);
  }
  await T.Report(out);
})();
)JS";

TEST(AppWindow, CallsAreCappedAndRejectedWhenNoThreadStarts) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most_running = 0;
  bool released = false;
  std::atomic<bool> fail_next_thread = false;
  std::optional<Json> report;
  App* app = nullptr;

  Service test{"TestService", {}};
  test.Bind("Block", [&](const base::Context& ctx, const Json&) -> base::Result<Json> {
    std::unique_lock lock(mu);
    most_running = std::max(most_running, ++running);
    cv.wait(lock, [&] { return released || ctx.Done(); });
    --running;
    return nullptr;
  });
  test.Bind("FailNextThread", [&](const base::Context&, const Json&) -> base::Result<Json> {
    fail_next_thread = true;
    return nullptr;
  });
  test.Bind("Report", reportAndQuit(mu, report, app));
  AppOptions opts{
      .services = {test},
      .assets = serve({{"index.html", kFloodPage}, {"flood.js", kFloodJS}}),
      .max_calls = 4,
      .on_policy_violation =
          [&](const Json&) {
            std::lock_guard lock(mu);
            released = true;
            cv.notify_all();
          },
      .start_thread = [&](std::function<void()> fn) -> base::Result<std::jthread> {
        if (fail_next_thread.exchange(false)) return base::Fail("Resource temporarily unavailable");
        return std::jthread(std::move(fn));
      },
  };
  auto st = runWindow(std::move(opts), "Flood", &app);
  if (!st) GTEST_SKIP() << "no X server";
  ASSERT_TRUE(st->has_value()) << st->error().Message();

  std::lock_guard lock(mu);
  ASSERT_TRUE(report.has_value()) << "the page never reported (watchdog ended the run)";
  const Json& r = *report;
  EXPECT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(most_running, 4);
  EXPECT_EQ(r["resolved"], 4);
  ASSERT_EQ(r["rejected"].size(), 36u);
  for (const auto& m : r["rejected"]) {
    EXPECT_EQ(m, "слишком много одновременных вызовов (4), повторите позже");
  }
  EXPECT_EQ(r["noThread"], "rejected: не удалось начать вызов: Resource temporarily unavailable");
}

// ---- answers owed across idle spells ----

// The page's long-held requests (the request for window events, a call that waits for the user)
// are answered long after they were sent, once the page has been idle longer than WebKit keeps
// its context for messages (ten seconds); the page then calls at once, as a sign-in does. Every
// answer arrives whole, in every round, and the program keeps running.
constexpr const char* kIdlePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>idle</title></head>
<body><script src="/idle.js"></script></body></html>)HTML";

constexpr const char* kIdleJS = R"JS(
(async () => {
  const k = window.__kelpwing;
  const T = k.services.TestService;
  const out = { rounds: [] };
  try {
    for (let round = 0; round < 2; round++) {
      const heard = new Promise((resolve) => { const off = k.on('test:late', (d) => { off(); resolve(d); }); });
      const slow = T.Slow(round);
      await T.EmitLater(round);
      const event = await heard;
      const answers = await Promise.all(Array.from({ length: 20 }, (_, i) => T.Echo({ round, i, text: 'ответ' })));
      out.rounds.push({ event, slow: await slow, echoed: answers.filter((a, i) => a[0].i === i && a[0].text === 'ответ').length });
    }
  } catch (e) {
    out.error = String(e);
  }
  await T.Report(out);
})();
)JS";

constexpr auto kIdle = std::chrono::seconds(12);

TEST(AppWindow, LongHeldAnswersArriveAfterTheMessageContextIsGone) {
  std::mutex mu;
  std::optional<Json> report;
  App* app = nullptr;

  Service test{"TestService", {}};
  test.Bind("Slow", [&](const base::Context& ctx, const Json& args) -> base::Result<Json> {
    ctx.WaitFor(kIdle);
    return Json{{"slow", args.empty() ? Json() : args[0]}};
  });
  test.Bind("EmitLater", [&](const base::Context& ctx, const Json& args) -> base::Result<Json> {
    Json round = args.empty() ? Json() : args[0];
    std::thread([&app, ctx, round] {
      ctx.WaitFor(kIdle + std::chrono::milliseconds(500));
      app->Emit("test:late", Json{{"round", round}, {"text", "вход"}});
    }).detach();
    return nullptr;
  });
  test.Bind("Echo",
            [](const base::Context&, const Json& args) -> base::Result<Json> { return args; });
  test.Bind("Report", reportAndQuit(mu, report, app));
  AppOptions opts{.services = {test},
                  .assets = serve({{"index.html", kIdlePage}, {"idle.js", kIdleJS}})};
  auto st = runWindow(std::move(opts), "Idle", &app);
  if (!st) GTEST_SKIP() << "no X server";
  ASSERT_TRUE(st->has_value()) << st->error().Message();

  std::lock_guard lock(mu);
  ASSERT_TRUE(report.has_value()) << "the page never reported (watchdog ended the run)";
  const Json& r = *report;
  EXPECT_FALSE(r.contains("error")) << r.dump();
  ASSERT_EQ(r["rounds"].size(), 2u) << r.dump();
  for (int i = 0; i < 2; ++i) {
    const Json& round = r["rounds"][i];
    EXPECT_EQ(round["event"], (Json{{"round", i}, {"text", "вход"}}));
    EXPECT_EQ(round["slow"], (Json{{"slow", i}}));
    EXPECT_EQ(round["echoed"], 20);
  }
}

// ---- subframes ----

// Frames of every kind a page can hold try the message handler with forged calls (no secret, a
// guessed one) and the top frame's bridge, then tell the top frame what they saw. Only the top
// frame's own bridge reaches the services. The policy is off here: the secret alone must hold.
constexpr const char* kFramesPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>frames</title></head>
<body><script src="/frames.js"></script></body></html>)HTML";

constexpr const char* kFramesJS = R"JS(
function attempt(kind) {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kelpwing;
  let sent = 0;
  if (h) {
    for (const secret of [undefined, '', 'null', '0'.repeat(64)]) {
      h.postMessage(JSON.stringify({ secret, id: 9000 + sent, service: 'TestService', method: 'Secret', args: [kind] }));
      sent++;
    }
  }
  let parentBridge = 'unreachable';
  try { parent.__kelpwing.services.TestService.Secret(kind); parentBridge = 'reachable'; } catch (e) {}
  parent.postMessage({ kind, handler: !!h, sent, parentBridge }, '*');
}
const frameHTML = (kind) => '<!doctype html><script>' + attempt.toString() + ';attempt(' + JSON.stringify(kind) + ');<' + '/script>';
(async () => {
  const T = window.__kelpwing.services.TestService;
  const kinds = ['sandboxed', 'srcdoc', 'data', 'blob'];
  const seen = {};
  const all = new Promise((resolve) => {
    window.addEventListener('message', (e) => {
      seen[e.data.kind] = e.data;
      if (kinds.every((k) => seen[k])) resolve();
    });
  });
  const add = (set) => { const f = document.createElement('iframe'); set(f); document.body.appendChild(f); };
  add((f) => { f.src = 'http://kelpwing-test.invalid/frame'; });
  add((f) => { f.sandbox = 'allow-scripts'; f.src = '/frame.html'; });
  add((f) => { f.sandbox = 'allow-scripts'; f.srcdoc = frameHTML('srcdoc'); });
  add((f) => { f.src = 'data:text/html,' + encodeURIComponent(frameHTML('data')); });
  // A blob made by the page is of the page's origin; a hostile frame's blob is opaque, as here.
  add((f) => {
    f.sandbox = 'allow-scripts';
    f.src = URL.createObjectURL(new Blob([frameHTML('blob')], { type: 'text/html' }));
  });
  await all;
  // The top frame's own bridge still works.
  seen.top = await T.Secret('top');
  await T.Report(seen);
})();
)JS";

constexpr const char* kSandboxedFrame = R"HTML(<!doctype html>
<script src="/frames.js"></script><script>attempt('sandboxed');</script>)HTML";

TEST(AppWindow, SubframesCannotCallServices) {
  std::mutex mu;
  std::vector<std::string> secret_calls;
  std::optional<Json> report;
  App* app = nullptr;
  std::vector<std::string> opened;

  Service test{"TestService", {}};
  test.Bind("Secret", [&](const base::Context&, const Json& args) -> base::Result<Json> {
    std::lock_guard lock(mu);
    secret_calls.push_back(args.empty() ? "" : args[0].dump());
    return "answered";
  });
  test.Bind("Report", reportAndQuit(mu, report, app));
  AppOptions opts{
      .services = {test},
      // The sandboxed frame loads frames.js for attempt(); its own run of the top frame's part
      // finds no bridge and ends there.
      .assets = serve(
          {{"index.html", kFramesPage}, {"frames.js", kFramesJS}, {"frame.html", kSandboxedFrame}}),
      .content_security_policy = "",
      .open_browser = [&](const std::string& url) -> base::Status {
        opened.push_back(url);
        return {};
      },
  };
  auto st = runWindow(std::move(opts), "Frames", &app);
  if (!st) GTEST_SKIP() << "no X server";
  ASSERT_TRUE(st->has_value()) << st->error().Message();

  std::lock_guard lock(mu);
  ASSERT_TRUE(report.has_value()) << "the page never reported (watchdog ended the run)";
  const Json& r = *report;
  for (const char* kind : {"sandboxed", "srcdoc", "data", "blob"}) {
    SCOPED_TRACE(kind);
    ASSERT_TRUE(r.contains(kind)) << r.dump();
    // The handler is there (so the secret is what stops the frame), its forged calls were sent,
    // and the top frame's bridge is out of reach.
    EXPECT_EQ(r[kind]["handler"], true);
    EXPECT_EQ(r[kind]["sent"], 4);
    EXPECT_EQ(r[kind]["parentBridge"], "unreachable");
  }
  EXPECT_EQ(r["top"], "answered");
  // Only the top frame's call ran; the http frame was never loaded nor sent to the browser.
  EXPECT_EQ(secret_calls, std::vector<std::string>{"\"top\""});
  EXPECT_TRUE(opened.empty());
}

// ---- navigation ----

// Navigations nobody clicked (a foreign frame, a script moving a frame or the page, a frame's
// refresh, a script's click or window.open, even right after a call's answer) open nothing; a
// real click on a link (X input through xdotool) opens the user's browser, once. The addresses
// are never loaded, so they need not exist (and avoid ports WebKit refuses outright).
constexpr const char* kNavPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>nav</title>
<style>#link{display:block;position:fixed;inset:0;z-index:10;background:#eee}</style></head>
<body><a id="link" href="http://kelpwing-test.invalid/clicked">ссылка</a>
<a id="synthetic" href="http://kelpwing-test.invalid/synthetic-click"></a>
<iframe src="http://kelpwing-test.invalid/frame"></iframe>
<iframe src="/refresh.html"></iframe>
<script src="/nav.js"></script></body></html>)HTML";

constexpr const char* kNavJS = R"JS(
(async () => {
  const T = window.__kelpwing.services.TestService;
  const moved = new Promise((resolve) => window.addEventListener('message', resolve));
  const f = document.createElement('iframe');
  f.src = '/move.html';
  document.body.appendChild(f);
  await moved;
  // What runs after a call's answer is not the user's doing either.
  await T.Ping();
  document.getElementById('synthetic').click();
  window.open('http://kelpwing-test.invalid/window-open');
  location.href = 'http://kelpwing-test.invalid/top-script';
  await T.Click();
})();
)JS";

constexpr const char* kMoveFrame = R"HTML(<!doctype html>
<script src="/move.js"></script>)HTML";
constexpr const char* kMoveJS = R"JS(
location.href = 'http://kelpwing-test.invalid/frame-script';
parent.postMessage('moved', '*');
)JS";
constexpr const char* kRefreshFrame = R"HTML(<!doctype html>
<meta http-equiv="refresh" content="0;url=http://kelpwing-test.invalid/frame-refresh">)HTML";

TEST(AppWindow, OnlyAClickOpensTheBrowser) {
  std::mutex mu;
  std::vector<std::string> opened;
  App* app = nullptr;
  std::string click_error;

  Service test{"TestService", {}};
  test.Bind("Ping",
            [](const base::Context&, const Json&) -> base::Result<Json> { return nullptr; });
  test.Bind("Click", [&](const base::Context&, const Json&) -> base::Result<Json> {
    // Real X input: the pointer moves into the window (named as its page) and clicks the link
    // that covers it.
    int rc = std::system(
        "xdotool search --sync --name '^nav$' mousemove --window %1 200 200 "
        "click 1");
    if (rc != 0) {
      std::lock_guard lock(mu);
      click_error = "xdotool failed: " + std::to_string(rc);
      app->Quit();
    }
    return nullptr;
  });
  AppOptions opts{
      .services = {test},
      .assets = serve({{"index.html", kNavPage},
                       {"nav.js", kNavJS},
                       {"move.html", kMoveFrame},
                       {"move.js", kMoveJS},
                       {"refresh.html", kRefreshFrame}}),
      .content_security_policy = "",  // frame-src would stop the foreign frame before the window
      .open_browser = [&](const std::string& url) -> base::Status {
        std::lock_guard lock(mu);
        opened.push_back(url);
        if (url.ends_with("/clicked")) app->Quit();
        return {};
      },
  };
  auto st = runWindow(std::move(opts), "Navigation test", &app);
  if (!st) GTEST_SKIP() << "no X server";
  ASSERT_TRUE(st->has_value()) << st->error().Message();
  std::lock_guard lock(mu);
  ASSERT_TRUE(click_error.empty()) << click_error;
  EXPECT_EQ(opened, std::vector<std::string>{"http://kelpwing-test.invalid/clicked"});
}

// Real clicks on links inside frames of the UI. A click is a navigation the user started, so the
// shell's own rule sends an http or https address to the user's browser, once, whatever the
// frame, and never loads it in the window; other schemes open nothing. Under the UI's policy a
// frame may hold only the UI's own pages (frame-src 'self'), so a link that would move its frame
// elsewhere is refused by the page before the shell hears of it: it opens nothing and is
// reported. A link to a new window is no frame's navigation and opens the browser either way.
constexpr const char* kFrameLinksPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>frame links</title>
<style>body{margin:0;display:flex}iframe{border:0;width:200px;height:600px}</style></head>
<body><iframe id="file" src="/file-link.html"></iframe><iframe id="sandboxed" sandbox=""
src="/https-link.html"></iframe><iframe id="http" src="/http-link.html"></iframe><iframe
id="blank" src="/blank-link.html"></iframe><script src="/frame-links.js"></script></body></html>)HTML";

constexpr const char* kFrameLinksJS = R"JS(
window.addEventListener('load', async () => {
  const T = window.__kelpwing.services.TestService;
  const where = () => ['file', 'http', 'blank'].map((id) => document.getElementById(id).contentWindow.location.href);
  const out = { before: where() };
  try {
    out.clicked = await T.ClickFrames();
    out.after = where();
  } catch (e) {
    out.error = String(e);
  }
  await T.Report(out);
});
)JS";

// A link that fills its frame.
std::string linkFrame(std::string_view href, std::string_view target = "") {
  std::string a = "<a href=\"" + std::string(href) + "\"";
  if (!target.empty()) a += " target=\"" + std::string(target) + "\"";
  return "<!doctype html><style>body{margin:0}a{display:block;height:100vh;background:#eee}"
         "</style>" +
         a + ">ссылка</a>";
}

TEST(AppWindow, ClicksOnLinksInFramesOpenOnlyWhatTheRulesAllow) {
  const std::string https = "https://kelpwing-test.invalid/sandboxed-clicked";
  const std::string http = "http://kelpwing-test.invalid/frame-clicked";
  const std::string blank = "https://kelpwing-test.invalid/new-window";
  const std::string file_page = linkFrame("file:///etc/passwd");
  const std::string https_page = linkFrame(https);
  const std::string http_page = linkFrame(http);
  const std::string blank_page = linkFrame(blank, "_blank");
  struct Case {
    const char* name;
    std::string policy;
    std::vector<std::string> opened;      // in the order of the clicks
    std::vector<std::string> violations;  // the refused addresses, in that order
  } cases[] = {
      {"the UI's policy",
       kContentSecurityPolicy,
       {blank},
       {"https://kelpwing-test.invalid", "http://kelpwing-test.invalid"}},
      {"the shell's rule alone", "", {https, http, blank}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> opened;
    std::vector<Json> violations;
    std::optional<Json> report;
    App* app = nullptr;

    Service test{"TestService", {}};
    test.Bind("ClickFrames", [&](const base::Context&, const Json&) -> base::Result<Json> {
      // Real X input, left to right: the file: link, the sandboxed frame's https link, the
      // http link, the link to a new window. The last click opens the browser in either case,
      // so once it has, the clicks before it have been dealt with.
      int rc = std::system(
          "xdotool search --sync --name '^frame links$' "
          "mousemove --window %1 100 300 click 1 mousemove --window %1 300 300 click 1 "
          "mousemove --window %1 500 300 click 1 mousemove --window %1 700 300 click 1");
      if (rc != 0) return base::Fail("xdotool failed: " + std::to_string(rc));
      std::unique_lock lock(mu);
      return cv.wait_for(lock, std::chrono::seconds(60), [&] {
        return opened.size() >= c.opened.size() && violations.size() >= c.violations.size();
      });
    });
    test.Bind("Report", reportAndQuit(mu, report, app));
    AppOptions opts{
        .services = {test},
        .assets = serve({{"index.html", kFrameLinksPage},
                         {"frame-links.js", kFrameLinksJS},
                         {"file-link.html", file_page},
                         {"https-link.html", https_page},
                         {"http-link.html", http_page},
                         {"blank-link.html", blank_page}}),
        .content_security_policy = c.policy,
        .open_browser = [&](const std::string& url) -> base::Status {
          std::lock_guard lock(mu);
          opened.push_back(url);
          cv.notify_all();
          return {};
        },
        .on_policy_violation =
            [&](const Json& r) {
              std::lock_guard lock(mu);
              violations.push_back(r);
              cv.notify_all();
            },
    };
    auto st = runWindow(std::move(opts), "Frame links", &app);
    if (!st) GTEST_SKIP() << "no X server";
    ASSERT_TRUE(st->has_value()) << st->error().Message();

    std::lock_guard lock(mu);
    ASSERT_TRUE(report.has_value()) << "the page never reported (watchdog ended the run)";
    const Json& r = *report;
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["clicked"], true) << r.dump();
    // The browser got what the rules allow, once each...
    EXPECT_EQ(opened, c.opened);
    std::vector<std::string> refused;
    for (const Json& v : violations) {
      EXPECT_EQ(v.value("directive", ""), "frame-src") << v.dump();
      refused.push_back(v.value("blocked", ""));
    }
    EXPECT_EQ(refused, c.violations);
    // ...and the frames of the UI are still on their own pages.
    EXPECT_EQ(r["before"], Json({AppURL("/file-link.html"), AppURL("/http-link.html"),
                                 AppURL("/blank-link.html")}));
    EXPECT_EQ(r["after"], r["before"]);
  }
}

// The start steps of the first window arrive in order with plausible times, the paint from the
// page's own paint timing; the run ends at the paint.
TEST(AppWindow, StartStepsEndWithThePagesFirstPaint) {
  std::vector<std::pair<std::string, double>> steps;
  App* app = nullptr;
  double before =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto st =
      runWindow(AppOptions{.assets = serve({{"index.html", "<!doctype html><p>первый кадр</p>"}}),
                           .on_start_step =
                               [&](std::string_view step, double ms) {
                                 steps.emplace_back(step, ms);
                                 if (step == "painted") app->Quit();
                               }},
                "start steps", &app);
  if (!st) GTEST_SKIP() << "no X server";
  ASSERT_TRUE(st->has_value()) << st->error().Message();
  std::vector<std::string> names;
  for (const auto& [name, ms] : steps) names.push_back(name);
  // The page may paint before or after its load event.
  ASSERT_EQ(names.size(), 6u);
  if (names[4] == "painted") std::swap(names[4], names[5]);
  EXPECT_EQ(names, (std::vector<std::string>{"display", "window", "mapped", "committed", "loaded",
                                             "painted"}));
  double after =
      std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  for (const auto& [name, ms] : steps) {
    EXPECT_GE(ms, before) << name;
    EXPECT_LE(ms, after) << name;
  }
}

// The /proc folders of this process's children named `comm` (their first 15 characters).
std::vector<std::filesystem::path> children(std::string_view comm) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...
    auto open = line.find('(');
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (line.substr(open + 1, close - open - 1) != comm) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid()) out.push_back(entry.path());
  }
  return out;
}

// The environment of this process's children named `comm`, one "NAME=VALUE" entry a line.
std::vector<std::string> childEnvironments(std::string_view comm) {
  std::vector<std::string> out;
  for (const auto& dir : children(comm)) {
    std::ifstream environ(dir / "environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    std::ranges::replace(env, '\0', '\n');
    out.push_back("\n" + env);
  }
  return out;
}

// The variables the program sets for its start and for WebKit's first processes, with the values
// those processes see ("" for a value that depends on the machine).
constexpr std::pair<const char*, const char*> kStartVariables[] = {
    {"GDK_GL", "disable"},
    {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
    {"WEBKIT_WEB_RENDER_DEVICE_FILE", ""},
};

// Whether this process has a GL driver loaded (Mesa's drivers, or LLVM, which software ones use).
bool glDriverLoaded() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("_dri.so") != std::string::npos || line.find("libgallium") != std::string::npos ||
        line.find("libLLVM") != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(AppWindow, GraphicsOptOutReachesOnlyWebKitsFirstProcesses) {
  for (const auto& [name, value] : kStartVariables) {
    if (std::getenv(name) != nullptr) GTEST_SKIP() << "the environment sets " << name << " itself";
  }
  App* app = nullptr;
  std::vector<std::string> web_envs;
  bool ours_clean = false;
  bool ours_without_gl = false;
  auto st = runWindow(AppOptions{.assets = serve({{"index.html", "<!doctype html><p>кадр</p>"}}),
                                 .on_start_step =
                                     [&](std::string_view step, double) {
                                       if (step != "loaded") return;
                                       ours_clean =
                                           std::ranges::none_of(kStartVariables, [](const auto& v) {
                                             return std::getenv(v.first) != nullptr;
                                           });
                                       ours_without_gl = !glDriverLoaded();
                                       web_envs = childEnvironments("WebKitWebProces");
                                       app->Quit();
                                     }},
                      "graphics opt-out", &app);
  if (!st) GTEST_SKIP() << "no X server";
  ASSERT_TRUE(st->has_value()) << st->error().Message();
  // What the program starts from now on never sees them...
  EXPECT_TRUE(ours_clean);
  // ...the program itself started the page without loading a GL driver...
  EXPECT_TRUE(ours_without_gl);
  // ...while the web process started for the window saw them all.
  ASSERT_FALSE(web_envs.empty());
  for (const auto& env : web_envs) {
    for (const auto& [name, value] : kStartVariables) {
      std::string entry = std::string("\n") + name + "=" + value;
      if (*value != '\0') entry += "\n";
      EXPECT_NE(env.find(entry), std::string::npos) << entry << " in" << env;
    }
  }
}

// WebKit's network process starts with the application, before any window: its start overlaps the
// building of the first window instead of competing with the first page's web process.
TEST(AppWindow, NetworkProcessStartsBeforeTheFirstWindow) {
  // Earlier tests' processes may still be on their way out: only new ones count.
  auto before = children("WebKitNetworkPr");
  auto web_before = children("WebKitWebProces");
  auto app = App::New(AppOptions{.name = "kelpwing-test"});
  if (!app) GTEST_SKIP() << "no X server: " << app.error().Message();
  auto is_new = [](const auto& old) {
    return [&old](const auto& dir) { return std::ranges::find(old, dir) == old.end(); };
  };
  EXPECT_EQ(std::ranges::count_if(children("WebKitNetworkPr"), is_new(before)), 1);
  EXPECT_EQ(std::ranges::count_if(children("WebKitWebProces"), is_new(web_before)), 0);
  ASSERT_TRUE((*app)->Run().has_value());
}

// The window is named as the page names itself, in the page's language; a page title that goes
// empty leaves the name as it was.
constexpr const char* kTitlePage = R"HTML(<!doctype html>
<html lang="ru"><head><meta charset="utf-8"><title>Kelpwing</title></head>
<body><script src="/title.js"></script></body></html>)HTML";

constexpr const char* kTitleJS = R"JS(
(async () => {
  const T = window.__kelpwing.services.TestService;
  const until = async (want) => {
    for (let i = 0; i < 100; i++) {
      const now = await T.Title();
      if (now === want) return now;
      await new Promise((r) => setTimeout(r, 50));
    }
    return await T.Title();
  };
  document.title = 'Келпвинг';
  const named = await until('Келпвинг');
  document.title = '';
  await new Promise((r) => setTimeout(r, 300));
  await T.Report({ named, emptied: await T.Title() });
})();
)JS";

// The title of the one window, read on the GTK thread.
std::string mainWindowTitle() {
  std::promise<std::string> title;
  g_idle_add(
      +[](gpointer data) -> gboolean {
        std::string name;
        GList* all = gtk_window_list_toplevels();
        for (GList* w = all; w != nullptr; w = w->next) {
          if (gtk_widget_get_visible(GTK_WIDGET(w->data))) {
            const char* t = gtk_window_get_title(GTK_WINDOW(w->data));
            if (t != nullptr) name = t;
          }
        }
        g_list_free(all);
        static_cast<std::promise<std::string>*>(data)->set_value(name);
        return G_SOURCE_REMOVE;
      },
      &title);
  return title.get_future().get();
}

TEST(AppWindow, WindowIsNamedAsThePage) {
  std::mutex mu;
  std::optional<Json> report;
  App* app = nullptr;
  Service test{"TestService", {}};
  test.Bind("Title", [](const base::Context&, const Json&) -> base::Result<Json> {
    return Json(mainWindowTitle());
  });
  test.Bind("Report", reportAndQuit(mu, report, app));
  AppOptions opts{.services = {test},
                  .assets = serve({{"index.html", kTitlePage}, {"title.js", kTitleJS}})};
  auto st = runWindow(std::move(opts), "Window made as", &app);
  if (!st) GTEST_SKIP() << "no X server";
  ASSERT_TRUE(st->has_value()) << st->error().Message();
  std::lock_guard lock(mu);
  ASSERT_TRUE(report.has_value()) << "the page never reported (watchdog ended the run)";
  EXPECT_EQ((*report)["named"], "Келпвинг");
  EXPECT_EQ((*report)["emptied"], "Келпвинг");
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
