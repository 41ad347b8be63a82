#include "desktop/chat/mcphost.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "base/random.h"
#include "base/text.h"
#include "net/curl.h"

namespace kelpwing::chat {

using base::Json;

namespace {

constexpr std::string_view kBackendRoute = "/kelpwing/mcp";
constexpr std::string_view kLocalRoute = "/local/mcp";

// Fields that belong to one connection (RFC 9110 7.6.1) and the framing each side makes itself.
bool hopByHop(std::string_view name) {
  static constexpr std::string_view kNames[] = {"Connection",
                                                "Keep-Alive",
                                                "Proxy-Connection",
                                                "Proxy-Authenticate",
                                                "Proxy-Authorization",
                                                "TE",
                                                "Trailer",
                                                "Transfer-Encoding",
                                                "Upgrade",
                                                "Expect",
                                                "Content-Length"};
  return std::ranges::any_of(kNames,
                             [name](std::string_view n) { return base::text::EqualFold(n, name); });
}

// The backend's MCP address: base URL (trailing slashes removed) + "/mcp". Only http and https
// addresses with a host name are taken.
base::Result<std::string> backendMcp(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string_view rest = base;
  bool scheme = false;
  for (std::string_view s : {"http://", "https://"}) {
    if (rest.size() >= s.size() && base::text::EqualFold(rest.substr(0, s.size()), s)) {
      rest.remove_prefix(s.size());
      scheme = true;
      break;
    }
  }
  bool clean = std::ranges::none_of(base, [](unsigned char c) {
    return c <= ' ' || c == 0x7f || c == '?' || c == '#' || c == '\\';
  });
  if (!scheme || !clean || rest.empty() || rest.front() == '/') {
    return std::unexpected(base::Wrap(
        base::Error(fmt::format("parse {}: invalid URL", base::Quote(base))), "адрес бэкенда: %w"));
  }
  return std::string(base) + "/mcp";
}

}  // namespace

base::Result<std::unique_ptr<McpHost>> McpHost::Start(mcp::HttpHandlerFunc local,
                                                      std::shared_ptr<api::Client> backend,
                                                      std::string chat_id, McpHostOptions options) {
  auto target = backendMcp(backend->BaseURL());
  if (!target) return std::unexpected(target.error());
  std::unique_ptr<McpHost> h(new McpHost());
  h->backend_ = std::move(backend);
  h->chat_id_ = std::move(chat_id);
  h->backend_mcp_ = std::move(*target);
  h->transport_ = options.transport ? std::move(options.transport)
                                    : net::NewCurlTransport(net::CurlOptions{
                                          .redirects = net::CurlOptions::Redirects::kStop});
  h->secret_ = base::RandomHex(32);
  // Node's fetch reuses connections and fails at random on one-request connections.
  // The secret is checked on each request's head, before its body is read (and again below).
  h->server_ = std::make_unique<net::LoopbackServer>(net::LoopbackOptions{
      .requests_per_connection = 100, .authorization = "Bearer " + h->secret_});

  McpHost* self = h.get();
  // Every route is behind the secret and the origin check.
  auto guarded = [self](net::LoopbackHandler handler) {
    return [self, handler = std::move(handler)](const net::LoopbackRequest& req,
                                                net::LoopbackResponse& res) {
      // A refused request's body is never read, so its connection cannot carry another request.
      auto refuse = [&res](int status, const char* text) {
        res.status = status;
        res.AddHeader("Connection", "close");
        res.SetContent(text, "text/plain; charset=utf-8");
      };
      if (!base::SameSecret(req.Header("Authorization"), "Bearer " + self->secret_)) {
        return refuse(401, "unauthorized");
      }
      // A page of another site that learnt the secret still gets nowhere.
      if (!mcp::OriginAllowed(req.Header("Origin"))) return refuse(403, "forbidden");
      handler(req, res);
    };
  };
  h->server_->Handle(std::string(kBackendRoute),
                     guarded([self](const net::LoopbackRequest& req, net::LoopbackResponse& res) {
                       if (req.method != "POST" && req.method != "GET" && req.method != "DELETE") {
                         res.status = 405;
                         res.AddHeader("Allow", "GET, POST, DELETE");
                         res.AddHeader("Connection", "close");
                         res.SetContent("method not allowed", "text/plain; charset=utf-8");
                         return;
                       }
                       self->forward(req, res);
                     }));
  mcp::Mount(*h->server_, std::string(kLocalRoute), guarded(std::move(local)));
  // Any other path is refused in the same order: the secret first, then 404.
  h->server_->Handle("*", guarded([](const net::LoopbackRequest&, net::LoopbackResponse& res) {
                       res.status = 404;
                       res.AddHeader("Connection", "close");
                       res.SetContent("404 page not found", "text/plain; charset=utf-8");
                     }));
  if (auto st = h->server_->Start(); !st) return std::unexpected(st.error());
  h->url_ = h->server_->URL();
  return h;
}

McpHost::~McpHost() { Close(); }

void McpHost::Close() {
  if (server_) server_->Stop();
}

Json McpHost::Servers() const {
  Json headers = Json::array({Json{{"name", "Authorization"}, {"value", "Bearer " + secret_}}});
  return Json::array({
      Json{{"type", "http"},
           {"name", "kelpwing"},
           {"url", url_ + std::string(kBackendRoute)},
           {"headers", headers}},
      Json{{"type", "http"},
           {"name", "kelpwing_local"},
           {"url", url_ + std::string(kLocalRoute)},
           {"headers", headers}},
  });
}

void McpHost::forward(const net::LoopbackRequest& req, net::LoopbackResponse& res) {
  net::Request out;
  out.method = req.method;
  out.url = backend_mcp_;  // the agent's path and query are not passed on
  for (const auto& [name, value] : req.headers) {
    if (hopByHop(name) || base::text::EqualFold(name, "Host") ||
        base::text::EqualFold(name, "Authorization") || base::text::EqualFold(name, "Origin") ||
        base::text::EqualFold(name, "X-Kelpwing-Chat")) {
      continue;
    }
    out.headers.Add(name, value);
  }
  out.headers.Set("Authorization", "Bearer " + backend_->Token());
  if (!chat_id_.empty()) out.headers.Set("X-Kelpwing-Chat", chat_id_);
  out.body = req.body;

  auto got = transport_->RoundTrip(net::LoopbackServer::RequestContext(), out);
  if (!got) {
    res.status = 502;
    res.SetContent("Bad Gateway", "text/plain; charset=utf-8");
    return;
  }
  res.status = got->status;
  std::string content_type = "application/octet-stream";
  for (const auto& [name, value] : got->headers.All()) {
    if (base::text::EqualFold(name, "Content-Type")) {
      content_type = value;
    } else if (!hopByHop(name) && !base::text::EqualFold(name, "WWW-Authenticate")) {
      res.AddHeader(name, value);
    }
  }
  std::shared_ptr<net::Body> body = std::move(got->body);
  if (got->status == 204 || got->status == 304) {
    body->Close();
    return;
  }
  // Every piece goes to the agent as it comes: the backend may stream its answer.
  res.content_type = content_type;
  res.stream = [body](net::LoopbackWriter& out) {
    std::array<char, 16 << 10> buf{};
    for (;;) {
      auto n = body->Read(buf.data(), buf.size());
      if (!n || *n == 0 || !out.Write(std::string_view(buf.data(), *n))) break;
    }
    body->Close();
  };
}

agent::acp::McpServersFunc McpServers(agent::events::StatusSink& em, const McpHost& host) {
  return [&em, &host](const Json& caps) -> base::Result<Json> {
    bool http = caps.is_object() && caps.contains("http") && caps["http"].is_boolean() &&
                caps["http"].get<bool>();
    if (http) return host.Servers();
    em.Status(
        "warning",
        Json{{"message", "Агент не умеет подключать HTTP-инструменты — доски ему недоступны."}});
    return Json::array();
  };
}

}  // namespace kelpwing::chat
