// kw_acp_tool status            prints the status of every agent kind, one JSON line each
// kw_acp_tool install KIND      installs the agent's adapter with npm, prints npm's output, the
//                               error if any, and the status afterwards
// kw_acp_tool open KIND [MODEL] opens a session with the agent (within 60 s) and prints the
//                               agent's name or the error; with ACP_DEBUG set, the wire trace
//                               goes to acp-debug.jsonl in the current folder
#include <filesystem>
#include <iostream>
#include <string>

#include "agent/acp/registry.h"
#include "agent/acp/session.h"

using namespace kelpwing;

namespace {

class Printer : public agent::events::Emitter {
 public:
  void Emit(const base::Json& value) override { std::cout << "event: " << value.dump() << "\n"; }
};

int open(const std::string& kind, const std::string& model) {
  Printer printer;
  agent::dispatcher::Dispatcher disp("");
  agent::acp::OpenOptions o;
  o.kind = kind;
  o.model = model;
  o.cwd = std::filesystem::current_path().string();
  o.trace_dir = o.cwd;
  o.emit = &printer;
  o.disp = &disp;
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(60));
  auto session = agent::acp::Open(ctx, o);
  if (!session) {
    std::cout << "error: " << session.error().Message() << "\n";
    return 1;
  }
  std::cout << "agent: " << (*session)->agent_name << "\n";
  (*session)->Close();
  return 0;
}

}  // namespace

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
  if (cmd == "open" && argc > 2) return open(argv[2], argc > 3 ? argv[3] : "");
  std::cerr << "usage: kw_acp_tool status | install KIND | open KIND [MODEL]\n";
  return 2;
}
