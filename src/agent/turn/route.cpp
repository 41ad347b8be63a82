#include "agent/turn/route.h"

#include <fmt/format.h>

#include "agent/loop/modelloop/modelloop.h"
#include "base/log.h"
#include "base/text.h"
#include "contracts/agent/texts.h"
#include "llm/llm.h"

namespace kelpwing::agent::turn {

namespace {

base::Error coded(std::string code) { return base::NewCoded(code, code); }

// The provider's own message, as much of it as a user reads.
constexpr size_t kProviderMessageBytes = 300;

// The loop of an own-key turn with the user's provider's refusals told apart: a 401 or 403 (the
// key or the gateway refused) and a 429 (the provider's limit) become coded errors carrying the
// provider's message, which the turn's error text quotes.
class ProviderRefusals : public loop::Runner {
 public:
  explicit ProviderRefusals(std::shared_ptr<loop::Runner> inner) : inner_(std::move(inner)) {}
  std::pair<loop::Result, base::Status> Run(const base::Context& ctx, const loop::Turn& turn,
                                            loop::Events& events,
                                            const loop::Hooks& hooks) override {
    auto [result, st] = inner_->Run(ctx, turn, events, hooks);
    if (!st) {
      const auto* e = base::As<llm::APIError>(st.error());
      if (e != nullptr && (e->status == 401 || e->status == 403 || e->status == 429)) {
        std::string said = e->message.empty() ? e->body : e->message;
        said = std::string(
            base::text::CutAtBoundary(base::text::TrimSpace(said), kProviderMessageBytes));
        base::Error refused =
            base::NewCoded(e->status == 429 ? "byok_rate_limited" : "byok_key_refused", said);
        st = base::Fail(refused.WithCause(st.error()));
      }
    }
    return {std::move(result), std::move(st)};
  }

 private:
  std::shared_ptr<loop::Runner> inner_;
};

}  // namespace

base::Result<Model> NewRunner(const base::Context& ctx, const api::Turn& turn,
                              const api::LLMRoute& route, std::string credential,
                              std::shared_ptr<net::Transport> http, meter::BeginFunc begin,
                              meter::FinishFunc finish, int64_t max_output_tokens) {
  std::string wanted = turn.model.value_or("");
  if (wanted.empty()) wanted = route.default_model;
  const api::ModelInfo* info = nullptr;
  for (const auto& m : route.models) {
    if (m.id == wanted) info = &m;  // the last entry of that id counts
  }
  if (info == nullptr) return base::Fail(coded("model_not_allowed"));
  if (credential.empty()) return base::Fail(coded("byok_key_required"));

  auto metered =
      std::make_shared<meter::Meter>(std::move(http), std::move(begin), std::move(finish));
  std::map<std::string, std::string> headers;
  if (!route.organization.empty()) headers["OpenAI-Organization"] = route.organization;
  std::string api = info->api == "responses" ? "responses" : "";
  auto token = [credential = std::move(credential)](const base::Context&) {
    return base::Result<std::string>(credential);
  };
  auto runner = loop::modelloop::New(ctx, "openai", route.base_url, info->id, std::move(api),
                                     std::move(token), std::move(headers), std::move(metered));
  if (!runner) return base::Fail(runner.error());

  int64_t limit = max_output_tokens > 0 ? max_output_tokens
                                        : contracts::agent::Texts().default_max_output_tokens;
  if (info->max_output_tokens && *info->max_output_tokens > 0 && *info->max_output_tokens < limit)
    limit = *info->max_output_tokens;
  return Model{.runner = std::move(*runner), .max_output_tokens = limit};
}

base::Result<Model> Byok(const base::Context& ctx, std::shared_ptr<api::Client> client,
                         const std::string& chat_id, const api::Turn& turn, std::string key,
                         const TransportFunc& transport, std::string gateway) {
  if (turn.mode != "byok") return base::Fail(coded("mode_mismatch"));
  auto catalog = client->ByokModels(ctx.WithTimeout(kServerCallLimit), chat_id, turn.id);
  if (!catalog) return base::Fail(catalog.error());
  auto http = transport();
  if (!http) return base::Fail(http.error());

  api::LLMRoute route{.mode = "byok",
                      .base_url = gateway.empty() ? std::string(kOpenAIBaseURL) : gateway,
                      .models = std::move(catalog->models),
                      .default_model = std::move(catalog->default_model)};
  std::string turn_id = turn.id;
  meter::BeginFunc begin = [client, chat_id, turn_id](const base::Context& c,
                                                      const meter::Request& r) {
    return client->BeginByokAttempt(c.WithTimeout(kServerCallLimit), chat_id, turn_id,
                                    {.model = r.model,
                                     .api = r.api,
                                     .input_bytes = r.input_bytes,
                                     .max_output_tokens = r.max_output_tokens,
                                     .reasoning_effort = r.reasoning_effort});
  };
  meter::FinishFunc finish = [client, chat_id, turn_id](const std::string& attempt,
                                                        const api::AttemptFinish& f) {
    // Not the turn's context: a stopped turn still reports how its last request went.
    auto done = client->FinishByokAttempt(Detached(base::Context::Background()), chat_id, turn_id,
                                          attempt, f);
    if (!done) {
      const auto* e = base::As<api::Error>(done.error());
      base::log::Warn(fmt::format("byok attempt finish failed attempt_id={} http_status={}",
                                  attempt, e != nullptr ? e->status : 0));
    }
  };
  auto model = NewRunner(ctx, turn, route, std::move(key), std::move(*http), std::move(begin),
                         std::move(finish), 0);
  if (model) model->runner = std::make_shared<ProviderRefusals>(std::move(model->runner));
  return model;
}

}  // namespace kelpwing::agent::turn
