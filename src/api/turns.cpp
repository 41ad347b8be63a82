// Chats, turns and model-usage attempts.
#include "api/turns.h"

#include "api/client.h"
#include "api/decode.h"

namespace kelpwing::api {

using internal::check;
using internal::objectOrNull;
using internal::optionalText;

namespace {

// Answers that carry one value under a key.
struct TurnAnswer {
  Turn turn;
};
void from_json(const Json& j, TurnAnswer& v) {
  if (!objectOrNull(j, "turn answer")) return;
  if (auto it = j.find("turn"); it != j.end()) from_json(*it, v.turn);
}
struct AttemptAnswer {
  std::string attempt_id;
};
void from_json(const Json& j, AttemptAnswer& v) {
  if (!objectOrNull(j, "attempt answer")) return;
  check(base::ReadField(j, "attempt_id", v.attempt_id), "attempt answer");
}

std::string chatPath(std::string_view chat) { return Path({"chats", chat}); }
std::string turnPath(std::string_view chat, std::string_view turn) {
  return Path({"chats", chat, "turns", turn});
}

template <class T>
base::Result<T> call(Client& c, const base::Context& ctx, std::string_view method,
                     const std::string& path, const Json* body) {
  T out{};
  if (auto st = c.DoInto(ctx, method, path, body, out); !st) return base::Fail(st.error());
  return out;
}

}  // namespace

void from_json(const Json& j, Turn& v) {
  if (!objectOrNull(j, "Turn")) return;
  check(base::ReadField(j, "id", v.id) && base::ReadField(j, "session_id", v.session_id) &&
            base::ReadField(j, "status", v.status) && base::ReadField(j, "step", v.step) &&
            base::ReadField(j, "cancel_requested", v.cancel_requested) &&
            base::ReadField(j, "mode", v.mode),
        "Turn");
  optionalText(j, "lease_owner", v.lease_owner, "Turn");
  optionalText(j, "lease_until", v.lease_until, "Turn");
  optionalText(j, "error_code", v.error_code, "Turn");
  optionalText(j, "model", v.model, "Turn");
  optionalText(j, "reasoning_effort", v.reasoning_effort, "Turn");
  optionalText(j, "instructions", v.instructions, "Turn");
}

void to_json(Json& j, const Turn& v) {
  auto o = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  j = Json{{"id", v.id},
           {"session_id", v.session_id},
           {"status", v.status},
           {"step", v.step},
           {"cancel_requested", v.cancel_requested},
           {"lease_owner", o(v.lease_owner)},
           {"lease_until", o(v.lease_until)},
           {"error_code", o(v.error_code)},
           {"mode", v.mode},
           {"model", o(v.model)},
           {"reasoning_effort", o(v.reasoning_effort)},
           {"instructions", o(v.instructions)}};
}

void to_json(Json& j, const TurnStart& v) {
  j = Json{{"prompt", v.prompt}};
  if (!v.mode.empty()) j["mode"] = v.mode;
  if (!v.model.empty()) j["model"] = v.model;
  if (!v.reasoning_effort.empty()) j["reasoning_effort"] = v.reasoning_effort;
  if (!v.instructions.empty()) j["instructions"] = v.instructions;
}

void from_json(const Json& j, ChatMessage& v) {
  if (!objectOrNull(j, "ChatMessage")) return;
  check(base::ReadField(j, "id", v.id) && base::ReadField(j, "role", v.role) &&
            base::ReadField(j, "content", v.content),
        "ChatMessage");
  optionalText(j, "turn_id", v.turn_id, "ChatMessage");
  if (auto it = j.find("parts"); it != j.end()) v.parts = *it;
}

void from_json(const Json& j, Message& v) {
  if (!objectOrNull(j, "Message")) return;
  check(base::ReadField(j, "role", v.role) && base::ReadField(j, "content", v.content), "Message");
}

void to_json(Json& j, const StepMessage& v) {
  j = Json{{"role", v.role}, {"content", v.content}};
  if (!v.parts.is_null()) j["parts"] = v.parts;
}

void to_json(Json& j, const AttemptStart& v) {
  j = Json{{"model", v.model},
           {"api", v.api},
           {"input_bytes", v.input_bytes},
           {"max_output_tokens", v.max_output_tokens}};
  if (!v.turn_id.empty()) j["turn_id"] = v.turn_id;
  if (!v.reasoning_effort.empty()) j["reasoning_effort"] = v.reasoning_effort;
}

void to_json(Json& j, const AttemptFinish& v) {
  bool no_usage = v.usage.is_null() || (v.usage.is_object() && v.usage.empty());
  j = Json{{"usage", no_usage ? Json(nullptr) : v.usage},
           {"outcome", v.outcome},
           {"completed", v.completed}};
  if (v.sent) j["sent"] = *v.sent;
  if (v.http_status != 0) j["http_status"] = v.http_status;
  if (!v.model.empty()) j["model"] = v.model;
  if (!v.request_id.empty()) j["request_id"] = v.request_id;
}

void from_json(const Json& j, LLMProxy& v) {
  if (!objectOrNull(j, "LLMProxy")) return;
  check(base::ReadField(j, "url", v.url), "LLMProxy");
  optionalText(j, "username", v.username, "LLMProxy");
  optionalText(j, "password", v.password, "LLMProxy");
}

void from_json(const Json& j, ModelInfo& v) {
  if (!objectOrNull(j, "ModelInfo")) return;
  check(base::ReadField(j, "id", v.id) && base::ReadField(j, "api", v.api), "ModelInfo");
  check(base::ReadList(j, "reasoning_efforts", v.reasoning_efforts,
                       [](const Json& e) {
                         return e.is_string() ? std::optional(e.get<std::string>()) : std::nullopt;
                       }),
        "ModelInfo");
  if (auto it = j.find("max_output_tokens"); it != j.end() && !it->is_null()) {
    int64_t n = 0;
    check(base::ReadField(j, "max_output_tokens", n), "ModelInfo");
    v.max_output_tokens = n;
  }
}

namespace {
std::optional<ModelInfo> decodeModel(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  ModelInfo m;
  from_json(e, m);
  return m;
}
}  // namespace

void from_json(const Json& j, LLMRoute& v) {
  if (!objectOrNull(j, "LLMRoute")) return;
  check(base::ReadField(j, "mode", v.mode) && base::ReadField(j, "base_url", v.base_url) &&
            base::ReadField(j, "api_key", v.api_key) &&
            base::ReadField(j, "organization", v.organization) &&
            base::ReadField(j, "default_model", v.default_model) &&
            base::ReadList(j, "models", v.models, decodeModel),
        "LLMRoute");
  if (auto it = j.find("proxy"); it != j.end() && !it->is_null()) {
    LLMProxy p;
    from_json(*it, p);
    v.proxy = std::move(p);
  }
}

void from_json(const Json& j, ModelCatalog& v) {
  if (!objectOrNull(j, "ModelCatalog")) return;
  check(base::ReadField(j, "default_model", v.default_model) &&
            base::ReadList(j, "models", v.models, decodeModel),
        "ModelCatalog");
}

// ---- operations ----

base::Result<Turn> Client::StartTurn(const base::Context& ctx, std::string_view chat,
                                     const TurnStart& start) {
  Json body = start;
  auto r = call<TurnAnswer>(*this, ctx, "POST", chatPath(chat) + "/turns", &body);
  if (!r) return base::Fail(r.error());
  return std::move(r->turn);
}

base::Result<std::vector<Turn>> Client::ListTurns(const base::Context& ctx, std::string_view chat) {
  return call<std::vector<Turn>>(*this, ctx, "GET", chatPath(chat) + "/turns", nullptr);
}

base::Result<Turn> Client::GetTurn(const base::Context& ctx, std::string_view chat,
                                   std::string_view turn) {
  return call<Turn>(*this, ctx, "GET", turnPath(chat, turn), nullptr);
}

base::Result<std::vector<ChatMessage>> Client::ChatHistory(const base::Context& ctx,
                                                           std::string_view chat) {
  return call<std::vector<ChatMessage>>(*this, ctx, "GET", chatPath(chat) + "/messages", nullptr);
}

base::Result<Turn> Client::LeaseTurn(const base::Context& ctx, std::string_view chat,
                                     std::string_view turn, std::string_view owner,
                                     int64_t seconds) {
  Json body = {{"owner", owner}, {"seconds", seconds}};
  return call<Turn>(*this, ctx, "POST", turnPath(chat, turn) + "/lease", &body);
}

base::Result<Turn> Client::CheckpointTurn(const base::Context& ctx, std::string_view chat,
                                          std::string_view turn, std::string_view owner,
                                          int64_t step, const std::vector<StepMessage>& messages) {
  Json body = {{"owner", owner},
               {"step", step},
               {"messages", messages.empty() ? Json(nullptr) : Json(messages)}};
  return call<Turn>(*this, ctx, "POST", turnPath(chat, turn) + "/messages", &body);
}

base::Result<Turn> Client::CancelTurn(const base::Context& ctx, std::string_view chat,
                                      std::string_view turn) {
  return call<Turn>(*this, ctx, "POST", turnPath(chat, turn) + "/cancel", nullptr);
}

base::Result<Turn> Client::FinishTurn(const base::Context& ctx, std::string_view chat,
                                      std::string_view turn, std::string_view owner,
                                      std::string_view status, std::string_view error_code) {
  Json body = {{"owner", owner}, {"status", status}};
  if (!error_code.empty()) body["error_code"] = error_code;
  return call<Turn>(*this, ctx, "POST", turnPath(chat, turn) + "/finish", &body);
}

base::Result<api::LLMRoute> Client::LLMRoute(const base::Context& ctx, std::string_view chat) {
  Json body = Json::object();
  return call<api::LLMRoute>(*this, ctx, "POST",
                             Path({"internal", "agent", "chats", chat, "route"}), &body);
}

base::Result<std::string> Client::BeginAttempt(const base::Context& ctx, std::string_view chat,
                                               const AttemptStart& start) {
  Json body = start;
  auto r = call<AttemptAnswer>(*this, ctx, "POST",
                               Path({"internal", "agent", "chats", chat, "attempts"}), &body);
  if (!r) return base::Fail(r.error());
  return std::move(r->attempt_id);
}

base::Status Client::FinishAttempt(const base::Context& ctx, std::string_view attempt,
                                   const AttemptFinish& finish) {
  Json body = finish;
  return Do(ctx, "POST", Path({"internal", "agent", "attempts", attempt, "finish"}), &body,
            nullptr);
}

base::Result<ModelCatalog> Client::ByokModels(const base::Context& ctx, std::string_view chat,
                                              std::string_view turn) {
  return call<ModelCatalog>(*this, ctx, "POST", turnPath(chat, turn) + "/byok/models", nullptr);
}

base::Result<std::string> Client::BeginByokAttempt(const base::Context& ctx, std::string_view chat,
                                                   std::string_view turn,
                                                   const AttemptStart& start) {
  AttemptStart s = start;
  s.turn_id.clear();  // the turn is in the path
  Json body = s;
  auto r = call<AttemptAnswer>(*this, ctx, "POST", turnPath(chat, turn) + "/byok/attempts", &body);
  if (!r) return base::Fail(r.error());
  return std::move(r->attempt_id);
}

base::Status Client::FinishByokAttempt(const base::Context& ctx, std::string_view chat,
                                       std::string_view turn, std::string_view attempt,
                                       const AttemptFinish& finish) {
  auto c = ctx.WithTimeout(limits_.finish_byok_attempt);
  Json body = finish;
  return Do(c, "POST", Path({"chats", chat, "turns", turn, "byok", "attempts", attempt, "finish"}),
            &body, nullptr);
}

base::Result<std::vector<Message>> Client::ListMessages(const base::Context& ctx,
                                                        std::string_view chat) {
  auto c = ctx.WithTimeout(limits_.list_messages);
  return call<std::vector<Message>>(*this, c, "GET", chatPath(chat) + "/messages", nullptr);
}

base::Status Client::AppendMessage(const base::Context& ctx, std::string_view chat,
                                   std::string_view role, std::string_view content) {
  auto c = ctx.WithTimeout(limits_.append_message);
  Json body = {{"role", role}, {"content", content}};
  return Do(c, "POST", chatPath(chat) + "/messages", &body, nullptr);
}

}  // namespace kelpwing::api
