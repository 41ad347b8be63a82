#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kelpwing::base {
namespace {

TEST(Json, FindMemberIgnoresLetterCasePreferringExact) {
  Json j = Json::parse(R"({"Command":"a","dataset_id":"b","DATASET_ID":"c"})");
  EXPECT_EQ(MemberString(j, "command"), "a");
  EXPECT_EQ(MemberString(j, "dataset_id"), "b");
  EXPECT_EQ(FindMember(j, "missing"), nullptr);
  EXPECT_EQ(FindMember(Json::array(), "command"), nullptr);
  EXPECT_EQ(MemberString(Json::parse(R"({"dataset_id":5})"), "dataset_id"), std::nullopt);
}

TEST(Json, ReadList) {
  auto evenOnly = [](const Json& item) -> std::optional<int> {
    if (!item.is_number_integer() || item.get<int>() % 2 != 0) return std::nullopt;
    return item.get<int>();
  };
  struct Case {
    const char* obj;
    bool ok;
    std::vector<int> want;  // `out` starts as {7}
  } cases[] = {
      {R"({})", true, {7}},
      {R"({"l":null})", true, {7}},
      {R"({"l":[]})", true, {}},
      {R"({"l":[2,4]})", true, {2, 4}},
      {R"({"l":[2,3]})", false, {7}},  // one bad item spoils the list and keeps what was there
      {R"({"l":{"a":2}})", false, {7}},
      {R"({"l":"2"})", false, {7}},
  };
  for (const auto& c : cases) {
    std::vector<int> out{7};
    EXPECT_EQ(ReadList(Json::parse(c.obj), "l", out, evenOnly), c.ok) << c.obj;
    EXPECT_EQ(out, c.want) << c.obj;
  }
}

TEST(Json, LineRules) {
  struct Case {
    Json value;
    std::string want;
  };
  const Case cases[] = {
      {Json{{"status", "turn_done"}, {"answer", "ok"}}, R"({"answer":"ok","status":"turn_done"})"},
      {Json{{"message", "a<b>&c"}}, R"({"message":"a<b>&c"})"},
      {Json{{"t", "x\xE2\x80\xA8y\xE2\x80\xA9"}}, R"({"t":"x\u2028y\u2029"})"},
      {Json{{"t", std::string("ab\xFF")}}, "{\"t\":\"ab\xEF\xBF\xBD\"}"},
      {Json{{"n", 5.0}, {"f", 2.5}, {"i", 3}}, R"({"f":2.5,"i":3,"n":5})"},
      {Json{{"cells", Json::array()}, {"x", nullptr}}, R"({"cells":[],"x":null})"},
      {Json{{"ru", "Привет"}}, R"({"ru":"Привет"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLine(c.value), c.want);
}

TEST(Json, ParseReportsError) {
  EXPECT_TRUE(ParseJson(R"({"a":1})").has_value());
  auto bad = ParseJson("{");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("parse error"), std::string::npos);
}

TEST(Json, QuoteLikeGo) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"GET_LOCAL_CELLS", "\"GET_LOCAL_CELLS\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\t", R"("line\nnext\t")"},
      {"Привет", "\"Привет\""},
      {std::string("\x01", 1), R"("\x01")"},
      {"\xFF", R"("\xff")"},
      {"a\xC2\xA0"
       "b",
       R"("a\u00a0b")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kelpwing::base

namespace kelpwing::base {
namespace {

TEST(Json, ParseRefusesNestingDeeperThanTheLimit) {
  auto nested = [](int depth, char open, char close) {
    return std::string(size_t(depth), open) + std::string(size_t(depth), close);
  };
  EXPECT_TRUE(ParseJson(nested(kMaxJsonDepth, '[', ']')));
  for (auto text : {nested(kMaxJsonDepth + 1, '[', ']'), nested(100000, '[', ']'),
                    "{\"a\":" + nested(100000, '[', ']') + "}"}) {
    auto parsed = ParseJson(text);
    ASSERT_FALSE(parsed);
    EXPECT_TRUE(Is(parsed.error(), kErrTooDeep));
  }
  // Brackets inside strings (escaped quotes included) do not count.
  std::string in_string = "[\"\\\"" + nested(100000, '[', ']') + "\"]";
  EXPECT_FALSE(TooDeep(in_string));
  EXPECT_TRUE(ParseJson(in_string));
}

TEST(Json, ParseWithACallbackKeepsTheLimitAndReportsErrorsAsValues) {
  int events = 0;
  auto count = [&](int, Json::parse_event_t, Json&) {
    ++events;
    return true;
  };
  auto deep = ParseJson(std::string(100000, '[') + std::string(100000, ']'), count);
  ASSERT_FALSE(deep);
  EXPECT_TRUE(Is(deep.error(), kErrTooDeep));
  EXPECT_EQ(events, 0);  // refused before the parser ran

  auto broken = ParseJson("{\"a\": [1,", count);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Message().find("parse error"), std::string::npos)
      << broken.error().Message();

  // A member whose key the callback refuses is not kept; the callback's own exceptions reach the
  // caller.
  auto kept = ParseJson(R"({"a": 1, "b": 2})", [](int depth, Json::parse_event_t e, Json& v) {
    return !(depth == 1 && e == Json::parse_event_t::key && v == "b");
  });
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(*kept, Json::parse(R"({"a": 1})"));
  struct Stop {};
  EXPECT_THROW(
      (void)ParseJson("[1]", [](int, Json::parse_event_t, Json&) -> bool { throw Stop{}; }), Stop);
}

TEST(Json, ClampedInteger) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* json;
    int64_t want;
  } cases[] = {
      {"5", 5},
      {"-5", -5},
      {"7.9", 7},
      {"-7.9", -7},
      {"1e300", kMax},
      {"-1e300", kMin},
      {"9223372036854775807", kMax},
      {"18446744073709551615", kMax},
      {"9.3e18", kMax},
      {"\"5\"", -1},
      {"null", -1},
      {"true", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClampedInteger(Json::parse(c.json), -1), c.want) << c.json;
  }
  EXPECT_EQ(ClampedInteger(Json(std::nan("")), -1), -1);
}

}  // namespace
}  // namespace kelpwing::base
