#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/json_line.h"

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

TEST(Json, LenientFieldsReadOddMembersAsEmpty) {
  struct Case {
    const char* obj;
    bool field;  // Field finds the member
    bool object;
    const char* text;
  } cases[] = {
      {R"({"k":"v"})", true, false, "v"}, {R"({"k":{"a":1}})", true, true, ""},
      {R"({"k":null})", true, false, ""}, {R"({"k":5})", true, false, ""},
      {R"({"K":"v"})", false, false, ""},  // names match exactly
      {R"({})", false, false, ""},        {R"(["k"])", false, false, ""},
      {R"("k")", false, false, ""},
  };
  for (const auto& c : cases) {
    Json j = Json::parse(c.obj);
    EXPECT_EQ(Field(j, "k") != nullptr, c.field) << c.obj;
    EXPECT_EQ(ObjectField(j, "k") != nullptr, c.object) << c.obj;
    EXPECT_EQ(StringField(j, "k"), c.text) << c.obj;
  }
  Json j = Json::parse(R"({"k":{"a":1}})");
  EXPECT_EQ(ObjectField(j, "k"), &j["k"]);
}

// A stream parse checks the nesting as it reads, and reports the parser's and the callback's
// own JSON errors as values; what the callback keeps is what the result holds.
TEST(Json, StreamParseChecksNestingAsItReads) {
  auto parse = [](const std::string& text, const Json::parser_callback_t& cb = nullptr) {
    std::istringstream in(text);
    return ParseJsonStream(in, cb);
  };
  auto deep = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse(deep(kMaxJsonDepth)));
  auto too_deep = parse(deep(kMaxJsonDepth + 1));
  ASSERT_FALSE(too_deep);
  EXPECT_TRUE(Is(too_deep.error(), kErrTooDeep));
  auto cut = parse(R"({"a": [1, 2)");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Message().find("[json.exception"), std::string::npos);
  auto kept = parse(R"({"a": 1, "b": 2})", [](int depth, Json::parse_event_t event, Json& v) {
    return !(depth == 1 && event == Json::parse_event_t::key && v == "b");
  });
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (Json{{"a", 1}}));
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

// What ToLine makes of stored text: its line, or nothing when the text is not JSON it keeps.
std::optional<std::string> lineOf(std::string_view text) {
  auto v = ParseJson(text);
  if (!v) return std::nullopt;
  return ToLine(*v);
}

TEST(Json, LineFormIsExactlyWhatToLineWrites) {
  const std::string deep512 = std::string(512, '[') + std::string(512, ']');
  const std::string deep513 = std::string(513, '[') + std::string(513, ']');
  // Texts ToLine writes as they stand, so they must pass.
  const std::string same[] = {
      "5",
      "-5",
      "0",
      "null",
      "true",
      "false",
      "\"\"",
      "[]",
      "{}",
      "123456789012345678",
      "0.5",
      "-2.5",
      "1e+300",
      "1.5e-07",
      "1e+15",
      "1000.5",
      R"({"a":1,"b":[true,null,"x"],"c":{}})",
      R"("a<b>&c/ \" \\ \b\f\n\r\t \u0001\u001f \u2028\u2029 ")",
      "\"Привет 😀 \x7f\"",
      R"({"A":1,"_":2,"a":3})",
      "{\"a\":1,\"\xd0\xb0\":2}",
      deep512,
  };
  for (const auto& t : same) {
    EXPECT_EQ(lineOf(t), t) << t;
    EXPECT_TRUE(IsLineForm(t)) << t;
  }
  // Texts that read back differently, or are not JSON the parser keeps: must not pass.
  const std::string other[] = {
      "",
      " 5",
      "5 ",
      "[1, 2]",
      "{\"a\" :1}",
      "-0",
      "05",
      "+1",
      "1.",
      ".5",
      "1e",
      "5.0",
      "3.0",
      "1e2",
      "1E+300",
      "0.50",
      "12345678901234567890",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\"}",
      "{\"b\":1,\"a\":2}",
      "{\"a\":1,\"a\":2}",
      "nul",
      "True",
      "\"\\/\"",
      "\"\\u0041\"",
      "\"\\u001F\"",
      "\"\\u000a\"",
      "\"\\u2028x\\u00e9\"",
      "\"\xe2\x80\xa8\"",
      "\"\xff\"",
      "\"\xc0\xaf\"",
      "\"\xed\xa0\x80\"",
      "\"\x01\"",
      "\"abc",
      "[1]x",
      "1e400",
      "[\"a\"]]",
      deep513,
  };
  for (const auto& t : other) EXPECT_FALSE(IsLineForm(t)) << t;
}

TEST(Json, LineFormNeverPassesTextThatReadsBackDifferently) {
  // Mutations of ToLine output: every text the check passes must be its own line.
  std::mt19937 rng(20261215);
  const std::string alphabet = "{}[]\",:\\u0123456789.eE+- abfnrtlsx\x7f\xe2\x80\xa8\xd0\xb0\xff";
  const std::string seeds[] = {
      R"({"a":[1,2.5,"x\n"],"b":{"c":null,"d":true},"e":-3})",
      R"(["\u2028",1e+300,0.1,{"k":"Привет"}])",
  };
  int passed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string t = seeds[size_t(i) % 2];
    for (int k = 1 + int(rng() % 3); k > 0; --k) {
      size_t pos = rng() % (t.size() + 1);
      char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          t.insert(pos, 1, c);
          break;
        case 1:
          if (pos < t.size()) t.erase(pos, 1);
          break;
        default:
          if (pos < t.size()) t[pos] = c;
      }
    }
    if (IsLineForm(t)) {
      ++passed;
      ASSERT_EQ(lineOf(t), t) << t;
    }
  }
  EXPECT_GT(passed, 100);  // the mutations do reach texts that pass
}

TEST(Json, AppendJsonStringWritesWhatToLineWrites) {
  std::mt19937 rng(7);
  std::vector<std::string> texts = {"",
                                    "plain",
                                    "a\"b\\c",
                                    "\b\f\n\r\t\x01\x1f\x7f",
                                    "Ромашка «ООО»",
                                    "x\xe2\x80\xa8y\xe2\x80\xa9",
                                    "bad\xff\xfe",
                                    "\xc3",
                                    "\xed\xa0\x80",
                                    "\xf4\x90\x80\x80",
                                    "😀"};
  for (int i = 0; i < 2000; ++i) {
    std::string t;
    for (size_t n = rng() % 12; n > 0; --n) t.push_back(static_cast<char>(rng() % 256));
    texts.push_back(t);
  }
  for (const auto& t : texts) {
    std::string out = "x";
    AppendJsonString(out, t);
    EXPECT_EQ(out, "x" + ToLine(Json(t))) << Quote(t);
  }
}

TEST(Json, ParseReportsError) {
  EXPECT_TRUE(ParseJson(R"({"a":1})").has_value());
  auto bad = ParseJson("{");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("parse error"), std::string::npos);
}

// Numbers beyond a double's range no longer fail the whole document: they read as the largest
// double of their sign, wherever they stand; strings that look like them stay as they are.
TEST(Json, NumbersBeyondADoublesRangeDoNotFailTheDocument) {
  constexpr double kMax = std::numeric_limits<double>::max();
  auto r = ParseJson(R"({"command":"x","extra":1e400,"list":[-2E+999,1.5,"1e400"],"deep":{"n":)" +
                     std::string(400, '9') + "}}");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["command"], "x");
  EXPECT_EQ((*r)["extra"].get<double>(), kMax);
  EXPECT_EQ((*r)["list"][0].get<double>(), -kMax);
  EXPECT_EQ((*r)["list"][1].get<double>(), 1.5);
  EXPECT_EQ((*r)["list"][2], "1e400");
  EXPECT_EQ((*r)["deep"]["n"].get<double>(), kMax);
  EXPECT_EQ((*ParseJson("1e-400")).get<double>(), 0);
  // The reading with a callback, too; and a broken document still fails.
  auto cb = ParseJson(R"({"a":1e400,"s":"x\"1e400"})",
                      [](int, Json::parse_event_t, Json&) { return true; });
  ASSERT_TRUE(cb) << cb.error().Message();
  EXPECT_EQ((*cb)["a"].get<double>(), kMax);
  EXPECT_EQ((*cb)["s"], "x\"1e400");
  auto bad = ParseJson(R"({"a":1e400,)");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("parse error"), std::string::npos) << bad.error().Message();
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
