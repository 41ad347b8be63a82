// Child processes: start a program with piped standard input and output, an edited environment
// and no console window, and later end it together with every process it started (its tree).
//
// POSIX: a small reaper process (a child subreaper in a session of its own) stands between the
// program and the child, so a descendant that leaves the child's process group or session, or is
// orphaned, still belongs to the tree; ending the tree is SIGTERM to every member, a bounded
// wait, then SIGKILL until none is left, and the reaper reaps them all (no zombie). The child
// starts with an empty signal mask and default signal dispositions.
// Windows: CreateProcessW with CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, a wide environment
// block, and the tree ended with taskkill /T, then taskkill /T /F after the grace period.
//
// A ChildProcess is used by one owner; Wait and KillTree may be called from two different
// threads at once (a reader waiting for the exit while another thread ends the tree). This file
// depends on the standard library and base/error.h and base/context.h (themselves standard C++
// only), so the Windows side cross-builds alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelpwing::platform {

// A pipe end's native handle: a file descriptor on POSIX, a HANDLE on Windows.
using NativeHandle = intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

// One end of a pipe to a child; owns its handle and closes it when destroyed. Read and Write may
// run on one thread while another owns the object, but Close must not race a Read or Write.
class PipeEnd {
 public:
  PipeEnd() = default;
  explicit PipeEnd(NativeHandle h) : h_(h) {}
  PipeEnd(PipeEnd&& o) noexcept : h_(o.Release()) {}
  PipeEnd& operator=(PipeEnd&& o) noexcept;
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;
  ~PipeEnd() { Close(); }

  // Up to cap bytes; 0 at the end of the stream.
  base::Result<size_t> Read(char* buf, size_t cap);
  // All of data, or the error (a closed reader is an error, never a signal).
  base::Status Write(std::string_view data);
  void Close();
  bool IsOpen() const { return h_ != kNoHandle; }
  NativeHandle Native() const { return h_; }
  // Gives up ownership (for a stream that closes the handle itself).
  NativeHandle Release() {
    NativeHandle h = h_;
    h_ = kNoHandle;
    return h;
  }

 private:
  NativeHandle h_ = kNoHandle;
};

// The platform's executable search: a name with a folder part is returned as it is; otherwise
// the first executable file of that name in a PATH folder (on Windows also with each extension
// of PATHEXT). Fails when there is none.
base::Result<std::string> LookPath(const std::string& name);

// This program's process ID.
int64_t CurrentProcessId();

// This program's standard input.
NativeHandle StdinHandle();
// Reads up to cap bytes from an input handle (standard input, a pipe): 0 at the end of input,
// or the context's error as soon as it ends, even while the read is waiting.
base::Result<size_t> ReadInput(NativeHandle h, char* buf, size_t cap, const base::Context& ctx);

struct SpawnSpec {
  std::vector<std::string> argv;      // program (a path, or a name looked up in PATH), arguments
  std::string dir;                    // working folder; empty: the program's own
  std::vector<std::string> add_env;   // "NAME=value" entries put after the inherited ones
  std::vector<std::string> drop_env;  // names whose inherited entries are left out
  bool pipe_stdin = true;             // else the child reads the null device
  bool stderr_to_stdout = false;      // else standard error is the program's own
};

// The environment of a child: the inherited entries minus those that begin with a dropped name
// followed by "=" (exact, case-sensitive), in their order, then the added entries. When a name
// occurs twice the later entry wins and the earlier is left out, so an added entry overrides an
// inherited one (names compare case-insensitively on Windows, where fold_case is set).
std::vector<std::string> ChildEnv(const std::vector<std::string>& inherited,
                                  const std::vector<std::string>& drop,
                                  const std::vector<std::string>& add, bool fold_case = false);

// How a child ended; the detail of the error Wait returns for anything but exit code 0.
struct ExitStatus {
  int code = -1;   // exit code, -1 when ended by a signal
  int signal = 0;  // POSIX: the signal that ended it
};

class ChildProcess {
 public:
  // Starts the program. A pipe, the program lookup or the start itself failing is returned and
  // nothing is left running.
  static base::Result<std::unique_ptr<ChildProcess>> Start(const SpawnSpec& spec);
  // Ends whatever is left of the tree at once and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int64_t Pid() const;
  PipeEnd& Stdin();
  PipeEnd& Stdout();

  // Waits until the program itself has exited (not its descendants); nothing for exit code 0,
  // else an error with the ExitStatus detail ("exit status 3", "signal: killed"). Later calls
  // give the same answer.
  base::Status Wait();
  // Ends the whole tree: a polite request to every member, up to `grace` for them to go, then a
  // forced end of every member still there. Returns when the tree is gone (or, on Windows, when
  // the forced taskkill has run). Failures are not reported; calling it again does nothing.
  void KillTree(std::chrono::milliseconds grace);

  struct Impl;

 private:
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What RunCollected gives: the child's standard output and error as one text (only the last
// `max_output` bytes when it wrote more; `cut` is then set), and how it ended: nothing for exit
// code 0, else the start failure, the exit status, or the context's error when the context ended
// first (the whole tree is then ended).
struct Collected {
  std::string output;
  bool cut = false;
  base::Status status;
};

// Starts the program (its standard error joined to its output, standard input the null device),
// reads its output to the end and waits for it. When the context ends before the program does,
// the whole tree is ended (a grace of two seconds) and the context's error is the status. Blocks
// the caller; output beyond `max_output` bytes is dropped from the front.
Collected RunCollected(const base::Context& ctx, SpawnSpec spec,
                       size_t max_output = size_t{1} << 20);

// Runs the program with the arguments (argv[0] included) in this process's place: exec here; on
// Windows the program is started (same console, handles not inherited) and this process exits
// with status 0. Returns only when that fails.
base::Status ReplaceProcess(const std::filesystem::path& program,
                            const std::vector<std::string>& args);

}  // namespace kelpwing::platform
