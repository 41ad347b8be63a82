// A host process for the resume test: hosts one turn of the stand-in server with two local
// tools. "note" appends a line to the log file; "block" says "blocked" on standard output and
// waits until the turn ends (the test kills this process there).
//
//   kw_turn_child URL TOKEN CHAT TURN LOG
#include <cstdio>
#include <fstream>
#include <iostream>

#include "agent/events/events.h"
#include "agent/turn/turn_testing.h"

using namespace kelpwing;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: kw_turn_child URL TOKEN CHAT TURN LOG\n");
    return 2;
  }
  std::string url = argv[1], token = argv[2], chat = argv[3], turn = argv[4], log = argv[5];
  auto host = agent::turn::testing::ScriptedHost(url, token, "desktop-child");
  host.lease_seconds = 1;
  host.renew_every = std::chrono::milliseconds(200);
  host.local = [log](const std::string&, const std::vector<std::string>&) {
    agent::turn::LocalTools out;
    out.tools.push_back(
        agent::turn::testing::Tool("note", [log](const base::Context&, std::string_view) {
          std::ofstream(log, std::ios::app) << "note child\n";
          return std::string("noted");
        }));
    out.tools.push_back(
        agent::turn::testing::Tool("block", [log](const base::Context& ctx, std::string_view) {
          std::ofstream(log, std::ios::app) << "block child\n";
          std::cout << "blocked" << std::endl;
          ctx.Wait();
          return std::string("unblocked");
        }));
    return out;
  };
  agent::events::Recorder events;
  host.Run(base::Context::Background(), chat, turn, events);
  return 0;
}
