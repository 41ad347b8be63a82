// Feeds arbitrary bytes as the body of a POST to the MCP HTTP handler (called directly, without
// a socket). Every body must get an answer with a status; a 200 answer must be JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "mcp/mcp.h"
#include "net/loopback.h"

namespace {

using kelpwing::base::Context;
using kelpwing::base::Json;
namespace mcp = kelpwing::mcp;

std::shared_ptr<mcp::Server> makeServer() {
  auto server = std::make_shared<mcp::Server>(mcp::ServerOptions{{"fuzz", "", "1"}, "", 2});
  server->AddTool(
      {"echo", "", "", Json::parse(R"({"type":"object","properties":{"text":{"type":"string"},
                     "n":{"type":"integer"},"list":{"type":"array","items":{"type":"number"}}},
                     "required":["text"]})")},
      [](const Context&, const Json& args) -> kelpwing::base::Result<mcp::CallToolResult> {
        return mcp::TextResult(args["text"].get<std::string>());
      });
  server->AddResource(
      {"skill://fuzz", "skill", "", "", "text/markdown"},
      [](const Context&,
         const std::string& uri) -> kelpwing::base::Result<std::vector<mcp::ResourceContents>> {
        return std::vector<mcp::ResourceContents>{{uri, "", "# text"}};
      });
  return server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto handler = mcp::HttpHandler(makeServer());
  kelpwing::net::LoopbackRequest req;
  req.method = "POST";
  req.target = req.path = "/mcp";
  req.headers = {{"Content-Type", "application/json"},
                 {"Accept", "application/json, text/event-stream"}};
  req.body.assign(reinterpret_cast<const char*>(data), size);
  kelpwing::net::LoopbackResponse res;
  handler(req, res);
  if (res.status < 200 || res.status > 599) std::abort();
  if (res.status == 200 && !res.stream && !res.body.empty() && !Json::accept(res.body)) {
    std::abort();
  }
  return 0;
}
