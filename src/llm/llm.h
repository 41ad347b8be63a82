// A small toolkit for OpenAI-style model APIs: the Chat Completions and Responses APIs, streamed,
// with function tools, and an agent loop on top (call the model, run the tools it asked for, feed
// the results back, repeat until it calls no tools or a stop condition holds).
//
//   auto provider = llm::NewOpenAI({.base_url = url, .api_key = key, .http = transport});
//   auto model = provider->LanguageModel("gpt-4.1-mini");
//   llm::Agent agent({.system = "...", .tools = tools, .model = *model});
//   auto result = agent.Stream(ctx, {.prompt = "...", .on_text_delta = print});
//
// Every request goes through the net::Transport given in the settings, so a wrapper (an
// accounting meter, a bearer-token client) sees each request and watches each answer body as it
// is read. Models and providers are immutable after construction and may be shared by threads;
// one Agent::Stream call runs on the calling thread, and its callbacks are called on that thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http.h"

namespace kelpwing::llm {

using base::Json;

// ---- messages ----

struct TextPart {
  std::string text;
};
struct ReasoningPart {
  std::string text;
  // The provider's reasoning items (Responses), sent back as they came with the step's calls so
  // a reasoning model keeps its chain across tool steps (their encrypted content included).
  std::vector<Json> items;
};
struct ToolCallPart {
  std::string id;
  std::string name;
  std::string input;  // the arguments as the model wrote them (JSON text, possibly blank)
  bool provider_executed = false;
};
struct ToolResultOutput {
  enum class Kind { kText, kError, kMedia };
  Kind kind = Kind::kText;
  std::string text;  // the text, the error's message, or the text that goes with media
  std::string data;  // media: base64 data
  std::string media_type;
};
struct ToolResultPart {
  std::string call_id;
  std::string name;
  ToolResultOutput output;
};
using Part = std::variant<TextPart, ReasoningPart, ToolCallPart, ToolResultPart>;

enum class Role { kUser, kAssistant, kTool };
struct Message {
  Role role = Role::kUser;
  std::vector<Part> parts;
};

// ---- usage and finish ----

struct Usage {
  int64_t input = 0;
  int64_t output = 0;
  int64_t total = 0;
  int64_t reasoning = 0;
  int64_t cache_read = 0;
  int64_t cache_creation = 0;
  Usage& operator+=(const Usage& o);
};

enum class FinishReason { kUnknown, kStop, kLength, kToolCalls, kContentFilter, kOther };
std::string_view ToString(FinishReason r);

// ---- tools ----

struct ToolInfo {
  std::string name;
  std::string description;
  Json parameters = Json::object();  // the "properties" of the arguments object
  std::vector<std::string> required;
  bool parallel = false;  // may run beside other calls of the same step
};

struct ToolResponse {
  std::string content;
  bool is_error = false;
  std::string data;        // media: base64 data
  std::string media_type;  // non-empty for a media response
};

// A tool the model may call. Run gets the whole call; an error value means the tool could not
// run at all and reaches the model as a failed result with the error's message.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual ToolInfo Info() const = 0;
  virtual base::Result<ToolResponse> Run(const base::Context& ctx, const ToolCallPart& call) = 0;
};

struct ToolChoice {
  enum class Mode { kAuto, kNone, kRequired, kTool };
  Mode mode = Mode::kAuto;
  std::string name;  // kTool: the one tool to call
};

// ---- provider options ----

struct ChatOptions {
  std::string reasoning_effort;  // "minimal", "low", "medium", "high"; empty: not sent
  std::optional<bool> parallel_tool_calls;
};
struct ResponsesOptions {
  std::string reasoning_effort;
  std::string reasoning_summary;  // "auto", "concise", "detailed"; empty: not sent
  std::optional<bool> parallel_tool_calls;
  std::optional<bool> store;
};
using OpenAIOptions = std::variant<ChatOptions, ResponsesOptions>;
// Options by provider name ("openai"). A model reads the options of its own flavour and ignores
// the other's.
using ProviderOptions = std::map<std::string, OpenAIOptions>;

// ---- one model call ----

struct Call {
  std::string system;
  std::vector<Message> messages;
  std::vector<ToolInfo> tools;
  ToolChoice tool_choice;
  std::optional<int64_t> max_output_tokens;  // not sent when absent
  ProviderOptions provider_options;
};

// One piece of a streamed answer.
struct StreamPart {
  // A refusal delta is the model's answer text, sent as the model's refusal to do as asked.
  // A reasoning item is a finished reasoning item of a Responses answer, its JSON in `text`.
  enum class Type {
    kTextDelta,
    kReasoningDelta,
    kRefusalDelta,
    kReasoningItem,
    kToolCall,
    kFinish
  };
  Type type = Type::kTextDelta;
  std::string_view text;  // the deltas (a view into the stream's buffers)
  ToolCallPart call;      // kToolCall: a call whose arguments are complete
  Usage usage;            // kFinish
  FinishReason finish = FinishReason::kUnknown;
};

// A streamed answer, read by one thread.
class ModelStream {
 public:
  virtual ~ModelStream() = default;
  // The next part; null after kFinish. The part, and the text it views, stay valid until the
  // next call (so a long answer is handed over without a copy per delta); the caller may move
  // from it. A stream that fails (cut, malformed, an error event, the context's end) gives the
  // error and nothing after it.
  virtual base::Result<StreamPart*> Next() = 0;
  // Stops reading; safe to call twice.
  virtual void Close() = 0;
};

class LanguageModel {
 public:
  virtual ~LanguageModel() = default;
  virtual std::string_view Provider() const = 0;
  virtual std::string_view Model() const = 0;
  // Sends the request; the answer head has arrived when this returns. An HTTP error answer is
  // an error with an APIError detail.
  virtual base::Result<std::unique_ptr<ModelStream>> Stream(const base::Context& ctx,
                                                            const Call& call) = 0;
};

// ---- errors ----

// The model API refused or failed: an error answer (status set), or an error sent inside the
// stream (status 0). Found in an error chain with base::As<llm::APIError>.
struct APIError {
  int status = 0;
  std::string type;
  std::string code;
  std::string message;
  std::string body;  // an error answer's body, cut to 1000 bytes
};
inline const base::ErrorKind kErrAPI{"model API error"};
// The answer stream ended before the model finished (the connection was cut).
inline const base::ErrorKind kErrStreamCut{"model API: the answer stream ended early"};
// A piece of the answer stream is not what the API sends.
inline const base::ErrorKind kErrMalformed{"model API: malformed answer stream"};

// ---- providers ----

struct ProviderSettings {
  std::string base_url;                  // e.g. "https://api.openai.com/v1"; trailing "/" removed
  std::string api_key;                   // sent as "Authorization: Bearer <key>"
  std::shared_ptr<net::Transport> http;  // the default transport when null
  std::map<std::string, std::string> headers;  // added to every request
  bool use_responses_api = false;              // Chat Completions otherwise
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string_view Name() const = 0;
  virtual base::Result<std::shared_ptr<llm::LanguageModel>> LanguageModel(
      std::string model_id) const = 0;
};

// OpenAI itself (the base URL defaults to https://api.openai.com/v1).
std::shared_ptr<Provider> NewOpenAI(ProviderSettings settings);
// Any server that speaks the OpenAI APIs (a base URL is required).
std::shared_ptr<Provider> NewOpenAICompatible(ProviderSettings settings);

// The request bodies, as sent (streaming on). `compatible` writes the output limit as
// "max_tokens" instead of "max_completion_tokens".
Json ChatRequestBody(std::string_view model, const Call& call, bool compatible = false);
Json ResponsesRequestBody(std::string_view model, const Call& call);

// ---- the agent loop ----

struct StepResult {
  std::vector<Part> content;  // text, reasoning, the calls and their results, in that order
  FinishReason finish = FinishReason::kUnknown;
  Usage usage;
  bool refusal = false;  // the step's text is (or holds) the model's refusal
};

using StopCondition = std::function<bool(const std::vector<StepResult>& steps)>;
// Stops once this many steps have run.
StopCondition StepCountIs(int n);

struct AgentOptions {
  std::string system;
  std::vector<std::shared_ptr<Tool>> tools;
  std::shared_ptr<LanguageModel> model;
};

struct AgentCall {
  std::string prompt;             // appended as a user message when non-empty
  std::vector<Message> messages;  // the conversation before the prompt
  ToolChoice tool_choice;
  std::optional<int64_t> max_output_tokens;
  ProviderOptions provider_options;
  // Stops after a step when true (besides a step without tool calls). Absent: 20 steps.
  StopCondition stop_when;
  // How often a failed model request is repeated (429, 5xx, no connection), while nothing of
  // its answer has been handed on yet; 0 repeats nothing.
  int max_retries = 2;
  std::chrono::milliseconds retry_delay{1000};  // doubled before each further attempt
  // Where the steps' texts are gathered as they stream, one after another (a caller's whole
  // answer): a caller that keeps the text shares this buffer instead of copying every delta.
  // Written only by Stream, on its thread; when absent the agent keeps a buffer of its own.
  std::string* text = nullptr;

  // Called in this order: text deltas and tool calls as they stream (a call once its arguments
  // are complete), tool results as tools finish, a stream finish per model call, a step finish
  // after each step. The step finish may move what it keeps out of the step's content (a long
  // text, say); the result's steps and messages then hold what it left (the next request still
  // carries the whole step).
  // A refusal's text goes to on_text_delta like any other; on_refusal is called before the
  // first refusal delta of each step.
  std::function<void(std::string_view text)> on_text_delta;
  std::function<void()> on_refusal;
  std::function<void(const ToolCallPart&)> on_tool_call;
  std::function<void(const ToolResultPart&)> on_tool_result;
  std::function<void(const Usage&, FinishReason)> on_stream_finish;
  std::function<void(StepResult&)> on_step_finish;
};

struct AgentResult {
  std::vector<StepResult> steps;
  Usage total_usage;
  std::vector<Message> messages;  // the prompt's message and every message the run added
};

class Agent {
 public:
  explicit Agent(AgentOptions options) : options_(std::move(options)) {}
  // Runs the loop. Fails with the first model failure, or the context's error once it ends
  // (checked after every part, tool and step); the callbacks have seen everything up to then.
  base::Result<AgentResult> Stream(const base::Context& ctx, const AgentCall& call) const;

 private:
  AgentOptions options_;
};

}  // namespace kelpwing::llm
