// A window-less Shell for tests of services: it records events, windows, scripts and opened
// addresses, and answers dialogs and the screen query with what the test set.
#pragma once

#include <deque>
#include <mutex>
#include <vector>

#include "desktop/shell/shell.h"

namespace kelpwing::shell {

class FakeShell final : public Shell {
 public:
  struct Event {
    std::string name;
    Json data;
  };
  struct Window {
    WindowID id = 0;
    WindowOptions options;
    bool open = true;
    int shown = 0;
    int focused = 0;
    std::vector<std::string> scripts;
  };

  // What PrimaryScreen answers (none by default).
  void SetScreen(std::optional<Screen> screen);
  // The answers of the next dialogs, in order; with none left a dialog is cancelled ("").
  void QueueDialogAnswer(base::Result<std::string> answer);
  // The answers of the next dialogs of several files, in order; with none left one is cancelled.
  void QueueFilesAnswer(base::Result<std::vector<std::string>> answer);
  // Makes OpenURL fail with this error.
  void FailOpenURL(std::optional<base::Error> err);

  std::vector<Event> Events() const;
  std::vector<Window> Windows() const;
  std::vector<std::string> OpenedURLs() const;
  std::vector<DialogOptions> Dialogs() const;
  bool QuitCalled() const;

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

 private:
  Window* openWindow(WindowID id);
  base::Result<std::string> dialog(const DialogOptions& options);

  mutable std::mutex mu_;
  std::optional<Screen> screen_;
  std::deque<base::Result<std::string>> answers_;
  struct FilesAnswer {
    std::vector<std::string> files;
    std::optional<base::Error> err;
  };
  std::deque<FilesAnswer> files_answers_;
  std::optional<base::Error> open_url_error_;
  std::vector<Event> events_;
  std::vector<Window> windows_;
  std::vector<std::string> urls_;
  std::vector<DialogOptions> dialogs_;
  bool quit_ = false;
};

}  // namespace kelpwing::shell
