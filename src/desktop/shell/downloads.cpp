#include "desktop/shell/downloads.h"

#include <algorithm>
#include <memory>

#include "base/log.h"
#include "desktop/shell/app.h"

namespace kelpwing::shell::downloads {

namespace {

constexpr const char* kTransferKey = "kelpwing-download";

bool isAppAddress(std::string_view uri) {
  std::string root = AppURL("/");  // "kelpwing://app/"
  return uri == std::string_view(root).substr(0, root.size() - 1) || uri.starts_with(root);
}

// One download the page started, from the dialog to its end. GTK thread only.
struct Transfer {
  std::shared_ptr<const Hooks> hooks;
  std::string url;  // the address to name to the page, when it is the page's own; else empty
  std::string file_name;
  std::string path;   // where the user chose to save it
  bool told = false;  // the page has heard how it ended

  void tell(std::string_view status, std::string error = {}) {
    if (told) return;
    told = true;
    Json payload{{"status", status}, {"file_name", file_name}};
    if (!url.empty()) payload["url"] = url;
    if (status == "saved") payload["path"] = path;
    if (!error.empty()) payload["error"] = std::move(error);
    hooks->tell(payload);
  }
};

Transfer* transferOf(WebKitDownload* download) {
  return static_cast<Transfer*>(g_object_get_data(G_OBJECT(download), kTransferKey));
}

// The user's answer arrived (on the GTK thread): go on writing, or stop.
void decided(WebKitDownload* download, const base::Result<std::string>& answer) {
  Transfer* t = transferOf(download);
  if (t == nullptr) return;
  if (!answer) {
    t->tell("failed", "не удалось выбрать, куда сохранить файл: " + answer.error().Message());
    webkit_download_cancel(download);
    return;
  }
  if (answer->empty()) {
    t->tell("cancelled");
    webkit_download_cancel(download);
    return;
  }
  GError* err = nullptr;
  char* uri = g_filename_to_uri(answer->c_str(), nullptr, &err);
  if (uri == nullptr) {
    t->tell("failed", std::string("не удалось сохранить файл: ") +
                          (err != nullptr ? err->message : "недопустимый путь"));
    if (err != nullptr) g_error_free(err);
    webkit_download_cancel(download);
    return;
  }
  t->path = *answer;
  // The dialog already asked before replacing a file.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
}

gboolean onDecideDestination(WebKitDownload* download, gchar* suggested, gpointer) {
  Transfer* t = transferOf(download);
  if (t == nullptr) return FALSE;
  t->file_name = suggested != nullptr ? suggested : "";
  DialogOptions options = SaveOptions(t->file_name, t->hooks->english);
  t->file_name = options.file_name;
  // The dialog waits for the user: it is asked off the GTK thread, and the download waits for
  // webkit_download_set_destination or webkit_download_cancel.
  g_object_ref(download);
  auto hooks = t->hooks;
  auto started = hooks->in_background([hooks, download, options] {
    auto answer = hooks->ask(options);
    // When the application has stopped, the download goes with it; the reference is left to
    // the process's end rather than dropped off the GTK thread.
    hooks->on_gtk([download, answer = std::move(answer)] {
      decided(download, answer);
      g_object_unref(download);
    });
  });
  if (!started) {
    decided(download, base::Fail(started.error()));
    g_object_unref(download);
  }
  return TRUE;
}

void onFailed(WebKitDownload* download, GError* error, gpointer) {
  if (Transfer* t = transferOf(download)) {
    t->tell("failed", std::string("не удалось сохранить файл: ") +
                          (error != nullptr ? error->message : "ошибка записи"));
  }
}

void onFinished(WebKitDownload* download, gpointer) {
  if (Transfer* t = transferOf(download)) t->tell("saved");
}

// A download begins: the embedded UI's own go on to the dialog, any other is stopped here.
void onStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  const auto& hooks = *static_cast<std::shared_ptr<const Hooks>*>(data);
  WebKitWebView* view = webkit_download_get_web_view(download);
  const char* page = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  const char* target = webkit_uri_request_get_uri(webkit_download_get_request(download));
  std::string url = target != nullptr ? target : "";
  if (view == nullptr || !hooks->app_window(view) || page == nullptr || !Allowed(page, url)) {
    base::log::Warn(fmt::format("download refused: {} from {}",
                                url.starts_with("data:") ? "data:…" : url,
                                page != nullptr ? page : "no window"));
    webkit_download_cancel(download);
    return;
  }
  // cppcheck-suppress legacyUninitvar ; t is initialised here, the lambda's p is another name
  auto* t = new Transfer{.hooks = hooks, .url = url.starts_with("data:") ? "" : url};
  g_object_set_data_full(G_OBJECT(download), kTransferKey, t,
                         [](gpointer p) { delete static_cast<Transfer*>(p); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(onDecideDestination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(onFailed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(onFinished), nullptr);
}

}  // namespace

bool Allowed(std::string_view page_uri, std::string_view download_uri) {
  if (!isAppAddress(page_uri)) return false;
  if (download_uri.starts_with("data:")) return true;
  if (download_uri.starts_with("blob:")) return isAppAddress(download_uri.substr(5));
  return isAppAddress(download_uri);
}

DialogOptions SaveOptions(std::string_view suggested, bool english) {
  // Only the last part of the name: a page never picks the folder.
  if (auto slash = suggested.find_last_of("/\\"); slash != std::string_view::npos) {
    suggested.remove_prefix(slash + 1);
  }
  DialogOptions o{
      .title = english ? "Save file" : "Сохранить файл",
      .button = english ? "Save" : "Сохранить",
      .file_name = suggested.empty() || suggested == "." || suggested == ".."
                       ? std::string("download")
                       : std::string(suggested),
  };
  auto dot = o.file_name.rfind('.');
  if (dot != std::string::npos && dot > 0 && o.file_name.size() - dot - 1 <= 8) {
    std::string ext = o.file_name.substr(dot + 1);
    bool plain = !ext.empty() &&
                 std::ranges::all_of(ext, [](unsigned char c) { return std::isalnum(c) != 0; });
    if (plain) {
      std::string name = ext;
      std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::toupper(c); });
      std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
      o.filters.push_back(FileFilter{.name = name, .pattern = "*." + ext});
    }
  }
  return o;
}

void Watch(WebKitWebContext* context, Hooks hooks) {
  auto* shared = new std::shared_ptr<const Hooks>(std::make_shared<const Hooks>(std::move(hooks)));
  g_signal_connect_data(
      context, "download-started", G_CALLBACK(onStarted), shared,
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<const Hooks>*>(data); },
      GConnectFlags(0));
}

}  // namespace kelpwing::shell::downloads
