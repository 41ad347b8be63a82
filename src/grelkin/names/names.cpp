#include "grelkin/names/names.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "grelkin/names/tables.h"

namespace grelkin::names {

namespace text = kelpwing::base::text;

namespace {

struct Patterns {
  RE2 name_token{"([A-Za-zА-Яа-яЁё-]+)"};
  RE2 clean_drop{"[^а-яa-z-]+"};
  RE2 latin_token{"^[a-z-]+$"};
  RE2 latin_drop{"[^a-z0-9]+"};
  RE2 normalize_drop{"[^0-9a-zа-я._@]+"};
  RE2 spaces{"\\s+"};
};

const Patterns& patterns() {
  static const Patterns kPatterns;
  return kPatterns;
}

// Spellings by letter, indexed by the code point minus U+0430 (а..я).
using LetterIndex = std::array<const std::vector<std::string_view>*, 32>;

const LetterIndex& letterIndex() {
  static const LetterIndex kIndex = [] {
    LetterIndex index{};
    for (const auto& l : tables::Transliteration()) {
      auto runes = text::Runes(l.letter);
      index[runes.at(0) - U'а'] = &l.spellings;
    }
    return index;
  }();
  return kIndex;
}

const std::unordered_map<std::string_view, const std::vector<std::string_view>*>& firstNameIndex() {
  static const auto kIndex = [] {
    std::unordered_map<std::string_view, const std::vector<std::string_view>*> index;
    for (const auto& n : tables::FirstNames()) index.emplace(n.name, &n.forms);
    return index;
  }();
  return kIndex;
}

bool isStopWord(std::string_view w) {
  const auto& words = tables::StopWords();
  return std::find(words.begin(), words.end(), w) != words.end();
}

// ё -> е and Ё -> Е.
std::string replaceYo(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (i + 1 < s.size() && s[i] == '\xd1' && s[i + 1] == '\x91') {  // ё
      out += "е";
      ++i;
    } else if (i + 1 < s.size() && s[i] == '\xd0' && s[i + 1] == '\x81') {  // Ё
      out += "Е";
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Whether every character of s is an ASCII byte accepted by `ascii` or, with cyrillic set, a
// Russian lower-case letter а..я (U+0430..U+044F). Used to skip a replacement that would change
// nothing.
template <class Pred>
bool onlyAllowed(std::string_view s, Pred ascii, bool cyrillic) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!ascii(c)) return false;
      continue;
    }
    if (!cyrillic || i + 1 >= s.size()) return false;
    auto d = static_cast<unsigned char>(s[i + 1]);
    if (!((c == 0xD0 && d >= 0xB0 && d <= 0xBF) || (c == 0xD1 && d >= 0x80 && d <= 0x8F))) {
      return false;
    }
    ++i;
  }
  return true;
}

// Lower case through utf8proc; plain ASCII text takes a shortcut with the same result.
std::string toLower(std::string_view s) {
  if (!std::all_of(s.begin(), s.end(),
                   [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return text::ToLower(s);
  }
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isLowerLatin(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

std::string collapseSpaces(std::string s) {
  RE2::GlobalReplace(&s, patterns().spaces, " ");
  return std::string(text::TrimSpace(s));
}

// Lower-cases candidates, keeps only Latin letters and digits, drops empty and repeated ones,
// and stops at the limit when it is above 0.
std::vector<std::string> dedupLatin(const std::vector<std::string>& candidates, int limit) {
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    if (limit > 0 && out.size() >= static_cast<size_t>(limit)) break;
    std::string s = c;
    if (!onlyAllowed(
            s, [](unsigned char b) { return isLowerLatin(b) || isDigit(b); }, false)) {
      s = toLower(s);
      RE2::GlobalReplace(&s, patterns().latin_drop, "");
    }
    if (s.empty() || std::find(out.begin(), out.end(), s) != out.end()) continue;
    out.push_back(std::move(s));
  }
  return out;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = s.find(what, pos)) != std::string::npos; pos = hit + what.size()) {
    out.append(s, pos, hit - pos);
    out.append(with);
  }
  if (pos == 0) return;
  out.append(s, pos);
  s = std::move(out);
}

}  // namespace

SplitName Split(std::string_view full_name, bool surname_first) {
  re2::StringPiece input(full_name.data(), full_name.size());
  std::string tokens[2];
  int found = 0;
  while (found < 2 && RE2::FindAndConsume(&input, patterns().name_token, &tokens[found])) ++found;
  if (found < 2) return {};
  SplitName out;
  out.full = std::string(text::TrimSpace(full_name));
  out.first = surname_first ? tokens[1] : tokens[0];
  out.last = surname_first ? tokens[0] : tokens[1];
  out.ok = true;
  return out;
}

std::string CleanToken(std::string_view token) {
  std::string s = replaceYo(toLower(text::TrimSpace(token)));
  if (!onlyAllowed(
          s, [](unsigned char b) { return isLowerLatin(b) || b == '-'; }, true)) {
    RE2::GlobalReplace(&s, patterns().clean_drop, "");
  }
  return s;
}

std::vector<std::string> Transliterate(std::string_view token, int limit) {
  std::string clean = CleanToken(token);
  if (clean.empty()) return {};
  if (RE2::FullMatch(clean, patterns().latin_token)) {
    std::erase(clean, '-');
    return {clean};
  }
  if (limit < 1) limit = 8;
  const size_t keep = static_cast<size_t>(limit) * 4;
  const auto& index = letterIndex();
  std::vector<std::string> prefixes{""};
  for (text::Rune r : text::Runes(clean)) {
    if (r < U'а' || r > U'я') continue;  // hyphens and Latin letters add nothing
    const auto* spellings = index[r - U'а'];
    if (spellings == nullptr) continue;
    std::vector<std::string> next;
    next.reserve(std::min(prefixes.size() * spellings->size(), keep));
    for (const auto& p : prefixes) {
      for (auto sp : *spellings) {
        if (next.size() >= keep) break;
        next.push_back(p + std::string(sp));
      }
      if (next.size() >= keep) break;
    }
    prefixes = std::move(next);
  }
  return dedupLatin(prefixes, limit);
}

std::vector<std::string> Variants(std::string_view token, bool use_table, int limit) {
  std::string clean = CleanToken(token);
  std::vector<std::string> candidates;
  if (use_table) {
    for (auto form : FirstNameForms(clean)) candidates.emplace_back(form);
  }
  for (auto& t : Transliterate(clean, limit)) candidates.push_back(std::move(t));
  return dedupLatin(candidates, limit);
}

// Queries, in order: the full name as written; the surname as written; every Latin form of the
// surname; the first four forms of the first name each with the first four surname forms, with
// a space and then glued; and, for names already in Latin letters, first name and surname glued.
std::vector<std::string> SearchQueries(std::string_view full_name, bool surname_first, int limit) {
  SplitName sp = Split(full_name, surname_first);
  if (!sp.ok) return {};
  auto first_forms = Variants(sp.first, true, limit);
  auto last_forms = Variants(sp.last, false, limit);

  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string item) {
    item = collapseSpaces(std::move(item));
    if (item.empty() || !seen.insert(item).second) return;
    out.push_back(std::move(item));
  };
  add(sp.full);
  add(sp.last);
  for (const auto& l : last_forms) add(l);
  const size_t nf = std::min<size_t>(first_forms.size(), 4);
  const size_t nl = std::min<size_t>(last_forms.size(), 4);
  for (size_t i = 0; i < nf; ++i) {
    for (size_t j = 0; j < nl; ++j) add(first_forms[i] + " " + last_forms[j]);
  }
  for (size_t i = 0; i < nf; ++i) {
    for (size_t j = 0; j < nl; ++j) add(first_forms[i] + last_forms[j]);
  }
  std::string glued = toLower(CleanToken(sp.first) + CleanToken(sp.last));
  RE2::GlobalReplace(&glued, patterns().latin_drop, "");
  add(std::move(glued));
  return out;
}

std::string Normalize(std::string_view in) {
  std::string s = toLower(replaceYo(in));
  auto kept = [](unsigned char b) {
    return isLowerLatin(b) || isDigit(b) || b == '.' || b == '_' || b == '@';
  };
  if (onlyAllowed(s, kept, true)) return s;  // nothing to replace, no spaces to collapse
  RE2::GlobalReplace(&s, patterns().normalize_drop, " ");
  return collapseSpaces(std::move(s));
}

std::vector<std::string> NameTokens(std::string_view in) {
  std::vector<std::string> out;
  std::string n = Normalize(in);
  size_t pos = 0;
  while (pos <= n.size()) {
    size_t end = n.find(' ', pos);
    if (end == std::string::npos) end = n.size();
    std::string_view w(n.data() + pos, end - pos);
    if (!w.empty() && !isStopWord(w)) out.emplace_back(w);
    pos = end + 1;
  }
  return out;
}

int MatchScore(std::string_view query, std::string_view row_text, std::string_view username,
               std::string_view full_name) {
  std::string q = Normalize(query);
  if (q.empty()) return 0;
  std::string u = Normalize(username), f = Normalize(full_name), r = Normalize(row_text);
  if (q == u || q == f) return 100;
  std::string h;
  for (const std::string* part : {&u, &f, &r}) {
    if (part->empty()) continue;
    if (!h.empty()) h += ' ';
    h += *part;
  }
  if (contains(h, q)) return 90;
  auto tokens = NameTokens(query);
  if (tokens.size() >= 2) {
    bool all = std::all_of(tokens.begin(), tokens.end(),
                           [&](const std::string& t) { return contains(h, t); });
    return all ? 80 : 0;
  }
  if (tokens.size() == 1) {
    const auto& t = tokens[0];
    if (t == u || t == f) return 70;
    if (contains(h, t)) return 55;
  }
  return 0;
}

std::string Confidence(std::string_view person, bool surname_first, int limit,
                       std::string_view username, std::string_view full_name,
                       std::string_view row_text) {
  SplitName sp = Split(person, surname_first);
  if (!sp.ok) return "";
  auto forms = [&](const std::string& word, bool use_table) {
    std::vector<std::string> out{Normalize(word)};
    for (const auto& v : Variants(word, use_table, limit)) out.push_back(Normalize(v));
    std::erase_if(out, [](const std::string& s) { return s.empty(); });
    return out;
  };
  auto first_forms = forms(sp.first, true);
  auto last_forms = forms(sp.last, false);

  std::string hay =
      Normalize(std::string(username) + " " + std::string(full_name) + " " + std::string(row_text));
  std::string user = Normalize(username);

  bool surname_seen = std::any_of(last_forms.begin(), last_forms.end(),
                                  [&](const std::string& l) { return contains(hay, l); });
  std::string rest = hay;
  for (const auto& l : last_forms) replaceAll(rest, l, " ");
  bool first_seen = std::any_of(first_forms.begin(), first_forms.end(),
                                [&](const std::string& f) { return contains(rest, f); });
  bool glued = false;
  for (size_t i = 0; i < first_forms.size() && !glued; ++i) {
    for (const auto& l : last_forms) {
      if (user.size() >= first_forms[i].size() + l.size() && contains(user, first_forms[i] + l)) {
        glued = true;
        break;
      }
    }
  }
  if ((first_seen && surname_seen) || glued) return std::string(kHigh);
  if (surname_seen) return std::string(kMedium);
  return std::string(kLow);
}

std::span<const std::string_view> FirstNameForms(std::string_view cleaned) {
  const auto& index = firstNameIndex();
  auto it = index.find(cleaned);
  if (it == index.end()) return {};
  return *it->second;
}

}  // namespace grelkin::names
