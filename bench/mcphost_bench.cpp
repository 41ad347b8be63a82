// What a chat's MCP host adds to one MCP tool call: the same call (a tool that answers at once)
// made by our MCP client over HTTP straight to a loopback MCP server, and through the host, on
// its local route (the host serves the tools itself) and on its pass-through route (the host
// forwards to that server as the backend). The counter median_us is the median single call,
// vs_direct its ratio to the direct call's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "desktop/chat/mcphost.h"
#include "net/curl.h"

namespace {

using kelpwing::base::Json;
namespace chat = kelpwing::chat;
namespace mcp = kelpwing::mcp;
namespace net = kelpwing::net;

enum Route { kDirect, kLocal, kPassThrough };

mcp::HttpHandlerFunc pingServer() {
  auto server = std::make_shared<mcp::Server>(mcp::ServerOptions{{"bench", "", "1"}});
  server->AddTool({.name = "ping"}, [](const kelpwing::base::Context&, const Json&) {
    return kelpwing::base::Result<mcp::CallToolResult>(mcp::TextResult("pong"));
  });
  return mcp::HttpHandler(server);
}

void BM_ToolCall(benchmark::State& state) {
  auto ctx = kelpwing::base::Context::Background();
  net::LoopbackServer backend(net::LoopbackOptions{.requests_per_connection = 100});
  mcp::Mount(backend, "/mcp", pingServer());
  if (!backend.Start()) return state.SkipWithError("backend did not start");
  auto host =
      chat::McpHost::Start(pingServer(), kelpwing::api::Client::New(backend.URL(), "t"), "chat");
  if (!host) return state.SkipWithError(host.error().Message().c_str());
  Json servers = (*host)->Servers();
  std::string url = backend.URL() + "/mcp";
  net::Headers headers;
  auto route = Route(state.range(0));
  if (route != kDirect) {
    const Json& s = servers[route == kLocal ? 1 : 0];
    url = s["url"];
    headers.Set("Authorization", s["headers"][0]["value"]);
  }
  auto http = net::NewCurlTransport();
  auto client = mcp::Client::Connect(
      ctx,
      mcp::HttpClientTransport(http, url,
                               [headers](const kelpwing::base::Context&)
                                   -> kelpwing::base::Result<net::Headers> { return headers; }),
      {"bench", "", "1"});
  if (!client) return state.SkipWithError(client.error().Message().c_str());
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = (*client)->CallTool(ctx, "ping", Json::object());
    if (!r) return state.SkipWithError(r.error().Message().c_str());
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::nth_element(us.begin(), us.begin() + long(us.size() / 2), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  // The direct call runs first and is the reference of the other two.
  static double direct_us = 0;
  if (route == kDirect) direct_us = us[us.size() / 2];
  if (direct_us > 0) state.counters["vs_direct"] = us[us.size() / 2] / direct_us;
  state.SetLabel(route == kDirect  ? "direct"
                 : route == kLocal ? "host local"
                                   : "host pass-through");
}
BENCHMARK(BM_ToolCall)
    ->Arg(kDirect)
    ->Arg(kLocal)
    ->Arg(kPassThrough)
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
