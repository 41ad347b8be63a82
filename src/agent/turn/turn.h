// The turn host: runs one turn of a chat that the server keeps (a turn on the user's own key)
// from its lease to its finish. It takes a time-limited lease so that no other process runs the
// turn at once and renews it, rebuilds the conversation from the chat history, connects to the
// server's MCP tools (plus the program's local tools), runs the model loop, saves every finished
// step as a checkpoint, resumes a turn that an earlier host left half done, and reports the end
// to the server and, as events, to the user.
//
// One Host runs one turn; Run is called once, from one thread. It starts a renewal thread that
// only cancels the turn's context (a turn whose renewal thread the system refuses fails); the
// events sink must be safe for use from several threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/loop/loop.h"
#include "api/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread.h"
#include "mcp/mcp.h"
#include "net/http.h"

namespace kelpwing::agent::turn {

// Why a turn's context ended (compared by identity).
inline const base::ErrorKind kErrCancelled{"cancelled"};              // the user or the server
inline const base::ErrorKind kErrLeaseLost{"lease lost"};             // another process has it
inline const base::ErrorKind kErrHostStopping{"loop host stopping"};  // this program closes it

// The loop a turn runs on and its output token limit.
struct Model {
  std::shared_ptr<loop::Runner> runner;
  int64_t max_output_tokens = 0;
};

// The program's own tools for a turn and the text that describes them.
struct LocalTools {
  std::vector<loop::Tool> tools;
  std::string prompt;
};

using TokenFunc = std::function<base::Result<std::string>(const base::Context&)>;

// A turn's MCP session with its tool list and the server's skill texts.
struct McpSetup {
  std::shared_ptr<mcp::Client> session;
  base::Result<std::vector<loop::Tool>> tools = base::Fail("mcp: not connected");
  std::vector<std::string> skill;
  std::optional<base::Error> err;  // connecting failed
};

struct Host;

// The MCP session of a chat, kept from one turn to the next (connecting, the tool list and the
// skill are a few round trips each turn would otherwise wait for): made by the first turn that
// needs it, dropped when a turn fails so the next one connects afresh. One turn at a time.
class McpSessions {
 public:
  ~McpSessions() { Drop(); }
  // The kept session, or a new one (kept when it connected and listed its tools).
  std::shared_ptr<const McpSetup> Get(const base::Context& ctx, const Host& host,
                                      const std::string& chat_id);
  void Drop();

 private:
  std::mutex mu_;
  std::shared_ptr<const McpSetup> kept_;
};

struct Host {
  std::shared_ptr<api::Client> api;
  std::string owner;                         // the lease owner's name
  int64_t lease_seconds = 0;                 // 0: 60
  std::chrono::milliseconds renew_every{0};  // 0: 20 s
  std::string mcp_url;                       // the server's MCP endpoint ("<base>/mcp")
  TokenFunc token;
  std::function<base::Result<Model>(const base::Context&, const api::Turn&)> model;
  // May be empty: then the turn has the server's tools only.
  std::function<LocalTools(const std::string& turn_id,
                           const std::vector<std::string>& server_tools)>
      local;
  // May be empty: told when the turn ends as cancelled.
  std::function<void(const std::string& turn_id)> cancelled;
  std::shared_ptr<net::Transport> http;  // for MCP; the default transport when null
  // The chat's MCP session kept between turns; when null each turn connects its own.
  std::shared_ptr<McpSessions> sessions;
  // The turn as it was started, when known: its model is then made beside the lease instead of
  // after it (the leased turn is the same turn).
  std::optional<api::Turn> started;
  // Starts the lease renewal thread; base::StartThread when empty. A thread that cannot start
  // fails the turn.
  base::ThreadStarter start_thread;

  // Hosts the turn until it has ended here. Everything is reported as events and to the server.
  void Run(const base::Context& ctx, const std::string& chat_id, const std::string& turn_id,
           loop::Events& events) const;
};

// The system text: the shared base text, the MCP server's instructions, the server's skill
// resource, the extra prompt text and the user's instructions, each when present, joined by an
// empty line.
std::string SystemPrompt(const base::Context& ctx, mcp::Client& session,
                         std::string_view extra_prompt, std::string_view instructions);

// The turn error code of an error: a coded error's code, "invalid_route" for a refused gateway or
// proxy address, a server error's code ("backend_error" when it names none), else "agent_failed".
std::string ErrorCode(const base::Error& err);

// A context that keeps nothing of the given one's cancellation, limited to 15 seconds: for the
// work that must be done after a turn was stopped (the final checkpoint, the finish).
base::Context Detached(const base::Context& ctx);

// The chat's messages split for a turn: the conversation before it, its prompt and the steps
// saved by an earlier host.
struct History {
  std::vector<loop::Message> earlier;
  std::string prompt;
  bool prompt_found = false;
  std::vector<loop::Message> saved;
};
History FromHistory(const std::vector<api::ChatMessage>& messages, const std::string& turn_id);

}  // namespace kelpwing::agent::turn
