#include "grelkin/ig/ig.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <unordered_set>

#include "base/json.h"
#include "base/text.h"
#include "grelkin/names/names.h"

namespace grelkin::ig {

namespace {

using Json = nlohmann::json;
using kelpwing::base::ReadField;
using kelpwing::base::ReadList;

constexpr std::array<std::string_view, 7> kBlockedStatuses = {
    kStatusCaptcha,      kStatusRateLimited, kStatusLoginRequired,   kStatusPageUnavailable,
    kStatusNetworkError, kStatusNavError,    kStatusFollowersDialog,
};

}  // namespace

bool BlockedStatus(std::string_view status) {
  for (auto s : kBlockedStatuses) {
    if (s == status) return true;
  }
  return false;
}

void to_json(Json& j, const Match& m) {
  j = Json{{"person", m.person},
           {"query", m.query},
           {"username", m.username},
           {"full_name", m.full_name},
           {"profile_url", m.profile_url},
           {"matched_text", m.matched_text},
           {"score", m.score},
           {"confidence", m.confidence}};
}

void to_json(Json& j, const Result& r) {
  j = Json::object();
  j["profile"] = r.profile;
  if (!r.matches.empty()) j["matches"] = r.matches;
  j["status"] = r.status;
  if (!r.error.empty()) j["error"] = r.error;
}

std::optional<Match> DecodeMatch(const Json& j) {
  Match m;
  if (j.is_null()) return m;
  if (!j.is_object()) return std::nullopt;
  if (!ReadField(j, "person", m.person) || !ReadField(j, "query", m.query) ||
      !ReadField(j, "username", m.username) || !ReadField(j, "full_name", m.full_name) ||
      !ReadField(j, "profile_url", m.profile_url) ||
      !ReadField(j, "matched_text", m.matched_text) || !ReadField(j, "score", m.score) ||
      !ReadField(j, "confidence", m.confidence)) {
    return std::nullopt;
  }
  return m;
}

std::optional<Result> DecodeResult(const Json& j) {
  Result r;
  if (j.is_null()) return r;
  if (!j.is_object()) return std::nullopt;
  if (!ReadField(j, "profile", r.profile) || !ReadField(j, "status", r.status) ||
      !ReadField(j, "error", r.error)) {
    return std::nullopt;
  }
  if (!ReadList(j, "matches", r.matches, DecodeMatch)) return std::nullopt;
  return r;
}

namespace {

using kelpwing::base::Context;
using kelpwing::base::Error;
using kelpwing::base::Fail;
using kelpwing::base::Status;
using kelpwing::base::Wrap;
using namespace std::chrono_literals;

constexpr int64_t kDefaultNameVariants = 8;
constexpr int64_t kDefaultResultScrolls = 12;
constexpr auto kDefaultScrollPause = 600ms;
constexpr auto kDefaultProfileTimeout = 300s;
constexpr auto kDefaultCallTimeout = 90s;
constexpr auto kAfterHome = 2s;
constexpr auto kAfterProfile = 1500ms;
constexpr auto kAfterTyping = 1200ms;
constexpr auto kDialogTimeout = 12s;
constexpr auto kDialogInterval = 300ms;

constexpr std::string_view kLoginRequiredText = "требуется вход";
constexpr std::string_view kNoCounterText = "не найден счётчик подписчиков";

constexpr std::array<std::string_view, 24> kTechnicalPaths = {
    "about",  "accounts",  "api",     "ar",      "blog",    "business", "challenge", "developer",
    "direct", "directory", "explore", "graphql", "help",    "invites",  "legal",     "oauth",
    "p",      "privacy",   "reel",    "reels",   "stories", "terms",    "tv",        "web"};
constexpr std::string_view kCheckURLMarkers[] = {"/challenge", "/checkpoint"};
constexpr std::string_view kCheckTexts[] = {"confirm you're human",
                                            "confirm you’re human",
                                            "подтвердите, что вы человек",
                                            "i'm not a robot",
                                            "я не робот",
                                            "recaptcha",
                                            "captcha",
                                            "подозрительн",
                                            "unusual activity",
                                            "необычная активность",
                                            "verify it's you",
                                            "verify your account",
                                            "подтвердите свою личность",
                                            "подтвердите, что это вы",
                                            "help us confirm",
                                            "подозрительная попытка входа",
                                            "we detected"};
constexpr std::string_view kRateTexts[] = {"please wait a few minutes", "подождите несколько минут",
                                           "try again later",           "повторите попытку позже",
                                           "too many requests",         "слишком много запросов"};
constexpr std::string_view kUnavailableTexts[] = {"page isn't available",
                                                  "page isn’t available",
                                                  "page not available",
                                                  "страница недоступна",
                                                  "this content isn't available",
                                                  "content isn't available",
                                                  "sorry, this page",
                                                  "ссылка устарела",
                                                  "недоступн"};
constexpr std::string_view kNetworkMarkers[] = {"err_timed_out",
                                                "err_tunnel_connection_failed",
                                                "err_proxy_connection_failed",
                                                "err_connection",
                                                "err_name_not_resolved",
                                                "err_internet_disconnected",
                                                "err_address_unreachable",
                                                "err_network_changed",
                                                "net::",
                                                "timeout"};

// The first visible search input of the followers dialog, in the order of preference. An input
// of the site's own navigation (its global search box) is never the dialog's.
#define KW_FIND_INPUT                                                                    \
  "const findInput = () => {"                                                            \
  "  const sels = ['div[role=\"dialog\"] input[placeholder*=\"Search\" i]',"             \
  "    'div[role=\"dialog\"] input[placeholder*=\"Поиск\" i]',"                     \
  "    'div[role=\"dialog\"] input[type=\"text\"]', 'input[placeholder*=\"Search\" i]'," \
  "    'input[placeholder*=\"Поиск\" i]', 'input[type=\"text\"]'];"                 \
  "  const nav = 'nav, [role=\"navigation\"], [role=\"search\"], [role=\"banner\"]';"    \
  "  for (const s of sels) for (const el of document.querySelectorAll(s))"               \
  "    if (el.offsetParent !== null && !el.closest(nav)) return el;"                     \
  "  return null;"                                                                       \
  "};"

// The text searched for check, limit and unavailability notices is where Instagram shows them:
// its dialogs and alerts, and the whole page only when it is not a profile (an error or check
// page has no profile header). A profile's own words (its bio, its posts, the footer) never
// count: "Доставка недоступна" in a bio is not a blocked page.
constexpr std::string_view kStateScript = R"JS(() => {
  const body = document.body;
  const visible = (el) => el.offsetParent !== null || el.getClientRects().length > 0;
  const notices = Array.from(document.querySelectorAll(
      'div[role="dialog"], [role="alertdialog"], [role="alert"]'))
      .filter(visible).map((el) => String(el.innerText || ''));
  const profile = !!document.querySelector('main header, header section, header h1, header h2');
  if (!profile && body) notices.push(String(body.innerText || ''));
  const marks = ['recaptcha', 'captcha', 'hcaptcha', 'funcaptcha', 'arkose'];
  const frame = Array.from(document.querySelectorAll('iframe, frame')).some((f) => {
    const src = String(f.getAttribute('src') || f.src || '').toLowerCase();
    return marks.some((m) => src.includes(m));
  });
  const cookie = document.cookie.split(';').some((c) => c.trim().startsWith('ds_user_id='));
  const form = !!document.querySelector(
      'input[name="username"], input[name="password"], form[action*="/accounts/login"]');
  return {
    url: String(location.href).toLowerCase(),
    text: notices.join('\n').slice(0, 4000).toLowerCase(),
    captcha_frame: frame,
    login: !cookie || form,
  };
})JS";

constexpr std::string_view kInputVisibleScript =
    "() => { " KW_FIND_INPUT " return !!findInput(); }";

constexpr std::string_view kLinksScript = R"JS(() =>
  Array.from(document.querySelectorAll('a, [role="link"], [role="button"], button')).map((el) => ({
    text: String(el.innerText || el.textContent || '').replace(/\s+/g, ' ').trim().slice(0, 80),
    href: el.getAttribute('href') || '',
  })))JS";

constexpr std::string_view kClickScript = R"JS((i) => {
  const el = document.querySelectorAll('a, [role="link"], [role="button"], button')[i];
  if (!el) return false;
  el.click();
  return true;
})JS";

constexpr std::string_view kTypeScript = "(q) => { " KW_FIND_INPUT R"JS(
  const el = findInput();
  if (!el) return false;
  el.focus();
  const proto = Object.getPrototypeOf(el);
  const desc = Object.getOwnPropertyDescriptor(proto, 'value') ||
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value');
  const set = (v) => desc.set.call(el, v);
  set('');
  el.dispatchEvent(new Event('input', {bubbles: true}));
  set(q);
  el.dispatchEvent(new Event('input', {bubbles: true}));
  el.dispatchEvent(new Event('change', {bubbles: true}));
  return true;
})JS";

constexpr std::string_view kRowsScript = R"JS((tech) => {
  const root = document.querySelector('div[role="dialog"]') || document.body;
  const nav = 'nav, [role="navigation"], [role="search"], [role="banner"]';
  const collapse = (s) => String(s || '').replace(/\s+/g, ' ').trim();
  const re = /^[A-Za-z0-9._]{1,30}$/;
  const skip = /^follow|following|подпис/i;
  const seen = new Set();
  const rows = [];
  for (const a of root.querySelectorAll('a[href]')) {
    if (a.closest(nav)) continue;  // the site's global search and menus, not the followers
    let u;
    try { u = new URL(a.getAttribute('href'), location.href); } catch (e) { continue; }
    if (u.hostname.toLowerCase().replace(/^www\./, '') !== 'instagram.com') continue;
    const parts = u.pathname.split('/').filter((x) => x);
    if (parts.length !== 1) continue;
    const username = parts[0];
    if (!re.test(username) || tech.includes(username.toLowerCase())) continue;
    const url = 'https://www.instagram.com/' + username + '/';
    if (seen.has(url)) continue;
    let row = a, el = a;
    let found = false;
    for (let i = 0; i < 7 && el.parentElement; i++) {
      el = el.parentElement;
      const t = collapse(el.innerText);
      if (t.includes(username) && t.length > username.length) { row = el; found = true; break; }
    }
    if (!found) row = el;
    const text = collapse(row.innerText) || collapse(a.innerText);
    const lines = String(row.innerText || '').split(/\r?\n/).map(collapse).filter((x) => x);
    const full = lines.find((l) => l !== username && !skip.test(l)) || '';
    seen.add(url);
    rows.push({username, full_name: full, profile_url: url, row_text: text});
  }
  return rows;
})JS";

constexpr std::string_view kScrollScript = R"JS(() => {
  const d = document.querySelector('div[role="dialog"]');
  if (!d) return false;
  let best = null, excess = 20;
  for (const el of [d, ...d.querySelectorAll('*')]) {
    const x = el.scrollHeight - el.clientHeight;
    if (x > excess) { best = el; excess = x; }
  }
  const el = best || d;
  const before = el.scrollTop;
  el.scrollTop = before + Math.max(240, Math.floor(el.clientHeight * 0.85));
  return el.scrollTop !== before;
})JS";

bool isUsername(std::string_view s) {
  if (s.empty() || s.size() > 30) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_')) return false;
  }
  return true;
}

bool technical(std::string_view lower_name) {
  return std::find(kTechnicalPaths.begin(), kTechnicalPaths.end(), lower_name) !=
         kTechnicalPaths.end();
}

template <size_t N>
std::string_view firstIn(std::string_view text, const std::string_view (&markers)[N]) {
  for (std::string_view m : markers) {
    if (text.find(m) != std::string_view::npos) return m;
  }
  return {};
}

const re2::RE2& counterPattern() {
  static const re2::RE2 re("(?i)^[\\d\\s.,]+(?:k|m|тыс\\.?|млн\\.?)?\\s*(?:followers?|подписчик)");
  return re;
}

int rank(const Match& m) {
  int weight = m.confidence == names::kHigh     ? 3
               : m.confidence == names::kMedium ? 2
               : m.confidence == names::kLow    ? 1
                                                : 0;
  return weight * 1000 + int(m.score);
}

std::optional<Row> decodeRow(const Json& j) {
  using kelpwing::base::ReadField;
  if (!j.is_object()) return std::nullopt;
  Row r;
  if (!ReadField(j, "username", r.username) || !ReadField(j, "full_name", r.full_name) ||
      !ReadField(j, "profile_url", r.profile_url) || !ReadField(j, "row_text", r.row_text))
    return std::nullopt;
  return r;
}

}  // namespace

std::string NormalizeProfileURL(std::string_view link) {
  auto l = browser::ParseLink(link);
  if (!l || (l->host != kHost && l->host != kShortHost)) return "";
  std::string_view path = l->path;
  std::string_view first;
  while (!path.empty()) {
    while (path.starts_with('/')) path.remove_prefix(1);
    const size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash);
    if (!part.empty()) {
      first = part;
      break;
    }
  }
  first = kelpwing::base::text::TrimSpace(first);
  if (first.starts_with('@')) first.remove_prefix(1);
  if (technical(kelpwing::base::text::ToLower(first)) || !isUsername(first)) return "";
  return fmt::format("https://{}/{}/", kWWWHost, first);
}

std::pair<std::string, std::string> ClassifyNavError(std::string_view error) {
  const std::string lower = kelpwing::base::text::ToLower(error);
  if (!firstIn(lower, kNetworkMarkers).empty()) {
    return {std::string(kStatusNetworkError),
            "страница не загрузилась (возможны VPN, прокси, регион или нет связи): " +
                std::string(kelpwing::base::text::CutAtBoundary(error, 160))};
  }
  return {std::string(kStatusNavError),
          std::string(kelpwing::base::text::CutAtBoundary(error, 200))};
}

kelpwing::base::Result<Searcher> Open(const Context& ctx, browser::Page& page, Options opts) {
  if (opts.max_name_variants <= 0) opts.max_name_variants = kDefaultNameVariants;
  if (opts.max_result_scrolls <= 0) opts.max_result_scrolls = kDefaultResultScrolls;
  if (opts.scroll_pause <= std::chrono::steady_clock::duration::zero())
    opts.scroll_pause = kDefaultScrollPause;
  if (opts.profile_timeout <= std::chrono::steady_clock::duration::zero())
    opts.profile_timeout = kDefaultProfileTimeout;
  if (opts.call_timeout <= std::chrono::steady_clock::duration::zero())
    opts.call_timeout = kDefaultCallTimeout;
  if (!opts.clock) opts.clock = &browser::RealClock();
  Searcher s(page, std::move(opts));

  std::string url = page.URL(ctx).value_or("");
  if (url.find(kHost) == std::string::npos) {
    if (auto st = page.Navigate(ctx, fmt::format("https://{}/", kWWWHost)); !st) {
      return Fail(Wrap(st.error(), "не открыть Instagram: %w"));
    }
    if (auto st = s.opts_.clock->Sleep(ctx, kAfterHome); !st) return Fail(st.error());
  }
  if (auto state = s.pageState(ctx); state && state->status == kStatusLoginRequired) {
    return Fail(Wrap(Error(kErrNotLoggedIn), "%w (" + state->message + ")"));
  }
  return s;
}

void Searcher::Close() { page_->Close(); }

Status Searcher::eval(const Context& ctx, std::string_view fn, const std::optional<Json>& arg,
                      Json* out) {
  auto cctx = ctx.WithTimeout(opts_.call_timeout);
  auto st = page_->Eval(cctx, fn, arg, out);
  if (!st && !ctx.Done() && cctx.Done()) {
    return Fail(
        fmt::format("Instagram не ответил за {} с",
                    std::chrono::duration_cast<std::chrono::seconds>(opts_.call_timeout).count()));
  }
  return st;
}

std::optional<Searcher::State> Searcher::pageState(const Context& ctx) {
  Json v;
  if (!eval(ctx, kStateScript, std::nullopt, &v) || !v.is_object()) return std::nullopt;
  std::string url, text;
  bool frame = false, login = false;
  using kelpwing::base::ReadField;
  if (!ReadField(v, "url", url) || !ReadField(v, "text", text) ||
      !ReadField(v, "captcha_frame", frame) || !ReadField(v, "login", login))
    return std::nullopt;
  if (!firstIn(url, kCheckURLMarkers).empty())
    return State{std::string(kStatusCaptcha), "страница проверки Instagram"};
  if (frame) return State{std::string(kStatusCaptcha), "капча на странице"};
  if (auto m = firstIn(text, kCheckTexts); !m.empty())
    return State{std::string(kStatusCaptcha), fmt::format("на странице: «{}»", m)};
  if (auto m = firstIn(text, kRateTexts); !m.empty())
    return State{std::string(kStatusRateLimited), fmt::format("на странице: «{}»", m)};
  if (auto m = firstIn(text, kUnavailableTexts); !m.empty())
    return State{std::string(kStatusPageUnavailable),
                 fmt::format("на странице: «{}» (закрытый профиль, блокировка или регион)", m)};
  if (login || url.find("/accounts/login") != std::string::npos)
    return State{std::string(kStatusLoginRequired), std::string(kLoginRequiredText)};
  return std::nullopt;
}

Status Searcher::openFollowers(const Context& ctx) {
  Json visible;
  if (auto st = eval(ctx, kInputVisibleScript, std::nullopt, &visible); !st) return st;
  if (visible == true) return {};
  Json links;
  if (auto st = eval(ctx, kLinksScript, std::nullopt, &links); !st) return st;
  if (!links.is_array()) return Fail(std::string(kNoCounterText));
  auto field = [](const Json& el, const char* key) {
    return el.is_object() && el.contains(key) && el[key].is_string() ? el[key].get<std::string>()
                                                                     : std::string();
  };
  std::optional<size_t> at;
  for (size_t i = 0; i < links.size() && !at; i++) {
    const std::string link = field(links[i], "href");
    std::string_view href = link;
    if (href.ends_with('/')) href.remove_suffix(1);
    if (href.ends_with("/followers")) at = i;
  }
  for (size_t i = 0; i < links.size() && !at; i++) {
    const std::string text(kelpwing::base::text::TrimSpace(field(links[i], "text")));
    if (re2::RE2::PartialMatch(text, counterPattern())) at = i;
  }
  if (!at) return Fail(std::string(kNoCounterText));
  Json clicked;
  if (auto st = eval(ctx, kClickScript, Json(*at), &clicked); !st) return st;
  if (clicked != true) return Fail(std::string(kNoCounterText));
  std::optional<Error> failure;
  const bool open = browser::WaitUntil(ctx, *opts_.clock, kDialogTimeout, kDialogInterval, [&] {
    Json v;
    auto st = eval(ctx, kInputVisibleScript, std::nullopt, &v);
    if (!st) {
      failure = st.error();
      return true;
    }
    return v == true;
  });
  if (failure) return Fail(*failure);
  if (!open) {
    if (auto err = ctx.Err()) return Fail(*err);
    return Fail("окно подписчиков не открылось");
  }
  return {};
}

std::vector<Match> Searcher::searchOne(const Context& ctx, std::string_view person,
                                       std::string_view query) {
  std::vector<Match> out;
  Json typed;
  if (!eval(ctx, kTypeScript, Json(query), &typed) || typed != true) return out;
  if (!opts_.clock->Sleep(ctx, kAfterTyping)) return out;
  static const Json tech = [] {
    Json t = Json::array();
    for (auto p : kTechnicalPaths) t.push_back(p);
    return t;
  }();
  std::unordered_set<std::string> seen;
  int idle = 0;
  for (int64_t pass = 0; pass < opts_.max_result_scrolls && !ctx.Done(); pass++) {
    Json rows;
    if (!eval(ctx, kRowsScript, tech, &rows) || !rows.is_array()) break;
    bool added = false;
    for (const Json& j : rows) {
      auto row = decodeRow(j);
      if (!row) continue;
      const int score = names::MatchScore(query, row->row_text, row->username, row->full_name);
      if (score <= 0) continue;
      std::string key = NormalizeProfileURL(row->profile_url);
      if (key.empty()) key = row->profile_url;
      if (!seen.insert(key).second) continue;
      added = true;
      out.push_back(
          Match{std::string(person), std::string(query), row->username, row->full_name, key,
                row->row_text, score,
                names::Confidence(person, opts_.surname_first, int(opts_.max_name_variants),
                                  row->username, row->full_name, row->row_text)});
    }
    idle = added ? 0 : idle + 1;
    if (idle >= 2) break;
    Json moved;
    if (!eval(ctx, kScrollScript, std::nullopt, &moved) || moved != true) break;
    if (!opts_.clock->Sleep(ctx, opts_.scroll_pause)) break;
  }
  return out;
}

Result Searcher::Search(const Context& parent, std::string_view profile,
                        const std::vector<std::string>& people) {
  const Context ctx = parent.WithTimeout(opts_.profile_timeout);
  Result res;
  res.profile = std::string(profile);
  auto finish = [&](std::string_view status, std::string error) {
    res.status = std::string(status);
    res.error = std::move(error);
    return res;
  };
  const std::string url = NormalizeProfileURL(profile);
  if (url.empty()) return finish(kStatusUnsupportedURL, "ссылка не похожа на профиль Instagram");
  if (auto st = page_->Navigate(ctx, url); !st) {
    if (ctx.Done()) return finish(kStatusCancelled, "");
    auto [status, message] = ClassifyNavError(st.error().Message());
    return finish(status, message);
  }
  if (!opts_.clock->Sleep(ctx, kAfterProfile)) return finish(kStatusCancelled, "");
  if (auto state = pageState(ctx)) return finish(state->status, state->message);
  if (auto st = openFollowers(ctx); !st) {
    if (ctx.Done()) return finish(kStatusCancelled, "");
    if (auto state = pageState(ctx)) return finish(state->status, state->message);
    return finish(kStatusFollowersDialog, st.error().Message());
  }

  std::vector<std::string> order;
  std::map<std::string, Match> filed;
  auto file = [&](Match m) {
    std::string key = m.person + "|" + m.profile_url;
    auto it = filed.find(key);
    if (it == filed.end()) {
      order.push_back(key);
      filed.emplace(std::move(key), std::move(m));
    } else if (rank(m) > rank(it->second)) {
      it->second = std::move(m);
    }
  };
  auto collected = [&] {
    for (const std::string& k : order) res.matches.push_back(filed.at(k));
  };
  for (const std::string& person : people) {
    const auto queries =
        names::SearchQueries(person, opts_.surname_first, int(opts_.max_name_variants));
    if (queries.empty()) continue;
    if (opts_.progress)
      opts_.progress("ig_searching", Json{{"profile", profile}, {"person", person}});
    for (const std::string& q : queries) {
      if (ctx.Done()) {
        collected();
        return finish(kStatusCancelled, "");
      }
      for (Match& m : searchOne(ctx, person, q)) file(std::move(m));
    }
  }
  collected();
  return finish(kStatusOK, "");
}

}  // namespace grelkin::ig
