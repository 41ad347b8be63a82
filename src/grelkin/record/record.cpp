#include "grelkin/record/record.h"

#include <span>

namespace grelkin::record {

namespace {

using Json = nlohmann::json;

bool containsAny(std::string_view text, std::span<const std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// `source` as a string; absent or null is empty; another type fails.
bool readSource(const Json& j, std::string& out) {
  auto it = j.find("source");
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

}  // namespace

std::string_view Name(Outcome o) {
  switch (o) {
    case Outcome::kFound:
      return "found";
    case Outcome::kNotFound:
      return "not_found";
    case Outcome::kInvalid:
      return "invalid";
    case Outcome::kNeedsLogin:
      return "needs_login";
    case Outcome::kBlocked:
      return "blocked";
    case Outcome::kFailed:
      break;
  }
  return "failed";
}

void to_json(Json& j, Outcome o) { j = std::string(Name(o)); }

Judgement JudgeTelegram(std::string_view status, std::string_view error) {
  if (status == tg::kStatusOK) return {Outcome::kFound, true};
  if (status == tg::kStatusIsUser || status == tg::kStatusUnsupportedURL) {
    return {Outcome::kInvalid, true};
  }
  if (status == tg::kStatusNoLinkedDiscussion) return {Outcome::kBlocked, true};
  bool resolve = status == tg::kStatusResolveFailed;
  bool members = status == tg::kStatusMembersNotFound;
  if (resolve || members) {
    if (error.find("FLOOD_WAIT") != std::string_view::npos) return {Outcome::kBlocked, false};
    if (containsAny(error, kTelegramBlockingTexts)) return {Outcome::kBlocked, true};
  }
  if (resolve && (error == "not_found" || containsAny(error, kTelegramInvalidNameTexts))) {
    return {Outcome::kInvalid, true};
  }
  if (members && error.empty()) return {Outcome::kNotFound, true};
  return {Outcome::kFailed, false};
}

Judgement JudgeInstagram(std::string_view status, bool has_matches) {
  if (status == ig::kStatusOK) {
    return {has_matches ? Outcome::kFound : Outcome::kNotFound, true};
  }
  if (status == ig::kStatusUnsupportedURL) return {Outcome::kInvalid, true};
  if (status == ig::kStatusLoginRequired) return {Outcome::kNeedsLogin, false};
  if (ig::BlockedStatus(status)) return {Outcome::kBlocked, false};
  return {Outcome::kFailed, false};
}

Judgement JudgeVK(std::string_view status) {
  if (status == vk::kStatusOK) return {Outcome::kFound, true};
  if (status == vk::kStatusNotFound) return {Outcome::kNotFound, true};
  if (status == vk::kStatusInvalidURL || status == vk::kStatusNotAGroup) {
    return {Outcome::kInvalid, true};
  }
  if (status == vk::kStatusInvalidToken) return {Outcome::kNeedsLogin, false};
  if (status == vk::kStatusAccessDenied) return {Outcome::kBlocked, true};
  if (status == vk::kStatusRateLimited || status == vk::kStatusNetworkError) {
    return {Outcome::kBlocked, false};
  }
  return {Outcome::kFailed, false};
}

void to_json(Json& j, const Telegram& r) {
  to_json(j, r.result);
  j["source"] = r.source;
}

void to_json(Json& j, const Instagram& r) {
  to_json(j, r.result);
  j["source"] = r.source;
}

void to_json(Json& j, const VK& r) {
  j = vk::ToJson(r.row);
  j["source"] = r.source;
}

std::optional<Telegram> DecodeTelegram(const Json& j) {
  Telegram r;
  if (!j.is_object() || !readSource(j, r.source)) return std::nullopt;
  auto res = tg::DecodeResult(j);
  if (!res) return std::nullopt;
  r.result = std::move(*res);
  return r;
}

std::optional<Instagram> DecodeInstagram(const Json& j) {
  Instagram r;
  if (!j.is_object() || !readSource(j, r.source)) return std::nullopt;
  auto res = ig::DecodeResult(j);
  if (!res) return std::nullopt;
  r.result = std::move(*res);
  return r;
}

}  // namespace grelkin::record

namespace grelkin::record {

std::optional<VK> DecodeVK(const Json& j) {
  VK r;
  if (!j.is_object() || !readSource(j, r.source)) return std::nullopt;
  auto row = vk::RowFromJson(j);
  if (!row) return std::nullopt;
  r.row = std::move(*row);
  return r;
}

}  // namespace grelkin::record
