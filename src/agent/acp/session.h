// The ACP session client: one conversation with an external coding agent (Claude Code, Codex)
// through its adapter, a child process that speaks the Agent Client Protocol (version 1):
// JSON-RPC 2.0, one message per line, over the child's standard input and output.
//
// Open starts the adapter, initializes the protocol, creates the agent's session with the
// program's MCP servers and picks the agent's mode and model. Prompt sends one user message and
// waits for the turn to end while the agent's updates become events (answer tokens, "tool_call",
// "permission_request"/"permission_resolved"); permission answers come back through the
// Dispatcher. The agent gets no file system and no terminal from us: those requests are refused.
//
// Threads: Open, Prompt, Lost and Close are called from the session's own thread, one Prompt at
// a time; the agent's messages are handled on the connection's threads, concurrently with Prompt.
// The Emitter and the Dispatcher must outlive the Session and be safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/dispatcher/dispatcher.h"
#include "agent/events/events.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kelpwing::agent::acp {

// Given the agent's "mcpCapabilities" from its "initialize" answer, the list of MCP server
// descriptions for "session/new" (passed on unchanged), or an error that fails Open as it is.
using McpServersFunc = std::function<base::Result<base::Json>(const base::Json& caps)>;

// The connection ended (the agent exited or closed its output).
inline const base::ErrorKind kErrAgentLost{"агент завершил работу"};
// The agent wants its user signed in, and no way of doing so works from here; the message says
// what to do. The session is over (every later prompt would fail the same way).
inline const base::ErrorKind kErrSignInNeeded{"агент требует входа"};

// How long a cancelled turn waits for the agent to confirm the cancel before giving up on it.
inline constexpr std::chrono::milliseconds kCancelGrace{3000};
// How long an adapter may take to answer "initialize".
inline constexpr std::chrono::milliseconds kInitializeLimit{30000};
// How long the next prompt waits for the answer to a prompt given up that way; an agent that
// never answers is ended.
inline constexpr std::chrono::milliseconds kLateAnswerLimit{30000};

struct OpenOptions {
  std::string kind;                        // agent kind of the registry ("claude", "codex")
  std::string model;                       // may be empty: the agent's default
  std::string cwd;                         // the agent's working folder
  std::map<std::string, std::string> env;  // extra environment, replacing inherited values
  std::string trace_dir;                   // where acp-debug.jsonl goes; empty: no trace
  // The agent's session of an earlier run of this chat: continued ("session/resume", else
  // "session/load") when the agent can; a new session otherwise.
  std::string resume_session;
  std::vector<std::string> mcp_servers;    // names of our MCP servers; their tools need no asking
  McpServersFunc mcp;                      // may be empty: no servers are handed over
  events::Emitter* emit = nullptr;         // required
  dispatcher::Dispatcher* disp = nullptr;  // required
  std::chrono::milliseconds cancel_grace = kCancelGrace;
  std::chrono::milliseconds late_answer_limit = kLateAnswerLimit;
  std::chrono::milliseconds initialize_limit = kInitializeLimit;
};

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The agent's own name from its "initialize" answer; empty when it gave none.
  std::string agent_name;
  // The agent's session ID, to keep for the next run of the chat.
  const std::string& SessionId() const;
  // Whether the session is the earlier one continued (the agent remembers the conversation).
  bool Continued() const;

  struct Answer {
    std::string text;  // the answer text streamed since the last prompt
    bool cancelled = false;
  };
  // Sends one prompt and waits for the turn to end. When ctx ends, the agent is told to cancel
  // ("session/cancel") and the turn ends with cancelled = true as soon as the agent confirms, or
  // after kCancelGrace if it does not. Until the agent then answers that prompt, what it sends
  // is dropped, and the next Prompt waits for that answer first (kLateAnswerLimit; then the agent
  // is ended and the prompt fails with kErrAgentLost). Failures while ctx is live:
  // "session/prompt: %w" (kind kErrAgentLost when the agent is gone), with the text that arrived.
  std::pair<Answer, base::Status> Prompt(const base::Context& ctx, const std::string& text);
  // True once the connection to the agent has ended.
  bool Lost() const;
  // Ends the agent's process tree (2 s to go politely), waits for it and closes the trace.
  // Called once; the destructor calls it when it has not been called.
  void Close();

  struct Impl;

 private:
  friend base::Result<std::unique_ptr<Session>> Open(const base::Context&, OpenOptions);
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts the agent's adapter and opens a session. Errors: the registry's (agent not found),
// "не удалось запустить агента %q: %w", "initialize: %w", the McpServersFunc's own, and
// "session/new: %w"; the child is ended and the trace closed before any of them is returned.
// Mode and model selection failures are ignored.
base::Result<std::unique_ptr<Session>> Open(const base::Context& ctx, OpenOptions opts);

}  // namespace kelpwing::agent::acp
