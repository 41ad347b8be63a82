// Opens an ACP session with the agent that the registry finds for "codex" (bench/acp.sh puts
// the scripted agent there) and sends "text CHUNKS" RUNS times; every answer chunk becomes a
// token event. Prints one JSON line per prompt: chunks received and seconds from sending the
// prompt to its answer, the same figures the official SDK's client prints in acp_client.mjs.
// Usage: acp_bench CHUNKS RUNS
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "agent/acp/session.h"

namespace acp = kelpwing::agent::acp;
namespace events = kelpwing::agent::events;

namespace {

class Counter : public events::Emitter {
 public:
  void Emit(const kelpwing::base::Json& value) override {
    if (value.contains("token")) ++tokens;
  }
  std::atomic<long> tokens{0};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: acp_bench CHUNKS RUNS\n");
    return 2;
  }
  const std::string prompt = std::string("text ") + argv[1];
  const int runs = std::stoi(argv[2]);
  Counter counter;
  kelpwing::agent::dispatcher::Dispatcher disp("");
  acp::OpenOptions o;
  o.kind = "codex";
  o.emit = &counter;
  o.disp = &disp;
  auto session = acp::Open(kelpwing::base::Context::Background(), o);
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().Message().c_str());
    return 1;
  }
  for (int i = 0; i < runs; i++) {
    counter.tokens = 0;
    auto start = std::chrono::steady_clock::now();
    auto [answer, st] = (*session)->Prompt(kelpwing::base::Context::Background(), prompt);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!st) {
      std::fprintf(stderr, "%s\n", st.error().Message().c_str());
      return 1;
    }
    std::printf("{\"chunks\":%ld,\"length\":%zu,\"seconds\":%.6f}\n", counter.tokens.load(),
                answer.text.size(), took.count());
  }
  (*session)->Close();
  return 0;
}
