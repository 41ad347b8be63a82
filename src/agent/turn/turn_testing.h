// Test support shared by the turn host's tests and the host process they start: a Host on the
// stand-in server's scripted model, and local tools made of plain functions.
#pragma once

#include <string>
#include <utility>

#include "agent/loop/modelloop/modelloop.h"
#include "agent/turn/turn.h"

namespace kelpwing::agent::turn::testing {

// A host of the stand-in server at url with the scripted model (Chat Completions).
inline Host ScriptedHost(const std::string& url, const std::string& token, std::string owner) {
  TokenFunc tok = [token](const base::Context&) { return base::Result<std::string>(token); };
  Host h{.api = api::Client::New(url, token),
         .owner = std::move(owner),
         .mcp_url = url + "/mcp",
         .token = tok};
  h.model = [url, tok](const base::Context& ctx, const api::Turn&) -> base::Result<Model> {
    auto runner = loop::modelloop::New(ctx, "openai", url + "/llm/v1", "kelpwing-script", "", tok,
                                       {}, nullptr);
    if (!runner) return base::Fail(runner.error());
    return Model{.runner = *runner, .max_output_tokens = 4096};
  };
  return h;
}

// A local tool that answers with what fn gives for its arguments.
template <class F>
loop::Tool Tool(std::string name, F fn) {
  return loop::Tool{.name = std::move(name),
                    .run = [fn = std::move(fn)](const base::Context& ctx, std::string_view args)
                        -> base::Result<std::pair<std::string, bool>> {
                      return std::pair<std::string, bool>(fn(ctx, args), false);
                    }};
}

}  // namespace kelpwing::agent::turn::testing
