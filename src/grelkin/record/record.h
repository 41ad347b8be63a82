// Outcome records: each collector's result wrapped with the input it came from (`source`), and
// its status reduced to one shared outcome vocabulary, with two judgements: whether the outcome
// is final (collecting the same input again would not change it) and whether the site blocked
// the work. A record is one line of a JSON Lines result file: `source` sits beside the keys of
// the embedded result, at the same level.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "grelkin/ig/ig.h"
#include "grelkin/tg/tg.h"
#include "grelkin/vk/vk.h"

namespace grelkin::record {

enum class Outcome {
  kFound,       // "found": people were found
  kNotFound,    // "not_found": the input was processed and nobody was found
  kInvalid,     // "invalid": the input is not usable
  kNeedsLogin,  // "needs_login": the user must log in (or provide a token) first
  kBlocked,     // "blocked": the site refused or limited the work
  kFailed,      // "failed": anything else
};

// The outcome's wire name ("found", "not_found", ...).
std::string_view Name(Outcome o);
void to_json(nlohmann::json& j, Outcome o);

// Error texts of Telegram that mean the work was refused, and those that mean the name is wrong.
inline constexpr std::string_view kTelegramBlockingTexts[] = {"CHANNEL_PRIVATE",
                                                              "CHAT_ADMIN_REQUIRED"};
inline constexpr std::string_view kTelegramInvalidNameTexts[] = {"USERNAME_NOT_OCCUPIED",
                                                                 "USERNAME_INVALID"};

// The judgements by status, for readers that hold only the fields.
struct Judgement {
  Outcome outcome;
  bool final;
};
Judgement JudgeTelegram(std::string_view status, std::string_view error);
Judgement JudgeInstagram(std::string_view status, bool has_matches);
Judgement JudgeVK(std::string_view status);

struct Telegram {
  std::string source;  // the input as the caller wrote it
  tg::Result result;

  record::Outcome Outcome() const { return JudgeTelegram(result.status, result.error).outcome; }
  bool Final() const { return JudgeTelegram(result.status, result.error).final; }
};

struct Instagram {
  std::string source;
  ig::Result result;

  record::Outcome Outcome() const {
    return JudgeInstagram(result.status, !result.matches.empty()).outcome;
  }
  bool Final() const { return JudgeInstagram(result.status, !result.matches.empty()).final; }
  bool Blocked() const { return result.Blocked(); }
};

struct VK {
  std::string source;
  vk::Row row;

  record::Outcome Outcome() const { return JudgeVK(row.status).outcome; }
  bool Final() const { return JudgeVK(row.status).final; }
  bool Blocked() const { return row.Blocked(); }
};

void to_json(nlohmann::json& j, const Telegram& r);
void to_json(nlohmann::json& j, const Instagram& r);
void to_json(nlohmann::json& j, const VK& r);

// Strict decoding of a record line's object (see tg::DecodeResult); nullopt on a wrong type.
std::optional<Telegram> DecodeTelegram(const nlohmann::json& j);
std::optional<Instagram> DecodeInstagram(const nlohmann::json& j);
std::optional<VK> DecodeVK(const nlohmann::json& j);

}  // namespace grelkin::record
