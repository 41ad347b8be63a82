// The agent chat session: one whole chat held by an external coding agent (Claude Code, Codex)
// that runs on this machine and is spoken to over ACP. Run checks the request, binds a backend
// client to the chat, opens the local store, starts the chat's MCP host (the backend's tools
// through the pass-through, the local tools beside them), starts the agent, loads the chat's
// history and then runs turns one after another, as the dispatcher hands them over, until no
// more come. Everything is reported as events; a cancelled turn's new local columns are removed,
// and every answer is saved to the chat on the backend.
//
// Threads: Run blocks its caller (the main thread in headless mode, a thread of its own per chat
// in the desktop service). The agent's callbacks and the MCP host's request threads emit through
// the same emitter concurrently, so the emitter must be safe for concurrent producers; it and
// the dispatcher must outlive Run.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/dispatcher/dispatcher.h"
#include "agent/events/events.h"
#include "api/turns.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/social/social.h"

namespace kelpwing::chat {

// The chat request, read from one JSON object.
struct Request {
  std::string thread_id;   // required; blanks only count as missing
  std::string dataset_id;  // the chat's board; may be empty
  std::string agent;       // agent kind of the registry; empty means "claude"
  std::string model;       // empty: the agent's own default
  std::string auth_token;  // the user's access token at the start
  std::string base_url;    // the backend's base URL; empty: the default
  std::string user_instructions;
  std::string vk_access_token;
  std::string message;                           // a first turn to run at once; may be empty
  std::map<std::string, std::string> agent_env;  // extra environment of the agent process
  // How long one local collection call may run before it answers with what it did (the agent
  // gives up on a tool call after its own limit, 60 s for Codex and the SDK's client); 0: 45 s.
  int64_t tool_budget_seconds = 0;
};

// Reads a request from a JSON object: member names match without regard to letter case,
// unknown members are ignored, null counts as absent. A member of the wrong type is an error
// that names it.
base::Result<Request> ParseRequest(std::string_view text);
// The same for an object already parsed.
base::Result<Request> ReadRequest(const base::Json& object);

// The names of the two MCP servers the agent is given.
inline constexpr std::string_view kBackendServer = "kelpwing";
inline constexpr std::string_view kLocalServer = "kelpwing_local";

// One whole chat session; see the top of this file. Fails (after its event) when the session
// could not open; a session that opened ends without error once the dispatcher's turn queue is
// closed or the agent is gone. `browser` may be null (no private columns through Chrome).
base::Status Run(const base::Context& ctx, agent::events::Emitter& em,
                 agent::dispatcher::Dispatcher& disp, std::shared_ptr<social::Browser> browser,
                 const Request& req);

// The fixed instructions that open the first prompt of every agent chat.
const std::string& AgentInstructions();

}  // namespace kelpwing::chat
