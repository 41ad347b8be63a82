// JSON forms of the stored value and the summary.
#include "desktop/socialimport/socialimport.h"

namespace kelpwing::socialimport {

namespace {

Json optionalText(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

void putIfSet(Json& j, const char* key, const std::string& s) {
  if (!s.empty()) j[key] = s;
}

// Lenient readers: a member of another type is left as it was.
void take(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) out = it->get<std::string>();
}

void take(const Json& j, const char* key, std::optional<std::string>& out) {
  auto it = j.find(key);
  if (it != j.end() && it->is_string()) out = it->get<std::string>();
}

template <class T, class F>
void takeList(const Json& j, const char* key, std::vector<T>& out, F decode) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return;
  for (const auto& item : *it) {
    if (item.is_object()) out.push_back(decode(item));
  }
}

Profile decodeProfile(const Json& j) {
  Profile p;
  take(j, "network", p.network);
  take(j, "url", p.url);
  take(j, "username", p.username);
  take(j, "display_name", p.display_name);
  take(j, "confidence", p.confidence);
  take(j, "source", p.source);
  take(j, "matched_text", p.matched_text);
  take(j, "source_url", p.source_url);
  take(j, "inn", p.inn);
  take(j, "reason", p.reason);
  take(j, "phone", p.phone);
  take(j, "email", p.email);
  take(j, "description", p.description);
  return p;
}

Person decodePerson(const Json& j) {
  Person p;
  take(j, "full_name", p.full_name);
  takeList(j, "profiles", p.profiles, decodeProfile);
  return p;
}

CommunityContact decodeContact(const Json& j) {
  CommunityContact c;
  take(j, "network", c.network);
  take(j, "name", c.name);
  take(j, "url", c.url);
  take(j, "phone", c.phone);
  take(j, "email", c.email);
  take(j, "description", c.description);
  take(j, "source", c.source);
  take(j, "source_url", c.source_url);
  return c;
}

Check decodeCheck(const Json& j) {
  Check c;
  take(j, "network", c.network);
  take(j, "source_url", c.source_url);
  take(j, "status", c.status);
  take(j, "error", c.error);
  take(j, "person", c.person);
  take(j, "source", c.source);
  take(j, "inn", c.inn);
  return c;
}

}  // namespace

void to_json(Json& j, const BoardRow& r) { j = Json{{"row_key", r.row_key}, {"cells", r.cells}}; }

void from_json(const Json& j, BoardRow& r) {
  r.row_key.clear();
  r.cells.clear();
  take(j, "row_key", r.row_key);
  if (auto it = j.find("cells"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) r.cells.emplace(k, v);
  }
}

void to_json(Json& j, const Profile& p) {
  j = Json{{"network", p.network},
           {"url", p.url},
           {"username", optionalText(p.username)},
           {"display_name", optionalText(p.display_name)},
           {"confidence", optionalText(p.confidence)},
           {"source", p.source},
           {"matched_text", optionalText(p.matched_text)},
           {"source_url", p.source_url}};
  putIfSet(j, "inn", p.inn);
  putIfSet(j, "reason", p.reason);
  putIfSet(j, "phone", p.phone);
  putIfSet(j, "email", p.email);
  putIfSet(j, "description", p.description);
}

void to_json(Json& j, const Person& p) {
  j = Json{{"full_name", p.full_name}, {"profiles", Json::array()}};
  for (const auto& pr : p.profiles) j["profiles"].push_back(pr);
}

void to_json(Json& j, const CommunityContact& c) {
  j = Json{{"network", c.network}, {"source", c.source}, {"source_url", c.source_url}};
  putIfSet(j, "name", c.name);
  putIfSet(j, "url", c.url);
  putIfSet(j, "phone", c.phone);
  putIfSet(j, "email", c.email);
  putIfSet(j, "description", c.description);
}

void to_json(Json& j, const Check& c) {
  j = Json{{"network", c.network},
           {"source_url", c.source_url},
           {"status", c.status},
           {"error", optionalText(c.error)}};
  putIfSet(j, "person", c.person);
  putIfSet(j, "source", c.source);
  putIfSet(j, "inn", c.inn);
}

void to_json(Json& j, const Value& v) {
  j = Json{{"people", Json::array()}, {"checks", Json::array()}, {"imported_at", v.imported_at}};
  for (const auto& p : v.people) j["people"].push_back(p);
  for (const auto& c : v.checks) j["checks"].push_back(c);
  if (!v.contacts.empty()) j["contacts"] = v.contacts;
}

Value DecodeValue(const Json& j) {
  Value v;
  if (!j.is_object()) return v;
  takeList(j, "people", v.people, decodePerson);
  takeList(j, "contacts", v.contacts, decodeContact);
  takeList(j, "checks", v.checks, decodeCheck);
  take(j, "imported_at", v.imported_at);
  return v;
}

void to_json(Json& j, const NetworkSummary& s) {
  j = Json{{"people", s.people}, {"checked", s.checked}, {"blocked", s.blocked}};
}

void to_json(Json& j, const Summary& s) {
  j = Json{{"lines", s.lines},
           {"skipped", s.skipped},
           {"unmatched", s.unmatched},
           {"rows", s.rows},
           {"networks", Json::object()}};
  for (const auto& [k, v] : s.networks) j["networks"][k] = v;
}

}  // namespace kelpwing::socialimport
