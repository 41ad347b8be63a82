// The MCP host of one chat session: a loopback HTTP server through which an external coding
// agent reaches its two MCP servers. "kelpwing" (/kelpwing/mcp) passes MCP through to the
// backend's /mcp, adding the user's current token and the chat id, so the agent never holds the
// token and every backend tool call is bound to the chat; "kelpwing_local" (/local/mcp) is the
// local tools' MCP handler. Every request must carry "Authorization: Bearer <secret>", a random
// secret of this host, and requests from a browser page of another origin are refused.
//
// Threads: Start, Servers, URL and Close may be called from any thread; the server answers each
// request on a thread of its own and calls the local handler concurrently. The backend client's
// token may be replaced at any time (SetToken): every forwarded request reads it anew.
#pragma once

#include <memory>
#include <string>

#include "agent/acp/session.h"
#include "agent/events/events.h"
#include "api/client.h"
#include "base/error.h"
#include "base/json.h"
#include "mcp/mcp.h"
#include "net/http.h"
#include "net/loopback.h"

namespace kelpwing::chat {

struct McpHostOptions {
  // How forwarded requests reach the backend; null: libcurl, redirects handed back as they are.
  std::shared_ptr<net::Transport> transport;
};

class McpHost {
 public:
  // Starts serving on 127.0.0.1 with a system-chosen port. Fails with "адрес бэкенда: %w" when
  // the backend's base URL is not an http(s) URL, or with the listener's error.
  static base::Result<std::unique_ptr<McpHost>> Start(mcp::HttpHandlerFunc local,
                                                      std::shared_ptr<api::Client> backend,
                                                      std::string chat_id,
                                                      McpHostOptions options = {});
  ~McpHost();
  McpHost(const McpHost&) = delete;
  McpHost& operator=(const McpHost&) = delete;

  // "http://127.0.0.1:<port>".
  const std::string& URL() const { return url_; }
  // The two servers as the agent is given them in "session/new" (transport "http", each with the
  // secret in its "Authorization" header).
  base::Json Servers() const;
  // Stops serving at once: open connections are cut and running requests end. Safe to call twice.
  void Close();

 private:
  McpHost() = default;
  void forward(const net::LoopbackRequest& req, net::LoopbackResponse& res);

  std::shared_ptr<api::Client> backend_;
  std::string chat_id_;
  std::string backend_mcp_;  // the backend's MCP address
  std::shared_ptr<net::Transport> transport_;
  std::string secret_;
  std::string url_;
  // Last: stops (and joins its handlers) before the fields they use go.
  std::unique_ptr<net::LoopbackServer> server_;
};

// The provider the ACP session asks for the servers once the agent has declared its MCP
// capabilities: the host's servers when the agent speaks MCP over HTTP; otherwise a "warning"
// event through em and no servers. The host and em must outlive the session.
agent::acp::McpServersFunc McpServers(agent::events::StatusSink& em, const McpHost& host);

}  // namespace kelpwing::chat
