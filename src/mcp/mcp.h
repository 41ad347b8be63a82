// The Model Context Protocol: a server with tools, resources and instructions, and a client,
// over the streamable HTTP transport (the server stateless) and over an in-memory pair.
//
//   auto server = std::make_shared<mcp::Server>(mcp::ServerOptions{{"name", "Title", "1.0"}});
//   server->AddTool({.name = "echo", .input_schema = schema}, handler);
//   mcp::Mount(loopback, "/mcp", mcp::HttpHandler(server));   // a net::LoopbackServer
//
//   auto client = mcp::Client::Connect(ctx, mcp::HttpClientTransport(transport, url, headers),
//                                      {"me", "", "1"});
//   auto tools = (*client)->ListTools(ctx);
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "jsonrpc/jsonrpc.h"
#include "net/http.h"
#include "net/loopback.h"

namespace kelpwing::mcp {

using base::Json;

// Protocol revisions this side speaks, newest first.
extern const std::vector<std::string> kProtocolVersions;
inline const std::string kLatestProtocolVersion = "2025-11-25";
// The revision a streamable HTTP server assumes when a request names none.
inline const std::string kDefaultHttpProtocolVersion = "2025-03-26";

inline constexpr int kResourceNotFound = -32002;

inline const base::ErrorKind kErrUnsupportedVersion{"mcp: unsupported protocol version"};
// An HTTP answer that is not a protocol answer (status and a cut body in the message).
inline const base::ErrorKind kErrHttpStatus{"mcp: unexpected HTTP status"};

struct Implementation {
  std::string name;
  std::string title;  // may be empty
  std::string version;
};

struct Tool {
  std::string name;
  std::string title;
  std::string description;
  Json input_schema = Json{{"type", "object"}};
};

// A tool's answer: content items ({"type":"text","text":...} and others), the error flag and
// optional structured content (null when absent).
struct CallToolResult {
  std::vector<Json> content;
  bool is_error = false;
  Json structured_content;
};
Json TextContent(std::string text);
// A result of one text item.
CallToolResult TextResult(std::string text, bool is_error = false);

struct Resource {
  std::string uri;
  std::string name;
  std::string title;
  std::string description;
  std::string mime_type;
};

struct ResourceContents {
  std::string uri;
  std::string mime_type;
  std::string text;
};

Json ToJson(const Tool& t);
Json ToJson(const CallToolResult& r);
Json ToJson(const Resource& r);
base::Result<Tool> ToolFromJson(const Json& j);
base::Result<CallToolResult> CallToolResultFromJson(const Json& j);

// A tool's work. A failure that the model should see is a result with is_error set; an error
// value is turned into such a result with the error's message.
using ToolHandler =
    std::function<base::Result<CallToolResult>(const base::Context&, const Json& arguments)>;
using ResourceReader = std::function<base::Result<std::vector<ResourceContents>>(
    const base::Context&, const std::string& uri)>;

struct ServerOptions {
  Implementation info;
  std::string instructions;
  // Listings answer at most this many entries per page, with a cursor for the rest; 0 = all.
  size_t page_size = 0;
};

class Server {
 public:
  explicit Server(ServerOptions options);

  // Registers a tool (replacing one of the same name); listings keep registration order.
  void AddTool(Tool tool, ToolHandler handler);
  void AddResource(Resource resource, ResourceReader reader);

  // Answers one request. Errors carry jsonrpc::RpcError codes.
  base::Result<Json> HandleRequest(const base::Context& ctx, const std::string& method,
                                   const Json& params);

  // Serves over a stream until the stream ends or the context does; then closes the stream.
  // Cancellations from the client end the context of the request they name.
  base::Status Serve(const base::Context& ctx, std::unique_ptr<jsonrpc::Stream> stream);

  const ServerOptions& Options() const { return options_; }

 private:
  struct ToolEntry {
    Tool tool;
    ToolHandler handler;
  };
  struct ResourceEntry {
    Resource resource;
    ResourceReader reader;
  };
  base::Result<Json> initialize(const Json& params);
  base::Result<Json> listTools(const Json& params);
  base::Result<Json> callTool(const base::Context& ctx, const Json& params);
  base::Result<Json> listResources(const Json& params);
  base::Result<Json> readResource(const base::Context& ctx, const Json& params);

  ServerOptions options_;
  std::mutex mu_;  // guards tools_ and resources_
  std::vector<ToolEntry> tools_;
  std::vector<ResourceEntry> resources_;
};

// Checks arguments against the parts of a JSON schema that tool schemas use (an object,
// required keys, property types, array item types). The error text says what is wrong.
base::Status ValidateArguments(const Json& schema, const Json& arguments);

// ---- streamable HTTP, server side ----

struct HttpOptions {
  // Answer requests with one JSON body; false answers with a text/event-stream holding one
  // message event per answer (a client that accepts only event streams always gets those).
  bool json_response = true;
};

using HttpHandlerFunc = net::LoopbackHandler;
// Serves the server statelessly: every POST is answered on its own, no session is kept, GET and
// DELETE are refused with 405. Requests from a browser page of another origin are refused. On a
// net::LoopbackServer each call's context ends when its client hangs up or the server stops.
HttpHandlerFunc HttpHandler(std::shared_ptr<Server> server, HttpOptions options = {});
// Whether a request's Origin may reach a local server: none (programs send none), or a page
// served from this machine (127.0.0.1, localhost, [::1], any port).
bool OriginAllowed(const std::string& origin);
// Routes every request for path to the handler (which answers all but POST with 405).
void Mount(net::LoopbackServer& http, const std::string& path, HttpHandlerFunc handler);

// ---- client ----

// How a client reaches a server: one call or notification at a time, from any thread.
class ClientTransport {
 public:
  virtual ~ClientTransport() = default;
  virtual base::Result<Json> Call(const base::Context& ctx, const std::string& method,
                                  const Json& params) = 0;
  virtual base::Status Notify(const base::Context& ctx, const std::string& method,
                              const Json& params) = 0;
  // The negotiated revision, sent with later requests where the transport carries it.
  virtual void SetProtocolVersion(const std::string& version) = 0;
  virtual void Close() = 0;
};

// Headers added to every HTTP request the client makes, the initialisation included; asked for
// anew for each request (a token may change between requests).
using HeaderFunc = std::function<base::Result<net::Headers>(const base::Context&)>;

// Streamable HTTP to url through the transport (which must outlive the client). Answers may come
// as JSON or as an event stream; the standalone server-to-client stream is never opened.
std::unique_ptr<ClientTransport> HttpClientTransport(std::shared_ptr<net::Transport> http,
                                                     std::string url, HeaderFunc headers = {});
// Over one end of an in-memory pair (jsonrpc::Pipe) whose other end a Server serves.
std::unique_ptr<ClientTransport> StreamClientTransport(std::unique_ptr<jsonrpc::Stream> stream);

struct InitializeResult {
  std::string protocol_version;
  Implementation server_info;
  Json capabilities = Json::object();
  std::string instructions;
};

struct ToolsPage {
  std::vector<Tool> tools;
  std::string next_cursor;
};

class Client {
 public:
  // Initialises the session: offers the newest revision, accepts any revision it speaks and
  // fails with kErrUnsupportedVersion otherwise, then sends the initialized notification.
  static base::Result<std::unique_ptr<Client>> Connect(const base::Context& ctx,
                                                       std::unique_ptr<ClientTransport> transport,
                                                       Implementation info);
  ~Client();

  const InitializeResult& Initialized() const { return init_; }

  // Every tool, following cursors until the last page.
  base::Result<std::vector<Tool>> ListTools(const base::Context& ctx);
  base::Result<ToolsPage> ListToolsPage(const base::Context& ctx, const std::string& cursor);
  base::Result<CallToolResult> CallTool(const base::Context& ctx, const std::string& name,
                                        const Json& arguments);
  base::Result<std::vector<Resource>> ListResources(const base::Context& ctx);
  base::Result<std::vector<ResourceContents>> ReadResource(const base::Context& ctx,
                                                           const std::string& uri);
  base::Status Ping(const base::Context& ctx);
  void Close();

 private:
  explicit Client(std::unique_ptr<ClientTransport> transport) : transport_(std::move(transport)) {}
  std::unique_ptr<ClientTransport> transport_;
  InitializeResult init_;
};

}  // namespace kelpwing::mcp
