// The turn engine's shared texts: the base system text, the texts put in place of lost tool
// results, the default limits, and the user-facing status and error texts by code. The document
// (texts.json beside this header) is compiled into the program and decoded once, on first use;
// afterwards the set is read-only and may be read from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelpwing::contracts::agent {

struct TextSet {
  std::string system;
  std::string user_instructions;
  std::string tool_lost;
  std::string tool_interrupted;
  int max_steps = 0;
  int64_t default_max_output_tokens = 0;
  std::map<std::string, std::string> statuses;
  std::map<std::string, std::string> errors;

  // The error text for a code, or the "default" text when the code has none.
  const std::string& Error(std::string_view code) const;
};

// Decodes a text set document. Failures read "contracts/agent/texts.json: <what is wrong>".
base::Result<TextSet> ParseTextSet(std::string_view document);

// The compiled-in set. A document that does not decode stops the program with that message.
const TextSet& Texts();

// The compiled-in document itself.
std::string_view TextsDocument();

}  // namespace kelpwing::contracts::agent
