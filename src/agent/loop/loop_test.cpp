#include "agent/loop/loop.h"

#include <gtest/gtest.h>

#include "contracts/agent/texts.h"

namespace kelpwing::agent::loop {
namespace {

TEST(Resume, LostResultsOfTheLastCallsAreFilledIn) {
  const std::string& lost = contracts::agent::Texts().tool_lost;
  std::vector<Message> calls = {
      {.role = "user", .text = "q"},
      {.role = "assistant", .tool_calls = {{"a", "find", "{}"}, {"b", "count", "{}"}}}};
  auto [out, ok] = Resume(calls);
  EXPECT_TRUE(ok);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].role, "tool");
  ASSERT_EQ(out[2].tool_results.size(), 2u);
  EXPECT_EQ(out[2].tool_results[0].call_id, "a");
  EXPECT_EQ(out[2].tool_results[1].name, "count");
  for (const auto& r : out[2].tool_results) {
    EXPECT_EQ(r.output, lost);
    EXPECT_TRUE(r.is_error);
  }

  struct Case {
    std::vector<Message> in;
    bool ok;
  };
  const Case unchanged[] = {
      {{}, false},
      {{{.role = "user", .text = "q"}}, true},
      {{{.role = "user"},
        {.role = "assistant", .tool_calls = {{"a", "f", "{}"}}},
        {.role = "tool", .tool_results = {{"a", "f", "x"}}}},
       true},
      {{{.role = "user"}, {.role = "assistant", .text = "done"}}, false},
      {{{.role = "system"}}, false},
  };
  for (const auto& c : unchanged) {
    auto [got, can] = Resume(c.in);
    EXPECT_EQ(can, c.ok);
    EXPECT_EQ(got.size(), c.in.size());
  }
}

TEST(Shapes, JsonForm) {
  Message m{.role = "assistant", .tool_calls = {{"c1", "find", R"({"q": "x"})"}}};
  Json j = m;
  EXPECT_EQ(
      j, Json::parse(
             R"({"role":"assistant","tool_calls":[{"id":"c1","name":"find","args":{"q":"x"}}]})"));
  Message t{.role = "tool", .tool_results = {{"c1", "find", "ok"}, {"c2", "f", "bad", true}}};
  EXPECT_EQ(Json(t).dump(),
            R"({"role":"tool","tool_results":[{"call_id":"c1","name":"find","output":"ok"},)"
            R"({"call_id":"c2","is_error":true,"name":"f","output":"bad"}]})");
  auto back = Json(t).get<Message>();
  EXPECT_TRUE(back.tool_results[1].is_error);
  EXPECT_EQ(Json::parse(R"({"id":"c","name":"n","args":{"a":[1]}})").get<ToolCall>().args,
            R"({"a":[1]})");
  EXPECT_THROW(Json::parse(R"({"role": 5})").get<Message>(), Json::exception);

  Usage u{.input = 3, .output = 4};
  EXPECT_EQ(Json(u).dump(), R"({"input":3,"output":4})");
  EXPECT_EQ(u.Add({1, 1, 2, 3, 4}), (Usage{4, 5, 2, 3, 4}));
}

}  // namespace
}  // namespace kelpwing::agent::loop
