#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "grelkin/browser/browser.h"
#include "grelkin/cdp/cdp.h"
#include "grelkin/cdp/connect.h"
#include "grelkin/cdp/internal.h"

namespace grelkin::cdp {

using internal::wrapf;
using kelpwing::base::Fail;
using kelpwing::base::Is;
using kelpwing::base::StringField;

namespace {

constexpr auto kEvalTimeout = std::chrono::seconds(90);
constexpr auto kDetachTimeout = std::chrono::seconds(2);
constexpr auto kNavigateTimeout = std::chrono::seconds(20);
constexpr auto kNavigatePoll = std::chrono::milliseconds(300);
// Functions at least this long are kept in the page and called by name (see Eval).
constexpr size_t kBindAbove = 1024;
constexpr std::string_view kBoundTable = "__kelpwingBound";
constexpr std::string_view kUnbound = "__kelpwing_unbound";
const kelpwing::base::ErrorKind kErrUnbound{"функция ещё не передана странице"};

constexpr std::string_view kTelegramHost = "web.telegram.org";
constexpr std::string_view kInstagramHost = "instagram.com";

// The script runs inside an async function so that promises are awaited, and its value comes
// back as JSON text: evaluation results by value lose undefined members and throw on cycles.
std::string wrapExpression(std::string_view expr) {
  return fmt::format(
      "(async () => {{ try {{ const v = await ({}\n); return JSON.stringify({{ok: true, value: "
      "v}}); "
      "}} catch (e) {{ return JSON.stringify({{ok: false, error: String((e && e.message) || (e && "
      "e.type) || e)}}); }} }})()",
      expr);
}

std::string firstLine(std::string_view s) {
  auto nl = s.find('\n');
  return std::string(kelpwing::base::text::TrimSpace(s.substr(0, nl)));
}

}  // namespace

const Site kTelegramWeb{[](std::string_view url) {
                          auto u = ParseURL(url);
                          if (!u || u->host != kTelegramHost) return false;
                          return u->path == "/k" || u->path.starts_with("/k/");
                        },
                        fmt::format("https://{}/k/", kTelegramHost)};

const Site kInstagramWeb{[](std::string_view url) {
                           auto u = ParseURL(url);
                           if (!u) return false;
                           std::string_view host = u->host;
                           if (host.starts_with("www.")) host.remove_prefix(4);
                           return host == kInstagramHost;
                         },
                         fmt::format("https://www.{}/", kInstagramHost)};

// ---- Browser ----

Result<Version> Browser::Version(const Context& ctx) {
  Json r;
  if (auto st = conn_->Call(ctx, "", "Browser.getVersion", Json(), &r); !st)
    return Fail(st.error());
  return cdp::Version{StringField(r, "product"), StringField(r, "protocolVersion"),
                      StringField(r, "userAgent"), StringField(r, "jsVersion")};
}

Result<std::vector<Tab>> Browser::Tabs(const Context& ctx) {
  Json r;
  if (auto st = conn_->Call(ctx, "", "Target.getTargets", Json(), &r); !st) return Fail(st.error());
  std::vector<Tab> tabs;
  if (r.is_object() && r.contains("targetInfos") && r["targetInfos"].is_array()) {
    for (const Json& t : r["targetInfos"]) {
      Tab tab{StringField(t, "targetId"), StringField(t, "type"), StringField(t, "url"),
              StringField(t, "title")};
      if (tab.type == "page") tabs.push_back(std::move(tab));
    }
  }
  return tabs;
}

Result<std::unique_ptr<Page>> Browser::Page(const Context& ctx, const Site& site) {
  auto tabs = Tabs(ctx);
  if (!tabs) return Fail(tabs.error());
  if (site.match) {
    for (const Tab& t : *tabs) {
      if (site.match(t.url)) return Attach(ctx, t.id);
    }
  }
  return Open(ctx, site.url);
}

Result<std::unique_ptr<Page>> Browser::Open(const Context& ctx, std::string_view url) {
  Json r;
  auto st = conn_->Call(ctx, "", "Target.createTarget", Json{{"url", url}}, &r);
  if (!st) return Fail(wrapf(st.error(), fmt::format("не открыть вкладку {}: ", url), ""));
  return Attach(ctx, StringField(r, "targetId"));
}

Result<std::unique_ptr<Page>> Browser::Attach(const Context& ctx, std::string_view target_id) {
  Json r;
  auto st = conn_->Call(ctx, "", "Target.attachToTarget",
                        Json{{"targetId", target_id}, {"flatten", true}}, &r);
  if (!st) return Fail(wrapf(st.error(), "не подключиться к вкладке: ", ""));
  return std::make_unique<cdp::Page>(conn_, std::string(target_id), StringField(r, "sessionId"));
}

Status Browser::Activate(const Context& ctx, std::string_view target_id) {
  return conn_->Call(ctx, "", "Target.activateTarget", Json{{"targetId", target_id}});
}

// ---- Page ----

std::optional<Error> Page::Err() const {
  if (auto e = conn_->Err()) return e;
  if (conn_->Detached(session_id_)) return Error(kErrSessionGone);
  return std::nullopt;
}

void Page::Close() {
  if (Err()) return;
  auto ctx = Context::Background().WithTimeout(kDetachTimeout);
  (void)conn_->Call(ctx, "", "Target.detachFromTarget", Json{{"sessionId", session_id_}});
}

Result<std::string> Page::URL(const Context& ctx) {
  Json v;
  if (auto st = EvalExpr(ctx, "location.href", &v); !st) return Fail(st.error());
  if (!v.is_string()) return Fail("страница вернула не адрес");
  return v.get<std::string>();
}

Status Page::Eval(const Context& ctx, std::string_view fn, const std::optional<Json>& arg,
                  Json* out) {
  std::string encoded = "undefined";
  if (arg) {
    try {
      encoded = arg->dump();
    } catch (const Json::exception& e) {
      return Fail(fmt::format("не закодировать аргумент: {}", e.what()));
    }
  }
  if (fn.size() < kBindAbove) return run(ctx, fmt::format("({})({})", fn, encoded), out);
  // A long function goes to the page once: it is kept there under a name made of its text's
  // hash and called by that name; a page that no longer has it (a new document) gets it again.
  const std::string name = fmt::format("{:016x}", std::hash<std::string_view>{}(fn));
  const std::string call =
      fmt::format("((globalThis.{0} || {{}})['{1}'] || (() => {{ throw '{2}'; }}))({3})",
                  kBoundTable, name, kUnbound, encoded);
  const std::string bind = fmt::format(
      "(() => {{ (globalThis.{0} = globalThis.{0} || {{}})['{1}'] = ({2}\n); return true; }})()",
      kBoundTable, name, fn);
  // A document that replaces the page between the binding and the call (a load still under way)
  // has lost the function again: it gets it once more.
  Status st = run(ctx, call, out);
  for (int attempt = 0; attempt < 3 && !st && Is(st.error(), kErrUnbound); ++attempt) {
    if (auto b = run(ctx, bind, nullptr); !b) return b;
    st = run(ctx, call, out);
  }
  return st;
}

Status Page::EvalExpr(const Context& ctx, std::string_view expr, Json* out) {
  return run(ctx, std::string(expr), out);
}

Status Page::run(const Context& ctx, const std::string& expr, Json* out) {
  Context rctx = ctx.WithTimeout(kEvalTimeout);
  Json r;
  auto st = conn_->Call(
      rctx, session_id_, "Runtime.evaluate",
      Json{{"expression", wrapExpression(expr)}, {"awaitPromise", true}, {"returnByValue", true}},
      &r);
  if (!st) {
    if (!ctx.Done() && Is(st.error(), kelpwing::base::kDeadlineExceeded)) {
      return Fail(fmt::format("страница не ответила за {}", FormatDuration(kEvalTimeout)));
    }
    return st;
  }
  if (r.is_object()) {
    if (auto ex = r.find("exceptionDetails"); ex != r.end() && ex->is_object()) {
      std::string msg = StringField(*ex, "text");
      if (auto exc = ex->find("exception"); exc != ex->end()) {
        std::string desc = firstLine(StringField(*exc, "description"));
        if (!desc.empty()) msg = desc;
      }
      return Fail(fmt::format("ошибка в странице: {}", msg));
    }
  }
  const Json* res = r.is_object() && r.contains("result") ? &r["result"] : nullptr;
  const Json* value =
      res && res->is_object() && res->contains("value") ? &(*res)["value"] : nullptr;
  if (!value || !value->is_string()) {
    return Fail(fmt::format("страница вернула не то, что ждали ({})",
                            res ? StringField(*res, "type") : ""));
  }
  auto parsed = kelpwing::base::ParseJson(value->get<std::string>());
  if (!parsed || !parsed->is_object() || !(*parsed)["ok"].is_boolean()) {
    Error cause = parsed ? Error("не объект ответа") : parsed.error();
    return Fail(wrapf(cause, "страница вернула не JSON: ", ""));
  }
  Json& obj = *parsed;
  if (!obj["ok"].get<bool>()) {
    if (StringField(obj, "error") == kUnbound) return Fail(Error(kErrUnbound));
    return Fail(fmt::format("ошибка в странице: {}", StringField(obj, "error")));
  }
  if (out && obj.contains("value") && !obj["value"].is_null()) *out = std::move(obj["value"]);
  return {};
}

Status Page::Navigate(const Context& ctx, std::string_view url) {
  struct DocumentState {
    double origin = 0;
    bool ready = false;
  };
  auto probe = [&]() -> Result<DocumentState> {
    Json v;
    auto st = Eval(ctx,
                   "() => ({ origin: performance.timeOrigin, ready: document.readyState !== "
                   "'loading' })",
                   std::nullopt, &v);
    if (!st) return Fail(st.error());
    DocumentState d;
    if (v.is_object()) {
      if (v["origin"].is_number()) d.origin = v["origin"].get<double>();
      if (v["ready"].is_boolean()) d.ready = v["ready"].get<bool>();
    }
    return d;
  };

  double old_origin = 0;
  if (auto d = probe()) old_origin = d->origin;

  Json r;
  if (auto st = conn_->Call(ctx, session_id_, "Page.navigate", Json{{"url", url}}, &r); !st) {
    return st;
  }
  if (std::string e = StringField(r, "errorText"); !e.empty())
    return Fail(fmt::format("{} at {}", e, url));
  const bool same_document = StringField(r, "loaderId").empty();

  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < kNavigateTimeout) {
    if (auto st = browser::Sleep(ctx, kNavigatePoll); !st) return st;
    auto d = probe();
    if (!d) {
      if (Is(d.error(), kErrSessionGone) || Is(d.error(), kErrConnectionLost)) {
        return Fail(d.error());
      }
      continue;
    }
    if (d->ready && (same_document || old_origin == 0 || d->origin != old_origin)) return {};
  }
  return Fail(fmt::format("страница {} не загрузилась", url));
}

}  // namespace grelkin::cdp
