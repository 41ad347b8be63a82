// Telegram: the result of listing the people of a public channel or group, its statuses and its
// JSON form (one line of a result file). The collector that fills it lives here too once it is
// written; the record types below are what it reports.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  bool operator==(const Result&) const = default;
};

void to_json(nlohmann::json& j, const Member& m);
void to_json(nlohmann::json& j, const Result& r);

// Strict decoding of the JSON forms: absent keys and nulls leave the zero value, unknown keys are
// ignored, a value of the wrong type fails (nullopt). Never throws.
std::optional<Member> DecodeMember(const nlohmann::json& j);
std::optional<Result> DecodeResult(const nlohmann::json& j);

}  // namespace grelkin::tg
