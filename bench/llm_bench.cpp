// Driver for bench/llm.sh.
//   llm_bench serve TOKENS   serves a scripted answer of TOKENS streamed text deltas on both
//                            APIs, prints the base URL, and runs until standard input closes
//   llm_bench run URL [responses]
//                            runs one turn through the model loop runner against URL and
//                            prints the number of tokens and answer bytes it received
#include <cstdio>
#include <iostream>
#include <string>

#include "agent/loop/modelloop/modelloop.h"
#include "llm/testing/fakemodel.h"

using namespace kelpwing;

namespace {

class CountingEvents : public agent::events::StreamSink {
 public:
  void Status(std::string_view, const base::Json&) override {}
  void Token(std::string_view text) override {
    ++tokens;
    bytes += text.size();
  }
  size_t tokens = 0;
  size_t bytes = 0;
};

int serve(long tokens) {
  llm::testing::FakeModel fake;
  if (!fake.Started()) return 1;
  llm::testing::ScriptStep step;
  step.text.reserve(static_cast<size_t>(tokens));
  for (long i = 0; i < tokens; ++i) step.text.push_back(i % 7 == 0 ? " компания" : " слово");
  step.output_tokens = tokens;
  fake.Script({step});
  std::printf("%s\n", fake.URL().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

int run(const std::string& url, const std::string& api) {
  auto runner = agent::loop::modelloop::New(base::Context::Background(), "openai", url, "bench",
                                            api, nullptr, {}, nullptr);
  if (!runner) {
    std::fprintf(stderr, "%s\n", runner.error().Message().c_str());
    return 1;
  }
  CountingEvents events;
  auto [res, st] = (*runner)->Run(base::Context::Background(), {.prompt = "пиши"}, events, {});
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  std::printf("%zu tokens, %zu bytes, %d step(s)\n", events.tokens, res.answer.size(), res.steps);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc > 2) return serve(std::stol(argv[2]));
  if (mode == "run" && argc > 2) return run(argv[2], argc > 3 ? argv[3] : "");
  std::fprintf(stderr, "usage: llm_bench serve TOKENS | run URL [responses]\n");
  return 2;
}
