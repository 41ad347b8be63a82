#include "agent/loop/loop.h"

#include "contracts/agent/texts.h"

namespace kelpwing::agent::loop {

namespace {

void need(bool ok, const char* what) {
  if (!ok) throw Json::type_error::create(302, std::string("wrong type in ") + what, nullptr);
}

}  // namespace

Usage Usage::Add(const Usage& o) const {
  return {input + o.input, output + o.output, reasoning + o.reasoning, cache_read + o.cache_read,
          cache_write + o.cache_write};
}

std::pair<std::vector<Message>, bool> Resume(std::vector<Message> messages) {
  if (messages.empty()) return {std::move(messages), false};
  const Message& last = messages.back();
  if (last.role == "tool" || last.role == "user") return {std::move(messages), true};
  if (last.role != "assistant" || last.tool_calls.empty()) return {std::move(messages), false};
  Message lost{.role = "tool"};
  for (const ToolCall& c : last.tool_calls) {
    lost.tool_results.push_back({.call_id = c.id,
                                 .name = c.name,
                                 .output = contracts::agent::Texts().tool_lost,
                                 .is_error = true});
  }
  messages.push_back(std::move(lost));
  return {std::move(messages), true};
}

// The arguments are stored as JSON, not as a text; arguments that are not JSON (a model's
// mistake) are stored as a JSON string so the record can still be written.
void to_json(Json& j, const ToolCall& v) {
  auto args = base::ParseJson(v.args);
  j = Json{{"id", v.id}, {"name", v.name}, {"args", args ? std::move(*args) : Json(v.args)}};
}
void from_json(const Json& j, ToolCall& v) {
  need(j.is_object(), "tool call");
  need(base::ReadField(j, "id", v.id) && base::ReadField(j, "name", v.name), "tool call");
  auto it = j.find("args");
  v.args = it == j.end() || it->is_null() ? "{}" : it->dump();
}

void to_json(Json& j, const ToolResult& v) {
  j = Json{{"call_id", v.call_id}, {"name", v.name}, {"output", v.output}};
  if (v.is_error) j["is_error"] = true;
}
void from_json(const Json& j, ToolResult& v) {
  need(j.is_object(), "tool result");
  need(base::ReadField(j, "call_id", v.call_id) && base::ReadField(j, "name", v.name) &&
           base::ReadField(j, "output", v.output) && base::ReadField(j, "is_error", v.is_error),
       "tool result");
}

void to_json(Json& j, const Message& v) {
  j = Json{{"role", v.role}};
  if (!v.text.empty()) j["text"] = v.text;
  if (!v.tool_calls.empty()) j["tool_calls"] = v.tool_calls;
  if (!v.tool_results.empty()) j["tool_results"] = v.tool_results;
}
void from_json(const Json& j, Message& v) {
  need(j.is_object(), "message");
  need(base::ReadField(j, "role", v.role) && base::ReadField(j, "text", v.text), "message");
  if (auto it = j.find("tool_calls"); it != j.end() && !it->is_null()) it->get_to(v.tool_calls);
  if (auto it = j.find("tool_results"); it != j.end() && !it->is_null()) it->get_to(v.tool_results);
}

void to_json(Json& j, const Usage& v) {
  j = Json{{"input", v.input}, {"output", v.output}};
  if (v.reasoning != 0) j["reasoning"] = v.reasoning;
  if (v.cache_read != 0) j["cache_read"] = v.cache_read;
  if (v.cache_write != 0) j["cache_write"] = v.cache_write;
}
void from_json(const Json& j, Usage& v) {
  need(j.is_object(), "usage");
  need(base::ReadField(j, "input", v.input) && base::ReadField(j, "output", v.output) &&
           base::ReadField(j, "reasoning", v.reasoning) &&
           base::ReadField(j, "cache_read", v.cache_read) &&
           base::ReadField(j, "cache_write", v.cache_write),
       "usage");
}

}  // namespace kelpwing::agent::loop
