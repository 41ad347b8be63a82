#include "grelkin/ig/ig.h"

#include <array>
#include <limits>

namespace grelkin::ig {

namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 7> kBlockedStatuses = {
    kStatusCaptcha,      kStatusRateLimited, kStatusLoginRequired,   kStatusPageUnavailable,
    kStatusNetworkError, kStatusNavError,    kStatusFollowersDialog,
};

bool readString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

bool readInt(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    out = int64_t(v);
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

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
  if (!readString(j, "person", m.person) || !readString(j, "query", m.query) ||
      !readString(j, "username", m.username) || !readString(j, "full_name", m.full_name) ||
      !readString(j, "profile_url", m.profile_url) ||
      !readString(j, "matched_text", m.matched_text) || !readInt(j, "score", m.score) ||
      !readString(j, "confidence", m.confidence)) {
    return std::nullopt;
  }
  return m;
}

std::optional<Result> DecodeResult(const Json& j) {
  Result r;
  if (j.is_null()) return r;
  if (!j.is_object()) return std::nullopt;
  if (!readString(j, "profile", r.profile) || !readString(j, "status", r.status) ||
      !readString(j, "error", r.error)) {
    return std::nullopt;
  }
  if (auto it = j.find("matches"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    r.matches.reserve(it->size());
    for (const auto& item : *it) {
      auto m = DecodeMatch(item);
      if (!m) return std::nullopt;
      r.matches.push_back(std::move(*m));
    }
  }
  return r;
}

}  // namespace grelkin::ig
