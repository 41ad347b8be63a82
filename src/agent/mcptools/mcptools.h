// The MCP tool bridge: connects to an MCP server over streamable HTTP (the Kelpwing server's
// /mcp), lists its tools and turns each into a loop::Tool whose Run forwards the call and renders
// the result as text for the model.
//
// A session is shared by the tools made from it and may be used by several threads at once; the
// token function is asked on every HTTP request (the initialisation included), so a token
// replaced during a turn is used from the next request on.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/loop/loop.h"
#include "base/context.h"
#include "base/error.h"
#include "mcp/mcp.h"
#include "net/http.h"

namespace kelpwing::agent::mcptools {

using TokenFunc = std::function<base::Result<std::string>(const base::Context&)>;

// Connects (the MCP initialisation exchange) as "kelpwing-loop". Every request carries
// "Authorization: Bearer <token>" and the extra headers (e.g. "X-Kelpwing-Chat"). The transport
// is the default one when null. The caller closes the session.
base::Result<std::shared_ptr<mcp::Client>> ConnectHTTP(
    const base::Context& ctx, std::string url, TokenFunc token,
    std::map<std::string, std::string> headers, std::shared_ptr<net::Transport> http = nullptr);

// Every tool of the server, across all pages, in order: only those named in `keep` (when it is
// not empty), none named in `drop`. Arguments named in `pinned` (an object) disappear from the
// schemas and are always sent with the pinned value. A failed listing gives no tools.
base::Result<std::vector<loop::Tool>> Tools(const base::Context& ctx,
                                            std::shared_ptr<mcp::Client> session,
                                            const std::vector<std::string>& keep = {},
                                            const std::vector<std::string>& drop = {},
                                            const base::Json& pinned = base::Json::object());

// A call result as text: the text items joined with line breaks; when there are none, the
// structured content's JSON; otherwise empty.
std::string Text(const mcp::CallToolResult& result);

}  // namespace kelpwing::agent::mcptools
