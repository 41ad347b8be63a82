// The headless commands about external coding agents: list them, install one.
#include <fmt/format.h>

#include "agent/acp/registry.h"
#include "app/headless_internal.h"
#include "base/json.h"

namespace kelpwing::app {

using agent::ndjson::Emitter;
using base::Json;

base::Status listAcpAgents(const base::Context& /*ctx*/, const Json& /*args*/, Emitter& em) {
  Json agents = Json::array();
  for (std::string_view kind : agent::acp::kKinds) agents.push_back(agent::acp::StatusOf(kind));
  em.Status("acp_agents", Json{{"agents", std::move(agents)}});
  return {};
}

base::Status installAcpAgent(const base::Context& ctx, const Json& args, Emitter& em) {
  std::string kind = base::MemberString(args, "agent").value_or("");
  if (kind.empty()) {
    em.Error("Не передан agent.");
    return base::Fail("no agent");
  }
  em.Status("installing", Json{{"agent", kind}});
  auto [output, st] = agent::acp::Install(ctx, kind);
  if (!st) {
    em.Status("install_failed",
              Json{{"agent", kind}, {"message", st.error().Message()}, {"output", output}});
    return st;
  }
  em.Status("installed", Json{{"agent", kind},
                              {"output", std::move(output)},
                              {"status_after", agent::acp::StatusOf(kind)}});
  return {};
}

}  // namespace kelpwing::app
