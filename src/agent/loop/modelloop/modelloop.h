// The model loop runner: loop::Runner on the OpenAI-style toolkit (llm). One runner is built per
// turn and runs that turn: it streams answer text and tool activity as events, keeps the step in
// progress so that a failed or cancelled run still returns messages in which every tool call has
// a result, and calls the checkpoint hook after every finished step.
//
// A runner runs one turn at a time, on the calling thread; the toolkit calls back on that thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "agent/loop/loop.h"
#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

namespace kelpwing::agent::loop::modelloop {

// Gives the bearer token for a request (asked anew for every request).
using TokenFunc = std::function<base::Result<std::string>(const base::Context&)>;

// Builds a runner for a provider kind ("openai" or "openai-compatible"), the model API's base
// URL, a model ID and the API flavour ("responses", or empty for Chat Completions). Every request
// goes through `http` (the default transport when null) with "Authorization: Bearer <token>"
// from `token` (when given) and the extra headers. Fails with `unknown model kind "<kind>"`.
base::Result<std::shared_ptr<Runner>> New(const base::Context& ctx, std::string_view kind,
                                          std::string base_url, std::string model_id,
                                          std::string api, TokenFunc token,
                                          std::map<std::string, std::string> headers,
                                          std::shared_ptr<net::Transport> http);

}  // namespace kelpwing::agent::loop::modelloop
