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

// Fields that belong to one connection (RFC 9110 7.6.1), the framing each side makes itself,
// and those httplib adds for handlers.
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
                                                "Content-Length",
                                                "REMOTE_ADDR",
                                                "REMOTE_PORT",
                                                "LOCAL_ADDR",
                                                "LOCAL_PORT"};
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
  h->server_ = std::make_unique<net::LoopbackServer>();
  httplib::Server& srv = h->server_->Server();
  // Node's fetch reuses connections and fails at random on one-request connections.
  srv.set_keep_alive_max_count(100);

  McpHost* self = h.get();
  // A refused request's body is never read, so its connection cannot carry another request.
  auto refuse = [](httplib::Response& res, int status, const char* text) {
    res.status = status;
    res.set_header("Connection", "close");
    res.set_content(text, "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  };
  srv.set_pre_routing_handler([self, refuse](const httplib::Request& req, httplib::Response& res) {
    if (!base::SameSecret(req.get_header_value("Authorization"), "Bearer " + self->secret_)) {
      return refuse(res, 401, "unauthorized");
    }
    // A page of another site that learnt the secret still gets nowhere.
    if (!mcp::OriginAllowed(req.get_header_value("Origin"))) {
      return refuse(res, 403, "forbidden");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto forward = [self](const httplib::Request& req, httplib::Response& res) {
    self->forward(req, res);
  };
  std::string backend_route(kBackendRoute);
  srv.Post(backend_route, forward);
  srv.Get(backend_route, forward);
  srv.Delete(backend_route, forward);
  mcp::Mount(srv, std::string(kLocalRoute), std::move(local));
  srv.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (res.status != 404 || !res.body.empty()) {
          return httplib::Server::HandlerResponse::Unhandled;
        }
        // Its body was not read either.
        res.set_header("Connection", "close");
        res.set_content("404 page not found", "text/plain; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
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

void McpHost::forward(const httplib::Request& req, httplib::Response& res) {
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
    res.set_content("Bad Gateway", "text/plain; charset=utf-8");
    return;
  }
  res.status = got->status;
  std::string content_type = "application/octet-stream";
  for (const auto& [name, value] : got->headers.All()) {
    if (base::text::EqualFold(name, "Content-Type")) {
      content_type = value;
    } else if (!hopByHop(name) && !base::text::EqualFold(name, "WWW-Authenticate")) {
      res.headers.emplace(name, value);
    }
  }
  std::shared_ptr<net::Body> body = std::move(got->body);
  if (got->status == 204 || got->status == 304) {
    body->Close();
    return;
  }
  // Every piece goes to the agent as it comes: the backend may stream its answer.
  res.set_chunked_content_provider(
      content_type,
      [body](size_t, httplib::DataSink& sink) {
        std::array<char, 16 << 10> buf{};
        auto n = body->Read(buf.data(), buf.size());
        if (!n) return false;
        if (*n == 0) {
          sink.done();
          return true;
        }
        return sink.write(buf.data(), *n);
      },
      [body](bool) { body->Close(); });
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
