// VK client: reads a VK community and its members through the VK API with the user's own
// access token, and finds the given people among the members.
//
// The token is a secret: it is sent only as the access_token parameter of API requests and is
// part of no error text (transport messages that quote the request URL are scrubbed).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http.h"

namespace grelkin::vk {

// Row statuses.
inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusNotFound = "not_found";
inline constexpr std::string_view kStatusInvalidURL = "invalid_url";
inline constexpr std::string_view kStatusInvalidToken = "invalid_token";
inline constexpr std::string_view kStatusAccessDenied = "access_denied";
inline constexpr std::string_view kStatusRateLimited = "rate_limited";
inline constexpr std::string_view kStatusNetworkError = "network_error";
inline constexpr std::string_view kStatusNotAGroup = "not_a_group";
inline constexpr std::string_view kStatusVKError = "vk_error";

// Whether a status means the community should be left for a later run (token, access, rate
// limit, network, or not a live community).
bool Blocked(std::string_view status);

// The API status for an API error code ("vk_error" for codes without a status of their own).
std::string StatusForCode(int code);

// The error detail of this package, found with kelpwing::base::As<vk::Error>(err).
struct Error {
  std::string status;   // one of the statuses above
  std::string message;  // also the error's text
  int code = 0;         // the API's error code, 0 when none
};

// An error value with a vk::Error detail.
kelpwing::base::Error NewError(std::string_view status, std::string message, int code = 0);

// The status of any error: the vk::Error's status, "vk_error" for errors of other kinds.
std::string StatusOf(const kelpwing::base::Error& err);

inline constexpr std::string_view kDefaultAPIVersion = "5.199";
inline constexpr std::string_view kDefaultBase = "https://api.vk.com/method";
inline constexpr std::chrono::milliseconds kDefaultDelay{350};
inline constexpr std::chrono::milliseconds kDefaultRetryDelay{1000};
inline constexpr std::chrono::milliseconds kDefaultTimeout{20000};

// Settings of every operation; zero fields take the defaults above.
struct Config {
  std::string group_url;                     // the community link as given
  std::vector<std::string> people;           // the person names to look for
  std::string token;                         // the user's VK access token
  std::string api_version;                   // the API's "v" parameter
  std::chrono::milliseconds delay{0};        // pause between member pages
  std::chrono::milliseconds retry_delay{0};  // first pause before retrying a rate-limited call
  std::chrono::milliseconds timeout{0};      // limit of each request when no client is given
  std::shared_ptr<kelpwing::net::Transport> client;  // default: the program's HTTP transport
  std::string base;                                  // the API's method endpoint
};

// Progress: an event name and its fields. Emitted: "vk_paging" with group_id, collected, total.
using Progress = std::function<void(std::string_view event, const kelpwing::base::Json& fields)>;

struct Contact {
  int64_t user_id = 0;
  std::string desc;
  std::string phone;
  std::string email;
};

struct Group {
  int64_t id = 0;
  std::string name;
  std::string screen_name;
  std::string deactivated;  // empty for a live community
  std::vector<Contact> contacts;
};

struct Member {
  std::string id;  // decimal
  std::string first_name;
  std::string last_name;
  std::string screen_name;
  std::string domain;
  std::string city;  // the city's title; empty when absent

  // The member's page: by screen name, else domain, else "id" and the id.
  std::string ProfileURL() const;
};

// One result per person searched for.
struct Row {
  std::string source_vk_url;      // the community link as given
  std::string resolved_group_id;  // decimal
  std::string target_person;
  std::string found_user_id;
  std::string found_first_name;
  std::string found_last_name;
  std::string found_profile_url;
  std::string status;
  std::string confidence;
  std::string error;
  std::string row_key;  // omitted from JSON when empty; set by callers

  bool Blocked() const { return vk::Blocked(status); }
};

// JSON forms (keys in lower snake case). Decoding never throws: a value of a wrong type fails.
kelpwing::base::Json ToJson(const Row& row);
kelpwing::base::Result<Row> RowFromJson(const kelpwing::base::Json& j);
kelpwing::base::Json ToJson(const Group& group);
kelpwing::base::Result<Group> GroupFromJson(const kelpwing::base::Json& j);
inline void to_json(kelpwing::base::Json& j, const Row& row) { j = ToJson(row); }
inline void to_json(kelpwing::base::Json& j, const Group& group) { j = ToJson(group); }

// The community's screen name from a link to it on VK (vk.com, m.vk.com, vkontakte.ru, with or
// without scheme and "www."); empty for anything else.
std::string NormalizeGroupURL(std::string_view link);

// Reads a community by screen name (club123, public123 and event45 are asked for by number).
// fields: extra fields to ask for (for example "contacts"). A deleted or blocked community, or a
// name that is no community, fails with status "not_a_group".
kelpwing::base::Result<Group> GetGroup(const kelpwing::base::Context& ctx, std::string_view name,
                                       const std::vector<std::string>& fields, const Config& cfg);

// The community's numeric id.
kelpwing::base::Result<int64_t> ResolveGroupID(const kelpwing::base::Context& ctx,
                                               std::string_view name, const Config& cfg);

struct Members {
  std::vector<Member> members;                 // the members read, in list order
  std::optional<kelpwing::base::Error> error;  // why the listing stopped early, if it did
};

// Lists a community's members, 1000 a page with a pause between pages. A failure keeps the
// members read before it; so does a context that ends before the list is complete (reported as
// a "network_error" failure, so a partial list is never taken for the whole one).
Members FetchMembers(const kelpwing::base::Context& ctx, int64_t group_id, const Progress& progress,
                     const Config& cfg);

// The same listing without keeping the members: each page is handed to `on_page` (which may
// move from it) as it arrives, so memory is bounded by one page.
struct Listing {
  int64_t listed = 0;                          // members handed over
  std::optional<kelpwing::base::Error> error;  // why the listing stopped early, if it did
};
using PageVisitor = std::function<void(std::vector<Member>& page)>;
Listing ListMembers(const kelpwing::base::Context& ctx, int64_t group_id, const Progress& progress,
                    const Config& cfg, const PageVisitor& on_page);

struct Match {
  std::string confidence;  // "high" or empty
  int score = 0;           // 100 or 0
};

// Whether a member (first and last name, in either order) is the person: two or more name words
// of the person (longer than one letter) among the member's.
Match MatchPerson(std::string_view person, std::string_view first_name, std::string_view last_name);

// Finds every person of cfg.people among the members of the community cfg.group_url: one row
// per person, in order. Never fails as a whole: every failure is a row status.
std::vector<Row> SearchPeople(const kelpwing::base::Context& ctx, const Progress& progress,
                              const Config& cfg);

}  // namespace grelkin::vk
