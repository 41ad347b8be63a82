// The shapes the turn engine speaks: messages, tool calls and results, tools, usage, a turn and
// its result, the events and hooks of a run, and the Runner that runs a turn. Also the rule for
// resuming a turn that was interrupted.
//
// All types are plain values. ToolCall and ToolResult have a JSON form: the server stores them in
// a message's "parts" with each turn checkpoint and hands them back in the chat history.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "agent/events/events.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kelpwing::agent::loop {

using base::Json;

struct ToolCall {
  std::string id;  // given by the model
  std::string name;
  std::string args;  // the arguments object as the model wrote it (raw JSON); "{}" when blank
};

struct ToolResult {
  std::string call_id;
  std::string name;
  std::string output;  // text given back to the model
  bool is_error = false;
};

// A turn's transcript alternates: a user message, then per step an assistant message (its text
// and calls) followed, when it made calls, by one tool message with one result per call, in the
// order of the calls.
struct Message {
  std::string role;  // "user", "assistant" or "tool"
  std::string text;
  std::vector<ToolCall> tool_calls;
  std::vector<ToolResult> tool_results;
};

struct Tool {
  std::string name;
  std::string description;
  Json schema = Json::object();  // the JSON schema of the arguments
  // Runs the tool: output text and whether it describes a failure; an error means the tool
  // could not be run at all.
  std::function<base::Result<std::pair<std::string, bool>>(const base::Context&,
                                                           std::string_view args)>
      run;
};

struct Usage {
  int64_t input = 0;
  int64_t output = 0;
  int64_t reasoning = 0;
  int64_t cache_read = 0;
  int64_t cache_write = 0;
  Usage Add(const Usage& o) const;
  bool operator==(const Usage&) const = default;
};

struct Turn {
  std::string system;
  std::vector<Message> history;  // before this turn's new input
  std::string prompt;            // the user's text; empty when resuming
  std::vector<Tool> tools;
  int max_steps = 0;              // 0: the shared default
  int64_t max_output_tokens = 0;  // 0 or less: no limit is sent
  std::string reasoning_effort;   // empty: none is sent
};

struct Result {
  std::vector<Message> messages;  // added by this run: the prompt's message, then each step's
  std::string answer;             // all answer text streamed, in order
  Usage usage;                    // summed over all model calls
  int steps = 0;                  // model calls that finished streaming
};

struct Hooks {
  // Called after every finished step with the whole message list so far; an error stops the run.
  std::function<base::Status(const base::Context&, const std::vector<Message>&)> checkpoint;
};

// Answer text and tool activity of a run ("tool_call" statuses and tokens).
using Events = events::StreamSink;

// Runs one turn. The Result is filled also when an error is returned: every call in its messages
// has a result. Implementations are used by one thread at a time.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual std::pair<Result, base::Status> Run(const base::Context& ctx, const Turn& turn,
                                              Events& events, const Hooks& hooks) = 0;
};

// Prepares a message list saved by an interrupted turn for continuing: calls of a last assistant
// message whose results were lost get a "tool_lost" result each. The flag says whether the turn
// can continue from the list (it ends in a user or tool message, or calls were answered now).
std::pair<std::vector<Message>, bool> Resume(std::vector<Message> messages);

void to_json(Json& j, const ToolCall& v);
void from_json(const Json& j, ToolCall& v);
void to_json(Json& j, const ToolResult& v);
void from_json(const Json& j, ToolResult& v);
void to_json(Json& j, const Message& v);
void from_json(const Json& j, Message& v);
void to_json(Json& j, const Usage& v);
void from_json(const Json& j, Usage& v);

}  // namespace kelpwing::agent::loop
