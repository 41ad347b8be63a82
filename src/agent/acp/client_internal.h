// Package-private parts of the ACP session client: the callback object that answers the agent,
// and the pure helpers it is built from, shared with the tests.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/dispatcher/dispatcher.h"
#include "agent/events/events.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kelpwing::agent::acp {

using base::Json;

// The "toolName" of a tool call's meta data: its own string, else the first non-empty one
// inside any of its object values; "mcp__acp__" is dropped from the front. Empty when none.
std::string metaToolName(const Json& meta);
// A tool's name guessed from the call's kind and raw input (Write, Edit, Read, Grep, Glob, Bash);
// empty when nothing fits.
std::string inferToolName(std::string_view kind, const Json& raw_input);
// The question shown to the user.
std::string permissionText(std::string_view name, std::string_view title);
// Whether a tool name belongs to one of our own MCP servers ("mcp__S__..." or "mcp.S....").
bool ownTool(std::string_view name, const std::vector<std::string>& servers);

// One option the agent offers in a permission request.
struct PermOption {
  std::string id, name, kind;
};
// The options that are well formed (string id and kind), in the agent's order.
std::vector<PermOption> readOptions(const Json& options);
// The answer choosing the first option of the wanted kind, else the first of the same family
// (reject.../allow...), else {"outcome": {"outcome": "cancelled"}}.
Json selectOption(const std::vector<PermOption>& options, std::string_view kind);
Json selectedOutcome(const std::string& option_id);

// The value of a select option's choices (flat, or all groups' in order) that a model name
// picks: an exact value first, then a value or name equal ignoring letter case.
std::optional<std::string> matchConfigValue(const Json& option, std::string_view model);

// One way of signing in that the agent offers ("authMethods" of its "initialize" answer).
struct AuthMethod {
  std::string id, name, description;
  bool terminal = false;              // the user runs the agent with `args` in a terminal
  std::vector<std::string> args;      // terminal: the arguments after the agent's command
  std::vector<std::string> env_vars;  // an API-key method: the variables that hold the key
  bool is_default = false;            // the agent's advertised default
};
// The well-formed methods (a string id), in the agent's order.
std::vector<AuthMethod> readAuthMethods(const Json& methods);
// The method to call "authenticate" with, when this machine can satisfy one without a browser:
// an API-key method whose variable `has_var` knows, else the only method offered, else the
// agent's default; never a terminal method. Empty when none.
std::string pickAuthMethod(const std::vector<AuthMethod>& methods,
                           const std::function<bool(const std::string&)>& has_var);
// What the user is told when the agent wants a sign-in that cannot happen here: sign in on this
// machine, the methods offered, a terminal method's command (`command` is the agent's own).
std::string signInText(std::string_view label, const std::vector<AuthMethod>& methods,
                       const std::string& command);

// Tool call ID to tool name, at most kMax entries (an arbitrary one goes to make room).
class ToolNameMap {
 public:
  static constexpr size_t kMax = 512;
  void put(const std::string& id, const std::string& name);
  std::string get(const std::string& id) const;
  size_t size() const;

 private:
  mutable std::mutex mu_;  // guards names_
  std::unordered_map<std::string, std::string> names_;
};

// Answers the agent's requests and notifications. Called on the connection's threads,
// concurrently; each map or buffer has its own lock, never held while emitting or waiting.
class Client {
 public:
  // Largest answer text kept per turn; beyond it chunks still go out as tokens, and the kept
  // answer ends with kCutNote.
  static constexpr size_t kMaxFinal = size_t{16} << 20;
  static constexpr std::string_view kCutNote = "\n\n[Ответ обрезан: он длиннее 16 МиБ.]";
  // Permission questions waiting for the user at once; more are refused at once.
  static constexpr int kMaxQuestions = 64;

  Client(events::Emitter* emit, dispatcher::Dispatcher* disp, std::vector<std::string> servers)
      : emit_(emit), disp_(disp), servers_(std::move(servers)) {}

  void onNotification(const std::string& method, const Json& params);
  base::Result<Json> onRequest(const base::Context& ctx, const std::string& method,
                               const Json& params);
  // The answer text since the last take; empties the buffer.
  std::string takeFinal();
  // The running prompt's context: when it ends, the questions still waiting for the user end
  // too (the agent cannot finish a cancelled turn while it waits for an answer). Reset with
  // nothing when the prompt returns.
  void setTurn(std::optional<base::Context> turn);
  // While muted (a cancelled prompt the agent has not answered yet), its updates are dropped and
  // its questions refused, so nothing of that turn reaches the next one.
  void mute(bool muted) { muted_ = muted; }

  ToolNameMap& toolNames() { return tool_names_; }

 private:
  void onUpdate(const Json& update);
  void noteToolCall(const std::string& id, const Json& meta, std::string_view kind,
                    const Json& raw_input);
  Json requestPermission(const base::Context& ctx, const Json& params);

  events::Emitter* emit_;
  dispatcher::Dispatcher* disp_;
  std::vector<std::string> servers_;

  std::mutex final_mu_;  // guards final_buf_, final_cut_
  std::string final_buf_;
  bool final_cut_ = false;  // the answer reached kMaxFinal: nothing more is kept
  std::atomic<bool> muted_{false};
  ToolNameMap tool_names_;
  std::mutex allow_mu_;  // guards allow_always_
  std::set<std::string> allow_always_;
  std::atomic<int> questions_{0};
  std::mutex turn_mu_;  // guards turn_
  std::optional<base::Context> turn_;
};

}  // namespace kelpwing::agent::acp
