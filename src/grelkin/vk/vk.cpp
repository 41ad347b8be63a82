#include "grelkin/vk/vk.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <unordered_set>

#include "base/json.h"
#include "base/text.h"
#include "net/curl.h"

namespace grelkin::vk {

namespace base = kelpwing::base;
namespace net = kelpwing::net;
namespace text = kelpwing::base::text;
using base::Json;

namespace {

constexpr std::string_view kSiteHost = "vk.com";
constexpr std::string_view kMobileHost = "m.vk.com";
constexpr std::string_view kOldHost = "vkontakte.ru";
constexpr int kPageSize = 1000;
constexpr int kAttempts = 4;
constexpr size_t kBodyLimit = 64 << 20;
constexpr std::string_view kMemberFields = "first_name,last_name,screen_name,city,domain";

struct Patterns {
  RE2 club{"^(?:club|public)(\\d+)$"};
  RE2 event{"^event(\\d+)$"};
  RE2 name_drop{"[^a-zа-я\\s-]+"};
  RE2 spaces{"\\s+"};
};

const Patterns& patterns() {
  static const Patterns kPatterns;
  return kPatterns;
}

// Defaults of Config.
std::string apiVersion(const Config& c) {
  return c.api_version.empty() ? std::string(kDefaultAPIVersion) : c.api_version;
}
std::chrono::milliseconds delay(const Config& c) {
  return c.delay > std::chrono::milliseconds::zero() ? c.delay : kDefaultDelay;
}
std::chrono::milliseconds retryDelay(const Config& c) {
  return c.retry_delay > std::chrono::milliseconds::zero() ? c.retry_delay : kDefaultRetryDelay;
}
std::chrono::milliseconds timeout(const Config& c) {
  return c.timeout > std::chrono::milliseconds::zero() ? c.timeout : kDefaultTimeout;
}
std::shared_ptr<net::Transport> client(const Config& c) {
  return c.client ? c.client : net::DefaultTransport();
}
std::string baseURL(const Config& c) {
  std::string b = c.base.empty() ? std::string(kDefaultBase) : c.base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

// Removes the token from a text, raw and form-encoded, so no message can carry it.
std::string scrub(std::string msg, std::string_view token) {
  if (token.empty()) return msg;
  for (const std::string& t : {std::string(token), kelpwing::net::QueryEscape(token)}) {
    for (size_t pos; (pos = msg.find(t)) != std::string::npos;) msg.replace(pos, t.size(), "***");
  }
  return msg;
}

using Params = std::map<std::string, std::string>;

// One API call: the raw "response" of the answer, or an Error.
base::Result<Json> callOnce(const base::Context& ctx, std::string_view method, Params params,
                            const Config& cfg) {
  const std::string& token = cfg.token;
  params["access_token"] = token;
  params["v"] = apiVersion(cfg);
  std::string query;
  for (const auto& [k, v] : params) {
    if (!query.empty()) query += '&';
    query += kelpwing::net::QueryEscape(k) + "=" + kelpwing::net::QueryEscape(v);
  }
  net::Request req;
  req.method = "GET";
  req.url = baseURL(cfg) + "/" + std::string(method) + "?" + query;

  // Without a client of the caller's, each request is limited by the timeout.
  base::Context rctx = cfg.client ? ctx : ctx.WithTimeout(timeout(cfg));
  auto unavailable = [&](const base::Error& e) {
    return NewError(kStatusNetworkError, "VK API недоступен: " + scrub(e.Message(), token));
  };
  auto resp = client(cfg)->RoundTrip(rctx, req);
  if (!resp) return base::Fail(unavailable(resp.error()));
  auto body = net::ReadAll(*resp->body, kBodyLimit);
  resp->body->Close();
  if (!body) return base::Fail(unavailable(body.error()));

  auto parsed = base::ParseJson(*body);
  if (!parsed) {
    return base::Fail(NewError(kStatusNetworkError,
                               "VK API вернул не JSON: " + scrub(parsed.error().Message(), token)));
  }
  Json doc = std::move(*parsed);
  auto notJSON = [&](std::string_view what) {
    return NewError(kStatusNetworkError, fmt::format("VK API вернул не JSON: {}", what));
  };
  if (!doc.is_object()) return base::Fail(notJSON("the answer is not an object"));
  if (auto it = doc.find("error"); it != doc.end() && !it->is_null()) {
    const Json& e = *it;
    if (!e.is_object()) return base::Fail(notJSON("error is not an object"));
    int code = 0;
    std::string msg;
    if (auto c = e.find("error_code"); c != e.end() && !c->is_null()) {
      if (!c->is_number_integer()) return base::Fail(notJSON("error_code is not an integer"));
      code = c->get<int>();
    }
    if (auto m = e.find("error_msg"); m != e.end() && !m->is_null()) {
      if (!m->is_string()) return base::Fail(notJSON("error_msg is not a string"));
      msg = m->get<std::string>();
    }
    std::string text = fmt::format("VK API error {}", code);
    if (!msg.empty()) text += ": " + scrub(msg, token);
    return base::Fail(NewError(StatusForCode(code), std::move(text), code));
  }
  if (auto it = doc.find("response"); it != doc.end()) return std::move(*it);
  return Json();
}

int codeOf(const base::Error& err) {
  const Error* e = base::As<Error>(err);
  return e ? e->code : 0;
}

// A call with retries: codes 6 and 29 are tried again after pauses of retry_delay, doubled each
// time, up to four attempts in all.
base::Result<Json> call(const base::Context& ctx, std::string_view method, const Params& params,
                        const Config& cfg) {
  auto pause = retryDelay(cfg);
  for (int attempt = 1;; ++attempt) {
    auto res = callOnce(ctx, method, params, cfg);
    if (res) return res;
    int code = codeOf(res.error());
    if ((code != 6 && code != 29) || attempt == kAttempts) return res;
    if (!base::SleepFor(ctx, pause)) return res;
    pause *= 2;
  }
}

// Strict decoding helpers: absent or null gives the zero value, another type fails.
struct DecodeError {
  std::string what;
};

std::string strictString(const Json& obj, const char* key) {
  std::string out;
  if (!base::ReadField(obj, key, out)) throw DecodeError{fmt::format("{} is not a string", key)};
  return out;
}

int64_t integer(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw DecodeError{fmt::format("{} is not an integer", key)};
  return it->get<int64_t>();
}

void requireObject(const Json& j, std::string_view what) {
  if (!j.is_object()) throw DecodeError{fmt::format("{} is not an object", what)};
}

Group decodeGroup(const Json& j) {
  requireObject(j, "group");
  Group g;
  g.id = integer(j, "id");
  g.name = strictString(j, "name");
  g.screen_name = strictString(j, "screen_name");
  g.deactivated = strictString(j, "deactivated");
  if (auto it = j.find("contacts"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw DecodeError{"contacts is not a list"};
    for (const auto& c : *it) {
      requireObject(c, "contact");
      g.contacts.push_back({integer(c, "user_id"), strictString(c, "desc"),
                            strictString(c, "phone"), strictString(c, "email")});
    }
  }
  return g;
}

std::vector<Group> decodeGroups(const Json& list) {
  if (!list.is_array()) throw DecodeError{"groups is not a list"};
  std::vector<Group> out;
  for (const auto& g : list) out.push_back(decodeGroup(g));
  return out;
}

Member decodeMember(const Json& j) {
  requireObject(j, "member");
  Member m;
  m.id = std::to_string(integer(j, "id"));
  m.first_name = strictString(j, "first_name");
  m.last_name = strictString(j, "last_name");
  m.screen_name = strictString(j, "screen_name");
  m.domain = strictString(j, "domain");
  if (auto it = j.find("city"); it != j.end() && !it->is_null()) {
    requireObject(*it, "city");
    m.city = strictString(*it, "title");
  }
  return m;
}

base::Error notUnderstood(std::string_view what) {
  return NewError(kStatusNetworkError, fmt::format("непонятный ответ VK: {}", what));
}

// `code` is VK's error code when VK reported one (100), 0 when the answer just held no group.
base::Error notAGroup(std::string_view name, int code) {
  return NewError(kStatusNotAGroup, fmt::format("{} — не сообщество VK", base::Quote(name)), code);
}

// The name tokens of MatchPerson: lower case, ё as е, letters of both alphabets and hyphens,
// words longer than one letter.
std::unordered_set<std::string> personTokens(std::string_view name) {
  std::string s;
  s.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (i + 1 < name.size() && name[i] == '\xd1' && name[i + 1] == '\x91') {
      s += "е";
      ++i;
    } else if (i + 1 < name.size() && name[i] == '\xd0' && name[i + 1] == '\x81') {
      s += "Е";
      ++i;
    } else {
      s.push_back(name[i]);
    }
  }
  s = text::ToLower(s);
  RE2::GlobalReplace(&s, patterns().name_drop, " ");
  RE2::GlobalReplace(&s, patterns().spaces, " ");
  std::unordered_set<std::string> out;
  std::string_view rest = text::TrimSpace(s);
  while (!rest.empty()) {
    size_t end = rest.find(' ');
    std::string_view w = rest.substr(0, end);
    if (text::RuneCount(w) > 1) out.emplace(w);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

Match matchTokens(const std::unordered_set<std::string>& person,
                  const std::unordered_set<std::string>& member) {
  int common = 0;
  for (const auto& t : person) common += member.count(t) ? 1 : 0;
  if (common >= 2) return {"high", 100};
  return {};
}

std::vector<Row> statusRows(const Config& cfg, std::string_view group_id, std::string_view status,
                            const std::string& message) {
  std::vector<Row> rows;
  for (const auto& p : cfg.people) {
    Row r;
    r.source_vk_url = cfg.group_url;
    r.resolved_group_id = std::string(group_id);
    r.target_person = p;
    r.status = std::string(status);
    r.error = message;
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace

bool Blocked(std::string_view s) {
  return s == kStatusInvalidToken || s == kStatusAccessDenied || s == kStatusRateLimited ||
         s == kStatusNetworkError || s == kStatusNotAGroup;
}

std::string StatusForCode(int code) {
  switch (code) {
    case 5:
      return std::string(kStatusInvalidToken);
    case 15:
    case 18:
    case 203:
      return std::string(kStatusAccessDenied);
    case 6:
    case 9:
    case 29:
      return std::string(kStatusRateLimited);
    default:
      return std::string(kStatusVKError);
  }
}

base::Error NewError(std::string_view status, std::string message, int code) {
  std::string text = message;
  return base::Error::WithDetail(std::move(text),
                                 Error{std::string(status), std::move(message), code});
}

std::string StatusOf(const base::Error& err) {
  const Error* e = base::As<Error>(err);
  return e ? e->status : std::string(kStatusVKError);
}

std::string Member::ProfileURL() const {
  std::string path = !screen_name.empty() ? screen_name : !domain.empty() ? domain : "id" + id;
  return fmt::format("https://{}/{}", kSiteHost, path);
}

Json ToJson(const Row& r) {
  Json j = {{"source_vk_url", r.source_vk_url},
            {"resolved_group_id", r.resolved_group_id},
            {"target_person", r.target_person},
            {"found_user_id", r.found_user_id},
            {"found_first_name", r.found_first_name},
            {"found_last_name", r.found_last_name},
            {"found_profile_url", r.found_profile_url},
            {"status", r.status},
            {"confidence", r.confidence},
            {"error", r.error}};
  if (!r.row_key.empty()) j["row_key"] = r.row_key;
  return j;
}

base::Result<Row> RowFromJson(const Json& j) {
  try {
    requireObject(j, "row");
    Row r;
    r.source_vk_url = strictString(j, "source_vk_url");
    r.resolved_group_id = strictString(j, "resolved_group_id");
    r.target_person = strictString(j, "target_person");
    r.found_user_id = strictString(j, "found_user_id");
    r.found_first_name = strictString(j, "found_first_name");
    r.found_last_name = strictString(j, "found_last_name");
    r.found_profile_url = strictString(j, "found_profile_url");
    r.status = strictString(j, "status");
    r.confidence = strictString(j, "confidence");
    r.error = strictString(j, "error");
    r.row_key = strictString(j, "row_key");
    return r;
  } catch (const DecodeError& e) {
    return base::Fail("VK row: " + e.what);
  }
}

Json ToJson(const Group& g) {
  Json contacts = Json::array();
  for (const auto& c : g.contacts) {
    contacts.push_back(
        {{"user_id", c.user_id}, {"desc", c.desc}, {"phone", c.phone}, {"email", c.email}});
  }
  return {{"id", g.id},
          {"name", g.name},
          {"screen_name", g.screen_name},
          {"deactivated", g.deactivated},
          {"contacts", contacts}};
}

base::Result<Group> GroupFromJson(const Json& j) {
  try {
    return decodeGroup(j);
  } catch (const DecodeError& e) {
    return base::Fail("VK group: " + e.what);
  }
}

std::string NormalizeGroupURL(std::string_view link) {
  std::string s(text::TrimSpace(link));
  if (s.empty()) return "";
  if (s.find("://") == std::string::npos) s = "https://" + s;
  size_t scheme_end = s.find("://");
  std::string_view rest = std::string_view(s).substr(scheme_end + 3);
  // The authority ends at the first "/", "?" or "#".
  size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view path_part = auth_end == std::string_view::npos ? "" : rest.substr(auth_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return "";
    }
    host = host.substr(0, colon);
  }
  std::string h = text::ToLower(host);
  if (h.starts_with("www.")) h.erase(0, 4);
  if (h != kSiteHost && h != kMobileHost && h != kOldHost) return "";

  // The path, without query and fragment, percent-decoded.
  path_part = path_part.substr(0, path_part.find_first_of("?#"));
  std::string path;
  for (size_t i = 0; i < path_part.size(); ++i) {
    char c = path_part[i];
    if (c != '%') {
      path.push_back(c);
      continue;
    }
    auto hex = [](char x) -> int {
      if (x >= '0' && x <= '9') return x - '0';
      if (x >= 'a' && x <= 'f') return x - 'a' + 10;
      if (x >= 'A' && x <= 'F') return x - 'A' + 10;
      return -1;
    };
    if (i + 2 >= path_part.size()) return "";
    int hi = hex(path_part[i + 1]), lo = hex(path_part[i + 2]);
    if (hi < 0 || lo < 0) return "";
    path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  std::string_view p = path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  while (!p.empty()) {
    size_t slash = p.find('/');
    std::string_view part = text::TrimSpace(p.substr(0, slash));
    if (!part.empty()) {
      if (part.front() == '@') part.remove_prefix(1);
      return std::string(part);
    }
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return "";
}

base::Result<Group> GetGroup(const base::Context& ctx, std::string_view name,
                             const std::vector<std::string>& fields, const Config& cfg) {
  std::string id;
  if (!RE2::FullMatch(name, patterns().club, &id) && !RE2::FullMatch(name, patterns().event, &id)) {
    id = std::string(name);
  }
  Params params{{"group_id", id}};
  if (!fields.empty()) {
    std::string joined;
    for (const auto& f : fields) joined += (joined.empty() ? "" : ",") + f;
    params["fields"] = joined;
  }
  auto res = call(ctx, "groups.getById", params, cfg);
  if (!res) {
    if (codeOf(res.error()) == 100) return base::Fail(notAGroup(name, 100));
    return base::Fail(res.error());
  }
  // The answer comes as {"groups": [...]} or, in older versions, as a plain list.
  std::vector<Group> groups;
  bool decoded = false;
  const Json& r = *res;
  if (r.is_object()) {
    if (auto it = r.find("groups"); it != r.end() && it->is_array()) {
      try {
        groups = decodeGroups(*it);
        decoded = true;
      } catch (const DecodeError&) {
      }
    }
  }
  if (!decoded) {
    try {
      groups = decodeGroups(r);
    } catch (const DecodeError& e) {
      return base::Fail(notUnderstood(e.what));
    }
  }
  for (auto& g : groups) {
    if (g.id == 0) continue;
    if (!g.deactivated.empty()) {
      return base::Fail(
          NewError(kStatusNotAGroup, fmt::format("сообщество {} удалено или заблокировано ({})",
                                                 base::Quote(name), g.deactivated)));
    }
    return std::move(g);
  }
  return base::Fail(notAGroup(name, 0));
}

base::Result<int64_t> ResolveGroupID(const base::Context& ctx, std::string_view name,
                                     const Config& cfg) {
  auto g = GetGroup(ctx, name, {}, cfg);
  if (!g) return base::Fail(g.error());
  return g->id;
}

Members FetchMembers(const base::Context& ctx, int64_t group_id, const Progress& progress,
                     const Config& cfg) {
  Members out;
  out.error = ListMembers(ctx, group_id, progress, cfg, [&](std::vector<Member>& page) {
                out.members.insert(out.members.end(), std::make_move_iterator(page.begin()),
                                   std::make_move_iterator(page.end()));
              }).error;
  return out;
}

Listing ListMembers(const base::Context& ctx, int64_t group_id, const Progress& progress,
                    const Config& cfg, const PageVisitor& on_page) {
  Listing out;
  std::optional<int64_t> total;
  int64_t offset = 0;
  // A listing cut short by the context is a failure, unless every page was already read.
  auto stopped = [&] {
    if (total && offset >= *total) return;
    out.error = NewError(kStatusNetworkError,
                         "VK API недоступен: " + ctx.Err().value_or(base::kCanceled).Message());
  };
  while (!total || offset < *total) {
    if (ctx.Done()) {
      stopped();
      break;
    }
    auto res = call(ctx, "groups.getMembers",
                    {{"group_id", std::to_string(group_id)},
                     {"offset", std::to_string(offset)},
                     {"count", std::to_string(kPageSize)},
                     {"fields", std::string(kMemberFields)},
                     {"sort", "id_asc"}},
                    cfg);
    if (!res) {
      out.error = res.error();
      return out;
    }
    size_t page = 0;
    try {
      requireObject(*res, "response");
      int64_t count = integer(*res, "count");
      std::vector<Member> items;
      if (auto it = res->find("items"); it != res->end() && !it->is_null()) {
        if (!it->is_array()) throw DecodeError{"items is not a list"};
        items.reserve(it->size());
        for (const auto& m : *it) items.push_back(decodeMember(m));
      }
      total = count;
      page = items.size();
      out.listed += static_cast<int64_t>(page);
      if (page > 0) on_page(items);
    } catch (const DecodeError& e) {
      out.error = notUnderstood(e.what);
      return out;
    }
    if (progress) {
      progress("vk_paging",
               Json{{"group_id", group_id}, {"collected", out.listed}, {"total", *total}});
    }
    if (page == 0) break;
    offset += static_cast<int64_t>(page);
    if (offset >= *total) break;  // no pause after the last page
    if (!base::SleepFor(ctx, delay(cfg))) {
      stopped();
      break;
    }
  }
  return out;
}

Match MatchPerson(std::string_view person, std::string_view first_name,
                  std::string_view last_name) {
  return matchTokens(personTokens(person),
                     personTokens(std::string(first_name) + " " + std::string(last_name)));
}

std::vector<Row> SearchPeople(const base::Context& ctx, const Progress& progress,
                              const Config& cfg) {
  if (text::TrimSpace(cfg.token).empty()) {
    return statusRows(cfg, "", kStatusInvalidToken, "Нет токена VK — укажите его в настройках.");
  }
  std::string name = NormalizeGroupURL(cfg.group_url);
  if (name.empty()) {
    return statusRows(cfg, "", kStatusInvalidURL,
                      "Не похоже на ссылку на сообщество VK: " + cfg.group_url);
  }
  auto id = ResolveGroupID(ctx, name, cfg);
  if (!id) return statusRows(cfg, "", StatusOf(id.error()), id.error().Message());
  const std::string group_id = std::to_string(*id);

  std::vector<Row> rows;
  std::vector<std::unordered_set<std::string>> sought;
  std::vector<int> best(cfg.people.size(), 0);
  for (const auto& person : cfg.people) {
    Row row;
    row.source_vk_url = cfg.group_url;
    row.resolved_group_id = group_id;
    row.target_person = person;
    row.status = std::string(kStatusNotFound);
    rows.push_back(std::move(row));
    sought.push_back(personTokens(person));
  }
  // Page by page: memory stays bounded by one page and the people sought, whatever the size of
  // the community. The first member with the best score is the one found.
  Listing listed = ListMembers(ctx, *id, progress, cfg, [&](std::vector<Member>& page) {
    for (const Member& member : page) {
      auto tokens = personTokens(member.first_name + " " + member.last_name);
      for (size_t p = 0; p < rows.size(); ++p) {
        Match m = matchTokens(sought[p], tokens);
        if (m.confidence.empty() || m.score <= best[p]) continue;
        best[p] = m.score;
        Row& row = rows[p];
        row.found_user_id = member.id;
        row.found_first_name = member.first_name;
        row.found_last_name = member.last_name;
        row.found_profile_url = member.ProfileURL();
        row.status = std::string(kStatusOK);
        row.confidence = m.confidence;
      }
    }
  });
  if (listed.error && listed.listed == 0) {
    return statusRows(cfg, group_id, StatusOf(*listed.error), listed.error->Message());
  }
  if (listed.error) {
    for (auto& row : rows) {
      row.status = StatusOf(*listed.error);
      row.error = fmt::format("просмотрено подписчиков: {}, дальше — {}", listed.listed,
                              listed.error->Message());
    }
  }
  return rows;
}

}  // namespace grelkin::vk
