#include "grelkin/record/record.h"

#include <gtest/gtest.h>

namespace grelkin::record {
namespace {

using Json = nlohmann::json;

struct Case {
  const char* status;
  const char* error;
  Outcome outcome;
  bool final;
};

TEST(RecordTest, TelegramOutcomes) {
  const Case cases[] = {
      {"ok", "", Outcome::kFound, true},
      {"is_user", "", Outcome::kInvalid, true},
      {"unsupported_url", "нет публичного @username", Outcome::kInvalid, true},
      {"no_linked_discussion", "", Outcome::kBlocked, true},
      {"resolve_failed", "resolve_failed: FLOOD_WAIT_420", Outcome::kBlocked, false},
      {"members_not_found", "participants_failed: FLOOD_WAIT_30", Outcome::kBlocked, false},
      {"resolve_failed", "resolve_failed: CHANNEL_PRIVATE", Outcome::kBlocked, true},
      {"members_not_found", "participants_failed: CHAT_ADMIN_REQUIRED", Outcome::kBlocked, true},
      {"resolve_failed", "not_found", Outcome::kInvalid, true},
      {"resolve_failed", "resolve_failed: USERNAME_NOT_OCCUPIED", Outcome::kInvalid, true},
      {"resolve_failed", "resolve_failed: USERNAME_INVALID", Outcome::kInvalid, true},
      {"resolve_failed", "managers_not_ready", Outcome::kFailed, false},
      {"members_not_found", "", Outcome::kNotFound, true},
      {"members_not_found", "participants_failed: TIMEOUT", Outcome::kFailed, false},
      {"members_not_found", "USERNAME_INVALID", Outcome::kFailed, false},
      {"something_new", "", Outcome::kFailed, false},
  };
  for (const auto& c : cases) {
    Telegram r{.source = "x", .result = {.status = c.status, .error = c.error}};
    EXPECT_EQ(r.Outcome(), c.outcome) << c.status << " / " << c.error;
    EXPECT_EQ(r.Final(), c.final) << c.status << " / " << c.error;
  }
}

TEST(RecordTest, InstagramOutcomes) {
  struct IgCase {
    const char* status;
    bool matches;
    Outcome outcome;
    bool final;
    bool blocked;
  };
  const IgCase cases[] = {
      {"ok", true, Outcome::kFound, true, false},
      {"ok", false, Outcome::kNotFound, true, false},
      {"unsupported_url", false, Outcome::kInvalid, true, false},
      {"login_required", false, Outcome::kNeedsLogin, false, true},
      {"captcha_or_challenge", false, Outcome::kBlocked, false, true},
      {"rate_limited", false, Outcome::kBlocked, false, true},
      {"page_unavailable", false, Outcome::kBlocked, false, true},
      {"network_error", false, Outcome::kBlocked, false, true},
      {"nav_error", false, Outcome::kBlocked, false, true},
      {"followers_dialog", false, Outcome::kBlocked, false, true},
      {"cancelled", true, Outcome::kFailed, false, false},
  };
  for (const auto& c : cases) {
    Instagram r{.source = "", .result = {.profile = "p", .status = c.status}};
    if (c.matches) r.result.matches.push_back({.person = "Иван Петров"});
    EXPECT_EQ(r.Outcome(), c.outcome) << c.status;
    EXPECT_EQ(r.Final(), c.final) << c.status;
    EXPECT_EQ(r.Blocked(), c.blocked) << c.status;
  }
}

TEST(RecordTest, VKJudgements) {
  struct VkCase {
    const char* status;
    Outcome outcome;
    bool final;
    bool blocked;
  };
  const VkCase cases[] = {
      {"ok", Outcome::kFound, true, false},
      {"not_found", Outcome::kNotFound, true, false},
      {"invalid_url", Outcome::kInvalid, true, false},
      {"not_a_group", Outcome::kInvalid, true, true},
      {"invalid_token", Outcome::kNeedsLogin, false, true},
      {"access_denied", Outcome::kBlocked, true, true},
      {"rate_limited", Outcome::kBlocked, false, true},
      {"network_error", Outcome::kBlocked, false, true},
      {"vk_error", Outcome::kFailed, false, false},
  };
  for (const auto& c : cases) {
    VK r{.source = "", .row = {.status = c.status}};
    EXPECT_EQ(r.Outcome(), c.outcome) << c.status;
    EXPECT_EQ(r.Final(), c.final) << c.status;
    EXPECT_EQ(r.Blocked(), c.blocked) << c.status;
  }
}

TEST(RecordTest, SourceSitsBesideResultKeysAndRoundTrips) {
  Telegram t{.source = "https://t.me/Acme",
             .result = {.channel = "@acme",
                        .members = {{.user_id = "42", .name = "Иван Иванов", .is_bot = false}},
                        .total = 7,
                        .status = "ok"}};
  Json j = t;
  EXPECT_EQ(j.at("source"), "https://t.me/Acme");
  EXPECT_EQ(j.at("channel"), "@acme");
  EXPECT_EQ(j.at("total"), 7);
  EXPECT_FALSE(j.contains("error"));
  EXPECT_EQ(j.at("members").at(0).at("user_id"), "42");
  auto back = DecodeTelegram(Json::parse(j.dump()));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->source, t.source);
  EXPECT_EQ(back->result, t.result);

  Instagram i{.source = "",
              .result = {.profile = "https://www.instagram.com/acme/",
                         .status = "login_required",
                         .error = "требуется вход"}};
  Json k = i;
  EXPECT_EQ(k.at("source"), "");
  EXPECT_FALSE(k.contains("matches"));
  auto iback = DecodeInstagram(k);
  ASSERT_TRUE(iback.has_value());
  EXPECT_EQ(iback->result, i.result);
  EXPECT_EQ(Json(Outcome::kNeedsLogin), "needs_login");

  VK v{.source = "https://vk.com/Romashka",
       .row = {.source_vk_url = "vk.com/romashka",
               .target_person = "Петрова Алёна",
               .status = "ok",
               .confidence = "high"}};
  Json vj = v;
  EXPECT_EQ(vj.at("source"), "https://vk.com/Romashka");
  EXPECT_EQ(vj.at("target_person"), "Петрова Алёна");
  EXPECT_FALSE(vj.contains("row_key"));
  auto vback = DecodeVK(vj);
  ASSERT_TRUE(vback.has_value());
  EXPECT_EQ(vback->row.target_person, "Петрова Алёна");
  EXPECT_EQ(vback->Outcome(), Outcome::kFound);
}

TEST(RecordTest, WrongTypesDoNotDecode) {
  EXPECT_FALSE(DecodeTelegram(Json::parse(R"({"channel":"x","total":"7"})")).has_value());
  EXPECT_FALSE(DecodeTelegram(Json::parse(R"({"channel":"x","total":1.5})")).has_value());
  EXPECT_FALSE(DecodeTelegram(Json::parse(R"({"members":[{"is_bot":"no"}]})")).has_value());
  EXPECT_FALSE(DecodeInstagram(Json::parse(R"({"profile":"x","matches":{}})")).has_value());
  EXPECT_FALSE(DecodeInstagram(Json::parse(R"({"source":5,"profile":"x"})")).has_value());
  EXPECT_FALSE(DecodeVK(Json::parse(R"({"target_person":"x","found_user_id":5})")).has_value());
  auto ok = DecodeInstagram(Json::parse(R"({"profile":null,"matches":[null],"extra":[1]})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->result.matches.size(), 1u);
}

}  // namespace
}  // namespace grelkin::record
