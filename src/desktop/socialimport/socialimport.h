// The companion tool's files: its JSON Lines findings are imported into the private column
// social_lpr ("ЛПР в соцсетях") of one board, one structured value per board row, and a board is
// exported as the CSV the tool reads as its list of companies. The link, INN and person-name
// functions here are shared by both directions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/localstore/localstore.h"

namespace kelpwing::socialimport {

using base::Json;

inline constexpr std::string_view kColumn = "social_lpr";
inline constexpr std::string_view kColumnLabel = "ЛПР в соцсетях";
inline constexpr std::string_view kInstagramColumn = "instagram_lpr";

// Network names, also the keys of the board's link columns.
inline constexpr std::string_view kInstagram = "instagram";
inline constexpr std::string_view kVK = "vk";
inline constexpr std::string_view kTelegram = "telegram";

// The services' own hosts used when comparing links.
inline constexpr std::string_view kVKHost = "vk.com";
inline constexpr std::string_view kVKRuHost = "vk.ru";
inline constexpr std::string_view kVKOldHost = "vkontakte.ru";
inline constexpr std::string_view kInstagramHost = "instagram.com";
inline constexpr std::string_view kInstagramShortHost = "instagr.am";
inline constexpr std::string_view kTelegramShortHost = "t.me";
inline constexpr std::string_view kTelegramLongHost = "telegram.me";

// One board row as the UI passes it: the row key and its cells by column key.
struct BoardRow {
  std::string row_key;
  std::map<std::string, Json> cells;
};
void to_json(Json& j, const BoardRow& r);
// Members of another type are left empty; never throws.
void from_json(const Json& j, BoardRow& r);

// One social profile of a person.
struct Profile {
  std::string network;  // instagram, vk or telegram
  std::string url;      // as found
  std::optional<std::string> username;
  std::optional<std::string> display_name;
  std::optional<std::string> confidence;
  std::string
      source;  // the kind that found it: ig-find, vk-find, vk-search, vk-contacts, tg-members
  std::optional<std::string> matched_text;
  std::string source_url;  // the source it came from (channel, profile, community or INN)
  std::string inn;         // omitted when empty; and so the four below
  std::string reason;
  std::string phone;
  std::string email;
  std::string description;
  bool operator==(const Profile&) const = default;
};

struct Person {
  std::string full_name;
  std::vector<Profile> profiles;
  bool operator==(const Person&) const = default;
};

// A contact of a VK community that matched no decision maker.
struct CommunityContact {
  std::string network;
  std::string name, url, phone, email, description;  // each omitted when empty
  std::string source;
  std::string source_url;
  bool operator==(const CommunityContact&) const = default;
};

// One source looked at for a row.
struct Check {
  std::string network;
  std::string source_url;
  std::string status;  // ok, not_found or blocked
  std::optional<std::string> error;
  std::string person;  // omitted when empty; and so the two below
  std::string source;
  std::string inn;
  bool operator==(const Check&) const = default;
};

// The stored value of one social_lpr cell.
struct Value {
  std::vector<Person> people;
  std::vector<CommunityContact> contacts;
  std::vector<Check> checks;
  std::string imported_at;  // UTC, RFC 3339 with seconds and a Z
  bool operator==(const Value&) const = default;
};

void to_json(Json& j, const Profile& p);
void to_json(Json& j, const Person& p);
void to_json(Json& j, const CommunityContact& c);
void to_json(Json& j, const Check& c);
void to_json(Json& j, const Value& v);
// Reads a stored value as far as it fits: members of another type are left empty.
Value DecodeValue(const Json& j);

struct NetworkSummary {
  int64_t people = 0;
  int64_t checked = 0;
  int64_t blocked = 0;
  bool operator==(const NetworkSummary&) const = default;
};

struct Summary {
  int64_t lines = 0;      // non-empty lines that were JSON objects
  int64_t skipped = 0;    // such lines that yielded nothing
  int64_t unmatched = 0;  // findings (after de-duplication) that matched no board row
  int64_t rows = 0;       // board rows whose value was written
  std::map<std::string, NetworkSummary> networks;  // instagram, vk, telegram
};
void to_json(Json& j, const NetworkSummary& s);
void to_json(Json& j, const Summary& s);

// A byte stream: fills buf, returns the count, 0 at the end, or an error. The caller opens and
// closes what is behind it; Import reads each to its end.
using Input = std::function<base::Result<size_t>(char* buf, size_t cap)>;
// Inputs over a file descriptor (read(2), retried on EINTR) and over bytes in memory.
Input FdInput(int fd);
Input BytesInput(std::string_view bytes);

// Files the findings of the inputs into the dataset's social_lpr cells. Nothing is written when a
// line is malformed or an input cannot be read; a store error while writing stops the import and
// keeps the rows written before it.
base::Result<Summary> Import(localstore::Store& store, const std::string& dataset_id,
                             const std::vector<BoardRow>& rows, const std::vector<Input>& inputs,
                             std::chrono::system_clock::time_point now);

// The companion tool's input CSV: bytes and the number of data records.
struct ExportResult {
  std::string bytes;
  int64_t count = 0;
};
base::Result<ExportResult> Export(const std::vector<BoardRow>& rows);

// Links, INNs and names.
std::string NormalizeLink(std::string_view network, std::string_view link);
std::string NormalizeINN(std::string_view text);
std::string CleanName(std::string_view text);
std::string DisplayName(std::string_view text);

}  // namespace kelpwing::socialimport
