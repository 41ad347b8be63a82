// The desktop application over GTK 3 and WebKitGTK: windows showing the embedded UI through the
// "kelpwing" URI scheme, the service bridge injected into those pages, window events, dialogs.
//
// The thread that calls New and Run is the GTK thread. The page's service calls run on worker
// threads (one per call, so a long call never holds up others, at most AppOptions::max_calls at
// once) and their results are posted back to the GTK thread; every Shell operation may be called
// from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "desktop/shell/shell.h"

namespace kelpwing::shell {

// The policy every response of the embedded UI carries: scripts only from the UI's own files (no
// inline scripts, no eval), no plugins, frames only of the UI, no foreign base address.
inline constexpr const char* kContentSecurityPolicy =
    "script-src 'self'; object-src 'none'; frame-src 'self'; base-uri 'self'";

// Page calls running at once by default; more are rejected until some finish.
inline constexpr int kMaxCalls = 64;

// Starts a thread running fn, or fails when the system cannot start one.
using ThreadStarter = base::ThreadStarter;

struct AppOptions {
  std::string name;         // program name (window class, data folder of the web view)
  std::string description;  // shown nowhere yet; kept with the application
  std::vector<Service> services;
  AssetHandler assets;
  // Runs once on the GTK thread after the last window closed (or Quit), before Run returns;
  // the windows are gone by then and the contexts of the page's pending calls already cancelled
  // (Run waits for those calls after the hook).
  std::function<void()> on_shutdown;
  // Folder for the web view's storage (local storage, caches); empty for a folder under the
  // user's data folder named after the application.
  std::string data_dir;
  // Page calls running at once; a call beyond them is rejected at once with an error the page
  // sees ("слишком много одновременных вызовов").
  int max_calls = kMaxCalls;
  // The Content-Security-Policy header of every response of the embedded UI; empty for none.
  std::string content_security_policy = kContentSecurityPolicy;
  // Opens an address in the user's browser (OpenURL, links the user clicked); empty for the
  // system's default handler. Runs on the GTK thread for links, on OpenURL's caller's otherwise.
  std::function<base::Status(const std::string& url)> open_browser;
  // Gets each policy violation the page reports (its directive, blocked address, source file
  // and line); empty to log them as warnings. Runs on the GTK thread.
  std::function<void(const Json& report)> on_policy_violation;
  // Starts the thread of a page call; empty for std::jthread. A call whose thread cannot start
  // is rejected with an error the page sees.
  ThreadStarter start_thread;
  // Asks where to save a file the embedded UI downloads (downloads.h); empty for the native save
  // dialog. Runs on a thread of its own; an empty path means the user cancelled.
  std::function<base::Result<std::string>(const DialogOptions& options)> save_download;
  // Answers every file chooser instead of the native one (the save dialog, with `save`; the
  // open dialogs otherwise) with the chosen paths, none for a cancelled dialog; empty for the
  // native chooser. For tests of the real window; downloads use it too unless save_download is
  // set. Runs on the GTK thread.
  std::function<base::Result<std::vector<std::string>>(const DialogOptions& options, bool save)>
      answer_dialogs;
  // Gets the steps of the start, for measuring it: "display" (connected), then for the first
  // window "window" (created and shown), "mapped" (on screen), "committed" (its page began to
  // arrive), "loaded" and "painted" (the page's first frame with content, as the page's own
  // paint timing reports it), each with its wall-clock time in milliseconds since the epoch.
  // Empty (the default) for none: the page then gets no script for it. Runs on the GTK thread.
  std::function<void(std::string_view step, double epoch_ms)> on_start_step;
};

// The page's script interface, injected into the top frame of every window on the embedded UI:
//   window.__kelpwing.call(service, method, args) -> Promise (rejects with Error(message))
//   window.__kelpwing.on(name, listener) -> unsubscribe function
//   window.__kelpwing.services.<Service>.<Method>(...args) -> Promise, one per registered method
// Its messages carry the window's secret, which only this script holds: subframes see the
// message handler too, but their messages are refused. It also reports the page's policy
// violations.
std::string BridgeScript(std::string_view secret, const std::vector<Service>& services);

class App final : public Shell {
 public:
  // Connects to the display. Fails with a readable reason when there is none.
  static base::Result<std::unique_ptr<App>> New(AppOptions options);
  ~App() override;

  // Runs the event loop until the main window (the first one created) closes or Quit is
  // called, then cancels the context of calls still running, runs the shutdown hook and waits
  // for those calls. Call on the thread that called New.
  base::Status Run();

  void Emit(std::string_view name, const Json& data) override;
  std::optional<Screen> PrimaryScreen() override;
  base::Result<WindowID> NewWindow(const WindowOptions& options) override;
  base::Status ShowWindow(WindowID id) override;
  base::Status FocusWindow(WindowID id) override;
  base::Status CloseWindow(WindowID id) override;
  base::Status RunScript(WindowID id, std::string_view script) override;
  base::Result<std::string> OpenFileDialog(const DialogOptions& options) override;
  base::Result<std::string> SaveFileDialog(const DialogOptions& options) override;
  base::Result<std::vector<std::string>> OpenFilesDialog(const DialogOptions& options) override;
  base::Status OpenURL(std::string_view url) override;
  void Quit() override;

  struct Impl;

 private:
  explicit App(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The address a window loads for a path of the embedded UI ("/boards/1" ->
// "kelpwing://app/boards/1").
std::string AppURL(std::string_view path);

}  // namespace kelpwing::shell
