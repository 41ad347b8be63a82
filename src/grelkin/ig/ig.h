// Instagram: the result of looking for decision makers among a profile's followers, its statuses
// and its JSON form (one line of a result file). The searcher that fills it lives here too once it
// is written; the record types below are what it reports.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

void to_json(nlohmann::json& j, const Match& m);
void to_json(nlohmann::json& j, const Result& r);

// Strict decoding of the JSON forms: absent keys and nulls leave the zero value, unknown keys are
// ignored, a value of the wrong type fails (nullopt). Never throws.
std::optional<Match> DecodeMatch(const nlohmann::json& j);
std::optional<Result> DecodeResult(const nlohmann::json& j);

}  // namespace grelkin::ig
