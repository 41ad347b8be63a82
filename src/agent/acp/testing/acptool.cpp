// kw_acp_tool status            prints the status of every agent kind, one JSON line each
// kw_acp_tool install KIND      installs the agent's adapter with npm, prints npm's output, the
//                               error if any, and the status afterwards
#include <iostream>
#include <string>

#include "agent/acp/registry.h"

using namespace kelpwing;

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "status") {
    for (auto kind : agent::acp::kKinds)
      std::cout << base::Json(agent::acp::StatusOf(kind)).dump() << "\n";
    return 0;
  }
  if (cmd == "install" && argc > 2) {
    auto [out, err] = agent::acp::Install(base::Context::Background(), argv[2]);
    std::cout << out << "\n";
    if (!err) std::cout << "error: " << err.error().Message() << "\n";
    std::cout << base::Json(agent::acp::StatusOf(argv[2])).dump() << "\n";
    return err ? 0 : 1;
  }
  std::cerr << "usage: kw_acp_tool status | install KIND\n";
  return 2;
}
