// Model routing for hosted turns: the model loop bound to an endpoint, a model and a credential,
// with the usage meter under its HTTP client and the per-model output limit (NewRunner), and the
// route of a turn on the user's own key (Byok): the models the server allows for the turn, the
// user's gateway or OpenAI itself, the user's key, each request accounted as a BYOK attempt.
//
// Both are plain functions called from the turn's thread; the runner they build belongs to that
// turn. The meter's operations they install may be called from the loop's thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/meter/meter.h"
#include "agent/turn/turn.h"
#include "api/client.h"
#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

namespace kelpwing::agent::turn {

// How long the server may take over the model list and the start of an attempt of an own-key
// turn: both come before the model's first byte, and a stalled one would hold the turn.
inline constexpr auto kServerCallLimit = std::chrono::seconds(15);

// Where own-key requests go when the user names no gateway.
inline constexpr std::string_view kOpenAIBaseURL = "https://api.openai.com/v1";

// Builds the loop for the turn's model (its own, else the route's default) from the route's
// models: fails with the coded error "model_not_allowed" when the route lacks it and
// "byok_key_required" when the credential is empty. Requests go through a usage meter over
// `http` (which must not follow redirects: build it with egress::NoRedirect) with
// "Authorization: Bearer <credential>" and "OpenAI-Organization" when the route names one. The
// output limit is the given one (the shared default when 0), lowered to the model's own limit.
base::Result<Model> NewRunner(const base::Context& ctx, const api::Turn& turn,
                              const api::LLMRoute& route, std::string credential,
                              std::shared_ptr<net::Transport> http, meter::BeginFunc begin,
                              meter::FinishFunc finish, int64_t max_output_tokens);

// Gives the transport for model requests, or an error (the coded "invalid_route").
using TransportFunc = std::function<base::Result<std::shared_ptr<net::Transport>>()>;

// The loop of a turn on the user's own key: the turn must be of mode "byok" (else the coded
// error "mode_mismatch", and no request is made); the models come from the server's catalogue
// for the turn; requests go to `gateway` (OpenAI when empty) with `key`, each begun and finished
// as a BYOK attempt of the turn. A finish that fails is logged ("byok attempt finish failed")
// and otherwise ignored.
base::Result<Model> Byok(const base::Context& ctx, std::shared_ptr<api::Client> client,
                         const std::string& chat_id, const api::Turn& turn, std::string key,
                         const TransportFunc& transport, std::string gateway);

}  // namespace kelpwing::agent::turn
