// The desktop application over GTK 3 and WebKitGTK: windows showing the embedded UI through the
// "kelpwing" URI scheme, the service bridge injected into those pages, window events, dialogs.
//
// The thread that calls New and Run is the GTK thread. The page's service calls run on worker
// threads (one per call, so a long call never holds up others) and their results are posted
// back to the GTK thread; every Shell operation may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "desktop/shell/shell.h"

namespace kelpwing::shell {

struct AppOptions {
  std::string name;         // program name (window class, data folder of the web view)
  std::string description;  // shown nowhere yet; kept with the application
  std::vector<Service> services;
  AssetHandler assets;
  // Runs once on the GTK thread after the last window closed (or Quit), before Run returns;
  // the windows are gone by then, the page's pending calls still finish afterwards.
  std::function<void()> on_shutdown;
  // Folder for the web view's storage (local storage, caches); empty for a folder under the
  // user's data folder named after the application.
  std::string data_dir;
};

// The page's script interface, injected into every window on the embedded UI:
//   window.__kelpwing.call(service, method, args) -> Promise (rejects with Error(message))
//   window.__kelpwing.on(name, listener) -> unsubscribe function
//   window.__kelpwing.services.<Service>.<Method>(...args) -> Promise
extern const char* const kBridgeScript;

class App final : public Shell {
 public:
  // Connects to the display. Fails with a readable reason when there is none.
  static base::Result<std::unique_ptr<App>> New(AppOptions options);
  ~App() override;

  // Runs the event loop until the main window (the first one created) closes or Quit is
  // called, then runs the shutdown hook, cancels the context of calls still running and waits
  // for them. Call on the thread that called New.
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
