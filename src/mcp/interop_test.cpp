// Our server and client against peers written with the official MCP SDK (interop/*.mjs).
#include <gtest/gtest.h>

#include "mcp/mcp.h"
#include "mcp/nodepeer.h"
#include "net/curl.h"
#include "net/loopback.h"

namespace kelpwing::mcp {
namespace {

using base::Context;
using namespace std::chrono_literals;

std::filesystem::path interopDir() { return nodepeer::InteropDir(KW_SOURCE_DIR); }

TEST(Interop, SdkClientAgainstOurServer) {
  auto dir = interopDir();
  if (dir.empty()) GTEST_SKIP() << "interop/node_modules is not installed";
  auto server = std::make_shared<Server>(
      ServerOptions{{"ours", "Наш сервер", "0.2.0"}, "Инструкции.\n\nВторой абзац.", 1});
  server->AddTool({"echo", "Эхо", "returns the text",
                   Json::parse(R"({"type":"object","properties":{"text":{"type":"string",
                     "description":"что вернуть"}},"required":["text"]})")},
                  [](const Context&, const Json& args) -> base::Result<CallToolResult> {
                    return TextResult(args["text"].get<std::string>());
                  });
  server->AddTool({"boom", "", "always fails", Json{{"type", "object"}}},
                  [](const Context&, const Json&) -> base::Result<CallToolResult> {
                    return base::Fail("не вышло");
                  });
  server->AddResource(
      {"mem://note", "note", "", "", "text/plain"},
      [](const Context&, const std::string& uri) -> base::Result<std::vector<ResourceContents>> {
        return std::vector<ResourceContents>{{uri, "", "заметка"}};
      });
  for (bool json : {true, false}) {
    // Node's fetch reuses connections; one request per connection races with its reuse.
    net::LoopbackServer http(net::LoopbackOptions{.requests_per_connection = 100});
    Mount(http, "/mcp", HttpHandler(server, {.json_response = json}));
    ASSERT_TRUE(http.Start());
    nodepeer::Process node;
    ASSERT_TRUE(node.Start(dir, "mcp_client.mjs",
                           {http.URL() + "/mcp",
                            R"([{"name":"echo","arguments":{"text":"привет"}},
                                {"name":"boom"},{"name":"echo","arguments":{}},
                                {"name":"missing"}])"}));
    auto out = node.ReadAll(120s);
    ASSERT_TRUE(out);
    EXPECT_EQ(node.Wait(), 0) << *out;
    auto j = base::ParseJson(*out);
    ASSERT_TRUE(j) << *out;
    EXPECT_EQ((*j)["serverVersion"]["name"], "ours");
    EXPECT_EQ((*j)["serverVersion"]["title"], "Наш сервер");
    EXPECT_EQ((*j)["instructions"], "Инструкции.\n\nВторой абзац.");
    EXPECT_EQ((*j)["protocolVersion"], kLatestProtocolVersion);
    EXPECT_EQ((*j)["pages"], 2);
    ASSERT_EQ((*j)["tools"].size(), 2u);
    EXPECT_EQ((*j)["tools"][0]["inputSchema"]["properties"]["text"]["description"], "что вернуть");
    auto& results = (*j)["results"];
    EXPECT_EQ(results[0]["content"][0]["text"], "привет");
    EXPECT_EQ(results[1]["isError"], true);
    EXPECT_EQ(results[1]["content"][0]["text"], "не вышло");
    EXPECT_EQ(results[2]["isError"], true);
    EXPECT_EQ(results[3]["code"], jsonrpc::kInvalidParams) << results[3];
    ASSERT_EQ((*j)["resources"].size(), 1u);
    EXPECT_EQ((*j)["resources"][0]["contents"][0]["text"], "заметка");
  }
}

TEST(Interop, OurClientAgainstSdkServer) {
  auto dir = interopDir();
  if (dir.empty()) GTEST_SKIP() << "interop/node_modules is not installed";
  nodepeer::Process node;
  ASSERT_TRUE(node.Start(dir, "mcp_server.mjs", {"s3cret"}));
  auto port = node.ReadLine(120s);
  ASSERT_TRUE(port);
  std::string url = "http://127.0.0.1:" + *port + "/mcp";
  auto ctx = Context::Background().WithTimeout(120s);
  auto headers = [](const Context&) -> base::Result<net::Headers> {
    net::Headers h;
    h.Set("X-Interop-Token", "s3cret");
    return h;
  };
  // Without the header the server refuses the initialisation itself.
  auto refused = Client::Connect(ctx, HttpClientTransport(net::DefaultTransport(), url),
                                 {"kelpwing-test", "", "1"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kErrHttpStatus)) << refused.error().Message();

  auto client = Client::Connect(ctx, HttpClientTransport(net::DefaultTransport(), url, headers),
                                {"kelpwing-test", "", "1"});
  ASSERT_TRUE(client) << client.error().Message();
  auto& c = **client;
  EXPECT_EQ(c.Initialized().server_info.name, "interop-server");
  EXPECT_EQ(c.Initialized().server_info.version, "3.1.4");
  EXPECT_EQ(c.Initialized().instructions, "Инструкции сервера");
  EXPECT_EQ(c.Initialized().protocol_version, kLatestProtocolVersion);

  auto tools = c.ListTools(ctx);
  ASSERT_TRUE(tools) << tools.error().Message();
  std::vector<std::string> names;
  for (const auto& t : *tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "gamma", "two_texts", "echo"}));

  auto two = c.CallTool(ctx, "two_texts", Json::object());
  ASSERT_TRUE(two) << two.error().Message();
  ASSERT_EQ(two->content.size(), 2u);
  EXPECT_EQ(two->content[0]["text"], "первый");
  EXPECT_EQ(two->content[1]["text"], "second");
  auto echo = c.CallTool(ctx, "echo", Json{{"text", "ё"}});
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->content[0]["text"], R"({"text":"ё"})");

  auto read = c.ReadResource(ctx, "skill://interop/SKILL.md");
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].text, "# Навык\nтекст");
  EXPECT_EQ((*read)[0].mime_type, "text/markdown");
  c.Close();
}

}  // namespace
}  // namespace kelpwing::mcp
