#include "desktop/shell/app.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <future>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/random.h"
#include "base/tsan.h"
#include "desktop/shell/downloads.h"
#include "desktop/shell/languages.h"
#include "desktop/shell/links.h"

namespace kelpwing::shell {

namespace {

constexpr const char* kScheme = "kelpwing";
constexpr const char* kOrigin = "kelpwing://app";
constexpr const char* kHandlerName = "kelpwing";
constexpr const char* kStartHandlerName = "kelpwingStart";

// Reports the wall-clock time of the page's first frame with content (its paint timing) once.
constexpr const char* kPaintScript = R"js((() => {
  const post = (t) => window.webkit.messageHandlers.kelpwingStart.postMessage(t);
  new PerformanceObserver((list, observer) => {
    for (const e of list.getEntries()) {
      if (e.name !== 'first-contentful-paint') continue;
      observer.disconnect();
      post(performance.timeOrigin + e.startTime);
    }
  }).observe({ type: 'paint', buffered: true });
})();)js";

double epochMilliseconds() {
  using namespace std::chrono;
  return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// g_free'd strings and unref'd objects, kept small on purpose.
struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFreeDeleter>;

bool isAppURI(std::string_view u) {
  return u == kOrigin || u.starts_with(std::string(kOrigin) + "/");
}
bool isAppURI(const char* uri) { return uri != nullptr && isAppURI(std::string_view(uri)); }

bool isWebURL(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

// The page's messages are bounded: a call's arguments travel in one message.
constexpr size_t kMaxMessageBytes = 64u << 20;

// Addresses the window may load in place besides the embedded UI: they never reach the network
// (an empty or inline frame, a frame of the page's own data or blobs).
bool isLocalDocument(std::string_view uri) {
  return uri == "about:blank" || uri == "about:srcdoc" || uri.starts_with("data:") ||
         uri.starts_with("blob:");
}

// What the window does with a navigation of a page on the embedded UI.
enum class Navigation { kLoad, kOpenInBrowser, kIgnore };

// The UI and local documents load in the window. Anything else is never loaded there; it goes
// to the user's browser only when the user started it (a click, a key) and it is not a redirect:
// frames, redirects and scripts setting the address on their own open nothing.
Navigation decideNavigation(bool new_window, std::string_view uri, bool user_gesture,
                            bool redirect) {
  if (!new_window && (isAppURI(uri) || isLocalDocument(uri))) {
    return Navigation::kLoad;
  }
  if (user_gesture && !redirect && (isWebURL(uri) || uri.starts_with("mailto:"))) {
    return Navigation::kOpenInBrowser;
  }
  return Navigation::kIgnore;
}

base::Status launchDefault(const std::string& url) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    std::string msg = err != nullptr ? err->message : "cannot open the browser";
    if (err != nullptr) g_error_free(err);
    return base::Fail(msg);
  }
  return {};
}

// Window events waiting for the page to ask for them; beyond this the oldest are dropped.
constexpr size_t kMaxQueuedEvents = 10000;

// The pending answer to one message of the page: the page's promise settles with the text given
// to Send (or with undefined when the answer is dropped unsent). Answers, unlike scripts run in
// the page, carry no user gesture, so nothing the page does after a call counts as the user's.
//
// The answer's value is built in the application's own JavaScript context (App::Impl's
// reply_context), never in the context of the message it answers: WebKit hands messages over in
// a context of its own that it retires after ten idle seconds, while an answer may be owed for
// minutes (the request for window events waits through a whole sign-in). Holding that context
// kept a retired JavaScript machine alive, built answers in it and ended it from here, at
// whatever moment the answer went. GTK thread only.
class Reply {
 public:
  explicit Reply(WebKitScriptMessageReply* reply)
      : box_(std::make_shared<Box>(webkit_script_message_reply_ref(reply))) {}

  void Send(JSCContext* context, const std::string& text) const {
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(box_->reply, value);
    g_object_unref(value);
  }

 private:
  struct Box {
    WebKitScriptMessageReply* reply;
    explicit Box(WebKitScriptMessageReply* r) : reply(r) {}
    Box(const Box&) = delete;
    Box& operator=(const Box&) = delete;
    ~Box() { webkit_script_message_reply_unref(reply); }
  };
  std::shared_ptr<Box> box_;
};

// The context in which the answers to the pages' messages are built: one for the process, made
// on the GTK thread by the first application and never ended. Ending a JavaScript machine while
// WebKit keeps others on the same thread is what the engine does worst (it ended the program
// inside JavaScriptCore, in the string table of the machine WebKit ended next), so the program
// never ends one.
JSCContext* replyContext() {
  static JSCContext* context = jsc_context_new();
  return context;
}

// The first render node of the machine's graphics devices ("/dev/dri/renderD128"), or /dev/null
// when it has none.
std::string renderDevice() {
  std::string first;
  GDir* dir = g_dir_open("/dev/dri", 0, nullptr);
  if (dir == nullptr) return "/dev/null";
  while (const char* name = g_dir_read_name(dir)) {
    std::string path = std::string("/dev/dri/") + name;
    if (std::string_view(name).starts_with("renderD") && (first.empty() || path < first)) {
      first = std::move(path);
    }
  }
  g_dir_close(dir);
  return first.empty() ? "/dev/null" : first;
}

// Views render without GPU compositing (hardware-acceleration-policy NEVER), yet by default GTK
// probes OpenGL when it connects to the display, and WebKit probes it again before its first web
// process starts (a GL context through GTK; an EGL display, to learn whether the web process may
// hand its frames over as DMA-BUF and which graphics device it should use); every probe loads the
// GL driver (Mesa with LLVM in software: about 100 ms of the program's CPU), all before the first
// paint. Frames of a view that is never composited are not handed over that way, so the program
// tells WebKit so (no DMA-BUF renderer) and names the device itself: the first render node, which
// is WebKit's own choice when EGL does not say, or /dev/null on a machine without one (the web
// process only opens it for buffers of the DMA-BUF renderer). GTK 3 and WebKitGTK have no calls
// for any of this, only these variables, which each process reads once as it starts. The program
// sets them (unless the user set them) for its own start and for WebKit's first web and network
// processes, and removes them once the first page load has started those: nothing the program
// starts later (the user's browser, agents, tools) sees them. Set while no other thread runs;
// removing only moves entries of the environment in place, which threads reading it
// concurrently tolerate.
class StartWithoutGL {
 public:
  StartWithoutGL() {
    for (auto& v : vars_) {
      v.ours = g_getenv(v.name) == nullptr;
      if (v.ours) g_setenv(v.name, v.value.c_str(), TRUE);
    }
  }
  StartWithoutGL(const StartWithoutGL&) = delete;
  StartWithoutGL& operator=(const StartWithoutGL&) = delete;
  ~StartWithoutGL() { End(); }

  void End() {
    for (auto& v : vars_) {
      if (v.ours) g_unsetenv(v.name);
      v.ours = false;
    }
  }

 private:
  struct Var {
    const char* name;
    std::string value;
    bool ours;
  };
  Var vars_[4] = {{"GDK_GL", "disable", false},
                  {"WEBKIT_DISABLE_COMPOSITING_MODE", "1", false},
                  {"WEBKIT_DISABLE_DMABUF_RENDERER", "1", false},
                  {"WEBKIT_WEB_RENDER_DEVICE_FILE", renderDevice(), false}};
};

// Starts the context's network process now rather than with the first page load, by giving it
// the cookie policy WebKit has by default (no third-party cookies), which it sends there. The
// process's start (loading its libraries, opening the data stores) then runs on the other core
// while the program builds its window, instead of competing with the web process, whose start
// decides the first paint.
void startNetworkProcess(WebKitWebContext* context) {
  webkit_cookie_manager_set_accept_policy(webkit_website_data_manager_get_cookie_manager(
                                              webkit_web_context_get_website_data_manager(context)),
                                          WEBKIT_COOKIE_POLICY_ACCEPT_NO_THIRD_PARTY);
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
  std::string secret;  // what the bridge script of this window sends with each message
  std::map<std::uint64_t, Reply> calls;  // answers owed to the page, by call number
  std::optional<Reply> events_request;   // the page's request for the next window events
  std::deque<std::string> events;        // [name, data] lines not yet delivered
};

struct App::Impl {
  AppOptions opts;
  std::thread::id gtk_thread = std::this_thread::get_id();
  WebKitWebContext* web_context = nullptr;
  GMainLoop* loop = nullptr;
  std::unique_ptr<StartWithoutGL> start_without_gl;  // until the first page load starts
  // Where the answers to the page's messages are built (see Reply).
  JSCContext* reply_context = nullptr;

  // GTK thread only.
  std::map<WindowID, WindowRec> windows;
  WindowID next_id = 1;
  WindowID main_id = 0;
  std::uint64_t next_call = 1;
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

  void startStep(std::string_view step, double epoch_ms = epochMilliseconds()) const {
    if (opts.on_start_step) opts.on_start_step(step, epoch_ms);
  }

  // The start steps of the first window (see AppOptions::on_start_step).
  void traceStart(WebKitUserContentManager* ucm, GtkWidget* win, WebKitWebView* view) {
    WebKitUserScript* script =
        webkit_user_script_new(kPaintScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    // The message is answered with undefined: the page waits for nothing.
    g_signal_connect(ucm, "script-message-with-reply-received::kelpwingStart",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply*, gpointer data) -> gboolean {
                       if (jsc_value_is_number(value)) {
                         static_cast<Impl*>(data)->startStep("painted", jsc_value_to_double(value));
                       }
                       return FALSE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kStartHandlerName,
                                                                           nullptr);
    g_signal_connect(win, "map-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer data) -> gboolean {
                       static_cast<Impl*>(data)->startStep("mapped");
                       g_signal_handlers_disconnect_by_data(w, data);
                       return FALSE;
                     }),
                     this);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       if (event == WEBKIT_LOAD_COMMITTED) self->startStep("committed");
                       if (event == WEBKIT_LOAD_FINISHED) self->startStep("loaded");
                     }),
                     this);
  }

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
    base::HandOver(boxed);
    // Always queued (never run in place), so the order of posts is the order of running.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          base::TakeOver(data);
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

  // Starts a page call on a thread of its own, unless max_calls are running already or the
  // system cannot start a thread; the error then is the page's answer.
  base::Status spawnCall(std::function<void()> fn) {
    std::lock_guard lock(workers_mu);
    std::erase_if(workers, [](const Worker& w) { return w.done->load(); });  // joins finished ones
    int cap = std::max(opts.max_calls, 1);
    if (std::cmp_greater_equal(workers.size(), cap)) {
      return base::Fail(
          fmt::format("слишком много одновременных вызовов ({}), повторите позже", cap));
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto thread = base::StartThread(opts.start_thread, [done, fn = std::move(fn)] {
      fn();
      done->store(true);
    });
    if (!thread) {
      base::log::Warn(fmt::format("page call: no thread: {}", thread.error().Message()));
      return base::Fail(base::Wrap(thread.error(), "не удалось начать вызов: %w"));
    }
    workers.push_back(Worker{done, std::move(*thread)});
    return {};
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
    if (!self->opts.content_security_policy.empty()) {
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  self->opts.content_security_policy.c_str());
      webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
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

  static gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer data) {
    auto* hd = static_cast<HandlerData*>(data);
    // A message left unanswered here is answered with undefined.
    hd->self->handleMessage(hd->id, value, reply);
    return TRUE;
  }

  void handleMessage(WindowID id, JSCValue* value, WebKitScriptMessageReply* reply) {
    WindowRec* w = find(id);
    // Only the embedded UI may call services; a page the window was led to elsewhere may not.
    if (w == nullptr || !isAppURI(webkit_web_view_get_uri(w->view))) return;
    if (!jsc_value_is_string(value)) return;
    GString_ text(jsc_value_to_string(value));
    std::string_view raw = text ? std::string_view(text.get()) : std::string_view();
    if (raw.size() > kMaxMessageBytes) return;
    auto msg = base::ParseJson(raw);
    if (!msg || !msg->is_object()) return;
    // The message handler is visible in every frame of the page; only the top frame's bridge
    // script knows the window's secret.
    auto secret = base::MemberString(*msg, "secret");
    if (!secret || !base::SameSecret(*secret, w->secret)) return;
    if (msg->contains("violation")) {
      reportViolation((*msg)["violation"]);
      return;
    }
    if (msg->contains("events")) {
      w->events_request = Reply(reply);  // a reloaded page's request replaces the old one
      deliverEvents(*w);
      return;
    }
    std::uint64_t call_id = next_call++;
    w->calls.insert_or_assign(call_id, Reply(reply));
    auto service = base::MemberString(*msg, "service").value_or("");
    auto method = base::MemberString(*msg, "method").value_or("");
    Json args = msg->contains("args") && (*msg)["args"].is_array() ? (*msg)["args"] : Json::array();

    Method fn;
    for (const auto& s : opts.services) {
      if (s.name != service) continue;
      if (auto it = s.methods.find(method); it != s.methods.end()) fn = it->second;
    }
    if (!fn) {
      answer(id, call_id, false, Json(fmt::format("unknown method {}.{}", service, method)));
      return;
    }
    auto started = spawnCall([this, id, call_id, fn = std::move(fn), args = std::move(args)] {
      base::Result<Json> r = base::Fail("call failed");
      try {
        r = fn(calls_ctx, args);
      } catch (const std::exception& e) {
        r = base::Fail(e.what());
      }
      Json out = r ? *r : Json(r.error().Message());
      bool ok = r.has_value();
      post([this, id, call_id, ok, out = std::move(out)] { answer(id, call_id, ok, out); });
    });
    if (!started) answer(id, call_id, false, Json(started.error().Message()));
  }

  void reportViolation(const Json& report) {
    if (!report.is_object()) return;
    if (opts.on_policy_violation) {
      opts.on_policy_violation(report);
      return;
    }
    base::log::Warn(fmt::format("Content-Security-Policy refused {} ({}) at {}:{}",
                                base::MemberString(report, "blocked").value_or(""),
                                base::MemberString(report, "directive").value_or(""),
                                base::MemberString(report, "source").value_or(""),
                                report.value("line", Json(0)).dump()));
  }

  void answer(WindowID id, std::uint64_t call_id, bool ok, const Json& value) {
    WindowRec* w = find(id);
    if (w == nullptr) return;
    auto it = w->calls.find(call_id);
    if (it == w->calls.end()) return;
    it->second.Send(reply_context, base::ToLine(Json{{"ok", ok}, {ok ? "value" : "error", value}}));
    w->calls.erase(it);
  }

  void queueEvent(WindowRec& w, const std::string& line) {
    if (w.events.size() >= kMaxQueuedEvents) {
      w.events.pop_front();
      base::log::Warn("window events pile up unread: the oldest is dropped");
    }
    w.events.push_back(line);
    deliverEvents(w);
  }

  void deliverEvents(WindowRec& w) {
    if (!w.events_request || w.events.empty()) return;
    std::string batch = "[";
    for (const auto& e : w.events) {
      if (batch.size() > 1) batch += ',';
      batch += e;
    }
    batch += ']';
    w.events.clear();
    Reply request = std::move(*w.events_request);
    w.events_request.reset();
    request.Send(reply_context, batch);
  }

  // ---- windows ----

  base::Result<WindowID> newWindow(const WindowOptions& o) {
    bool app_ui = !isWebURL(o.url);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    WindowID id = next_id++;
    std::string secret;
    if (app_ui) {
      secret = base::RandomHex(32);
      // Only the top frame, and only while it shows the embedded UI.
      std::string pattern = std::string(kOrigin) + "/*";
      const char* const allow[] = {pattern.c_str(), nullptr};
      WebKitUserScript* script = webkit_user_script_new(
          BridgeScript(secret, opts.services).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
      webkit_user_content_manager_add_script(ucm, script);
      webkit_user_script_unref(script);
      auto* hd = new HandlerData{this, id};
      g_signal_connect_data(
          ucm, "script-message-with-reply-received::kelpwing", G_CALLBACK(onScriptMessage), hd,
          [](gpointer d, GClosure*) { delete static_cast<HandlerData*>(d); }, GConnectFlags(0));
      webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandlerName,
                                                                             nullptr);
    }
    // Forms and tables gain nothing from GPU compositing, which costs the web process about
    // 90 MB and delays the first paint; the view starts with it off rather than switching later.
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);
    auto* view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                     "user-content-manager", ucm, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_unref(ucm);  // the view holds it

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), o.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), o.width > 0 ? o.width : 1024,
                                o.height > 0 ? o.height : 768);
    if (!o.name.empty()) gtk_widget_set_name(win, o.name.c_str());
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));

    windows[id] = WindowRec{id, win, view, app_ui, std::move(secret)};
    bool first = main_id == 0;
    if (first) main_id = id;
    if (first && opts.on_start_step) {
      traceStart(webkit_web_view_get_user_content_manager(view), win, view);
    }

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
      // The embedded UI stays in its window; links the user follows go to the user's browser.
      g_signal_connect(view, "decide-policy",
                       G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d,
                                      WebKitPolicyDecisionType type, gpointer data) -> gboolean {
                         return static_cast<Impl*>(data)->decidePolicy(d, type) ? TRUE : FALSE;
                       }),
                       this);
      // The window is named as the UI names its page, in the UI's language ("Келпвинг"); an
      // empty page title keeps the name the window was made with.
      g_signal_connect(view, "notify::title",
                       G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer w) {
                         const char* title = webkit_web_view_get_title(v);
                         if (title != nullptr && *title != '\0') {
                           gtk_window_set_title(GTK_WINDOW(w), title);
                         }
                       }),
                       win);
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
    start_without_gl.reset();  // the load started WebKit's processes
    gtk_widget_show_all(win);
    if (first) startStep("window");
    return id;
  }

  // Whether the decision was taken here (true) or left to WebKit's default.
  bool decidePolicy(WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return false;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string url = uri != nullptr ? uri : "";
    switch (decideNavigation(type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION, url,
                             webkit_navigation_action_is_user_gesture(action) != FALSE,
                             webkit_navigation_action_is_redirect(action) != FALSE)) {
      case Navigation::kLoad:
        return false;
      case Navigation::kOpenInBrowser:
        webkit_policy_decision_ignore(d);
        if (auto st = openBrowser(url); !st) {
          base::log::Warn(fmt::format("open {}: {}", base::Quote(url), st.error().Message()));
        }
        return true;
      case Navigation::kIgnore:
        webkit_policy_decision_ignore(d);
        return true;
    }
    return true;
  }

  base::Status openBrowser(const std::string& url) {
    return opts.open_browser ? opts.open_browser(url) : launchDefault(url);
  }

  base::Result<std::string> fileDialog(const DialogOptions& o, bool save) {
    auto paths = fileDialogPaths(o, save, false);
    if (!paths) return std::unexpected(paths.error());
    return paths->empty() ? std::string() : std::move(paths->front());
  }

  // The native chooser: a save dialog, or an open dialog of one or several files. GTK's has no
  // place for a message line: it is the title when the options give none.
  base::Result<std::vector<std::string>> fileDialogPaths(const DialogOptions& o, bool save,
                                                         bool multiple) {
    if (opts.answer_dialogs) return opts.answer_dialogs(o, save);
    GtkWindow* parent = nullptr;
    if (WindowRec* w = find(main_id)) parent = GTK_WINDOW(w->window);
    const std::string& title = o.title.empty() ? o.message : o.title;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.empty() ? nullptr : title.c_str(), parent,
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN,
        o.button.empty() ? nullptr : o.button.c_str(), nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (save) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      gtk_file_chooser_set_create_folders(chooser, o.can_create_folders ? TRUE : FALSE);
      if (!o.file_name.empty()) gtk_file_chooser_set_current_name(chooser, o.file_name.c_str());
    } else {
      gtk_file_chooser_set_select_multiple(chooser, multiple ? TRUE : FALSE);
    }
    if (!o.directory.empty()) gtk_file_chooser_set_current_folder(chooser, o.directory.c_str());
    for (const auto& f : o.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      std::string_view patterns = f.pattern;
      while (!patterns.empty()) {
        size_t end = std::min(patterns.find(';'), patterns.size());
        if (end > 0)
          gtk_file_filter_add_pattern(filter, std::string(patterns.substr(0, end)).c_str());
        patterns.remove_prefix(std::min(end + 1, patterns.size()));
      }
      gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
    std::vector<std::string> paths;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
      GSList* files = gtk_file_chooser_get_filenames(chooser);
      for (GSList* f = files; f != nullptr; f = f->next) {
        GString_ file(static_cast<char*>(f->data));
        if (file) paths.emplace_back(file.get());
      }
      g_slist_free(files);
    }
    g_object_unref(dialog);
    return paths;
  }

  // The page's downloads: the save dialog (or the options' stand-in) off the GTK thread, the
  // outcome to the UI's windows as the event "download".
  void watchDownloads(const std::vector<std::string>& languages) {
    downloads::Watch(
        web_context,
        downloads::Hooks{
            .app_window =
                [this](WebKitWebView* view) {
                  return std::ranges::any_of(windows, [view](const auto& w) {
                    return w.second.app_ui && w.second.view == view;
                  });
                },
            .in_background = [this](std::function<void()> fn) { return spawnCall(std::move(fn)); },
            .on_gtk = [this](std::function<void()> fn) { return post(std::move(fn)); },
            .ask = opts.save_download ? opts.save_download
                                      : [this](const DialogOptions& o) {
                                          return onGtk<std::string>(
                                              [this, o] { return fileDialog(o, true); });
                                        },
            .tell =
                [this](const Json& payload) {
                  std::string line = base::ToLine(Json::array({Json("download"), payload}));
                  for (auto& [id, w] : windows) {
                    if (w.app_ui) queueEvent(w, line);
                  }
                },
            .english = !languages.empty() && !languages.front().starts_with("ru"),
        });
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
  auto without_gl = std::make_unique<StartWithoutGL>();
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
  impl->start_without_gl = std::move(without_gl);
  impl->startStep("display");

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
  // One window on pages served from inside the program: no page or resource caches to keep for
  // browsing back and forth.
  webkit_web_context_set_cache_model(impl->web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(impl->web_context, kScheme, &Impl::onSchemeRequest,
                                         impl.get(), nullptr);
  impl->watchDownloads(UseSystemLanguages(impl->web_context));
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  impl->loop = g_main_loop_new(nullptr, FALSE);
  impl->reply_context = replyContext();
  startNetworkProcess(impl->web_context);
  return std::unique_ptr<App>(new App(std::move(impl)));
}

base::Status App::Run() {
  Impl& d = *impl_;
  if (d.ran) return base::Fail("application already ran");
  d.ran = true;
  d.start_without_gl.reset();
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
  // The page's calls learn of the shutdown before the hook runs, so none that ends meanwhile
  // starts work the hook's clean-up would miss; they are waited for after it.
  d.calls_ctx.Cancel();
  if (d.opts.on_shutdown) d.opts.on_shutdown();
  d.joinCalls();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return {};
}

void App::Emit(std::string_view name, const Json& data) {
  std::string line = base::ToLine(Json::array({Json(name), data}));
  impl_->post([d = impl_.get(), line = std::move(line)] {
    for (auto& [id, w] : d->windows) {
      if (w.app_ui) d->queueEvent(w, line);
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

base::Result<std::vector<std::string>> App::OpenFilesDialog(const DialogOptions& options) {
  return impl_->onGtk<std::vector<std::string>>(
      [d = impl_.get(), options] { return d->fileDialogPaths(options, false, true); });
}

base::Status App::OpenURL(std::string_view url) {
  std::string u(url);
  GUri* parsed = g_uri_parse(u.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return base::Fail(fmt::format("parse {}: invalid URL", base::Quote(url)));
  g_uri_unref(parsed);
  if (auto st = CheckLink(url); !st) return st;
  return impl_->openBrowser(u);
}

void App::Quit() {
  impl_->post([d = impl_.get()] {
    if (d->loop != nullptr) g_main_loop_quit(d->loop);
  });
}

}  // namespace kelpwing::shell
