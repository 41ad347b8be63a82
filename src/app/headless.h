// The headless run: one JSON command object as the first argument, events as NDJSON lines on
// standard output, and an exit status (0 done, 1 failed, 2 unreadable argument).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "agent/ndjson/ndjson.h"
#include "base/context.h"

namespace kelpwing::app {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitBadArgument = 2;

// A command handler: runs with a cancellable context, the command object (parsed once, to read
// its own members) and the emitter. A failure has already been reported as an event when it
// returns.
using CommandHandler = std::function<base::Status(const base::Context&, const base::Json& args,
                                                  agent::ndjson::Emitter&)>;
using CommandTable = std::map<std::string, CommandHandler, std::less<>>;

// The commands of the headless mode, by exact name.
const CommandTable& Commands();

inline const base::ErrorKind kErrControllerGone{"standard output is closed"};

// Runs one headless command with events written to out_fd and returns the exit status. Interrupt
// and terminate signals cancel the command's context while it runs. A write to out_fd that
// fails means the controller is gone: the command is cancelled (kErrControllerGone) and the exit
// status is 1. An argument that is not a JSON object, or whose "command" is there but not a
// text, exits with kExitBadArgument.
int RunHeadless(std::string_view arg, int out_fd, const CommandTable& table = Commands());

// Whether the first argument asks for the headless mode: non-empty after trimming white space
// and starting with "{".
bool IsHeadlessArgument(std::string_view arg);

// The environment variable with the user's token for a chat whose argument has no "auth_token".
inline constexpr const char* kAuthTokenVariable = "KELPWING_AUTH_TOKEN";

}  // namespace kelpwing::app
