#include "desktop/shell/app.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "base/log.h"

namespace kelpwing::shell {

namespace {

constexpr const char* kScheme = "kelpwing";
constexpr const char* kOrigin = "kelpwing://app";
constexpr const char* kHandlerName = "kelpwing";

// g_free'd strings and unref'd objects, kept small on purpose.
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

bool isAppURI(const char* uri) {
  if (uri == nullptr) return false;
  std::string_view u(uri);
  return u == kOrigin || u.starts_with(std::string(kOrigin) + "/");
}

bool isWebURL(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

// A script that calls a function of the page's bridge with JSON arguments. JSON (as written by
// base::ToLine, which escapes U+2028/U+2029) is valid script text.
std::string bridgeCall(std::string_view fn, std::initializer_list<std::string> args) {
  std::string s = "window.__kelpwing&&window.__kelpwing.";
  s += fn;
  s += '(';
  bool first = true;
  for (const auto& a : args) {
    if (!first) s += ',';
    s += a;
    first = false;
  }
  s += ");";
  return s;
}

}  // namespace

std::string AppURL(std::string_view path) {
  std::string url = kOrigin;
  if (path.empty() || path.front() != '/') url += '/';
  url += path;
  return url;
}

struct WindowRec {
  WindowID id = 0;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool app_ui = false;
};

struct App::Impl {
  AppOptions opts;
  std::thread::id gtk_thread = std::this_thread::get_id();
  WebKitWebContext* web_context = nullptr;
  GMainLoop* loop = nullptr;

  // GTK thread only.
  std::map<WindowID, WindowRec> windows;
  WindowID next_id = 1;
  WindowID main_id = 0;
  bool ran = false;

  // Posting work to the GTK thread: refused once the loop has ended, so nothing waits for a
  // loop that will never run again.
  std::mutex post_mu;
  bool accepting = true;

  // Page calls.
  base::Context calls_ctx = base::Context::Background().WithCancel();
  std::mutex workers_mu;
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<Worker> workers;

  ~Impl() {
    if (loop != nullptr) g_main_loop_unref(loop);
    if (web_context != nullptr) g_object_unref(web_context);
  }

  bool onGtkThread() const { return std::this_thread::get_id() == gtk_thread; }

  // Queues fn on the GTK thread; false when the loop no longer accepts work.
  bool post(std::function<void()> fn) {
    std::lock_guard lock(post_mu);
    if (!accepting) return false;
    auto* boxed = new std::function<void()>(std::move(fn));
    // Always queued (never run in place), so the order of posts is the order of running.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return true;
  }

  // Runs fn on the GTK thread and waits for its result.
  template <class T>
  base::Result<T> onGtk(std::function<base::Result<T>()> fn) {
    if (onGtkThread()) return fn();
    auto promise = std::make_shared<std::promise<base::Result<T>>>();
    auto future = promise->get_future();
    bool queued = post([promise, fn = std::move(fn)] {
      try {
        promise->set_value(fn());
      } catch (const std::exception& e) {
        promise->set_value(base::Fail(e.what()));
      }
    });
    if (!queued) return base::Fail("application is shutting down");
    return future.get();
  }

  void spawnCall(std::function<void()> fn) {
    std::lock_guard lock(workers_mu);
    std::erase_if(workers, [](const Worker& w) { return w.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers.push_back(Worker{done, std::jthread([done, fn = std::move(fn)] {
                               fn();
                               done->store(true);
                             })});
  }

  void joinCalls() {
    calls_ctx.Cancel();
    std::list<Worker> all;
    {
      std::lock_guard lock(workers_mu);
      all.swap(workers);
    }
    all.clear();  // joins
  }

  WindowRec* find(WindowID id) {
    auto it = windows.find(id);
    return it == windows.end() ? nullptr : &it->second;
  }

  void runScript(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // ---- the asset scheme ----

  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    AssetRequest req;
    if (const char* m = webkit_uri_scheme_request_get_http_method(request)) req.method = m;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
    if (parsed != nullptr) {
      std::string raw = g_uri_get_path(parsed);
      if (raw.empty()) raw = "/";
      GString_ decoded(g_uri_unescape_string(raw.c_str(), nullptr));
      req.path = decoded ? decoded.get() : raw;
      if (req.path != raw) req.raw_path = raw;
      if (const char* q = g_uri_get_query(parsed)) req.query = q;
      g_uri_unref(parsed);
    }
    AssetResponse resp;
    if (self->opts.assets) {
      try {
        resp = self->opts.assets(req);
      } catch (const std::exception& e) {
        resp = AssetResponse{
            .status = 500, .content_type = "text/plain; charset=utf-8", .text = e.what()};
      }
    } else {
      resp = AssetResponse{.status = 404,
                           .content_type = "text/plain; charset=utf-8",
                           .text = "404 page not found\n"};
    }
    std::string_view body = resp.Body();
    GBytes* bytes = resp.embedded ? g_bytes_new_static(body.data(), body.size())
                                  : g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(resp.status), nullptr);
    if (!resp.content_type.empty()) {
      webkit_uri_scheme_response_set_content_type(response, resp.content_type.c_str());
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ---- page calls ----

  struct HandlerData {
    Impl* self;
    WindowID id;
  };

  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                              gpointer data) {
    auto* hd = static_cast<HandlerData*>(data);
    hd->self->handleCall(hd->id, result);
  }

  void handleCall(WindowID id, WebKitJavascriptResult* result) {
    WindowRec* w = find(id);
    // Only the embedded UI may call services; a page the window was led to elsewhere may not.
    if (w == nullptr || !isAppURI(webkit_web_view_get_uri(w->view))) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    GString_ text(jsc_value_to_string(value));
    auto msg = base::ParseJson(text.get());
    if (!msg || !msg->is_object() || !(*msg)["id"].is_number_integer()) return;
    Json call_id = (*msg)["id"];
    auto service = base::MemberString(*msg, "service").value_or("");
    auto method = base::MemberString(*msg, "method").value_or("");
    Json args = msg->contains("args") && (*msg)["args"].is_array() ? (*msg)["args"] : Json::array();

    Method fn;
    for (const auto& s : opts.services) {
      if (s.name != service) continue;
      if (auto it = s.methods.find(method); it != s.methods.end()) fn = it->second;
    }
    if (!fn) {
      settle(id, call_id, false, Json(fmt::format("unknown method {}.{}", service, method)));
      return;
    }
    spawnCall([this, id, call_id, fn = std::move(fn), args = std::move(args)] {
      base::Result<Json> r = base::Fail("call failed");
      try {
        r = fn(calls_ctx, args);
      } catch (const std::exception& e) {
        r = base::Fail(e.what());
      }
      Json out = r ? *r : Json(r.error().Message());
      bool ok = r.has_value();
      post([this, id, call_id, ok, out = std::move(out)] { settle(id, call_id, ok, out); });
    });
  }

  void settle(WindowID id, const Json& call_id, bool ok, const Json& value) {
    WindowRec* w = find(id);
    if (w == nullptr) return;
    runScript(w->view, bridgeCall("_settle", {base::ToLine(call_id), ok ? "true" : "false",
                                              base::ToLine(value)}));
  }

  // ---- windows ----

  base::Result<WindowID> newWindow(const WindowOptions& o) {
    bool app_ui = !isWebURL(o.url);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    WindowID id = next_id++;
    if (app_ui) {
      WebKitUserScript* script =
          webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, script);
      webkit_user_script_unref(script);
      auto* hd = new HandlerData{this, id};
      g_signal_connect_data(
          ucm, "script-message-received::kelpwing", G_CALLBACK(onScriptMessage), hd,
          [](gpointer d, GClosure*) { delete static_cast<HandlerData*>(d); }, GConnectFlags(0));
      webkit_user_content_manager_register_script_message_handler(ucm, kHandlerName);
    }
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);  // the view holds it

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), o.width > 0 ? o.width : 1024,
                                o.height > 0 ? o.height : 768);
    if (!o.name.empty()) gtk_widget_set_name(win, o.name.c_str());
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));

    windows[id] = WindowRec{id, win, view, app_ui};
    if (main_id == 0) main_id = id;

    g_object_set_data(G_OBJECT(win), "kelpwing-window-id", reinterpret_cast<gpointer>(id));
    g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget* w, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       auto wid = reinterpret_cast<WindowID>(
                           g_object_get_data(G_OBJECT(w), "kelpwing-window-id"));
                       self->windows.erase(wid);
                       if (wid == self->main_id && self->loop != nullptr) {
                         g_main_loop_quit(self->loop);
                       }
                     }),
                     this);
    if (app_ui) {
      // The embedded UI stays in its window: other addresses go to the user's browser.
      g_signal_connect(view, "decide-policy",
                       G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d,
                                      WebKitPolicyDecisionType type, gpointer) -> gboolean {
                         if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                             type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                           return FALSE;
                         }
                         auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
                         WebKitNavigationAction* action =
                             webkit_navigation_policy_decision_get_navigation_action(nav);
                         const char* uri = webkit_uri_request_get_uri(
                             webkit_navigation_action_get_request(action));
                         if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
                             (isAppURI(uri) || std::string_view(uri ? uri : "") == "about:blank")) {
                           return FALSE;
                         }
                         webkit_policy_decision_ignore(d);
                         if (uri != nullptr && isWebURL(uri)) {
                           g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
                         }
                         return TRUE;
                       }),
                       nullptr);
    }
    g_signal_connect(
        view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
          base::log::Warn(fmt::format("web process ended (reason {})", static_cast<int>(reason)));
        }),
        nullptr);

    switch (o.start_state) {
      case WindowState::kMaximised:
        gtk_window_maximize(GTK_WINDOW(win));
        break;
      case WindowState::kMinimised:
        gtk_window_iconify(GTK_WINDOW(win));
        break;
      case WindowState::kFullscreen:
        gtk_window_fullscreen(GTK_WINDOW(win));
        break;
      case WindowState::kNormal:
        break;
    }
    std::string url = app_ui ? AppURL(o.url.empty() ? "/" : o.url) : o.url;
    webkit_web_view_load_uri(view, url.c_str());
    gtk_widget_show_all(win);
    return id;
  }

  base::Result<std::string> fileDialog(const DialogOptions& o, bool save) {
    GtkWindow* parent = nullptr;
    if (WindowRec* w = find(main_id)) parent = GTK_WINDOW(w->window);
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        o.title.empty() ? nullptr : o.title.c_str(), parent,
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
        o.button.empty() ? nullptr : o.button.c_str(), nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      gtk_file_chooser_set_create_folders(chooser, o.can_create_folders ? TRUE : FALSE);
      if (!o.file_name.empty()) gtk_file_chooser_set_current_name(chooser, o.file_name.c_str());
    }
    if (!o.directory.empty()) gtk_file_chooser_set_current_folder(chooser, o.directory.c_str());
    for (const auto& f : o.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      gtk_file_filter_add_pattern(filter, f.pattern.c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    std::string path;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      GString_ file(gtk_file_chooser_get_filename(chooser));
      if (file) path = file.get();
    }
    g_object_unref(dialog);
    return path;
  }
};

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

App::~App() {
  if (impl_) {
    impl_->joinCalls();
    for (auto& [id, w] : std::map<WindowID, WindowRec>(impl_->windows)) {
      gtk_widget_destroy(w.window);
    }
  }
}

base::Result<std::unique_ptr<App>> App::New(AppOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
      return base::Fail(
          "нет графического дисплея (переменные DISPLAY и WAYLAND_DISPLAY не заданы)");
    }
    return base::Fail(fmt::format("не удалось подключиться к дисплею {}",
                                  display != nullptr ? display : wayland));
  }
  if (!options.name.empty()) g_set_prgname(options.name.c_str());
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);

  std::string data_dir = impl->opts.data_dir;
  if (data_dir.empty()) {
    GString_ d(g_build_filename(g_get_user_data_dir(),
                                impl->opts.name.empty() ? "kelpwing" : impl->opts.name.c_str(),
                                "webview", nullptr));
    data_dir = d.get();
  }
  std::string cache_dir = data_dir + "/cache";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  impl->web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(impl->web_context, kScheme, &Impl::onSchemeRequest,
                                         impl.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  impl->loop = g_main_loop_new(nullptr, FALSE);
  return std::unique_ptr<App>(new App(std::move(impl)));
}

base::Status App::Run() {
  Impl& d = *impl_;
  if (d.ran) return base::Fail("application already ran");
  d.ran = true;
  if (d.main_id != 0 && d.find(d.main_id) != nullptr) g_main_loop_run(d.loop);

  // Windows first, then no more work for the GTK thread: whatever was queued runs now (window
  // operations then fail, events and results find no page).
  for (auto& [id, w] : std::map<WindowID, WindowRec>(d.windows)) gtk_widget_destroy(w.window);
  {
    std::lock_guard lock(d.post_mu);
    d.accepting = false;
  }
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  if (d.opts.on_shutdown) d.opts.on_shutdown();
  d.joinCalls();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return {};
}

void App::Emit(std::string_view name, const Json& data) {
  std::string script = bridgeCall("_emit", {base::ToLine(Json(name)), base::ToLine(data)});
  impl_->post([d = impl_.get(), script = std::move(script)] {
    for (auto& [id, w] : d->windows) {
      if (w.app_ui) d->runScript(w.view, script);
    }
  });
}

std::optional<Screen> App::PrimaryScreen() {
  auto r = impl_->onGtk<Screen>([]() -> base::Result<Screen> {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return base::Fail("no display");
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
      monitor = gdk_display_get_monitor(display, 0);
    }
    if (monitor == nullptr) return base::Fail("no monitor");
    GdkRectangle geo{};
    GdkRectangle work{};
    gdk_monitor_get_geometry(monitor, &geo);
    gdk_monitor_get_workarea(monitor, &work);
    return Screen{{geo.x, geo.y, geo.width, geo.height}, {work.x, work.y, work.width, work.height}};
  });
  if (!r) return std::nullopt;
  return *r;
}

base::Result<WindowID> App::NewWindow(const WindowOptions& options) {
  return impl_->onGtk<WindowID>([d = impl_.get(), options] { return d->newWindow(options); });
}

base::Status App::ShowWindow(WindowID id) {
  return impl_->onGtk<void>([d = impl_.get(), id]() -> base::Status {
    WindowRec* w = d->find(id);
    if (w == nullptr) return base::Fail("no such window");
    gtk_widget_show_all(w->window);
    return {};
  });
}

base::Status App::FocusWindow(WindowID id) {
  return impl_->onGtk<void>([d = impl_.get(), id]() -> base::Status {
    WindowRec* w = d->find(id);
    if (w == nullptr) return base::Fail("no such window");
    gtk_window_present(GTK_WINDOW(w->window));
    return {};
  });
}

base::Status App::CloseWindow(WindowID id) {
  return impl_->onGtk<void>([d = impl_.get(), id]() -> base::Status {
    WindowRec* w = d->find(id);
    if (w == nullptr) return base::Fail("no such window");
    gtk_widget_destroy(w->window);
    return {};
  });
}

base::Status App::RunScript(WindowID id, std::string_view script) {
  return impl_->onGtk<void>([d = impl_.get(), id, s = std::string(script)]() -> base::Status {
    WindowRec* w = d->find(id);
    if (w == nullptr) return base::Fail("no such window");
    d->runScript(w->view, s);
    return {};
  });
}

base::Result<std::string> App::OpenFileDialog(const DialogOptions& options) {
  return impl_->onGtk<std::string>(
      [d = impl_.get(), options] { return d->fileDialog(options, false); });
}

base::Result<std::string> App::SaveFileDialog(const DialogOptions& options) {
  return impl_->onGtk<std::string>(
      [d = impl_.get(), options] { return d->fileDialog(options, true); });
}

base::Status App::OpenURL(std::string_view url) {
  std::string u(url);
  GUri* parsed = g_uri_parse(u.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return base::Fail(fmt::format("parse {}: invalid URL", base::Quote(url)));
  std::string scheme = g_uri_get_scheme(parsed);
  g_uri_unref(parsed);
  // Only web and mail addresses: a page must not make the system open local files or programs.
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    return base::Fail(fmt::format("refusing to open {} address", base::Quote(scheme)));
  }
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) {
    std::string msg = err != nullptr ? err->message : "cannot open the browser";
    if (err != nullptr) g_error_free(err);
    return base::Fail(msg);
  }
  return {};
}

void App::Quit() {
  impl_->post([d = impl_.get()] {
    if (d->loop != nullptr) g_main_loop_quit(d->loop);
  });
}

}  // namespace kelpwing::shell
