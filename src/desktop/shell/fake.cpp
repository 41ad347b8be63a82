#include "desktop/shell/fake.h"

#include "desktop/shell/links.h"

namespace kelpwing::shell {

void FakeShell::SetScreen(std::optional<Screen> screen) {
  std::lock_guard lock(mu_);
  screen_ = screen;
}

void FakeShell::QueueDialogAnswer(base::Result<std::string> answer) {
  std::lock_guard lock(mu_);
  answers_.push_back(std::move(answer));
}

void FakeShell::QueueFilesAnswer(base::Result<std::vector<std::string>> answer) {
  std::lock_guard lock(mu_);
  if (answer) {
    files_answers_.push_back(FilesAnswer{std::move(*answer), std::nullopt});
  } else {
    files_answers_.push_back(FilesAnswer{{}, answer.error()});
  }
}

void FakeShell::FailOpenURL(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  open_url_error_ = std::move(err);
}

std::vector<FakeShell::Event> FakeShell::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<FakeShell::Window> FakeShell::Windows() const {
  std::lock_guard lock(mu_);
  return windows_;
}

std::vector<std::string> FakeShell::OpenedURLs() const {
  std::lock_guard lock(mu_);
  return urls_;
}

std::vector<DialogOptions> FakeShell::Dialogs() const {
  std::lock_guard lock(mu_);
  return dialogs_;
}

bool FakeShell::QuitCalled() const {
  std::lock_guard lock(mu_);
  return quit_;
}

void FakeShell::Emit(std::string_view name, const Json& data) {
  std::lock_guard lock(mu_);
  events_.push_back(Event{std::string(name), data});
}

std::optional<Screen> FakeShell::PrimaryScreen() {
  std::lock_guard lock(mu_);
  return screen_;
}

FakeShell::Window* FakeShell::openWindow(WindowID id) {
  for (auto& w : windows_) {
    if (w.id == id && w.open) return &w;
  }
  return nullptr;
}

base::Result<WindowID> FakeShell::NewWindow(const WindowOptions& options) {
  std::lock_guard lock(mu_);
  Window w;
  w.id = windows_.size() + 1;
  w.options = options;
  windows_.push_back(w);
  return w.id;
}

base::Status FakeShell::ShowWindow(WindowID id) {
  std::lock_guard lock(mu_);
  Window* w = openWindow(id);
  if (w == nullptr) return base::Fail("no such window");
  ++w->shown;
  return {};
}

base::Status FakeShell::FocusWindow(WindowID id) {
  std::lock_guard lock(mu_);
  Window* w = openWindow(id);
  if (w == nullptr) return base::Fail("no such window");
  ++w->focused;
  return {};
}

base::Status FakeShell::CloseWindow(WindowID id) {
  std::lock_guard lock(mu_);
  Window* w = openWindow(id);
  if (w == nullptr) return base::Fail("no such window");
  w->open = false;
  return {};
}

base::Status FakeShell::RunScript(WindowID id, std::string_view script) {
  std::lock_guard lock(mu_);
  Window* w = openWindow(id);
  if (w == nullptr) return base::Fail("no such window");
  w->scripts.emplace_back(script);
  return {};
}

base::Result<std::string> FakeShell::dialog(const DialogOptions& options) {
  std::lock_guard lock(mu_);
  dialogs_.push_back(options);
  if (answers_.empty()) return std::string();
  auto answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

base::Result<std::string> FakeShell::OpenFileDialog(const DialogOptions& options) {
  return dialog(options);
}

base::Result<std::string> FakeShell::SaveFileDialog(const DialogOptions& options) {
  return dialog(options);
}

base::Result<std::vector<std::string>> FakeShell::OpenFilesDialog(const DialogOptions& options) {
  std::lock_guard lock(mu_);
  dialogs_.push_back(options);
  if (files_answers_.empty()) return std::vector<std::string>{};
  base::Result<std::vector<std::string>> answer = std::vector<std::string>{};
  if (files_answers_.front().err) {
    answer = std::unexpected(*files_answers_.front().err);
  } else {
    answer->swap(files_answers_.front().files);
  }
  files_answers_.pop_front();
  return answer;
}

base::Status FakeShell::OpenURL(std::string_view url) {
  std::lock_guard lock(mu_);
  if (open_url_error_) return base::Fail(*open_url_error_);
  if (auto st = CheckLink(url); !st) return st;
  urls_.emplace_back(url);
  return {};
}

void FakeShell::Quit() {
  std::lock_guard lock(mu_);
  quit_ = true;
}

}  // namespace kelpwing::shell
