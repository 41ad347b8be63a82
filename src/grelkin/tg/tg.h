// Telegram: listing the people of a public channel or group through the Telegram Web (K) tab
// the user is logged into. Nothing here talks to Telegram itself: a script evaluated in the tab
// calls the web application's own managers, so every request is the web client's own. Also the
// result record, its statuses and its JSON form (one line of a result file).
//
//   auto c = tg::Open(ctx, page, {.progress = emit});   // waits for the login and the app
//   if (!c) return c.error();                            // ErrNotLoggedIn, not ready, navigation
//   tg::Result r = c->Collect(ctx, "https://t.me/acme");  // never fails: every failure is a status
//   c->Close();                                          // detaches from the tab
//
// A Collector is used by one thread at a time; Progress runs on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "grelkin/browser/browser.h"

namespace grelkin::tg {

// Telegram's short public-link host, its long alias and the Telegram Web host.
inline constexpr std::string_view kShortHost = "t.me";
inline constexpr std::string_view kLongHost = "telegram.me";
inline constexpr std::string_view kWebHost = "web.telegram.org";

// Result statuses.
inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusMembersNotFound = "members_not_found";
inline constexpr std::string_view kStatusUnsupportedURL = "unsupported_url";
inline constexpr std::string_view kStatusResolveFailed = "resolve_failed";
inline constexpr std::string_view kStatusIsUser = "is_user";
inline constexpr std::string_view kStatusNoLinkedDiscussion = "no_linked_discussion";

// One person listed in a channel's discussion group or a group.
struct Member {
  std::string user_id;
  std::string name;
  std::string username;  // without "@"
  std::string phone;
  bool is_bot = false;
  bool is_premium = false;
  bool is_admin = false;
  std::string role;  // the participant's type name, e.g. channelParticipantAdmin
  std::string bio;

  // https link on the short-link host with the username as path; empty without a username.
  std::string PublicURL() const;
  bool operator==(const Member&) const = default;
};

struct Result {
  std::string channel;          // the link exactly as given
  std::vector<Member> members;  // omitted from JSON when empty
  int64_t total = 0;            // the largest participant count Telegram reported
  std::string status;
  std::string error;  // omitted from JSON when empty
  // The listing was cut short (the budget or the caller's context ended): the members are those
  // listed until then. Not part of the JSON form.
  bool partial = false;
  bool operator==(const Result&) const = default;
};

// The error kind of a missing Telegram Web login.
inline const kelpwing::base::ErrorKind kErrNotLoggedIn{
    "в Telegram Web не выполнен вход — откройте web.telegram.org/k в браузере и войдите"};

// Progress: an event name and its fields ("tg_collecting" with channel; "tg_flood_wait" with
// channel, seconds and honored).
using Progress = std::function<void(std::string_view event, const nlohmann::json& fields)>;

// Zero values take the defaults shown.
struct Options {
  int64_t page_limit = 0;     // participants asked per page; 200
  int64_t max_members = 0;    // stop at this many distinct members; 0: no limit
  bool deep_search = false;   // page through a search per character instead of the recent list
  bool collect_bios = false;  // fetch each member's profile description
  int64_t max_bios = 0;       // at most this many descriptions; 0: all members
  std::chrono::steady_clock::duration channel_timeout{};  // budget of one Collect; 180 s
  // How long one page script may take before it counts as failed; 90 s.
  std::chrono::steady_clock::duration call_timeout{};
  Progress progress;  // may be empty
  // The clock the pauses and waits run on; null: the real one. Tests pass a fast one.
  const browser::Clock* clock = nullptr;
};

class Collector {
 public:
  // Lists the people of the channel or group the link names. Never fails: every failure is a
  // status of the result; a budget that runs out midway returns what was listed until then.
  Result Collect(const kelpwing::base::Context& ctx, std::string_view channel);
  // Detaches from the tab.
  void Close();
  browser::Page& Page() const { return *page_; }

 private:
  friend kelpwing::base::Result<Collector> Open(const kelpwing::base::Context&, browser::Page&,
                                                Options);
  struct Target;
  struct Listing;
  Collector(browser::Page& page, Options opts) : page_(&page), opts_(std::move(opts)) {}
  kelpwing::base::Result<nlohmann::json> bridge(const kelpwing::base::Context& ctx,
                                                nlohmann::json params);
  void emit(std::string_view event, nlohmann::json fields) const;
  std::optional<Result> resolveTarget(const kelpwing::base::Context& ctx, std::string_view channel,
                                      Target& target);
  Listing pageParticipants(const kelpwing::base::Context& ctx, const Target& target);
  void collectBios(const kelpwing::base::Context& ctx, std::vector<Member>& members);

  browser::Page* page_;
  Options opts_;
};

// Opens Telegram Web in the tab when it is elsewhere, waits up to 20 s for the login and up to
// 30 s for the web application. The tab stays the caller's; Collector::Close detaches it.
kelpwing::base::Result<Collector> Open(const kelpwing::base::Context& ctx, browser::Page& page,
                                       Options opts);

// The public username a link names (t.me/name, t.me/s/name/12, telegram.me/name, @name,
// web.telegram.org/k/#@name), keeping its letter case; empty for invitations and anything else.
std::string UsernameFromURL(std::string_view link);

// Whether a link is worth collecting: not empty and not a bot's.
bool Collectable(std::string_view link);

void to_json(nlohmann::json& j, const Member& m);
void to_json(nlohmann::json& j, const Result& r);

// Strict decoding of the JSON forms: absent keys and nulls leave the zero value, unknown keys are
// ignored, a value of the wrong type fails (nullopt). Never throws.
std::optional<Member> DecodeMember(const nlohmann::json& j);
std::optional<Result> DecodeResult(const nlohmann::json& j);

}  // namespace grelkin::tg
