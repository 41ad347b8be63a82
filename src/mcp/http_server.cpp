#include <algorithm>

#include "base/text.h"
#include "mcp/mcp.h"
#include "net/loopback.h"

namespace kelpwing::mcp {

using base::Context;

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void jsonError(net::LoopbackResponse& res, int http_status, int code, const std::string& message) {
  res.status = http_status;
  Json body = {
      {"jsonrpc", "2.0"}, {"id", nullptr}, {"error", Json{{"code", code}, {"message", message}}}};
  res.SetContent(base::Dump(body), "application/json");
}

Json answer(const Context& ctx, Server& server, const Json& msg) {
  const Json& id = msg["id"];
  auto r = server.HandleRequest(ctx, msg["method"].get<std::string>(), msg.value("params", Json()));
  return r ? jsonrpc::MakeResult(id, std::move(*r)) : jsonrpc::MakeError(id, r.error());
}

void servePost(Server& server, const HttpOptions& options, const net::LoopbackRequest& req,
               net::LoopbackResponse& res) {
  std::string accept = lower(req.Header("Accept"));
  bool any = accept.empty() || accept.find("*/*") != std::string::npos;
  bool takes_json = any || accept.find("application/json") != std::string::npos;
  bool takes_sse = any || accept.find("text/event-stream") != std::string::npos;
  if (!takes_json && !takes_sse) {
    jsonError(res, 406, jsonrpc::kInvalidRequest,
              "Not Acceptable: client must accept application/json or text/event-stream");
    return;
  }
  std::string type = lower(req.Header("Content-Type"));
  if (type.rfind("application/json", 0) != 0) {
    jsonError(res, 415, jsonrpc::kInvalidRequest,
              "Unsupported Media Type: Content-Type must be application/json");
    return;
  }
  if (req.HasHeader("MCP-Protocol-Version")) {
    std::string v = req.Header("MCP-Protocol-Version");
    if (std::find(kProtocolVersions.begin(), kProtocolVersions.end(), v) ==
        kProtocolVersions.end()) {
      jsonError(res, 400, jsonrpc::kInvalidRequest, "Unsupported protocol version: " + v);
      return;
    }
  }
  auto parsed = base::ParseJson(req.body);
  if (!parsed) {
    jsonError(res, 400, jsonrpc::kParseError, "Parse error: " + parsed.error().Message());
    return;
  }
  bool batch = parsed->is_array();
  std::vector<Json> messages;
  if (batch) {
    for (auto& m : *parsed) messages.push_back(std::move(m));
  } else {
    messages.push_back(std::move(*parsed));
  }
  if (messages.empty()) {
    jsonError(res, 400, jsonrpc::kInvalidRequest, "Invalid Request: empty batch");
    return;
  }
  // A call ends when its client hangs up or the server stops.
  Context ctx = net::LoopbackServer::RequestContext();
  std::vector<Json> answers;
  for (const Json& m : messages) {
    switch (jsonrpc::Classify(m)) {
      case jsonrpc::Kind::kRequest:
        answers.push_back(answer(ctx, server, m));
        break;
      case jsonrpc::Kind::kNotification:
      case jsonrpc::Kind::kResponse:
        // No session: cancellations and responses have nothing to refer to here.
        break;
      case jsonrpc::Kind::kInvalid:
        if (!batch) {
          jsonError(res, 400, jsonrpc::kInvalidRequest, "Invalid Request");
          return;
        }
        answers.push_back(
            jsonrpc::MakeError(m.is_object() && m.contains("id") ? m["id"] : Json(),
                               jsonrpc::NewError(jsonrpc::kInvalidRequest, "Invalid Request")));
        break;
    }
  }
  if (answers.empty()) {
    res.status = 202;
    return;
  }
  bool sse = !takes_json || (!options.json_response && takes_sse);
  if (!sse) {
    Json body = batch ? Json(answers) : answers.front();
    res.status = 200;
    res.SetContent(base::Dump(body), "application/json");
    return;
  }
  std::string stream;
  for (const Json& a : answers) stream += "event: message\ndata: " + base::Dump(a) + "\n\n";
  res.status = 200;
  res.AddHeader("Cache-Control", "no-cache");
  res.SetContent(stream, "text/event-stream");
}

}  // namespace

// A page on the user's machine may be opened from any site; only pages served from this machine
// may talk to a local server (DNS-rebinding defence). Programs send no Origin.
bool OriginAllowed(const std::string& origin) {
  if (origin.empty()) return true;
  std::string o = lower(origin);
  for (const char* prefix : {"http://127.0.0.1", "http://localhost", "http://[::1]",
                             "https://127.0.0.1", "https://localhost", "https://[::1]"}) {
    std::string p = prefix;
    if (o.rfind(p, 0) == 0 && (o.size() == p.size() || o[p.size()] == ':' || o[p.size()] == '/')) {
      return true;
    }
  }
  return false;
}

HttpHandlerFunc HttpHandler(std::shared_ptr<Server> server, HttpOptions options) {
  return [server = std::move(server), options](const net::LoopbackRequest& req,
                                               net::LoopbackResponse& res) {
    if (!OriginAllowed(req.Header("Origin"))) {
      jsonError(res, 403, jsonrpc::kInvalidRequest, "Forbidden: origin not allowed");
      return;
    }
    if (req.method != "POST") {
      res.AddHeader("Allow", "POST");
      jsonError(res, 405, jsonrpc::kInvalidRequest, "Method Not Allowed");
      return;
    }
    servePost(*server, options, req, res);
  };
}

void Mount(net::LoopbackServer& http, const std::string& path, HttpHandlerFunc handler) {
  http.Handle(path, std::move(handler));
}

}  // namespace kelpwing::mcp
