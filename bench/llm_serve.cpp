// The model server of bench/llm.sh.
//   llm_serve TOKENS   serves a scripted answer of TOKENS streamed text deltas on both APIs,
//                      prints the base URL, and runs until standard input closes
#include <cstdio>
#include <iostream>
#include <string>

#include "llm/testing/fakemodel.h"

using namespace kelpwing;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: llm_serve TOKENS\n");
    return 2;
  }
  const long tokens = std::stol(argv[1]);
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
