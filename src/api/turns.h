// Records of the server's chats, turns and model-usage attempts, with their JSON forms. Decoding
// is lenient like the other records (unknown keys ignored, missing keys and nulls leave a field
// as it was); a value of the wrong type is a decoding error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace kelpwing::api {

using base::Json;

// The server's turn record.
struct Turn {
  std::string id;
  std::string session_id;
  std::string status;  // "running" while it runs
  int64_t step = 0;    // number of the last saved step
  bool cancel_requested = false;
  std::optional<std::string> lease_owner;
  std::optional<std::string> lease_until;  // RFC 3339 time
  std::optional<std::string> error_code;
  std::string mode;  // "byok" for the user's own key
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> instructions;
};

// The body of a new turn; empty fields are left out.
struct TurnStart {
  std::string prompt;
  std::string mode;
  std::string model;
  std::string reasoning_effort;
  std::string instructions;
};

// A stored chat message with its turn data. Parts of a turn step: {"tool_calls", "tool_results"}.
struct ChatMessage {
  std::string id;
  std::string role;  // "user", "assistant" or "tool"
  std::string content;
  std::optional<std::string> turn_id;
  Json parts;  // raw; null when absent
};

// The plain view of the same messages.
struct Message {
  std::string role;
  std::string content;
};

// One message of a checkpoint; parts are left out when null.
struct StepMessage {
  std::string role;
  std::string content;
  Json parts;
};

struct AttemptStart {
  std::string turn_id;  // left out when empty
  std::string model;
  std::string api;  // "responses" or "chat_completions"
  int64_t input_bytes = 0;
  int64_t max_output_tokens = 0;
  std::string reasoning_effort;  // left out when empty
};

// How a model request ended.
struct AttemptFinish {
  Json usage;           // the provider's usage object, raw; null when none was seen
  std::string outcome;  // "success", "error" or "cancel"
  bool completed = false;
  std::optional<bool> sent;  // left out when absent (sending failed)
  int http_status = 0;       // left out when 0
  std::string model;         // left out when empty
  std::string request_id;    // left out when empty
};

struct LLMProxy {
  std::string url;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

struct ModelInfo {
  std::string id;
  std::string api;  // "responses" selects the Responses API
  std::vector<std::string> reasoning_efforts;
  std::optional<int64_t> max_output_tokens;
};

// The route a model loop is built from. APIKey is a credential: never logged.
struct LLMRoute {
  std::string mode;
  std::string base_url;
  std::string api_key;
  std::string organization;
  std::optional<LLMProxy> proxy;
  std::vector<ModelInfo> models;
  std::string default_model;
};

struct ModelCatalog {
  std::vector<ModelInfo> models;
  std::string default_model;
};

void from_json(const Json& j, Turn& v);
void to_json(Json& j, const Turn& v);
void to_json(Json& j, const TurnStart& v);
void from_json(const Json& j, ChatMessage& v);
void from_json(const Json& j, Message& v);
void to_json(Json& j, const StepMessage& v);
void to_json(Json& j, const AttemptStart& v);
void to_json(Json& j, const AttemptFinish& v);
void from_json(const Json& j, LLMProxy& v);
void from_json(const Json& j, ModelInfo& v);
void from_json(const Json& j, LLMRoute& v);
void from_json(const Json& j, ModelCatalog& v);

}  // namespace kelpwing::api
