#include "agent/mcptools/mcptools.h"

#include <gtest/gtest.h>

#include <mutex>

#include "net/loopback.h"

namespace kelpwing::agent::mcptools {
namespace {

using base::Context;
using base::Json;

// An MCP server over loopback HTTP that lists its tools two per page and records the headers
// of every request.
class McpToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = std::make_shared<mcp::Server>(mcp::ServerOptions{{"kelpwing", "", "1"}, "", 2});
    Json board_schema = Json::parse(R"({"type": "object",
        "properties": {"board_id": {"type": "string"}, "query": {"type": "string"}},
        "required": ["board_id", "query"]})");
    server->AddTool({.name = "search", .description = "Search", .input_schema = board_schema},
                    [this](const Context&, const Json& args) -> base::Result<mcp::CallToolResult> {
                      std::lock_guard lk(mu_);
                      calls_.push_back(args);
                      return mcp::TextResult("found " + args.value("query", ""));
                    });
    for (const char* name : {"add_column", "fill", "heat"}) {
      server->AddTool({.name = name}, [](const Context&, const Json&) {
        return base::Result<mcp::CallToolResult>(mcp::TextResult("ok"));
      });
    }
    server->AddTool({.name = "refuse"}, [](const Context&, const Json&) {
      return base::Result<mcp::CallToolResult>(mcp::TextResult("квота исчерпана", true));
    });
    auto handler = mcp::HttpHandler(server);
    mcp::Mount(srv_, "/mcp",
               [this, handler](const net::LoopbackRequest& req, net::LoopbackResponse& res) {
                 {
                   std::lock_guard lk(mu_);
                   auth_.push_back(req.Header("Authorization"));
                   chat_.push_back(req.Header("X-Kelpwing-Chat"));
                 }
                 handler(req, res);
               });
    ASSERT_TRUE(srv_.Start());
  }

  std::shared_ptr<mcp::Client> connect() {
    auto token = [this](const Context&) -> base::Result<std::string> {
      std::lock_guard lk(mu_);
      return token_;
    };
    auto s = ConnectHTTP(Context::Background(), srv_.URL() + "/mcp", token,
                         {{"X-Kelpwing-Chat", "chat-1"}});
    if (!s) ADD_FAILURE() << s.error().Message();
    return s ? *s : nullptr;
  }

  std::mutex mu_;
  std::string token_ = "tok-1";
  std::vector<Json> calls_;
  std::vector<std::string> auth_, chat_;
  net::LoopbackServer srv_;
};

TEST_F(McpToolsTest, ListsEveryPageAndForwardsCalls) {
  auto session = connect();
  ASSERT_TRUE(session);
  auto tools = Tools(Context::Background(), session, {}, {}, Json{{"board_id", "b-7"}});
  ASSERT_TRUE(tools) << tools.error().Message();
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"search", "add_column", "fill", "heat", "refuse"}));

  // The pinned argument is gone from the schema and always sent with its value.
  const loop::Tool& search = (*tools)[0];
  EXPECT_FALSE(search.schema["properties"].contains("board_id"));
  EXPECT_EQ(search.schema["required"], Json::array({"query"}));
  {
    std::lock_guard lk(mu_);
    token_ = "tok-2";  // a token replaced mid-turn is used from the next request on
  }
  auto r = search.run(Context::Background(), R"({"query": "Ромашка", "board_id": "other"})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (std::pair<std::string, bool>("found Ромашка", false)));

  // An error result reaches the model as a failed result, not as an error.
  r = (*tools)[4].run(Context::Background(), "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::pair<std::string, bool>("квота исчерпана", true)));

  // Arguments that are not an object never reach the server.
  r = search.run(Context::Background(), "[1, 2]");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->second);
  EXPECT_TRUE(r->first.starts_with("Аргументы не разобрались: ")) << r->first;

  std::lock_guard lk(mu_);
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0]["board_id"], "b-7");
  ASSERT_GE(auth_.size(), 5u);  // initialize, initialized, three pages, calls
  EXPECT_EQ(auth_.front(), "Bearer tok-1");
  EXPECT_EQ(auth_.back(), "Bearer tok-2");
  for (const auto& c : chat_) EXPECT_EQ(c, "chat-1");
}

TEST_F(McpToolsTest, KeepAndDropLists) {
  auto session = connect();
  ASSERT_TRUE(session);
  auto tools = Tools(Context::Background(), session, {"search", "fill", "heat"}, {"heat"});
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->size(), 2u);
  EXPECT_EQ((*tools)[1].name, "fill");
  // Without pins the schema is the server's.
  EXPECT_EQ((*tools)[0].schema["required"], Json::array({"board_id", "query"}));
}

TEST_F(McpToolsTest, ListingFailureGivesNoTools) {
  auto session = connect();
  ASSERT_TRUE(session);
  srv_.Stop();
  auto tools = Tools(Context::Background(), session);
  EXPECT_FALSE(tools);
}

TEST(Text, RendersResults) {
  using mcp::CallToolResult;
  Json image = {{"type", "image"}, {"data", "AAAA"}, {"mimeType", "image/png"}};
  struct Case {
    CallToolResult r;
    std::string want;
  };
  const Case cases[] = {
      {{{mcp::TextContent("a"), image, mcp::TextContent("b")}}, "a\nb"},
      {{{image}}, ""},
      {{{image}, false, Json{{"rows", 3}}}, R"({"rows":3})"},
      {{{mcp::TextContent(""), mcp::TextContent("x")}}, "x"},
      {{{Json{{"type", 5}}, Json{{"type", "text"}, {"text", 7}}}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.r), c.want);
}

}  // namespace
}  // namespace kelpwing::agent::mcptools
