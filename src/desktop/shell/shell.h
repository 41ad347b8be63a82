// The window shell as the rest of the program sees it: windows on the embedded UI, events to the
// page, the primary screen, native file dialogs and the default browser. Services and their tests
// use this interface only; App (app.h) is the GTK/WebKitGTK implementation and FakeShell
// (fake.h) a window-less one for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kelpwing::shell {

using base::Json;

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

// A monitor: its whole area and the part left free by panels and docks.
struct Screen {
  Rect bounds;
  Rect work_area;
};

enum class WindowState { kNormal, kMaximised, kMinimised, kFullscreen };

struct WindowOptions {
  std::string name;
  std::string title;
  int width = 1024;
  int height = 768;
  // A path of the embedded UI ("/", "/boards/1") or an absolute http(s) address. Only windows on
  // the embedded UI get the service bridge.
  std::string url = "/";
  WindowState start_state = WindowState::kNormal;
  bool operator==(const WindowOptions&) const = default;
};

using WindowID = std::uint64_t;

struct FileFilter {
  std::string name;     // "CSV"
  std::string pattern;  // "*.csv"; several are separated by ";" ("*.jsonl;*.json")
};

struct DialogOptions {
  std::string title;
  std::string button;     // accept button text; empty for the default
  std::string file_name;  // suggested name (save dialogs)
  std::string directory;  // starting folder; empty for the default
  std::vector<FileFilter> filters;
  bool can_create_folders = true;
  // A line telling the user what to choose; where the dialog has no place for it (GTK's), it
  // becomes the title when there is none.
  std::string message;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends a window event to every window on the embedded UI; the page's listeners of `name` get
  // `data` as the value itself. Safe from any thread; events sent from one thread arrive in order.
  virtual void Emit(std::string_view name, const Json& data) = 0;

  // The primary monitor, or none when the display has none.
  virtual std::optional<Screen> PrimaryScreen() = 0;

  // Window operations; safe from any thread.
  virtual base::Result<WindowID> NewWindow(const WindowOptions& options) = 0;
  virtual base::Status ShowWindow(WindowID id) = 0;
  virtual base::Status FocusWindow(WindowID id) = 0;
  virtual base::Status CloseWindow(WindowID id) = 0;
  // Runs a script in the window's current page; its result is not waited for.
  virtual base::Status RunScript(WindowID id, std::string_view script) = 0;

  // Native dialogs attached to the main window; they block the calling (worker) thread until
  // the user answers. A cancelled dialog gives an empty path.
  virtual base::Result<std::string> OpenFileDialog(const DialogOptions& options) = 0;
  virtual base::Result<std::string> SaveFileDialog(const DialogOptions& options) = 0;
  // An open dialog where several files may be chosen; none when cancelled.
  virtual base::Result<std::vector<std::string>> OpenFilesDialog(const DialogOptions& options) = 0;

  // Opens an http(s) or mailto address in the user's default browser.
  virtual base::Status OpenURL(std::string_view url) = 0;

  // Ends the application: windows close, the shutdown hook runs and Run returns.
  virtual void Quit() = 0;
};

// A service method called from the page: the arguments as a JSON array, the result as JSON
// (null for none). The context ends when the application shuts down.
using Method = std::function<base::Result<Json>(const base::Context& ctx, const Json& args)>;

// A named set of methods the page calls as `Service.Method(args...)`.
struct Service {
  std::string name;
  std::map<std::string, Method, std::less<>> methods;

  Service& Bind(std::string method, Method fn) {
    methods.insert_or_assign(std::move(method), std::move(fn));
    return *this;
  }
};

// ---- Embedded files and the asset handler ----

// A read-only file tree compiled into the executable: paths relative to its root, "/"-separated,
// without a leading "/" ("index.html", "assets/app.js").
class FileTree {
 public:
  FileTree() = default;
  explicit FileTree(std::map<std::string, std::string_view, std::less<>> files)
      : files_(std::move(files)) {}

  // The file's bytes, or none.
  std::optional<std::string_view> File(std::string_view path) const;
  // Whether the path names a folder (a prefix of some file's path).
  bool IsDir(std::string_view path) const;
  // Whether the path names a file or a folder; "" and "." name the root.
  bool Exists(std::string_view path) const;
  // The tree under a folder, or an error when there is no such folder.
  base::Result<FileTree> Sub(std::string_view dir) const;
  const std::map<std::string, std::string_view, std::less<>>& Files() const { return files_; }

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

struct AssetRequest {
  std::string method = "GET";
  std::string path = "/";  // decoded path
  std::string raw_path;    // the path as escaped in the URL; empty when it equals `path`
  std::string query;
};

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string text;                          // the body, unless it is embedded bytes
  std::optional<std::string_view> embedded;  // bytes that live as long as the program

  std::string_view Body() const { return embedded ? *embedded : std::string_view(text); }
};

using AssetHandler = std::function<AssetResponse(const AssetRequest&)>;

// Serves the files of a tree: "/" and folders give their index.html, files their bytes with a
// content type by extension, anything else 404 "404 page not found".
AssetHandler FileServer(FileTree tree);

// The content type for a file name by its extension (text types carry charset=utf-8).
std::string ContentType(std::string_view path);

}  // namespace kelpwing::shell
