#include "agent/loop/modelloop/modelloop.h"

#include <gtest/gtest.h>

#include <thread>

#include "contracts/agent/texts.h"
#include "llm/llm.h"
#include "llm/testing/fakemodel.h"

namespace kelpwing::agent::loop::modelloop {
namespace {

using base::Context;
using llm::testing::FakeModel;
using llm::testing::ScriptStep;
using F = ScriptStep::Fault;

const std::string& interrupted() { return contracts::agent::Texts().tool_interrupted; }

// Every call of an assistant message is answered, in order, by the tool message after it.
void expectEveryCallAnswered(const std::vector<Message>& ms) {
  for (size_t i = 0; i < ms.size(); ++i) {
    if (ms[i].role != "assistant" || ms[i].tool_calls.empty()) continue;
    ASSERT_LT(i + 1, ms.size()) << "calls without a tool message";
    ASSERT_EQ(ms[i + 1].role, "tool");
    ASSERT_EQ(ms[i + 1].tool_results.size(), ms[i].tool_calls.size());
    for (size_t k = 0; k < ms[i].tool_calls.size(); ++k) {
      EXPECT_EQ(ms[i + 1].tool_results[k].call_id, ms[i].tool_calls[k].id);
    }
  }
}

std::string describe(const std::vector<Message>& ms) {
  std::string out;
  for (const auto& m : ms) {
    out += m.role;
    if (!m.text.empty()) out += "(" + m.text + ")";
    for (const auto& c : m.tool_calls) out += " call " + c.id + " " + c.args;
    for (const auto& r : m.tool_results) {
      out += " result " + r.call_id + (r.is_error ? " error: " : ": ") +
             (r.output == interrupted() ? "<interrupted>" : r.output);
    }
    out += "; ";
  }
  return out;
}

class ModelLoop : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.Started()); }
  std::string api() const { return GetParam() ? "responses" : ""; }
  std::shared_ptr<Runner> runner(TokenFunc token = nullptr) {
    if (!token) token = [](const Context&) { return base::Result<std::string>("sk-user"); };
    auto r = New(Context::Background(), "openai", fake_.URL(), "gpt-test", api(), token,
                 {{"OpenAI-Organization", "org-1"}}, nullptr);
    if (!r) ADD_FAILURE() << r.error().Message();
    return *r;
  }
  // Tools that echo their arguments; "slow" is answered by `slow_` when set.
  std::vector<Tool> tools() {
    auto echo = [this](std::string name) {
      return Tool{
          .name = name,
          .description = "echo",
          .schema = Json::parse(
              R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q"]})"),
          .run = [this, name](const Context& ctx,
                              std::string_view args) -> base::Result<std::pair<std::string, bool>> {
            if (name == "slow" && slow_) return slow_(ctx);
            if (name == "broken") return base::Fail("no route to tool");
            return std::pair{name + " " + std::string(args), false};
          }};
    };
    return {echo("find"), echo("count"), echo("broken"), echo("slow")};
  }

  std::function<base::Result<std::pair<std::string, bool>>(const Context&)> slow_;
  events::Recorder events_;
  FakeModel fake_;
};

TEST_P(ModelLoop, TwoToolStepsThenAnswer) {
  fake_.Script({
      {.text = {"Ищу ", "компании"},
       .calls = {{"c1", "find", R"({"q":"ромашка"})"}, {"c2", "count", ""}, {"c3", "broken", "{}"}},
       .input_tokens = 100,
       .output_tokens = 20,
       .reasoning_tokens = 5,
       .cached_tokens = 40},
      {.calls = {{"c4", "find", R"({"q":"лютик"})"}}, .input_tokens = 200, .output_tokens = 10},
      {.text = {"Нашёл ", "две."}, .input_tokens = 300, .output_tokens = 30},
  });
  std::vector<size_t> checkpoints;
  Hooks hooks{.checkpoint = [&](const Context&, const std::vector<Message>& all) {
    checkpoints.push_back(all.size());
    return base::Status();
  }};
  Turn turn{.system = "sys",
            .history = {{.role = "user", .text = "раньше"}, {.role = "assistant", .text = "да"}},
            .prompt = "найди",
            .tools = tools()};
  auto [res, st] = runner()->Run(Context::Background(), turn, events_, hooks);
  ASSERT_TRUE(st) << st.error().Message();

  EXPECT_EQ(describe(res.messages),
            "user(найди); "
            "assistant(Ищу компании) call c1 {\"q\":\"ромашка\"} call c2 {} call c3 {}; "
            "tool result c1: find {\"q\":\"ромашка\"} result c2: count {} result c3 error: no "
            "route to tool; "
            "assistant call c4 {\"q\":\"лютик\"}; tool result c4: find {\"q\":\"лютик\"}; "
            "assistant(Нашёл две.); ");
  EXPECT_EQ(res.answer, "Ищу компанииНашёл две.");
  EXPECT_EQ(res.steps, 3);
  EXPECT_EQ(res.usage, (Usage{.input = 600, .output = 60, .reasoning = 5, .cache_read = 40}));
  EXPECT_EQ(checkpoints, (std::vector<size_t>{5, 7, 8}));  // history 2 + prompt + steps

  std::vector<Json> ev = events_.Events();
  std::vector<std::string> tool_calls;
  std::string tokens;
  for (const auto& e : ev) {
    if (e.contains("token")) tokens += e["token"].get<std::string>();
    if (e.value("status", "") == "tool_call") tool_calls.push_back(e["tool"]);
  }
  EXPECT_EQ(tokens, res.answer);
  EXPECT_EQ(tool_calls, (std::vector<std::string>{"find", "count", "broken", "find"}));

  // The requests: the user's key, the extra header, history, the steps' texts (which the runner
  // takes out of the toolkit's steps) and results fed back.
  auto seen = fake_.Seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].authorization, "Bearer sk-user");
  std::string last = seen[2].body.dump();
  for (const char* s : {"раньше", "Ищу компании", "no route to tool", "лютик"}) {
    EXPECT_NE(last.find(s), std::string::npos) << s;
  }
}

// Long texts take the paths of big buffers (the answer's room growing in big steps, lines that
// continue across reads: the Responses closing events repeat each text whole).
TEST_P(ModelLoop, LongAnswersArriveWhole) {
  std::string chunk;
  for (int i = 0; i < 12; i++) chunk += "компания ";
  auto text = [&](char mark, int n) {
    std::vector<std::string> deltas(static_cast<size_t>(n), chunk);
    for (size_t i = 0; i < deltas.size(); i += 97) deltas[i].back() = mark;
    return deltas;
  };
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += s;
    return out;
  };
  const auto first = text('1', 4000), second = text('2', 3000);
  fake_.Script({{.text = first, .calls = {{"c1", "find", R"({"q":"a"})"}}}, {.text = second}});
  auto [res, st] =
      runner()->Run(Context::Background(), {.prompt = "пиши", .tools = tools()}, events_, {});
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_EQ(res.messages.size(), 4u);
  EXPECT_TRUE(res.messages[1].text == join(first));
  EXPECT_TRUE(res.messages[3].text == join(second));
  EXPECT_TRUE(res.answer == join(first) + join(second));
  EXPECT_EQ(res.steps, 2);
}

TEST_P(ModelLoop, StreamFaultsKeepThePartialStep) {
  ScriptStep first{.text = {"Шаг"}, .calls = {{"c1", "find", R"({"q":"a"})"}}};
  struct Case {
    const char* name;
    ScriptStep fault;
    std::string tail;  // the messages after the first step, as described
    const base::ErrorKind* kind;
    int status;  // of the model API error; -1 when none
  };
  const Case cases[] = {
      {"cut mid-text",
       {.text = {"Сей", "час ", "отве", "чу"}, .fault = F::kCutInText},
       "assistant(Сейчас ); ",
       nullptr,
       -1},
      {"cut mid-call",
       {.text = {"Ещё"},
        .calls = {{"c2", "count", "{}"}, {"c3", "find", R"({"q":"b"})"}},
        .fault = F::kCutInCall},
       "assistant(Ещё) call c2 {}; tool result c2 error: <interrupted>; ",
       nullptr,
       -1},
      {"error event",
       {.text = {"Почти"}, .fault = F::kErrorEvent},
       "assistant(Почти); ",
       &llm::kErrAPI,
       0},
      {"malformed chunk",
       {.text = {"Поч"}, .fault = F::kMalformed},
       "assistant(Поч); ",
       &llm::kErrMalformed,
       -1},
      {"HTTP 429", {.status = 429}, "", &llm::kErrAPI, 429},
      {"HTTP 500", {.status = 500}, "", &llm::kErrAPI, 500},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_.Script({first, tc.fault});
    size_t before = fake_.Seen().size();
    auto [res, st] =
        runner()->Run(Context::Background(), {.prompt = "q", .tools = tools()}, events_, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(fake_.Seen().size(), before + 2);  // no retry
    if (tc.kind != nullptr) {
      EXPECT_TRUE(base::Is(st.error(), *tc.kind)) << st.error().Message();
    }
    const llm::APIError* api = base::As<llm::APIError>(st.error());
    if (tc.status >= 0) {
      ASSERT_NE(api, nullptr) << st.error().Message();
      EXPECT_EQ(api->status, tc.status);
    } else {
      EXPECT_EQ(api, nullptr);
    }
    EXPECT_EQ(
        describe(res.messages),
        "user(q); assistant(Шаг) call c1 {\"q\":\"a\"}; tool result c1: find {\"q\":\"a\"}; " +
            tc.tail);
    expectEveryCallAnswered(res.messages);
    EXPECT_EQ(res.steps, 1);
  }
}

TEST_P(ModelLoop, StepLimit) {
  fake_.Script({{.calls = {{"c", "find", "{}"}}}});  // calls tools forever
  for (int max : {3, 0}) {
    size_t before = fake_.Seen().size();
    auto [res, st] = runner()->Run(
        Context::Background(), {.prompt = "q", .tools = tools(), .max_steps = max}, events_, {});
    ASSERT_TRUE(st) << st.error().Message();
    int want = max == 0 ? 40 : max;
    EXPECT_EQ(res.steps, want);
    EXPECT_EQ(fake_.Seen().size() - before, static_cast<size_t>(want));
    EXPECT_EQ(res.messages.size(), 1u + 2u * want);
    expectEveryCallAnswered(res.messages);
  }
}

TEST_P(ModelLoop, OutputLimitAndReasoningEffort) {
  fake_.Script({{.text = {"ok"}}});
  auto r = runner();
  ASSERT_TRUE(r->Run(Context::Background(), {.prompt = "q"}, events_, {}).second);
  ASSERT_TRUE(r->Run(Context::Background(),
                     {.prompt = "q", .max_output_tokens = 512, .reasoning_effort = "low"}, events_,
                     {})
                  .second);
  auto seen = fake_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const char* key : {"max_output_tokens", "max_completion_tokens", "max_tokens", "reasoning",
                          "reasoning_effort"}) {
    EXPECT_FALSE(seen[0].body.contains(key)) << key;
  }
  if (GetParam()) {
    EXPECT_EQ(seen[1].body["max_output_tokens"], 512);
    EXPECT_EQ(seen[1].body["reasoning"]["effort"], "low");
  } else {
    EXPECT_EQ(seen[1].body["max_completion_tokens"], 512);
    EXPECT_EQ(seen[1].body["reasoning_effort"], "low");
  }
}

inline const base::ErrorKind kLeaseLost{"lease lost"};

TEST_P(ModelLoop, CancelMidStreamGivesTheCancellersCause) {
  fake_.Script({{.text = {"Начинаю"}, .fault = F::kStall}});
  Context ctx = Context::Background().WithCancel();
  std::pair<Result, base::Status> out;
  std::thread run([&] { out = runner()->Run(ctx, {.prompt = "q"}, events_, {}); });
  fake_.WaitStalled();
  ctx.Cancel(kLeaseLost);
  run.join();  // returns promptly: a hang here fails the test by its time-out
  ASSERT_FALSE(out.second);
  EXPECT_TRUE(base::Is(out.second.error(), kLeaseLost)) << out.second.error().Message();
  EXPECT_EQ(out.first.steps, 0);
}

TEST_P(ModelLoop, ResultAfterCancelIsDroppedAndCheckpointFailureStops) {
  // The tool's own run ends the turn; the result it then gives is not kept.
  fake_.Script({{.calls = {{"c1", "find", "{}"}, {"c2", "slow", "{}"}}}});
  Context ctx = Context::Background().WithCancel();
  slow_ = [&](const Context&) -> base::Result<std::pair<std::string, bool>> {
    ctx.Cancel(kLeaseLost);
    return std::pair<std::string, bool>("too late", false);
  };
  auto [res, st] = runner()->Run(ctx, {.prompt = "q", .tools = tools()}, events_, {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kLeaseLost));
  EXPECT_EQ(describe(res.messages),
            "user(q); assistant call c1 {} call c2 {}; tool result c1: find {} result c2 error: "
            "<interrupted>; ");

  // A checkpoint that fails on the first step ends the run after that step.
  fake_.Script({{.calls = {{"c1", "find", "{}"}}}});
  int calls = 0;
  Hooks hooks{.checkpoint = [&](const Context&, const std::vector<Message>&) -> base::Status {
    ++calls;
    return base::Fail("POST /chats/c/turns/t/messages → 500: boom");
  }};
  auto [res2, st2] =
      runner()->Run(Context::Background(), {.prompt = "q", .tools = tools()}, events_, hooks);
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().Message(), "checkpoint: POST /chats/c/turns/t/messages → 500: boom");
  EXPECT_EQ(res2.steps, 1);
  EXPECT_EQ(calls, 1);
  expectEveryCallAnswered(res2.messages);
}

TEST_P(ModelLoop, TokenFailureFailsTheRequest) {
  fake_.Script({{.text = {"ok"}}});
  auto r =
      runner([](const Context&) -> base::Result<std::string> { return base::Fail("signed out"); });
  auto [res, st] = r->Run(Context::Background(), {.prompt = "q"}, events_, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "signed out");
  EXPECT_TRUE(fake_.Seen().empty());
  EXPECT_EQ(describe(res.messages), "user(q); ");
}

INSTANTIATE_TEST_SUITE_P(Api, ModelLoop, ::testing::Values(false, true), [](const auto& info) {
  return info.param ? "Responses" : "ChatCompletions";
});

TEST(New, UnknownKind) {
  auto r = New(Context::Background(), "anthropic", "http://x", "m", "", nullptr, {}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unknown model kind \"anthropic\"");
  EXPECT_TRUE(New(Context::Background(), "openai-compatible", "http://x", "m", "responses", nullptr,
                  {}, nullptr));
}

}  // namespace
}  // namespace kelpwing::agent::loop::modelloop
