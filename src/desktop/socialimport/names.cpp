// Names, links and INNs.
#include "grelkin/names/names.h"

#include <charconv>
#include <cmath>

#include "base/text.h"
#include "desktop/socialimport/internal.h"
#include "desktop/socialimport/socialimport.h"

namespace kelpwing::socialimport {

namespace text = base::text;

namespace {

constexpr std::string_view kLegalForms[] = {"ооо", "оао", "зао",  "пао", "ао",  "нао",
                                            "ано", "нко", "фгуп", "муп", "гуп", "ип"};

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string fold(std::string_view s) {
  std::string out = text::ToLower(text::TrimSpace(s));
  replaceAll(out, "ё", "е");
  return out;
}

std::vector<std::string> wordTokens(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (text::Rune r : text::Runes(fold(s))) {
    if (text::IsLetter(r) || r == U'-') {
      text::AppendRune(cur, r);
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string collapseSpace(std::string_view s) {
  std::string out;
  for (const auto& f : text::Fields(s)) {
    if (!out.empty()) out += ' ';
    out += f;
  }
  return out;
}

std::string CleanName(std::string_view s) {
  if (auto paren = s.find('('); paren != std::string_view::npos) {
    s = s.substr(0, paren);  // the white space before it goes with the collapse below
  }
  std::string name = collapseSpace(s);
  if (name.empty()) return "";
  if (name.find('"') != std::string::npos || name.find("«") != std::string::npos ||
      name.find("»") != std::string::npos) {
    return "";
  }
  for (char c : name) {
    if (c >= '0' && c <= '9') return "";
  }
  std::string first = fold(name.substr(0, name.find(' ')));
  for (auto form : kLegalForms) {
    if (first == form) return "";
  }
  if (!grelkin::names::Split(name, true).ok) return "";
  return name;
}

std::string DisplayName(std::string_view s) {
  std::string name = CleanName(s);
  if (name.empty()) name = collapseSpace(s);
  std::string out;
  out.reserve(name.size());
  bool upper = true;
  for (text::Rune r : text::Runes(name)) {
    text::AppendRune(out, upper ? text::ToUpper(r) : text::ToLower(r));
    upper = r == U' ' || r == U'-';
  }
  return out;
}

std::string personKey(std::string_view s) {
  if (text::TrimSpace(s).empty()) return "";
  std::string clean = CleanName(s);
  std::string out;
  for (const auto& t : wordTokens(clean.empty() ? s : std::string_view(clean))) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

std::string cellString(const std::map<std::string, base::Json>& cells, std::string_view key) {
  auto it = cells.find(std::string(key));
  if (it == cells.end() || it->second.is_null()) return "";
  const base::Json& v = it->second;
  if (v.is_string()) return std::string(text::TrimSpace(v.get_ref<const std::string&>()));
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return "";
    char buf[512];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (res.ec != std::errc()) return "";
    return std::string(buf, res.ptr);
  }
  return std::string(text::TrimSpace(base::Dump(v)));
}

std::vector<std::string> boardPeople(const std::map<std::string, base::Json>& cells) {
  std::vector<std::string> names;
  for (const char* cell : {"decision_makers", "lpr", "lpr_contacts"}) {
    auto it = cells.find(cell);
    if (it == cells.end() || !it->second.is_object()) continue;
    for (const char* key : {"executives", "founders", "people"}) {
      auto list = it->second.find(key);
      if (list == it->second.end() || !list->is_array()) continue;
      for (const auto& item : *list) {
        if (item.is_string()) {
          names.push_back(item.get<std::string>());
        } else if (item.is_object()) {
          if (auto n = item.find("name"); n != item.end() && n->is_string()) {
            names.push_back(n->get<std::string>());
          }
        }
      }
    }
  }
  std::vector<std::string> out;
  std::vector<std::string> seen;
  for (const auto& n : names) {
    std::string clean = CleanName(n);
    if (clean.empty()) continue;
    std::string key = personKey(clean);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    out.push_back(std::move(clean));
  }
  return out;
}

std::string NormalizeINN(std::string_view s) {
  std::string digits;
  for (char c : s) {
    if (c >= '0' && c <= '9') digits += c;
  }
  if (digits.size() != 10 && digits.size() != 12) return "";
  return digits;
}

std::string NormalizeLink(std::string_view network, std::string_view link) {
  std::string s = text::ToLower(text::TrimSpace(link));
  if (s.empty()) return "";
  if (network == kTelegram && s.front() == '@') {
    s = std::string(kTelegramShortHost) + "/" + s.substr(1);
  }
  if (startsWith(s, "https://")) s.erase(0, 8);
  if (startsWith(s, "http://")) s.erase(0, 7);
  if (auto cut = s.find_first_of("?#"); cut != std::string::npos) s.resize(cut);
  while (!s.empty() && s.back() == '/') s.pop_back();
  std::string host = s, rest;
  if (auto slash = s.find('/'); slash != std::string::npos) {
    host = s.substr(0, slash);
    rest = s.substr(slash + 1);
  }
  if (startsWith(host, "www.")) host.erase(0, 4);
  if (startsWith(host, "m.")) host.erase(0, 2);
  if (host == kVKRuHost || host == kVKOldHost) host = kVKHost;
  if (host == kInstagramShortHost) host = kInstagramHost;
  if (host == kTelegramLongHost) host = kTelegramShortHost;
  if (host == kTelegramShortHost && startsWith(rest, "s/")) rest.erase(0, 2);
  if (startsWith(rest, "@")) rest.erase(0, 1);
  if (rest.empty()) return host;
  return host + "/" + rest;
}

}  // namespace kelpwing::socialimport
