// The OpenAI providers: request bodies for both APIs and the exchange with the server.
#include <fmt/format.h>

#include "llm/llm.h"
#include "llm/stream.h"
#include "net/curl.h"

namespace kelpwing::llm {

namespace {

constexpr size_t kMaxErrorBody = 64u << 10;  // read of an error answer
constexpr size_t kErrorBodyCut = 1000;       // kept in APIError::body

std::string joinText(const Message& m) {
  std::string out;
  for (const auto& p : m.parts) {
    if (const auto* t = std::get_if<TextPart>(&p)) out += t->text;
  }
  return out;
}

Json functionSchema(const ToolInfo& t) {
  Json schema = {{"type", "object"},
                 {"properties", t.parameters.is_object() ? t.parameters : Json::object()}};
  if (!t.required.empty()) schema["required"] = t.required;
  return schema;
}

Json toolChoice(const ToolChoice& c, bool responses) {
  switch (c.mode) {
    case ToolChoice::Mode::kNone:
      return "none";
    case ToolChoice::Mode::kRequired:
      return "required";
    case ToolChoice::Mode::kTool:
      if (responses) return Json{{"type", "function"}, {"name", c.name}};
      return Json{{"type", "function"}, {"function", {{"name", c.name}}}};
    case ToolChoice::Mode::kAuto:
      break;
  }
  return "auto";
}

// The options of one flavour under the provider's name (or "openai").
template <class T>
const T* options(const ProviderOptions& all, std::string_view provider) {
  for (std::string_view name : {provider, std::string_view("openai")}) {
    auto it = all.find(std::string(name));
    if (it == all.end()) continue;
    if (const T* o = std::get_if<T>(&it->second)) return o;
  }
  return nullptr;
}

// What a tool result says to the model: its text, or for a failure the error's message.
const std::string& resultText(const ToolResultPart& r) { return r.output.text; }

}  // namespace

Json ChatRequestBody(std::string_view model, const Call& call, bool compatible) {
  Json messages = Json::array();
  if (!call.system.empty()) messages.push_back({{"role", "system"}, {"content", call.system}});
  for (const Message& m : call.messages) {
    switch (m.role) {
      case Role::kUser:
        messages.push_back({{"role", "user"}, {"content", joinText(m)}});
        break;
      case Role::kAssistant: {
        Json msg = {{"role", "assistant"}};
        std::string text = joinText(m);
        msg["content"] = text.empty() ? Json(nullptr) : Json(std::move(text));
        Json calls = Json::array();
        for (const auto& p : m.parts) {
          const auto* c = std::get_if<ToolCallPart>(&p);
          if (c == nullptr || c->provider_executed) continue;
          calls.push_back({{"id", c->id},
                           {"type", "function"},
                           {"function", {{"name", c->name}, {"arguments", c->input}}}});
        }
        if (!calls.empty()) msg["tool_calls"] = std::move(calls);
        messages.push_back(std::move(msg));
        break;
      }
      case Role::kTool:
        for (const auto& p : m.parts) {
          if (const auto* r = std::get_if<ToolResultPart>(&p)) {
            messages.push_back(
                {{"role", "tool"}, {"tool_call_id", r->call_id}, {"content", resultText(*r)}});
          }
        }
        break;
    }
  }
  Json body = {{"model", model},
               {"messages", std::move(messages)},
               {"stream", true},
               {"stream_options", {{"include_usage", true}}}};
  if (!call.tools.empty()) {
    Json tools = Json::array();
    for (const ToolInfo& t : call.tools) {
      tools.push_back({{"type", "function"},
                       {"function",
                        {{"name", t.name},
                         {"description", t.description},
                         {"parameters", functionSchema(t)}}}});
    }
    body["tools"] = std::move(tools);
    if (call.tool_choice.mode != ToolChoice::Mode::kAuto) {
      body["tool_choice"] = toolChoice(call.tool_choice, false);
    }
  }
  if (call.max_output_tokens) {
    body[compatible ? "max_tokens" : "max_completion_tokens"] = *call.max_output_tokens;
  }
  if (const auto* o = options<ChatOptions>(call.provider_options,
                                           compatible ? "openai-compatible" : "openai")) {
    if (!o->reasoning_effort.empty()) body["reasoning_effort"] = o->reasoning_effort;
    if (o->parallel_tool_calls && !call.tools.empty()) {
      body["parallel_tool_calls"] = *o->parallel_tool_calls;
    }
  }
  return body;
}

Json ResponsesRequestBody(std::string_view model, const Call& call) {
  Json input = Json::array();
  for (const Message& m : call.messages) {
    switch (m.role) {
      case Role::kUser:
        input.push_back({{"role", "user"}, {"content", joinText(m)}});
        break;
      case Role::kAssistant:
        // The reasoning that led to the step's calls goes back first, as the model gave it.
        for (const auto& p : m.parts) {
          if (const auto* r = std::get_if<ReasoningPart>(&p)) {
            for (const Json& item : r->items) input.push_back(item);
          }
        }
        if (std::string text = joinText(m); !text.empty()) {
          input.push_back({{"role", "assistant"}, {"content", std::move(text)}});
        }
        for (const auto& p : m.parts) {
          const auto* c = std::get_if<ToolCallPart>(&p);
          if (c == nullptr || c->provider_executed) continue;
          input.push_back({{"type", "function_call"},
                           {"call_id", c->id},
                           {"name", c->name},
                           {"arguments", c->input}});
        }
        break;
      case Role::kTool:
        for (const auto& p : m.parts) {
          if (const auto* r = std::get_if<ToolResultPart>(&p)) {
            input.push_back({{"type", "function_call_output"},
                             {"call_id", r->call_id},
                             {"output", resultText(*r)}});
          }
        }
        break;
    }
  }
  Json body = {{"model", model}, {"input", std::move(input)}, {"stream", true}};
  if (!call.system.empty()) body["instructions"] = call.system;
  if (!call.tools.empty()) {
    Json tools = Json::array();
    for (const ToolInfo& t : call.tools) {
      tools.push_back({{"type", "function"},
                       {"name", t.name},
                       {"description", t.description},
                       {"parameters", functionSchema(t)},
                       {"strict", false}});
    }
    body["tools"] = std::move(tools);
    if (call.tool_choice.mode != ToolChoice::Mode::kAuto) {
      body["tool_choice"] = toolChoice(call.tool_choice, true);
    }
  }
  if (call.max_output_tokens) body["max_output_tokens"] = *call.max_output_tokens;
  if (const auto* o = options<ResponsesOptions>(call.provider_options, "openai")) {
    Json reasoning = Json::object();
    if (!o->reasoning_effort.empty()) reasoning["effort"] = o->reasoning_effort;
    if (!o->reasoning_summary.empty()) reasoning["summary"] = o->reasoning_summary;
    if (!reasoning.empty()) body["reasoning"] = std::move(reasoning);
    if (o->parallel_tool_calls && !call.tools.empty()) {
      body["parallel_tool_calls"] = *o->parallel_tool_calls;
    }
    if (o->store) body["store"] = *o->store;
  }
  return body;
}

namespace {

// An error answer: the API's {"error": {...}} when the body has one, else the cut body.
base::Error answerError(int status, net::Body& body) {
  std::string text;
  char buf[8192];
  while (text.size() < kMaxErrorBody) {
    auto n = body.Read(buf, std::min(sizeof buf, kMaxErrorBody - text.size()));
    if (!n || *n == 0) break;
    text.append(buf, *n);
  }
  body.Close();
  APIError d{.status = status};
  if (auto j = base::ParseJson(text); j && j->is_object()) {
    if (auto e = j->find("error"); e != j->end() && e->is_object()) {
      d = internal::ErrorFields(*e);
      d.status = status;
    } else if (auto m = j->find("message"); m != j->end() && m->is_string()) {
      d.message = m->get<std::string>();
    }
  }
  if (text.size() > kErrorBodyCut) {
    text.resize(kErrorBodyCut);
    text += "…";
  }
  d.body = std::move(text);
  std::string what = !d.message.empty() ? d.message : d.body;
  std::string msg = fmt::format("model API: {}", net::StatusLine(status));
  if (!what.empty()) msg += ": " + what;
  return base::Error::WithDetail(std::move(msg), std::move(d), &kErrAPI);
}

class OpenAIModel : public LanguageModel {
 public:
  OpenAIModel(std::string provider, std::string model, ProviderSettings s)
      : provider_(std::move(provider)), model_(std::move(model)), s_(std::move(s)) {}

  std::string_view Provider() const override { return provider_; }
  std::string_view Model() const override { return model_; }

  base::Result<std::unique_ptr<ModelStream>> Stream(const base::Context& ctx,
                                                    const Call& call) override {
    net::Request req;
    req.method = "POST";
    Json body;
    try {
      if (s_.use_responses_api) {
        req.url = s_.base_url + "/responses";
        body = ResponsesRequestBody(model_, call);
      } else {
        req.url = s_.base_url + "/chat/completions";
        body = ChatRequestBody(model_, call, provider_ != "openai");
      }
      req.body = base::Dump(body);
    } catch (const std::exception& e) {
      return base::Fail(std::string("model API: request: ") + e.what());
    }
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", "text/event-stream");
    if (!s_.api_key.empty()) req.headers.Set("Authorization", "Bearer " + s_.api_key);
    for (const auto& [k, v] : s_.headers) req.headers.Set(k, v);

    auto resp = s_.http->RoundTrip(ctx, req);
    if (!resp) return base::Fail(resp.error());
    if (resp->status < 200 || resp->status >= 300)
      return base::Fail(answerError(resp->status, *resp->body));
    std::string type = resp->headers.Get("Content-Type").value_or("");
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!type.starts_with("text/event-stream")) {
      resp->body->Close();
      return base::Fail(base::Error(kErrMalformed,
                                    fmt::format("model API: the answer is not an event stream ({})",
                                                type.empty() ? "no content type" : type)));
    }
    if (s_.use_responses_api) {
      return std::unique_ptr<ModelStream>(
          std::make_unique<internal::ResponsesDecoder>(std::move(resp->body)));
    }
    return std::unique_ptr<ModelStream>(
        std::make_unique<internal::ChatDecoder>(std::move(resp->body)));
  }

 private:
  std::string provider_;
  std::string model_;
  ProviderSettings s_;
};

class OpenAIProvider : public Provider {
 public:
  OpenAIProvider(std::string name, ProviderSettings s) : name_(std::move(name)), s_(std::move(s)) {
    while (!s_.base_url.empty() && s_.base_url.back() == '/') s_.base_url.pop_back();
    if (!s_.http) s_.http = net::DefaultTransport();
  }
  std::string_view Name() const override { return name_; }
  base::Result<std::shared_ptr<llm::LanguageModel>> LanguageModel(
      std::string model_id) const override {
    if (model_id.empty()) return base::Fail(name_ + ": no model ID");
    if (s_.base_url.empty()) return base::Fail(name_ + ": no base URL");
    return std::shared_ptr<llm::LanguageModel>(
        std::make_shared<OpenAIModel>(name_, std::move(model_id), s_));
  }

 private:
  std::string name_;
  ProviderSettings s_;
};

}  // namespace

std::shared_ptr<Provider> NewOpenAI(ProviderSettings settings) {
  if (settings.base_url.empty()) settings.base_url = "https://api.openai.com/v1";
  return std::make_shared<OpenAIProvider>("openai", std::move(settings));
}

std::shared_ptr<Provider> NewOpenAICompatible(ProviderSettings settings) {
  return std::make_shared<OpenAIProvider>("openai-compatible", std::move(settings));
}

}  // namespace kelpwing::llm
