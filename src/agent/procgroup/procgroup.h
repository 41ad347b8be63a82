// Process groups: an external agent adapter started as a child process with piped standard input
// and output (standard error goes to the program's own), in a group of its own and without a
// console window; later ended together with every process it started, politely first and by
// force after a grace period. The OS side lives in platform/process.h.
//
// A Process belongs to the one session that spawned it: Spawn and KillGroup run on the thread
// that opens or closes the session, the pipes are read and written by the connection's threads,
// and Wait may run on another thread at the same time as KillGroup.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"

namespace kelpwing::agent::procgroup {

class Process {
 public:
  // Pipe into the child's standard input and from its standard output. A connection that reads
  // or writes them on its own threads takes them out (std::move) before Wait is called.
  platform::PipeEnd Stdin;
  platform::PipeEnd Stdout;

  // The child's process ID, the root of its tree.
  int64_t Pid() const { return pgid_; }
  // Ends the child's whole tree: a polite request to every member, up to `grace` for them to
  // go, then a forced end of the rest. Reports nothing; a second call does nothing.
  void KillGroup(std::chrono::milliseconds grace);
  // Waits until the child has exited, closes the pipes this Process still holds, and gives the
  // exit error (detail platform::ExitStatus) or nothing for exit code 0.
  base::Status Wait();

  // The started child, for callers that need the platform's record.
  platform::ChildProcess& Cmd() { return *cmd_; }

 private:
  friend base::Result<std::unique_ptr<Process>> Spawn(const base::Context&,
                                                      const std::vector<std::string>&,
                                                      const std::string&,
                                                      const std::vector<std::string>&,
                                                      const std::vector<std::string>&);
  std::unique_ptr<platform::ChildProcess> cmd_;
  int64_t pgid_ = 0;
};

// Starts argv[0] (a path, or a name looked up in PATH) with the arguments, in `dir` (empty: the
// program's own folder), with the program's environment minus the entries of `drop_env` names,
// plus `add_env` ("NAME=value", winning over inherited entries of the same name). A context that
// has already ended starts nothing; its later end does not touch the child (only KillGroup
// does). Pipe and start failures are returned unchanged, with nothing left running.
base::Result<std::unique_ptr<Process>> Spawn(const base::Context& ctx,
                                             const std::vector<std::string>& argv,
                                             const std::string& dir,
                                             const std::vector<std::string>& add_env,
                                             const std::vector<std::string>& drop_env);

}  // namespace kelpwing::agent::procgroup
