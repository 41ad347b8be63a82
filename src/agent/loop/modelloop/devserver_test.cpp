// End-to-end: the model loop runner on the stand-in server's scripted model (both API flavours,
// over real HTTP through the curl transport), with the server's tools through the MCP bridge.
#include "mcp/devserver.h"

#include <gtest/gtest.h>

#include "agent/loop/modelloop/modelloop.h"
#include "agent/mcptools/mcptools.h"
#include "api/client.h"

namespace kelpwing::agent::loop::modelloop {
namespace {

using base::Context;
using mcp::nodepeer::DevServer;

class DevServerLoop : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { srv_ = DevServer::Start(KW_SOURCE_DIR); }
  static void TearDownTestSuite() { srv_.reset(); }
  void SetUp() override {
    if (!srv_) GTEST_SKIP() << "devserver is not installed (run scripts/setup)";
  }
  TokenFunc token() const {
    return [t = srv_->Token()](const Context&) { return base::Result<std::string>(t); };
  }
  std::string newChat() {
    api::Client c(srv_->URL(), srv_->Token());
    Json body = {{"title", "e2e"}}, out;
    auto st = c.Do(Context::Background(), "POST", "/chats", &body, &out);
    if (!st) ADD_FAILURE() << st.error().Message();
    return out.value("id", "");
  }
  static inline std::unique_ptr<DevServer> srv_;
};

TEST_P(DevServerLoop, TwoToolStepsThroughTheMcpBridge) {
  auto ctx = Context::Background();
  std::string chat = newChat();
  auto session =
      mcptools::ConnectHTTP(ctx, srv_->URL() + "/mcp", token(), {{"X-Kelpwing-Chat", chat}});
  ASSERT_TRUE(session) << session.error().Message();
  auto tools = mcptools::Tools(ctx, *session);
  ASSERT_TRUE(tools) << tools.error().Message();
  EXPECT_GT(tools->size(), 4u);  // the server lists four a page

  bool responses = GetParam();
  auto runner = New(ctx, "openai", srv_->URL() + "/llm/v1",
                    responses ? "kelpwing-script-responses" : "kelpwing-script",
                    responses ? "responses" : "", token(), {}, nullptr);
  ASSERT_TRUE(runner) << runner.error().Message();
  events::Recorder events;
  int checkpoints = 0;
  Hooks hooks{.checkpoint = [&](const Context&, const std::vector<Message>&) {
    ++checkpoints;
    return base::Status();
  }};
  Turn turn{.system = "sys",
            .prompt =
                "/call list_boards {}\n/call list_operations {}\n/then\n"
                "/call read_board {\"dataset_id\": \"нет-такой-доски\"}",
            .tools = *tools};
  auto [res, st] = (*runner)->Run(ctx, turn, events, hooks);
  ASSERT_TRUE(st) << st.error().Message();

  ASSERT_EQ(res.messages.size(), 6u);
  const auto& m = res.messages;
  EXPECT_EQ(m[0].role, "user");
  ASSERT_EQ(m[1].tool_calls.size(), 2u);
  EXPECT_EQ(m[1].tool_calls[0].name, "list_boards");
  EXPECT_EQ(m[1].tool_calls[1].name, "list_operations");
  ASSERT_EQ(m[2].tool_results.size(), 2u);
  EXPECT_FALSE(m[2].tool_results[0].is_error);
  EXPECT_FALSE(m[2].tool_results[1].output.empty());
  ASSERT_EQ(m[3].tool_calls.size(), 1u);
  ASSERT_EQ(m[4].tool_results.size(), 1u);
  EXPECT_TRUE(m[4].tool_results[0].is_error);  // the server's error result, forwarded
  EXPECT_EQ(m[5].role, "assistant");
  EXPECT_TRUE(m[5].text.starts_with("Готово.")) << m[5].text;
  EXPECT_EQ(res.answer, m[5].text);
  EXPECT_EQ(res.steps, 3);
  EXPECT_EQ(checkpoints, 3);
  EXPECT_GT(res.usage.input, 0);
  EXPECT_GT(res.usage.output, 0);
  (*session)->Close();
}

TEST_P(DevServerLoop, ServerFaultsEndTheRunWithTheirError) {
  // The model API refuses the second request with 429: the first step stays, nothing is retried.
  api::Client admin(srv_->URL(), "");
  bool responses = GetParam();
  Json fault = {{"path", responses ? "/llm/v1/responses" : "/llm/v1/chat/completions"},
                {"method", "POST"},
                {"count", 1},
                {"action", "status"},
                {"status", 429}};
  auto runner = New(Context::Background(), "openai", srv_->URL() + "/llm/v1",
                    responses ? "kelpwing-script-responses" : "kelpwing-script",
                    responses ? "responses" : "", token(), {}, nullptr);
  ASSERT_TRUE(runner);
  Tool echo{
      .name = "echo",
      .run = [&](const Context&, std::string_view) -> base::Result<std::pair<std::string, bool>> {
        // The fault is set once the first step's call is being answered.
        if (auto st = admin.Do(Context::Background(), "POST", "/admin/faults", &fault, nullptr);
            !st) {
          return base::Fail(st.error());
        }
        return std::pair<std::string, bool>("ok", false);
      }};
  events::Recorder events;
  auto [res, st] = (*runner)->Run(Context::Background(),
                                  {.prompt = "/call echo {}", .tools = {echo}}, events, {});
  admin.Do(Context::Background(), "DELETE", "/admin/faults", nullptr, nullptr);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("429"), std::string::npos) << st.error().Message();
  ASSERT_EQ(res.messages.size(), 3u);
  EXPECT_EQ(res.messages[2].tool_results[0].output, "ok");
  EXPECT_EQ(res.steps, 1);
}

// The stream shapes of compatible servers, as the stand-in sends them on request: the loop
// makes the right calls, tells a refusal, and fails on an error chunk of any shape.
TEST_P(DevServerLoop, StreamShapesOfCompatibleServers) {
  const bool responses = GetParam();
  struct Shape {
    const char* name;
    bool chat_only;
    bool calls;    // the two calls are made, each once
    bool refusal;  // the answer is a refusal
    bool fails;
  };
  const Shape shapes[] = {
      {"calls_without_index", true, true, false, false},
      {"calls_at_index_zero", true, true, false, false},
      {"calls_in_one_delta", true, true, false, false},
      {"name_in_every_fragment", true, true, false, false},
      {"no_done", true, true, false, false},
      {"refusal", false, false, true, false},
      {"error_chunk", true, false, false, true},
  };
  auto runner = New(Context::Background(), "openai", srv_->URL() + "/llm/v1",
                    responses ? "kelpwing-script-responses" : "kelpwing-script",
                    responses ? "responses" : "", token(), {}, nullptr);
  ASSERT_TRUE(runner) << runner.error().Message();
  for (const Shape& shape : shapes) {
    if (responses && shape.chat_only) continue;
    SCOPED_TRACE(shape.name);
    std::vector<std::string> called;
    auto tool = [&](std::string name) {
      return Tool{
          .name = name,
          .run = [&called, name](const Context&,
                                 std::string_view) -> base::Result<std::pair<std::string, bool>> {
            called.push_back(name);
            return std::pair<std::string, bool>("ok", false);
          }};
    };
    std::string prompt = std::string("/shape ") + shape.name;
    if (shape.calls) prompt += "\n/call list_boards {}\n/call read_board {\"id\": \"b1\"}";
    events::Recorder events;
    auto [res, st] = (*runner)->Run(
        Context::Background(),
        {.prompt = prompt, .tools = {tool("list_boards"), tool("read_board")}}, events, {});
    if (shape.fails) {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Message().find("Provider returned error"), std::string::npos)
          << st.error().Message();
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    if (shape.calls) {
      EXPECT_EQ(called, (std::vector<std::string>{"list_boards", "read_board"}));
      EXPECT_TRUE(res.answer.starts_with("Готово.")) << res.answer;
    }
    bool refusal = false;
    for (const Json& e : events.Events()) refusal = refusal || e.value("status", "") == "refusal";
    EXPECT_EQ(refusal, shape.refusal);
    if (shape.refusal) {
      EXPECT_FALSE(res.answer.empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Api, DevServerLoop, ::testing::Values(false, true), [](const auto& info) {
  return info.param ? "Responses" : "ChatCompletions";
});

}  // namespace
}  // namespace kelpwing::agent::loop::modelloop
