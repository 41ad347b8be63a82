// Reading result files into findings ("units") and filing them into the board's social_lpr cells.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "base/json.h"
#include "base/text.h"
#include "desktop/socialimport/internal.h"
#include "desktop/socialimport/socialimport.h"
#include "grelkin/names/names.h"
#include "grelkin/record/record.h"
#include "grelkin/tg/tg.h"

namespace kelpwing::socialimport {

namespace text = base::text;
using grelkin::record::Outcome;

namespace {

constexpr size_t kLineStart = 64 * 1024;
constexpr size_t kLineMax = 64 * 1024 * 1024;
constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr char kSep = '\0';
// Rows whose values are held decoded while the findings are read.
constexpr size_t kCachedRows = 64;

// ---------------------------------------------------------------------------------------------
// Line reading

// Splits an input into lines; a line longer than kLineMax is an error.
class LineReader {
 public:
  explicit LineReader(const Input& in) : in_(in) { buf_.resize(kLineStart); }

  // The next line without its line feed, or nullopt at the end of the input.
  base::Result<std::optional<std::string_view>> Next() {
    for (;;) {
      if (auto nl =
              static_cast<const char*>(std::memchr(buf_.data() + scan_, '\n', end_ - scan_))) {
        size_t pos = size_t(nl - buf_.data());
        std::string_view line(buf_.data() + start_, pos - start_);
        start_ = scan_ = pos + 1;
        return line;
      }
      scan_ = end_;
      if (end_ - start_ > kLineMax) return base::Fail("line longer than 64 MiB");
      if (eof_) {
        if (start_ == end_) return std::nullopt;
        std::string_view line(buf_.data() + start_, end_ - start_);
        start_ = scan_ = end_;
        return line;
      }
      if (start_ > 0) {  // move the pending part to the front
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        scan_ -= start_;
        start_ = 0;
      }
      if (end_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, kLineMax + 1));
      auto n = in_(buf_.data() + end_, buf_.size() - end_);
      if (!n) return base::Fail(n.error());
      if (*n == 0) eof_ = true;
      end_ += *n;
    }
  }

 private:
  const Input& in_;
  std::string buf_;
  size_t start_ = 0, scan_ = 0, end_ = 0;
  bool eof_ = false;
};

// ---------------------------------------------------------------------------------------------
// Strict field decoding: absent or null leaves the zero value; a wrong type fails the line.

struct BadLine {};  // thrown inside this file only, caught per line

const Json* member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string strictString(const Json& obj, const char* key) {
  std::string out;
  if (!base::ReadField(obj, key, out)) throw BadLine{};
  return out;
}

// The list of objects under key (nulls inside count as empty objects).
std::vector<const Json*> objects(const Json& obj, const char* key) {
  std::vector<const Json*> out;
  const Json* v = member(obj, key);
  if (!v) return out;
  if (!v->is_array()) throw BadLine{};
  static const Json kEmpty = Json::object();
  for (const auto& item : *v) {
    if (item.is_null()) {
      out.push_back(&kEmpty);
    } else if (item.is_object()) {
      out.push_back(&item);
    } else {
      throw BadLine{};
    }
  }
  return out;
}

bool blank(std::string_view s) { return text::TrimSpace(s).empty(); }
std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }
std::optional<std::string> optTrimmed(std::string_view s) {
  auto t = text::TrimSpace(s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The first value whose trimmed text is not empty, untrimmed; empty when none.
std::string firstNonBlank(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (!blank(v)) return std::string(v);
  }
  return "";
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Units

struct Found {
  std::string person;
  Profile profile;
};

struct Unit {
  std::string network, command, source, inn, person;
  std::string status;  // ok, not_found or blocked
  std::string error;
  std::vector<Found> found;
  // A Telegram channel's members, valid only while the unit's line is handled (they stay in
  // the line that was read).
  std::span<const grelkin::tg::Member> members;
  std::vector<CommunityContact> contacts;
  std::string source_key, person_key;
  // For a Telegram member list: the members matched to each target row's decision makers, made
  // as the line is read so the list itself is not kept (it is most of a findings file).
  std::vector<std::pair<size_t, std::vector<Found>>> matched;
};

std::string sourceKey(std::string_view network, std::string_view inn, std::string_view source) {
  if (!inn.empty()) return "inn:" + std::string(inn);
  return NormalizeLink(network, source);
}

std::string statusOf(Outcome o) {
  if (o == Outcome::kFound) return "ok";
  if (o == Outcome::kNotFound) return "not_found";
  return "blocked";
}

// Sets status and error text from an outcome; a blocked unit carries the line's error or status.
void setOutcome(Unit& u, Outcome o, std::string_view raw_status, std::string_view error) {
  u.status = statusOf(o);
  if (u.status == "blocked") u.error = blank(error) ? std::string(raw_status) : trimmed(error);
}

// vk-search and vk-contacts: ok and not_found stay, anything else is blocked.
void setPlainStatus(Unit& u, std::string_view raw_status, std::string_view error) {
  if (raw_status == "ok" || raw_status == "not_found") {
    u.status = std::string(raw_status);
  } else {
    u.status = "blocked";
    u.error = blank(error) ? std::string(raw_status) : trimmed(error);
  }
}

std::optional<Unit> tgUnit(const RecordLine& line) {
  auto rec = grelkin::record::DecodeTelegram(line.object);
  if (!rec || !line.members_ok) throw BadLine{};
  Unit u{.network = std::string(kTelegram), .command = "tg-members"};
  u.source = firstNonBlank({rec->source, rec->result.channel});
  if (u.source.empty()) return std::nullopt;
  setOutcome(u, rec->Outcome(), rec->result.status, rec->result.error);
  if (u.status == "ok") u.members = line.members;
  return u;
}

std::optional<Unit> igUnit(const Json& line) {
  auto rec = grelkin::record::DecodeInstagram(line);
  if (!rec) throw BadLine{};
  Unit u{.network = std::string(kInstagram), .command = "ig-find"};
  u.source = firstNonBlank({rec->source, rec->result.profile});
  if (u.source.empty()) return std::nullopt;
  setOutcome(u, rec->Outcome(), rec->result.status, rec->result.error);
  if (u.status != "ok") return u;
  for (const auto& m : rec->result.matches) {
    if (blank(m.person) || blank(m.profile_url)) continue;
    u.found.push_back({m.person, Profile{.network = std::string(kInstagram),
                                         .url = m.profile_url,
                                         .username = optTrimmed(m.username),
                                         .display_name = optTrimmed(m.full_name),
                                         .confidence = optTrimmed(m.confidence),
                                         .source = "ig-find",
                                         .matched_text = optTrimmed(m.matched_text)}});
  }
  return u;
}

std::optional<Unit> vkFindUnit(const Json& line) {
  auto rec = grelkin::record::DecodeVK(line);
  if (!rec) throw BadLine{};
  const grelkin::vk::Row& r = rec->row;
  Unit u{.network = std::string(kVK), .command = "vk-find"};
  u.source = firstNonBlank({rec->source, r.source_vk_url});
  if (u.source.empty() || blank(r.target_person)) return std::nullopt;
  u.person = r.target_person;
  setOutcome(u, rec->Outcome(), r.status, r.error);
  if (u.status == "ok" && !blank(r.found_profile_url)) {
    u.found.push_back(
        {u.person, Profile{.network = std::string(kVK),
                           .url = r.found_profile_url,
                           .display_name = optTrimmed(r.found_first_name + " " + r.found_last_name),
                           .confidence = optTrimmed(r.confidence),
                           .source = "vk-find"}});
  }
  return u;
}

std::optional<Unit> vkSearchUnit(const Json& line) {
  std::string source = strictString(line, "source"), inn = strictString(line, "inn");
  (void)strictString(line, "company");
  std::string person = strictString(line, "target_person"), status = strictString(line, "status");
  std::string error = strictString(line, "error");
  struct Candidate {
    std::string url, name, snippet, confidence, reason;
  };
  std::vector<Candidate> candidates;
  for (const Json* c : objects(line, "candidates")) {
    candidates.push_back({strictString(*c, "profile_url"), strictString(*c, "name"),
                          strictString(*c, "snippet"), strictString(*c, "confidence"),
                          strictString(*c, "reason")});
  }
  Unit u{.network = std::string(kVK), .command = "vk-search"};
  u.inn = NormalizeINN(inn);
  if (blank(inn) && allDigits(text::TrimSpace(source))) u.inn = NormalizeINN(source);
  if (u.inn.empty() || blank(person)) return std::nullopt;
  u.source = u.inn;
  u.person = person;
  setPlainStatus(u, status, error);
  if (u.status == "blocked") return u;
  int namesakes = 0;
  for (const auto& c : candidates) {
    if (blank(c.url)) continue;
    if (c.confidence != "high" && c.confidence != "medium") {
      ++namesakes;
      continue;
    }
    u.found.push_back({person, Profile{.network = std::string(kVK),
                                       .url = c.url,
                                       .display_name = optTrimmed(c.name),
                                       .confidence = optTrimmed(c.confidence),
                                       .source = "vk-search",
                                       .matched_text = optTrimmed(c.snippet),
                                       .reason = trimmed(c.reason)}});
  }
  if (u.found.empty()) {
    u.status = "not_found";
    if (namesakes > 0) u.error = fmt::format("только тёзки с низкой уверенностью: {}", namesakes);
  }
  return u;
}

std::optional<Unit> vkContactsUnit(const Json& line) {
  std::string source = strictString(line, "source"), group = strictString(line, "group");
  std::string status = strictString(line, "status"), error = strictString(line, "error");
  struct Contact {
    std::string name, url, desc, phone, email, matched, confidence;
  };
  std::vector<Contact> contacts;
  for (const Json* c : objects(line, "contacts")) {
    contacts.push_back({strictString(*c, "name"), strictString(*c, "profile_url"),
                        strictString(*c, "desc"), strictString(*c, "phone"),
                        strictString(*c, "email"), strictString(*c, "matched_person"),
                        strictString(*c, "confidence")});
  }
  Unit u{.network = std::string(kVK), .command = "vk-contacts"};
  if (!blank(source)) {
    u.source = source;
  } else if (!blank(group)) {
    u.source = std::string(kVKHost) + "/" + trimmed(group);
  } else {
    return std::nullopt;
  }
  setPlainStatus(u, status, error);
  if (u.status == "blocked") return u;
  for (const auto& c : contacts) {
    if (!blank(c.matched) && !blank(c.url)) {
      u.found.push_back(
          {c.matched,
           Profile{.network = std::string(kVK),
                   .url = c.url,
                   .display_name = trimmed(c.name),
                   .confidence = blank(c.confidence) ? std::string("high") : trimmed(c.confidence),
                   .source = "vk-contacts",
                   .phone = trimmed(c.phone),
                   .email = trimmed(c.email),
                   .description = trimmed(c.desc)}});
    } else if (!blank(c.name) || !blank(c.url) || !blank(c.phone) || !blank(c.email)) {
      u.contacts.push_back({.network = std::string(kVK),
                            .name = trimmed(c.name),
                            .url = trimmed(c.url),
                            .phone = trimmed(c.phone),
                            .email = trimmed(c.email),
                            .description = trimmed(c.desc),
                            .source = "vk-contacts"});
    }
  }
  if (u.found.empty() && u.contacts.empty()) u.status = "not_found";
  return u;
}

// The unit a line yields; nullopt for no unit; throws BadLine on a field of the wrong type.
std::optional<Unit> makeUnit(const RecordLine& record) {
  const Json& line = record.object;
  auto has = [&](const char* k) { return line.contains(k); };
  std::optional<Unit> u;
  if (has("candidates") || has("query")) {
    u = vkSearchUnit(line);
  } else if (has("contacts") || has("group_id")) {
    u = vkContactsUnit(line);
  } else if (has("target_person") || has("source_vk_url")) {
    u = vkFindUnit(line);
  } else if (has("profile") || has("matches")) {
    u = igUnit(line);
  } else if (has("channel") || has("members")) {
    u = tgUnit(record);
  }
  if (u) {
    u->source_key = sourceKey(u->network, u->inn, u->source);
    u->person_key = personKey(u->person);
  }
  return u;
}

struct Parsed {
  int64_t lines = 0;
  int64_t skipped = 0;
};

// Reads every line and hands each unit to on_unit in file order; an error of on_unit stops the
// reading.
base::Result<Parsed> parse(const std::vector<Input>& inputs,
                           const std::function<base::Status(Unit&)>& on_unit) {
  Parsed out;
  RecordLine record;
  for (size_t file = 1; file <= inputs.size(); ++file) {
    LineReader reader(inputs[file - 1]);
    for (int64_t line_no = 1;; ++line_no) {
      auto next = reader.Next();
      if (!next) {
        return base::Fail(base::Wrap(next.error(), fmt::format("файл {} не читается: %w", file)));
      }
      if (!*next) break;
      std::string_view line = text::TrimSpace(**next);
      if (line_no == 1 && line.substr(0, kBOM.size()) == kBOM) {
        line = text::TrimSpace(line.substr(kBOM.size()));
      }
      if (line.empty()) continue;
      auto bad = [&] {
        return base::Fail(
            fmt::format("файл {}, строка {}: не JSON-строка результата grelkin", file, line_no));
      };
      // The parser refuses invalid UTF-8: only then is the line checked and read again with the
      // bad bytes replaced (one pass less over the usual, valid line).
      bool read = ReadRecordLine(line, record);
      if (!read && !text::ValidUTF8(line)) read = ReadRecordLine(text::ToValidUTF8(line), record);
      if (!read || !record.object.is_object()) return bad();
      ++out.lines;
      std::optional<Unit> unit;
      try {
        unit = makeUnit(record);
      } catch (const BadLine&) {
        return bad();
      }
      if (!unit) {
        ++out.skipped;
        continue;
      }
      if (auto st = on_unit(*unit); !st) return base::Fail(st.error());
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Applying a unit to a row's value

std::string_view commandOr(std::string_view command, std::string_view network) {
  if (!command.empty()) return command;
  if (network == kVK) return "vk-find";
  if (network == kTelegram) return "tg-members";
  if (network == kInstagram) return "ig-find";
  return command;
}

// personKey and sourceKey results, remembered through an import: the same few names and links
// come up again for every unit applied to a row. Each list is started afresh when it is full, so
// it does not grow with the board (a row's links are seldom asked for again later).
class Keys {
 public:
  const std::string& Person(const std::string& name) {
    if (person_.size() >= kMax) person_.clear();
    auto [it, inserted] = person_.try_emplace(name);
    if (inserted) it->second = personKey(name);
    return it->second;
  }
  const std::string& Source(std::string_view network, std::string_view inn,
                            std::string_view source) {
    std::string id = std::string(network) + kSep + std::string(inn) + kSep + std::string(source);
    if (source_.size() >= kMax) source_.clear();
    auto [it, inserted] = source_.try_emplace(std::move(id));
    if (inserted) it->second = sourceKey(network, inn, source);
    return it->second;
  }

 private:
  static constexpr size_t kMax = 4096;
  std::unordered_map<std::string, std::string> person_, source_;
};

// Whether a stored entry (network, command, inn, source_url, person key) is of the unit's source.
bool sameSource(Keys& keys, const Unit& u, std::string_view network, std::string_view command,
                std::string_view inn, std::string_view source_url, const std::string* person_key) {
  if (network != u.network || commandOr(command, network) != u.command) return false;
  if (keys.Source(network, inn, source_url) != u.source_key) return false;
  if (!u.person.empty()) return person_key != nullptr && *person_key == u.person_key;
  return true;
}

bool equalFoldASCII(std::string_view a, std::string_view b) { return text::EqualFold(a, b); }

void addProfile(Keys& keys, Value& v, const std::string& name, Profile p) {
  const std::string key = keys.Person(name);  // a copy: the list may start afresh below
  for (auto& person : v.people) {
    if (keys.Person(person.full_name) != key) continue;
    for (const auto& have : person.profiles) {
      if (have.network == p.network && have.source == p.source && equalFoldASCII(have.url, p.url)) {
        return;
      }
    }
    person.profiles.push_back(std::move(p));
    return;
  }
  v.people.push_back({DisplayName(name), {std::move(p)}});
}

// Spellings of a decision maker's name for matching Telegram members.
struct Spellings {
  std::string name;
  std::vector<std::string> surnames, firsts;
  bool ok = false;
};

class SpellingCache {
 public:
  const Spellings& Get(const std::string& name) {
    auto [it, inserted] = cache_.try_emplace(name);
    if (!inserted) return it->second;
    Spellings& s = it->second;
    s.name = name;
    auto split = grelkin::names::Split(name, true);
    auto words = wordTokens(name);
    if (!split.ok) return s;
    s.ok = true;
    s.surnames.push_back(fold(split.last));
    for (auto& v : grelkin::names::Variants(split.last, false, 12)) s.surnames.push_back(fold(v));
    s.firsts.push_back(fold(split.first));
    for (auto& v : grelkin::names::Variants(split.first, true, 12)) s.firsts.push_back(fold(v));
    return s;
  }

 private:
  std::unordered_map<std::string, Spellings> cache_;
};

bool containsSpelling(const std::vector<std::string>& tokens,
                      const std::vector<std::string>& spellings) {
  for (const auto& s : spellings) {
    if (s.empty()) continue;
    for (const auto& t : tokens) {
      if (t == s) return true;
    }
  }
  return false;
}

std::vector<Found> matchMembers(const Unit& u, const std::vector<std::string>& people,
                                SpellingCache& cache,
                                std::vector<std::vector<std::string>>& member_tokens) {
  if (member_tokens.size() != u.members.size()) {
    member_tokens.clear();
    for (const auto& m : u.members) member_tokens.push_back(wordTokens(m.name));
  }
  std::vector<Found> out;
  for (const auto& person : people) {
    const Spellings& sp = cache.Get(person);
    if (!sp.ok) continue;
    for (size_t i = 0; i < u.members.size(); ++i) {
      const auto& m = u.members[i];
      if (m.is_bot) continue;
      if (!containsSpelling(member_tokens[i], sp.surnames) ||
          !containsSpelling(member_tokens[i], sp.firsts)) {
        continue;
      }
      std::string url;
      if (!blank(m.username)) {
        url = "https://" + std::string(kTelegramShortHost) + "/" + trimmed(m.username);
      } else if (!blank(m.user_id)) {
        url = "tg://user?id=" + trimmed(m.user_id);
      } else {
        continue;
      }
      out.push_back({person, Profile{.network = std::string(kTelegram),
                                     .url = url,
                                     .username = optTrimmed(m.username),
                                     .display_name = optTrimmed(m.name),
                                     .confidence = "high",
                                     .source = "tg-members",
                                     .matched_text = optTrimmed(m.name)}});
    }
  }
  return out;
}

void apply(Keys& keys, Value& v, const Unit& u, size_t row) {
  if (u.status == "blocked") {
    for (const auto& c : v.checks) {
      if (c.status != "blocked" &&
          sameSource(keys, u, c.network, c.source, c.inn, c.source_url, &keys.Person(c.person))) {
        return;
      }
    }
  }
  std::erase_if(v.checks, [&](const Check& c) {
    return sameSource(keys, u, c.network, c.source, c.inn, c.source_url, &keys.Person(c.person));
  });
  for (auto& person : v.people) {
    const std::string& pk = keys.Person(person.full_name);
    std::erase_if(person.profiles, [&](const Profile& p) {
      return sameSource(keys, u, p.network, p.source, p.inn, p.source_url, &pk);
    });
  }
  std::erase_if(v.people, [](const Person& p) { return p.profiles.empty(); });
  std::erase_if(v.contacts, [&](const CommunityContact& c) {
    return sameSource(keys, u, c.network, c.source, "", c.source_url, nullptr);
  });

  std::string status = u.status;
  std::vector<Found> found;
  const std::vector<Found>* add = &u.found;
  if (u.command == "tg-members" && status == "ok") {
    for (const auto& [target, list] : u.matched) {
      if (target == row) add = &list;
    }
    if (add == &u.found) add = &found;  // not a target: nothing matched
    if (add->empty()) status = "not_found";
  }
  for (const auto& f : *add) {
    Profile p = f.profile;
    p.source_url = u.source;
    p.inn = u.inn;
    addProfile(keys, v, f.person, std::move(p));
  }
  for (auto c : u.contacts) {
    c.source_url = u.source;
    v.contacts.push_back(std::move(c));
  }
  v.checks.push_back({.network = u.network,
                      .source_url = u.source,
                      .status = status,
                      .error = optTrimmed(u.error),
                      .person = u.person.empty() ? "" : DisplayName(u.person),
                      .source = u.command,
                      .inn = u.inn});
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int64_t instagramPeople(const Value& v) {
  int64_t n = 0;
  for (const auto& p : v.people) {
    for (const auto& pr : p.profiles) {
      if (pr.network == kInstagram) {
        ++n;
        break;
      }
    }
  }
  return n;
}

void countNetworks(const Value& v, std::map<std::string, NetworkSummary>& out) {
  for (auto net : {kInstagram, kVK, kTelegram}) {
    NetworkSummary& s = out[std::string(net)];
    for (const auto& p : v.people) {
      for (const auto& pr : p.profiles) {
        if (pr.network == net) {
          ++s.people;
          break;
        }
      }
    }
    for (const auto& c : v.checks) {
      if (c.network != net) continue;
      ++s.checked;
      if (c.status == "blocked") ++s.blocked;
    }
  }
}

// The value of every row that findings reached, while the files are read: the rows worked on
// last are held decoded, the others as their JSON text in an unnamed temporary file, so the
// import's memory does not grow with the rows it fills (a row's findings follow one another in
// a file; a row is read back when another file reaches it).
class RowValues {
 public:
  using StoredFunc = std::function<std::optional<Value>(size_t)>;
  RowValues(size_t rows, StoredFunc stored, size_t cached)
      : slots_(rows), stored_(std::move(stored)), cached_(std::max<size_t>(cached, 1)) {}
  ~RowValues() {
    if (spill_) std::fclose(spill_);
  }
  RowValues(const RowValues&) = delete;
  RowValues& operator=(const RowValues&) = delete;

  bool Touched(size_t row) const { return slots_[row].touched; }

  // The row's value to change: first its stored value, or an empty one. Valid until the next
  // call.
  base::Result<Value*> Get(size_t row) {
    ++tick_;
    for (auto& e : cache_) {
      if (e.row == row) {
        e.used = tick_;
        return &e.value;
      }
    }
    Entry* e = nullptr;
    if (cache_.size() < cached_) {
      e = &cache_.emplace_back();
    } else {
      e = &*std::min_element(cache_.begin(), cache_.end(),
                             [](const Entry& a, const Entry& b) { return a.used < b.used; });
      if (auto st = spill(*e); !st) return base::Fail(st.error());
    }
    auto v = load(row);
    if (!v) return base::Fail(v.error());
    e->row = row;
    e->used = tick_;
    e->value = std::move(*v);
    slots_[row].touched = true;
    return &e->value;
  }

  // A touched row's final value; the row leaves memory.
  base::Result<Value> Take(size_t row) {
    for (size_t k = 0; k < cache_.size(); ++k) {
      if (cache_[k].row != row) continue;
      Value v = std::move(cache_[k].value);
      if (k + 1 != cache_.size()) cache_[k] = std::move(cache_.back());
      cache_.pop_back();
      return v;
    }
    return load(row);
  }

 private:
  struct Entry {
    size_t row = 0;
    uint64_t used = 0;
    Value value;
  };
  struct Slot {
    int64_t offset = -1;  // of its text in the file, -1 while never written out
    size_t size = 0;
    bool touched = false;
  };

  base::Status spill(const Entry& e) {
    if (!spill_) {
      spill_ = std::tmpfile();
      if (!spill_) {
        return base::Fail(
            fmt::format("временный файл импорта не создаётся: {}", std::strerror(errno)));
      }
    }
    std::string text = base::Dump(Json(e.value));
    if (::fseeko(spill_, end_, SEEK_SET) != 0 ||
        std::fwrite(text.data(), 1, text.size(), spill_) != text.size()) {
      return base::Fail(fmt::format("временный файл импорта не пишется: {}", std::strerror(errno)));
    }
    slots_[e.row].offset = end_;
    slots_[e.row].size = text.size();
    end_ += static_cast<off_t>(text.size());
    return {};
  }

  base::Result<Value> load(size_t row) {
    const Slot& s = slots_[row];
    if (s.offset < 0) return stored_(row).value_or(Value{});
    std::string text(s.size, '\0');
    if (std::fflush(spill_) != 0 || ::fseeko(spill_, s.offset, SEEK_SET) != 0 ||
        std::fread(text.data(), 1, text.size(), spill_) != text.size()) {
      return base::Fail("временный файл импорта не читается");
    }
    auto j = base::ParseJson(text);
    if (!j) return base::Fail(j.error());
    return DecodeValue(*j);
  }

  std::vector<Slot> slots_;
  StoredFunc stored_;
  size_t cached_;
  std::vector<Entry> cache_;
  uint64_t tick_ = 0;
  std::FILE* spill_ = nullptr;
  off_t end_ = 0;
};

// Writes rows' cells in batches, each in one transaction. When a batch fails, its rows are
// written one by one up to the one that fails, so every row before a failure is kept, as if each
// had been written on its own.
class RowWriter {
 public:
  RowWriter(localstore::Store& store, const std::string& dataset_id)
      : store_(store), dataset_id_(dataset_id) {}

  base::Status Add(std::vector<localstore::Cell> row) {
    row_sizes_.push_back(row.size());
    for (auto& c : row) cells_.push_back(std::move(c));
    if (row_sizes_.size() < kRowsPerBatch) return {};
    return Flush();
  }

  base::Status Flush() {
    if (cells_.empty()) return {};
    auto st = store_.UpsertCells(dataset_id_, cells_);
    if (!st) {
      auto cell = cells_.begin();
      for (size_t n : row_sizes_) {
        std::vector<localstore::Cell> one(std::make_move_iterator(cell),
                                          std::make_move_iterator(cell + std::ptrdiff_t(n)));
        cell += std::ptrdiff_t(n);
        if (auto row = store_.UpsertCells(dataset_id_, one); !row) return row;
      }
    }
    cells_.clear();
    row_sizes_.clear();
    return {};
  }

 private:
  static constexpr size_t kRowsPerBatch = 500;

  localstore::Store& store_;
  const std::string& dataset_id_;
  std::vector<localstore::Cell> cells_;
  std::vector<size_t> row_sizes_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

Input FdInput(int fd) {
  return [fd](char* buf, size_t cap) -> base::Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf, cap);
      if (n >= 0) return size_t(n);
      if (errno != EINTR) return base::Fail(std::string(std::strerror(errno)));
    }
  };
}

Input BytesInput(std::string_view bytes) {
  return [bytes, pos = size_t(0)](char* buf, size_t cap) mutable -> base::Result<size_t> {
    size_t n = std::min(cap, bytes.size() - pos);
    std::memcpy(buf, bytes.data() + pos, n);
    pos += n;
    return n;
  };
}

base::Result<Summary> Import(localstore::Store& store, const std::string& dataset_id,
                             const std::vector<BoardRow>& rows, const std::vector<Input>& inputs,
                             std::chrono::system_clock::time_point now) {
  std::unordered_map<std::string, std::vector<size_t>> by_inn, by_link;
  for (size_t i = 0; i < rows.size(); ++i) {
    for (auto net : {kInstagram, kVK, kTelegram}) {
      std::string link = NormalizeLink(net, cellString(rows[i].cells, net));
      if (!link.empty()) by_link[std::string(net) + kSep + link].push_back(i);
    }
    if (std::string inn = NormalizeINN(cellString(rows[i].cells, "inn")); !inn.empty()) {
      by_inn[inn].push_back(i);
    }
  }

  static const std::vector<size_t> kNone;
  auto targetsOf = [&](const Unit& u) -> const std::vector<size_t>& {
    if (!u.inn.empty()) {
      if (auto it = by_inn.find(u.inn); it != by_inn.end()) return it->second;
    } else if (std::string link = NormalizeLink(u.network, u.source); !link.empty()) {
      if (auto it = by_link.find(u.network + kSep + link); it != by_link.end()) return it->second;
    }
    return kNone;
  };
  SpellingCache cache;
  Summary sum;
  // Reading the stored values, the files, merging and writing are one unit: another import of
  // the same board (in this process or another) waits for this one, so it merges with what this
  // one wrote rather than with what both read before either wrote. The files are read inside it
  // because each finding is merged into its rows' values as it is read.
  auto merged = store.InOneTransaction([&]() -> base::Status {
    // The stored values of the column, kept as their text until a row needs one.
    std::unordered_map<std::string, std::optional<std::string>> stored;
    auto read = store.EachStoredCell(dataset_id, [&](const localstore::StoredCellView& c) {
      if (c.column_key == kColumn) {
        stored.emplace(std::string(c.row_key),
                       c.value_json ? std::optional<std::string>(*c.value_json) : std::nullopt);
      }
      return base::Status();
    });
    if (!read) return read;
    auto storedValue = [&](size_t i) -> std::optional<Value> {
      auto it = stored.find(rows[i].row_key);
      if (it == stored.end()) return std::nullopt;
      return DecodeValue(localstore::DecodeValue(it->second));
    };

    // Each finding is applied to its rows' values as it is read: a later finding of the same
    // source replaces an earlier one there (and a block never replaces a good answer), so only
    // each row's value is kept, not the findings behind it.
    RowValues values(rows.size(), storedValue, kCachedRows);
    Keys keys;
    std::unordered_set<std::string> unmatched;  // keys of findings that reached no row
    auto applyWhileReading = [&](Unit& u) -> base::Status {
      const std::vector<size_t>& targets = targetsOf(u);
      if (targets.empty()) {
        unmatched.insert(u.network + kSep + u.command + kSep + u.source_key + kSep + u.person_key);
        return {};
      }
      if (u.command == "tg-members" && u.status == "ok") {
        std::vector<std::vector<std::string>> member_tokens;
        for (size_t i : targets) {
          u.matched.emplace_back(i,
                                 matchMembers(u, boardPeople(rows[i].cells), cache, member_tokens));
        }
        u.members = {};
      }
      for (size_t i : targets) {
        auto v = values.Get(i);
        if (!v) return base::Fail(v.error());
        apply(keys, **v, u, i);
      }
      return {};
    };
    auto parsed = parse(inputs, applyWhileReading);
    if (!parsed) return base::Fail(parsed.error());
    sum.lines = parsed->lines;
    sum.skipped = parsed->skipped;
    sum.unmatched = static_cast<int64_t>(unmatched.size());

    bool any = false;
    for (size_t i = 0; i < rows.size() && !any; ++i) any = values.Touched(i);
    if (any) {
      if (auto st = store.UpsertColumn(dataset_id, std::string(kColumn), std::string(kColumnLabel),
                                       "json");
          !st) {
        return st;
      }
    }
    for (auto net : {kInstagram, kVK, kTelegram}) sum.networks[std::string(net)] = {};
    // Rows are written in batches of one transaction each (one disk wait per batch, not per cell).
    RowWriter writer(store, dataset_id);
    std::string at = rfc3339(now);
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!values.Touched(i)) {
        if (auto v = storedValue(i)) countNetworks(*v, sum.networks);
        continue;
      }
      auto taken = values.Take(i);
      if (!taken) return base::Fail(taken.error());
      Value& v = *taken;
      v.imported_at = at;
      countNetworks(v, sum.networks);
      ++sum.rows;
      bool ig_checked = std::any_of(v.checks.begin(), v.checks.end(), [](const Check& c) {
        return c.network == kInstagram && c.status != "blocked";
      });
      int64_t ig_people = instagramPeople(v);
      std::vector<localstore::Cell> cells;
      cells.push_back({rows[i].row_key, std::string(kColumn), Json(v), "done", "grelkin"});
      if (ig_checked || ig_people > 0) {
        cells.push_back(
            {rows[i].row_key, std::string(kInstagramColumn), Json(ig_people), "done", "grelkin"});
      }
      if (auto st = writer.Add(std::move(cells)); !st) return st;
    }
    return writer.Flush();
  });
  if (!merged) return base::Fail(merged.error());
  return sum;
}

}  // namespace kelpwing::socialimport
