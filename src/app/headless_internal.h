// Package-private parts of the headless run: the dispatch and the command handlers, shared
// with the tests.
#pragma once

#include <string>
#include <string_view>

#include "agent/ndjson/ndjson.h"
#include "app/headless.h"
#include "base/context.h"
#include "desktop/localstore/localstore.h"

namespace kelpwing::app {

// Looks the command up and runs it; an unknown name is reported and fails.
base::Status dispatchHeadless(const base::Context& ctx, std::string_view name,
                              const base::Json& args, agent::ndjson::Emitter& em,
                              const CommandTable& table = Commands());

// The "get_local_cells" command.
base::Status getLocalCells(const base::Context& ctx, const base::Json& args,
                           agent::ndjson::Emitter& em);
// Its answer for one board of a store, written as the cells are read: one "local_cells" line, or
// an error event.
base::Status writeLocalCells(const base::Context& ctx, localstore::Store& store,
                             const std::string& dataset_id, agent::ndjson::Emitter& em);

// "chat": one agent chat session (chat::Run) driven by command lines on standard input.
base::Status chatCommand(const base::Context& ctx, const base::Json& args,
                         agent::ndjson::Emitter& em);

// "list_acp_agents": one "acp_agents" event with the status of every agent kind, in order.
base::Status listAcpAgents(const base::Context& ctx, const base::Json& args,
                           agent::ndjson::Emitter& em);
// "install_acp_agent": "installing", then "installed" (with the installer's output and the
// status after it) or "install_failed". The context's end stops the installer.
base::Status installAcpAgent(const base::Context& ctx, const base::Json& args,
                             agent::ndjson::Emitter& em);

}  // namespace kelpwing::app
