// Instagram: looking for a company's decision makers among the followers of its profile, in the
// Instagram tab the user is logged into. Scripts evaluated in the tab act like a user: open the
// profile, open the followers dialog, type name queries into its search box, scroll the results;
// each result row is scored against the person's name. Check pages, limits and missing logins
// end the profile's search with a status of their own. Also the result record and its JSON form.
//
//   auto s = ig::Open(ctx, page, {.surname_first = true});  // fails only without a login
//   ig::Result r = s->Search(ctx, "instagram.com/acme", {"Иванов Иван"});  // never fails
//   s->Close();                                                      // detaches from the tab
//
// A Searcher is used by one thread at a time; Progress runs on the calling thread.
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

namespace grelkin::ig {

// Instagram's www host, its bare domain and its short domain.
inline constexpr std::string_view kWWWHost = "www.instagram.com";
inline constexpr std::string_view kHost = "instagram.com";
inline constexpr std::string_view kShortHost = "instagr.am";

// Result statuses.
inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusCancelled = "cancelled";
inline constexpr std::string_view kStatusUnsupportedURL = "unsupported_url";
inline constexpr std::string_view kStatusCaptcha = "captcha_or_challenge";
inline constexpr std::string_view kStatusRateLimited = "rate_limited";
inline constexpr std::string_view kStatusLoginRequired = "login_required";
inline constexpr std::string_view kStatusPageUnavailable = "page_unavailable";
inline constexpr std::string_view kStatusNetworkError = "network_error";
inline constexpr std::string_view kStatusNavError = "nav_error";
inline constexpr std::string_view kStatusFollowersDialog = "followers_dialog";

// Whether a status means the site stopped the work (check page, limit, no login, ...).
bool BlockedStatus(std::string_view status);

// One follower found for one person.
struct Match {
  std::string person;  // the name as given
  std::string query;   // the query that found it
  std::string username;
  std::string full_name;
  std::string profile_url;  // canonical form
  std::string matched_text;
  int64_t score = 0;
  std::string confidence;  // "high", "medium" or "low"
  bool operator==(const Match&) const = default;
};

struct Result {
  std::string profile;         // the profile link as given
  std::vector<Match> matches;  // omitted from JSON when empty
  std::string status;
  std::string error;  // omitted from JSON when empty

  bool Blocked() const { return BlockedStatus(status); }
  bool operator==(const Result&) const = default;
};

// The error kind of a missing Instagram login.
inline const kelpwing::base::ErrorKind kErrNotLoggedIn{
    "в Instagram не выполнен вход — откройте instagram.com в браузере и войдите"};

// Progress: an event name and its fields ("ig_searching" with profile and person).
using Progress = std::function<void(std::string_view event, const nlohmann::json& fields)>;

// Zero values take the defaults shown.
struct Options {
  int64_t max_name_variants = 0;                       // variant limit of the name functions; 8
  int64_t max_result_scrolls = 0;                      // result passes (read, scroll) per query; 12
  std::chrono::steady_clock::duration scroll_pause{};  // after each scroll; 600 ms
  bool surname_first = false;                          // names are written surname first
  std::chrono::steady_clock::duration profile_timeout{};  // budget of one Search; 300 s
  // How long one page script may take before it counts as failed; 90 s.
  std::chrono::steady_clock::duration call_timeout{};
  Progress progress;  // may be empty
  // The clock the pauses and waits run on; null: the real one. Tests pass a fast one.
  const browser::Clock* clock = nullptr;
};

// A result row of the followers dialog.
struct Row {
  std::string username;
  std::string full_name;
  std::string profile_url;
  std::string row_text;
};

class Searcher {
 public:
  // Looks for each person among the profile's followers. Never fails: every failure is a
  // status; a budget that runs out returns the matches found so far as "cancelled".
  Result Search(const kelpwing::base::Context& ctx, std::string_view profile,
                const std::vector<std::string>& people);
  // Detaches from the tab.
  void Close();
  browser::Page& Page() const { return *page_; }

 private:
  friend kelpwing::base::Result<Searcher> Open(const kelpwing::base::Context&, browser::Page&,
                                               Options);
  struct State {
    std::string status;
    std::string message;
  };
  Searcher(browser::Page& page, Options opts) : page_(&page), opts_(std::move(opts)) {}
  kelpwing::base::Status eval(const kelpwing::base::Context& ctx, std::string_view fn,
                              const std::optional<nlohmann::json>& arg, nlohmann::json* out);
  std::optional<State> pageState(const kelpwing::base::Context& ctx);
  kelpwing::base::Status openFollowers(const kelpwing::base::Context& ctx);
  std::vector<Match> searchOne(const kelpwing::base::Context& ctx, std::string_view person,
                               std::string_view query);

  browser::Page* page_;
  Options opts_;
};

// Opens Instagram in the tab when it is elsewhere and checks the login: only a missing login
// fails (wrapping kErrNotLoggedIn); a check page or a limit is left for Search to meet.
kelpwing::base::Result<Searcher> Open(const kelpwing::base::Context& ctx, browser::Page& page,
                                      Options opts);

// The canonical profile link (https://www.instagram.com/<username>/), or empty when the link is
// not an Instagram profile.
std::string NormalizeProfileURL(std::string_view link);

// The status and message for a failed navigation: "network_error" for network causes,
// "nav_error" otherwise.
std::pair<std::string, std::string> ClassifyNavError(std::string_view error);

void to_json(nlohmann::json& j, const Match& m);
void to_json(nlohmann::json& j, const Result& r);

// Strict decoding of the JSON forms: absent keys and nulls leave the zero value, unknown keys are
// ignored, a value of the wrong type fails (nullopt). Never throws.
std::optional<Match> DecodeMatch(const nlohmann::json& j);
std::optional<Result> DecodeResult(const nlohmann::json& j);

}  // namespace grelkin::ig
