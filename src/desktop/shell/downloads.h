// Downloads of the embedded UI (an <a download> of the page's blobs, inline data or own files):
// the user picks the file with the save dialog, WebKit writes it there, and the page hears how
// it ended through the window event "download":
//   {"status":"saved","file_name":"export.csv","path":"/home/u/export.csv","url":"blob:…"}
//   {"status":"cancelled","file_name":"export.csv","url":"blob:…"}
//   {"status":"failed","file_name":"export.csv","error":"не удалось сохранить файл:
//   …","url":"blob:…"}
// ("url" only for blob: and the UI's own addresses, which the page made and can match; never for
// data: ones, which may be the whole file). Any other download (another page's, one without a
// window) is cancelled unasked. Internal to the shell package; App registers it.
//
// Everything here runs on the GTK thread except `Hooks::ask`, which runs on a thread of its own.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>

#include "desktop/shell/shell.h"

namespace kelpwing::shell::downloads {

// Whether a window whose page is at `page_uri` may download `download_uri`: only the embedded
// UI, and only its own files, its blobs and inline data.
bool Allowed(std::string_view page_uri, std::string_view download_uri);

// The save dialog's options for a file WebKit suggests naming `suggested` (a filter by its
// extension when it has one); texts in Russian unless `english`.
DialogOptions SaveOptions(std::string_view suggested, bool english);

struct Hooks {
  // Whether the view is a window of the application on the embedded UI.
  std::function<bool(WebKitWebView* view)> app_window;
  // Runs fn on a thread of its own; fails when none can start.
  std::function<base::Status(std::function<void()> fn)> in_background;
  // Queues fn on the GTK thread; false once the application no longer runs.
  std::function<bool(std::function<void()> fn)> on_gtk;
  // Asks where to save; an empty path means the user cancelled. Runs off the GTK thread.
  std::function<base::Result<std::string>(const DialogOptions& options)> ask;
  // Sends the window event "download" with this payload to the UI's windows.
  std::function<void(const Json& payload)> tell;
  // Dialog texts in English rather than Russian.
  bool english = false;
};

// Watches every download of the web context for as long as it lives.
void Watch(WebKitWebContext* context, Hooks hooks);

}  // namespace kelpwing::shell::downloads
