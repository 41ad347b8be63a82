// The agent registry: the fixed table of external coding agents (Claude Code and Codex, each
// driven through its ACP adapter, an npm package), where an adapter is on this machine
// (LookupBin, StatusOf), and its installation through npm (Install). Every call looks at PATH,
// the environment and the file system afresh, so a status asked after an install reflects it.
// All operations may be called from any thread at any time; they share only the read-only table.
// User-facing texts are Russian and are shown as they stand.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kelpwing::agent::acp {

// The agent kinds in the order the UI lists them.
inline constexpr std::string_view kKinds[] = {"claude", "codex"};

// Readiness of an external agent, sent to the UI and in headless events.
struct Status {
  std::string kind;
  std::string label;
  std::string package;       // the npm package of the adapter
  std::string path;          // where the adapter program was found
  bool ready = false;        // a chat with this agent can be started now
  bool via_npx = false;      // it will start through npx, not from an installed program
  bool installable = false;  // npm was found, so Install can be offered
  std::string detail;        // a Russian explanation for the user
};
// {"kind", "label", "package"?, "path"?, "ready", "via_npx"?, "installable"?, "detail"?}: members
// marked "?" are left out when empty or false.
void to_json(base::Json& j, const Status& s);

// The status of one agent kind; never fails, problems are described in detail.
Status StatusOf(std::string_view kind);

// Where a program is: a name with a folder part must exist (and is returned as it is); other
// names are looked up in PATH, then in the folders where Node.js tools usually live (see
// binDirs). Fails with "не найден <name>".
base::Result<std::string> LookupBin(const std::string& name);

// Installs the agent's adapter with `npm install -g`, within 10 minutes of the caller's context,
// capturing npm's standard output and error together. Gives the trimmed output (also on failure)
// and the error: "для агента %q нечего устанавливать", "не найден npm — установите Node.js",
// "установка <package> не уложилась в 10m0s", or "npm install -g <package>: <cause>".
// Blocks the caller for as long as npm runs.
std::pair<std::string, base::Status> Install(const base::Context& ctx, std::string_view kind);

}  // namespace kelpwing::agent::acp
