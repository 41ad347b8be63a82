#include <gtest/gtest.h>

#include "api/client.h"
#include "api/recorder_test.h"

namespace kelpwing::api {
namespace {

using base::Context;

class TurnsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(srv_.Started()); }
  // Answers every request with this JSON body.
  void Answer(std::string body) {
    srv_.Handle([body](const Recorded&, httplib::Response& res) {
      res.set_content(body, "application/json");
    });
  }
  Recorded Last() {
    auto seen = srv_.Seen();
    return seen.empty() ? Recorded{} : seen.back();
  }
  Recorder srv_;
  Client c_{srv_.URL(), "tok"};
};

const char* kTurn = R"({"id":"t1","session_id":"s1","status":"running","step":3,
  "cancel_requested":true,"lease_owner":null,"lease_until":"2026-01-01T00:00:00Z",
  "error_code":null,"mode":"byok","model":"gpt-x","reasoning_effort":null,"instructions":"кратко"})";

TEST_F(TurnsTest, EveryOperationsMethodPathAndBody) {
  Answer(kTurn);
  auto ctx = Context::Background();
  AttemptStart start{.turn_id = "t1",
                     .model = "m",
                     .api = "responses",
                     .input_bytes = 120,
                     .max_output_tokens = 4096};
  AttemptFinish fin{.outcome = "success", .completed = true, .sent = true, .http_status = 200};
  struct Case {
    const char* method;
    std::string target;
    std::string body;  // "" for no body
    std::function<bool()> op;
  };
  auto ok = [](const auto& r) { return static_cast<bool>(r); };
  const Case cases[] = {
      {"GET", "/chats/c%2F1/turns", "",
       [&] {
         Answer("[" + std::string(kTurn) + "]");
         return ok(c_.ListTurns(ctx, "c/1"));
       }},
      {"GET", "/chats/c1/turns/t%3F1", "",
       [&] {
         Answer(kTurn);
         return ok(c_.GetTurn(ctx, "c1", "t?1"));
       }},
      {"POST", "/chats/c1/turns/t1/lease", R"({"owner":"desktop-ab","seconds":60})",
       [&] { return ok(c_.LeaseTurn(ctx, "c1", "t1", "desktop-ab", 60)); }},
      {"POST", "/chats/c1/turns/t1/messages",
       R"({"messages":[{"content":"","parts":{"tool_calls":[]},"role":"assistant"},{"content":"x","role":"user"}],"owner":"o","step":4})",
       [&] {
         return ok(c_.CheckpointTurn(
             ctx, "c1", "t1", "o", 4,
             {{"assistant", "", Json{{"tool_calls", Json::array()}}}, {"user", "x", nullptr}}));
       }},
      {"POST", "/chats/c1/turns/t1/cancel", "", [&] { return ok(c_.CancelTurn(ctx, "c1", "t1")); }},
      {"POST", "/chats/c1/turns/t1/finish", R"({"owner":"o","status":"done"})",
       [&] { return ok(c_.FinishTurn(ctx, "c1", "t1", "o", "done", "")); }},
      {"POST", "/chats/c1/turns/t1/finish",
       R"({"error_code":"quota_exhausted","owner":"o","status":"error"})",
       [&] { return ok(c_.FinishTurn(ctx, "c1", "t1", "o", "error", "quota_exhausted")); }},
      {"POST", "/internal/agent/chats/c1/route", "{}",
       [&] {
         Answer(R"({"base_url":"https://gw"})");
         return ok(c_.LLMRoute(ctx, "c1"));
       }},
      {"POST", "/internal/agent/chats/c1/attempts",
       R"({"api":"responses","input_bytes":120,"max_output_tokens":4096,"model":"m","turn_id":"t1"})",
       [&] {
         Answer(R"({"attempt_id":"a1"})");
         return c_.BeginAttempt(ctx, "c1", start) == "a1";
       }},
      {"POST", "/internal/agent/attempts/a1/finish",
       R"({"completed":true,"http_status":200,"outcome":"success","sent":true,"usage":null})",
       [&] { return ok(c_.FinishAttempt(ctx, "a1", fin)); }},
      {"POST", "/chats/c1/turns/t1/byok/models", "",
       [&] {
         Answer("{}");
         return ok(c_.ByokModels(ctx, "c1", "t1"));
       }},
      {"POST", "/chats/c1/turns/t1/byok/attempts",
       R"({"api":"responses","input_bytes":120,"max_output_tokens":4096,"model":"m","reasoning_effort":"low"})",
       [&] {
         Answer(R"({"attempt_id":"a2"})");
         AttemptStart s = start;
         s.reasoning_effort = "low";
         return c_.BeginByokAttempt(ctx, "c1", "t1", s) == "a2";
       }},
      {"POST", "/chats/c1/turns/t1/byok/attempts/a2/finish",
       R"({"completed":false,"outcome":"cancel","usage":{"input_tokens":5}})",
       [&] {
         return ok(c_.FinishByokAttempt(ctx, "c1", "t1", "a2",
                                        {.usage = Json{{"input_tokens", 5}}, .outcome = "cancel"}));
       }},
      {"POST", "/chats/c1/messages", R"({"content":"привет","role":"user"})",
       [&] {
         Answer("");
         return ok(c_.AppendMessage(ctx, "c1", "user", "привет"));
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.target);
    srv_.Clear();
    EXPECT_TRUE(tc.op());
    Recorded r = Last();
    EXPECT_EQ(r.method, tc.method);
    EXPECT_EQ(r.target, tc.target);
    EXPECT_FALSE(r.Has("idempotency-key"));
    EXPECT_EQ(r.Header("authorization"), "Bearer tok");
    if (std::string(tc.body).empty()) {
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(Json::parse(r.body), Json::parse(tc.body));
    }
  }
}

TEST_F(TurnsTest, AnswersDecode) {
  auto ctx = Context::Background();
  Answer(std::string(R"({"turn":)") + kTurn + "}");
  auto t = c_.StartTurn(ctx, "c1", {.prompt = "найди", .mode = "byok"});
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->id, "t1");
  EXPECT_EQ(t->step, 3);
  EXPECT_TRUE(t->cancel_requested);
  EXPECT_FALSE(t->lease_owner);
  EXPECT_EQ(t->lease_until, "2026-01-01T00:00:00Z");
  EXPECT_EQ(t->model, "gpt-x");
  EXPECT_EQ(t->instructions, "кратко");
  EXPECT_EQ(Json::parse(Last().body), Json::parse(R"({"prompt":"найди","mode":"byok"})"));

  // A bare turn object is not the answer's "turn": the record stays empty.
  Answer(kTurn);
  t = c_.StartTurn(ctx, "c1", {.prompt = "x"});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id, "");

  // The same path read as history and as plain messages.
  Answer(R"([{"id":"m1","role":"assistant","content":"","turn_id":"t1",
              "parts":{"tool_calls":[{"id":"c","name":"f","args":{}}]}},
             {"id":"m0","role":"user","content":"q","turn_id":null}])");
  auto h = c_.ChatHistory(ctx, "c1");
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 2u);
  EXPECT_EQ((*h)[0].turn_id, "t1");
  EXPECT_EQ((*h)[0].parts["tool_calls"][0]["name"], "f");
  EXPECT_FALSE((*h)[1].turn_id);
  auto m = c_.ListMessages(ctx, "c1");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[1].content, "q");
  EXPECT_EQ(Last().target, "/chats/c1/messages");

  Answer(R"({"default_model":"gpt-b","models":[{"id":"gpt-a","api":"responses",
             "reasoning_efforts":["low","high"],"max_output_tokens":2000},{"id":"gpt-b","api":"chat"}]})");
  auto cat = c_.ByokModels(ctx, "c1", "t1");
  ASSERT_TRUE(cat);
  EXPECT_EQ(cat->default_model, "gpt-b");
  ASSERT_EQ(cat->models.size(), 2u);
  EXPECT_EQ(cat->models[0].max_output_tokens, 2000);
  EXPECT_EQ(cat->models[0].reasoning_efforts.size(), 2u);
  EXPECT_FALSE(cat->models[1].max_output_tokens);

  // A field of the wrong type is a decoding error, not a crash.
  Answer(R"({"id":"t1","step":"three"})");
  auto bad = c_.GetTurn(ctx, "c1", "t1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("ответ не разобрался"), std::string::npos);
}

TEST_F(TurnsTest, ErrorAnswerKeepsDetail) {
  srv_.Handle([](const Recorded&, httplib::Response& res) {
    res.status = 409;
    res.set_content(R"({"detail":{"code":"turn_busy"}})", "application/json");
  });
  auto r = c_.LeaseTurn(Context::Background(), "c1", "t1", "o", 60);
  ASSERT_FALSE(r);
  const Error* e = base::As<Error>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status, 409);
  EXPECT_EQ((*e->Detail())["code"], "turn_busy");
}

}  // namespace
}  // namespace kelpwing::api
