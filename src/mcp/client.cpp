#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/text.h"
#include "mcp/mcp.h"
#include "net/sse.h"

namespace kelpwing::mcp {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

namespace {

constexpr size_t kMaxBody = size_t{64} << 20;
// The wait before resuming an event stream when the server named none, and the longest wait a
// server may ask for.
constexpr long kDefaultRetryMs = 1000;
constexpr long kMaxRetryMs = 60 * 1000;

Error httpStatusError(int status, const std::string& body) {
  std::string cut(base::text::CutAtBoundary(body, 512));
  return Error(kErrHttpStatus, fmt::format("mcp: HTTP {}: {}", status, cut));
}

// The start of an error answer's body (for its message), the body closed.
std::string errorBody(net::Body& body) {
  auto text = net::ReadAll(body, 4096);
  body.Close();
  return text ? std::move(*text) : std::string();
}

bool isEventStream(const net::Headers& headers) {
  return base::text::ToLower(headers.Get("Content-Type").value_or(""))
      .starts_with("text/event-stream");
}

// The response to `id` in a message or a batch of messages, taken out of it.
std::optional<Json> responseIn(Json& msg, const Json& id) {
  auto answers = [&](const Json& m) {
    return jsonrpc::Classify(m) == jsonrpc::Kind::kResponse && m.value("id", Json()) == id;
  };
  if (!msg.is_array()) return answers(msg) ? std::optional<Json>(std::move(msg)) : std::nullopt;
  for (auto& m : msg) {
    if (answers(m)) return std::move(m);
  }
  return std::nullopt;
}

// The protocol message in an event's data that answers `id`, if any. Other messages (progress,
// logging, requests of the server) are passed over: this client does not take part in them.
std::optional<Json> answerIn(const net::SseEvent& ev, const Json& id) {
  // Only "message" events (the default name) carry protocol messages.
  if (!ev.event.empty() && ev.event != "message") return std::nullopt;
  auto msg = base::ParseJson(ev.data);
  if (!msg) return std::nullopt;
  return responseIn(*msg, id);
}

// Where reading an event stream for an answer got to.
struct StreamEnd {
  std::optional<Json> answer;  // the answer, when it came
  std::string last_event_id;   // the last event ID the stream set (kept across resumptions)
  std::optional<long> retry;   // the last reconnection time (ms) it asked for
  std::optional<Error> error;  // why the stream ended early, when it did not simply close
};

// Reads an event stream until the answer to `id` arrives or the stream ends.
StreamEnd readEventStream(net::Body& body, const Json& id, StreamEnd from) {
  net::SseReader reader(body, kMaxBody, kMaxBody);
  for (;;) {
    auto ev = reader.Next();
    if (!reader.LastEventID().empty()) from.last_event_id = reader.LastEventID();
    if (reader.Retry()) from.retry = reader.Retry();
    if (!ev) {
      from.error = ev.error();
      return from;
    }
    if (!*ev) return from;
    if (auto got = answerIn(**ev, id)) {
      from.answer = std::move(got);
      return from;
    }
  }
}

// Strict readers of the server's answers: a field that is absent or null stays empty, one of
// another type makes the whole answer an error.
bool readInitialize(const Json& r, InitializeResult& init) {
  if (!base::ReadField(r, "protocolVersion", init.protocol_version) ||
      !base::ReadField(r, "instructions", init.instructions)) {
    return false;
  }
  if (auto it = r.find("serverInfo"); it != r.end() && !it->is_null()) {
    if (!it->is_object() || !base::ReadField(*it, "name", init.server_info.name) ||
        !base::ReadField(*it, "title", init.server_info.title) ||
        !base::ReadField(*it, "version", init.server_info.version)) {
      return false;
    }
  }
  if (auto it = r.find("capabilities"); it != r.end() && !it->is_null()) {
    if (!it->is_object()) return false;
    init.capabilities = *it;
  }
  return true;
}

std::optional<Resource> decodeResource(const Json& j) {
  Resource out;
  if (!j.is_object() || !base::ReadField(j, "uri", out.uri) ||
      !base::ReadField(j, "name", out.name) || !base::ReadField(j, "title", out.title) ||
      !base::ReadField(j, "description", out.description) ||
      !base::ReadField(j, "mimeType", out.mime_type)) {
    return std::nullopt;
  }
  return out;
}

std::optional<ResourceContents> decodeContents(const Json& j) {
  ResourceContents out;
  if (!j.is_object() || !base::ReadField(j, "uri", out.uri) ||
      !base::ReadField(j, "mimeType", out.mime_type) || !base::ReadField(j, "text", out.text)) {
    return std::nullopt;
  }
  return out;
}

class HttpTransportImpl : public ClientTransport {
 public:
  HttpTransportImpl(std::shared_ptr<net::Transport> http, std::string url, HeaderFunc headers)
      : http_(std::move(http)), url_(std::move(url)), headers_(std::move(headers)) {}

  Result<Json> Call(const Context& ctx, const std::string& method, const Json& params) override {
    Json id;
    {
      std::lock_guard lock(mu_);
      id = next_id_++;
    }
    auto resp = post(ctx, jsonrpc::MakeRequest(id, method, params), method == "initialize");
    if (!resp) {
      if (ctx.Done() && method != "initialize") abandon(ctx, id);
      return Fail(resp.error());
    }
    auto& body = *resp->body;
    if (resp->status < 200 || resp->status > 299) {
      std::string text = errorBody(body);
      // A protocol error may come with an error status (a refused version, a bad request).
      if (auto j = base::ParseJson(text); j && j->is_object() && j->contains("error")) {
        return Fail(jsonrpc::FromErrorObject((*j)["error"]));
      }
      return Fail(httpStatusError(resp->status, text));
    }
    Result<Json> msg = Fail("mcp: answer without a body");
    if (isEventStream(resp->headers)) {
      msg = readAnswerStream(ctx, body, id);
    } else {
      auto text = net::ReadAll(body, kMaxBody);
      if (!text) {
        msg = Fail(text.error());
      } else if (auto j = base::ParseJson(*text); !j) {
        msg = Fail(base::Wrap(j.error(), "mcp: answer: %w"));
      } else if (j->is_array()) {
        auto answer = responseIn(*j, id);
        if (answer) {
          msg = std::move(*answer);
        } else {
          msg = Fail("mcp: answer does not hold the response");
        }
      } else {
        msg = std::move(*j);
      }
    }
    body.Close();
    if (!msg) {
      if (ctx.Done() && method != "initialize") abandon(ctx, id);
      return Fail(msg.error());
    }
    if (jsonrpc::Classify(*msg) != jsonrpc::Kind::kResponse || (*msg)["id"] != id) {
      return Fail("mcp: answer is not the response to the request");
    }
    if (method == "initialize") {
      if (auto sid = resp->headers.Get("Mcp-Session-Id"); sid && !sid->empty()) {
        std::lock_guard lock(mu_);
        session_id_ = *sid;
      }
    }
    if (auto it = msg->find("error"); it != msg->end()) return Fail(jsonrpc::FromErrorObject(*it));
    return std::move((*msg)["result"]);
  }

  Status Notify(const Context& ctx, const std::string& method, const Json& params) override {
    auto resp = post(ctx, jsonrpc::MakeNotification(method, params), false);
    if (!resp) return Fail(resp.error());
    auto text = net::ReadAll(*resp->body, 4096);
    resp->body->Close();
    if (resp->status < 200 || resp->status > 299) {
      return Fail(httpStatusError(resp->status, text ? *text : ""));
    }
    return {};
  }

  void SetProtocolVersion(const std::string& version) override {
    std::lock_guard lock(mu_);
    version_ = version;
  }

  void Close() override {
    std::string sid;
    {
      std::lock_guard lock(mu_);
      sid.swap(session_id_);
    }
    if (sid.empty()) return;
    // Ends the server's session; a server that does not allow it answers 405, which is fine.
    auto ctx = Context::Background().WithTimeout(std::chrono::seconds(5));
    auto req = request(ctx, "DELETE", "", false, sid);
    if (!req) return;
    if (auto resp = http_->RoundTrip(ctx, *req)) resp->body->Close();
  }

 private:
  Result<net::Request> request(const Context& ctx, const std::string& method, std::string body,
                               bool initializing, const std::string& sid) {
    net::Request req;
    req.method = method;
    req.url = url_;
    if (headers_) {
      auto extra = headers_(ctx);
      if (!extra) return Fail(extra.error());
      for (const auto& [k, v] : extra->All()) req.headers.Set(k, v);
    }
    req.headers.Set("Accept", "application/json, text/event-stream");
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    {
      std::lock_guard lock(mu_);
      if (!initializing && !version_.empty()) req.headers.Set("MCP-Protocol-Version", version_);
    }
    if (!sid.empty()) req.headers.Set("Mcp-Session-Id", sid);
    req.body = std::move(body);
    return req;
  }

  std::string sessionID() {
    std::lock_guard lock(mu_);
    return session_id_;
  }

  Result<net::Response> post(const Context& ctx, const Json& msg, bool initializing) {
    auto req = request(ctx, "POST", base::Dump(msg), initializing, sessionID());
    if (!req) return Fail(req.error());
    return http_->RoundTrip(ctx, *req);
  }

  // Reads the answer from a POST's event stream. A server may close the stream after an event ID
  // and before the answer; the stream is then resumed with a GET carrying Last-Event-ID, after
  // the reconnection time the server asked for, until the answer comes or the context ends.
  Result<Json> readAnswerStream(const Context& ctx, net::Body& first, const Json& id) {
    StreamEnd end = readEventStream(first, id, {});
    for (;;) {
      if (end.answer) return std::move(*end.answer);
      if (auto err = ctx.Err()) return Fail(*err);
      if (end.error && (base::Is(*end.error, net::kErrLineTooLong) ||
                        base::Is(*end.error, net::kErrEventTooLarge))) {
        return Fail(base::Wrap(*end.error, "mcp: event stream: %w"));
      }
      if (end.last_event_id.empty()) {
        if (end.error) return Fail(base::Wrap(*end.error, "mcp: event stream: %w"));
        return Fail("mcp: the event stream ended without an answer");
      }
      auto wait = std::chrono::milliseconds(
          std::clamp<long>(end.retry.value_or(kDefaultRetryMs), 0, kMaxRetryMs));
      if (ctx.WaitFor(wait)) return Fail(*ctx.Err());
      auto resp = resume(ctx, end.last_event_id);
      if (!resp) return Fail(resp.error());
      auto& body = *resp->body;
      if (resp->status < 200 || resp->status > 299) {
        return Fail(base::Wrap(httpStatusError(resp->status, errorBody(body)),
                               "mcp: resuming the event stream: %w"));
      }
      if (!isEventStream(resp->headers)) {
        body.Close();
        return Fail("mcp: resuming the event stream: the answer is not an event stream");
      }
      end.error.reset();
      StreamEnd next = readEventStream(body, id, std::move(end));
      body.Close();
      end = std::move(next);
    }
  }

  Result<net::Response> resume(const Context& ctx, const std::string& last_event_id) {
    auto req = request(ctx, "GET", "", false, sessionID());
    if (!req) return Fail(req.error());
    req->headers.Set("Accept", "text/event-stream");
    req->headers.Set("Last-Event-ID", last_event_id);
    return http_->RoundTrip(ctx, *req);
  }

  // Tells the server that the caller gave up on a request (best effort, briefly).
  void abandon(const Context& ctx, const Json& id) {
    auto c = ctx.WithoutCancel().WithTimeout(std::chrono::seconds(5));
    (void)Notify(c, "notifications/cancelled", Json{{"requestId", id}, {"reason", "cancelled"}});
  }

  std::shared_ptr<net::Transport> http_;
  std::string url_;
  HeaderFunc headers_;
  std::mutex mu_;  // guards next_id_, version_, session_id_
  int64_t next_id_ = 0;
  std::string version_;
  std::string session_id_;
};

class StreamTransportImpl : public ClientTransport {
 public:
  explicit StreamTransportImpl(std::unique_ptr<jsonrpc::Stream> stream)
      : conn_(std::move(stream), nullptr, nullptr, [this](const Json& id) {
          auto c = Context::Background().WithTimeout(std::chrono::seconds(5));
          (void)conn_.Notify(c, "notifications/cancelled",
                             Json{{"requestId", id}, {"reason", "cancelled"}});
        }) {
    conn_.Start();
  }
  Result<Json> Call(const Context& ctx, const std::string& method, const Json& params) override {
    return conn_.Call(ctx, method, params);
  }
  Status Notify(const Context& ctx, const std::string& method, const Json& params) override {
    return conn_.Notify(ctx, method, params);
  }
  void SetProtocolVersion(const std::string&) override {}
  void Close() override { conn_.Close(); }

 private:
  jsonrpc::Conn conn_;
};

}  // namespace

std::unique_ptr<ClientTransport> HttpClientTransport(std::shared_ptr<net::Transport> http,
                                                     std::string url, HeaderFunc headers) {
  return std::make_unique<HttpTransportImpl>(std::move(http), std::move(url), std::move(headers));
}

std::unique_ptr<ClientTransport> StreamClientTransport(std::unique_ptr<jsonrpc::Stream> stream) {
  return std::make_unique<StreamTransportImpl>(std::move(stream));
}

Result<std::unique_ptr<Client>> Client::Connect(const Context& ctx,
                                                std::unique_ptr<ClientTransport> transport,
                                                Implementation info) {
  std::unique_ptr<Client> c(new Client(std::move(transport)));
  Json client_info = {{"name", info.name}, {"version", info.version}};
  if (!info.title.empty()) client_info["title"] = info.title;
  Json params = {{"protocolVersion", kLatestProtocolVersion},
                 {"capabilities", Json::object()},
                 {"clientInfo", std::move(client_info)}};
  auto r = c->transport_->Call(ctx, "initialize", params);
  if (!r) return Fail(r.error());
  if (!r->is_object()) return Fail("mcp: initialize answer is not an object");
  InitializeResult& init = c->init_;
  if (!readInitialize(*r, init)) {
    c->Close();
    return Fail("mcp: initialize answer has a field of the wrong type");
  }
  if (std::find(kProtocolVersions.begin(), kProtocolVersions.end(), init.protocol_version) ==
      kProtocolVersions.end()) {
    c->Close();
    return Fail(Error(kErrUnsupportedVersion,
                      fmt::format("mcp: the server speaks protocol version {}, which this "
                                  "client does not support",
                                  base::Quote(init.protocol_version))));
  }
  c->transport_->SetProtocolVersion(init.protocol_version);
  if (auto st = c->transport_->Notify(ctx, "notifications/initialized", nullptr); !st) {
    c->Close();
    return Fail(st.error());
  }
  return c;
}

Client::~Client() { Close(); }

void Client::Close() {
  if (transport_) transport_->Close();
}

Result<ToolsPage> Client::ListToolsPage(const Context& ctx, const std::string& cursor) {
  Json params = cursor.empty() ? Json::object() : Json{{"cursor", cursor}};
  auto r = transport_->Call(ctx, "tools/list", params);
  if (!r) return Fail(r.error());
  ToolsPage page;
  if (!r->is_object() || !r->contains("tools") || !(*r)["tools"].is_array()) {
    return Fail("mcp: tools/list answer without tools");
  }
  for (const auto& t : (*r)["tools"]) {
    auto tool = ToolFromJson(t);
    if (!tool) return Fail(tool.error());
    page.tools.push_back(std::move(*tool));
  }
  if (!base::ReadField(*r, "nextCursor", page.next_cursor)) {
    return Fail("mcp: tools/list answer has a nextCursor that is not text");
  }
  return page;
}

Result<std::vector<Tool>> Client::ListTools(const Context& ctx) {
  std::vector<Tool> all;
  std::set<std::string> seen;
  std::string cursor;
  while (true) {
    auto page = ListToolsPage(ctx, cursor);
    if (!page) return Fail(page.error());
    for (auto& t : page->tools) all.push_back(std::move(t));
    if (page->next_cursor.empty()) return all;
    // A server that hands out the same cursor twice would keep us here forever.
    if (!seen.insert(page->next_cursor).second) return Fail("mcp: tools/list repeats a cursor");
    cursor = page->next_cursor;
  }
}

Result<CallToolResult> Client::CallTool(const Context& ctx, const std::string& name,
                                        const Json& arguments) {
  Json params = {{"name", name}, {"arguments", arguments.is_null() ? Json::object() : arguments}};
  auto r = transport_->Call(ctx, "tools/call", params);
  if (!r) return Fail(r.error());
  return CallToolResultFromJson(*r);
}

Result<std::vector<Resource>> Client::ListResources(const Context& ctx) {
  std::vector<Resource> all;
  std::set<std::string> seen;
  std::string cursor;
  while (true) {
    Json params = cursor.empty() ? Json::object() : Json{{"cursor", cursor}};
    auto r = transport_->Call(ctx, "resources/list", params);
    if (!r) return Fail(r.error());
    if (!r->is_object() || !r->contains("resources") || !(*r)["resources"].is_array()) {
      return Fail("mcp: resources/list answer without resources");
    }
    std::vector<Resource> page;
    std::string next;
    if (!base::ReadList(*r, "resources", page, decodeResource) ||
        !base::ReadField(*r, "nextCursor", next)) {
      return Fail("mcp: resources/list answer has a field of the wrong type");
    }
    for (auto& one : page) all.push_back(std::move(one));
    if (next.empty()) return all;
    if (!seen.insert(next).second) return Fail("mcp: resources/list repeats a cursor");
    cursor = next;
  }
}

Result<std::vector<ResourceContents>> Client::ReadResource(const Context& ctx,
                                                           const std::string& uri) {
  auto r = transport_->Call(ctx, "resources/read", Json{{"uri", uri}});
  if (!r) return Fail(r.error());
  if (!r->is_object() || !r->contains("contents") || !(*r)["contents"].is_array()) {
    return Fail("mcp: resources/read answer without contents");
  }
  // Binary contents ("blob") have no text; they are kept with an empty text.
  std::vector<ResourceContents> out;
  if (!base::ReadList(*r, "contents", out, decodeContents)) {
    return Fail("mcp: resources/read answer has a field of the wrong type");
  }
  return out;
}

Status Client::Ping(const Context& ctx) {
  auto r = transport_->Call(ctx, "ping", nullptr);
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace kelpwing::mcp
