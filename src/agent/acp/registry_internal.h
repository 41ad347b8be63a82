// Package-private parts of the agent registry, shared with the ACP session client and the tests.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/acp/registry.h"

namespace kelpwing::agent::acp {

// One agent kind's adapter.
struct Adapter {
  std::string bin;                    // program name, without extension
  std::string npm_package;            // empty: neither installable nor runnable through npx
  std::vector<std::string> acp_args;  // arguments after the program path
  std::string model_env;              // variable through which the model is passed at start
  std::string model_config;           // session configuration option that chooses the model
  std::vector<std::string> drop_env;  // inherited variables the adapter must not see
  std::string mode;                   // session mode to switch to once the session exists
  std::string label;                  // name shown to the user
};

// The table; null for an unknown kind.
const Adapter* findAdapter(std::string_view kind);

// How to start an adapter.
struct LaunchPlan {
  std::vector<std::string> argv;      // program path and arguments
  std::vector<std::string> env;       // "NAME=value" entries to add
  std::vector<std::string> drop_env;  // names to remove
  std::string mode;
};
// Finds a program (LookupBin, or a test's own search).
using BinLookup = std::function<base::Result<std::string>(const std::string&)>;

base::Result<LaunchPlan> resolveLaunch(std::string_view kind, std::string_view model);
base::Result<LaunchPlan> resolveLaunch(std::string_view kind, std::string_view model,
                                       const BinLookup& lookup);
// A copy of argv whose first element is replaced by LookupBin's answer when it has one.
std::vector<std::string> resolveArgv0(const std::vector<std::string>& argv);
base::Result<std::vector<std::string>> adapterArgv(const std::string& bin,
                                                   const std::string& npm_package,
                                                   const BinLookup& lookup);
Status statusOf(std::string_view kind, const BinLookup& lookup);

// Reads an environment variable; empty when unset.
using EnvLookup = std::function<std::string(const std::string&)>;
std::string processEnv(const std::string& name);

// The further folders searched after PATH, in order: the Windows list (home\.local\bin,
// home\.bun\bin, %APPDATA%\npm, %NVM_SYMLINK%, %NVM_HOME%\v* newest first, %ProgramFiles%\nodejs)
// or its POSIX equivalent (home/.local/bin, home/.bun/bin, $NPM_CONFIG_PREFIX/bin,
// home/.npm-global/bin, $NVM_BIN, $NVM_DIR/versions/node/v*/bin newest first with NVM_DIR
// defaulting to home/.nvm, /usr/local/bin). Unset or empty variables contribute nothing.
std::vector<std::string> binDirs(const std::string& home, const EnvLookup& env, bool windows);
// The file names tried in a folder: on Windows folder\name for a name that is already a Windows
// executable, else folder\name.exe, .cmd, .bat; on POSIX folder/name.
std::vector<std::string> binCandidates(const std::string& folder, const std::string& name,
                                       bool windows);
bool isWindowsExe(std::string_view name);
// LookupBin with the further folders and the platform given.
base::Result<std::string> lookupBin(const std::string& name, const std::vector<std::string>& dirs,
                                    bool windows);

using Version = std::vector<int64_t>;
Version versionOf(std::string_view path);
bool versionLess(const Version& a, const Version& b);
// Stable, newest first; entries of equal versions keep their order.
void sortNewestFirst(std::vector<std::string>& entries);

// Whether a Node.js version ("v20.20.2" or "20.20.2") satisfies a package's "engines"."node"
// range in the forms packages use: alternatives joined by "||", each a list of comparisons
// (">=22", ">=18.0.0 <23", "^20.19.0", "~22.1", "22.x", "22", "*"). A range it cannot read is
// taken as satisfied.
bool nodeSatisfies(std::string_view version, std::string_view range);
// The "engines"."node" of the package named `package` that holds the program at `bin` (its real
// path's folders are searched upwards for that package.json); empty when none is declared.
std::string declaredNode(const std::string& bin, const std::string& package);
// Runs `node --version` (the Node found for the adapter); empty when it cannot be run.
using NodeVersionFunc = std::function<std::string()>;
Status statusOf(std::string_view kind, const BinLookup& lookup, const NodeVersionFunc& node);

inline constexpr std::chrono::minutes kInstallLimit{10};
// Install with a package spec (a name, or a tarball in tests) and a time limit.
std::pair<std::string, base::Status> installPackage(const base::Context& ctx,
                                                    const std::string& package,
                                                    std::chrono::milliseconds limit);

}  // namespace kelpwing::agent::acp
