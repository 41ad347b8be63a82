#include "grelkin/ig/ig.h"

#include <array>

#include "base/json.h"

namespace grelkin::ig {

namespace {

using Json = nlohmann::json;
using kelpwing::base::ReadField;
using kelpwing::base::ReadList;

constexpr std::array<std::string_view, 7> kBlockedStatuses = {
    kStatusCaptcha,      kStatusRateLimited, kStatusLoginRequired,   kStatusPageUnavailable,
    kStatusNetworkError, kStatusNavError,    kStatusFollowersDialog,
};

}  // namespace

bool BlockedStatus(std::string_view status) {
  for (auto s : kBlockedStatuses) {
    if (s == status) return true;
  }
  return false;
}

void to_json(Json& j, const Match& m) {
  j = Json{{"person", m.person},
           {"query", m.query},
           {"username", m.username},
           {"full_name", m.full_name},
           {"profile_url", m.profile_url},
           {"matched_text", m.matched_text},
           {"score", m.score},
           {"confidence", m.confidence}};
}

void to_json(Json& j, const Result& r) {
  j = Json::object();
  j["profile"] = r.profile;
  if (!r.matches.empty()) j["matches"] = r.matches;
  j["status"] = r.status;
  if (!r.error.empty()) j["error"] = r.error;
}

std::optional<Match> DecodeMatch(const Json& j) {
  Match m;
  if (j.is_null()) return m;
  if (!j.is_object()) return std::nullopt;
  if (!ReadField(j, "person", m.person) || !ReadField(j, "query", m.query) ||
      !ReadField(j, "username", m.username) || !ReadField(j, "full_name", m.full_name) ||
      !ReadField(j, "profile_url", m.profile_url) ||
      !ReadField(j, "matched_text", m.matched_text) || !ReadField(j, "score", m.score) ||
      !ReadField(j, "confidence", m.confidence)) {
    return std::nullopt;
  }
  return m;
}

std::optional<Result> DecodeResult(const Json& j) {
  Result r;
  if (j.is_null()) return r;
  if (!j.is_object()) return std::nullopt;
  if (!ReadField(j, "profile", r.profile) || !ReadField(j, "status", r.status) ||
      !ReadField(j, "error", r.error)) {
    return std::nullopt;
  }
  if (!ReadList(j, "matches", r.matches, DecodeMatch)) return std::nullopt;
  return r;
}

}  // namespace grelkin::ig
