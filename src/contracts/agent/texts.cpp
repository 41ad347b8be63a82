#include "contracts/agent/texts.h"

#include <cstdio>
#include <cstdlib>

#include "base/json.h"

namespace kelpwing::contracts::agent {

namespace {

constexpr std::string_view kPrefix = "contracts/agent/texts.json: ";

base::Error fail(std::string_view what) {
  return base::Error(std::string(kPrefix) + std::string(what));
}

}  // namespace

const std::string& TextSet::Error(std::string_view code) const {
  if (auto it = errors.find(std::string(code)); it != errors.end()) return it->second;
  static const std::string kEmpty;
  auto it = errors.find("default");
  return it == errors.end() ? kEmpty : it->second;
}

base::Result<TextSet> ParseTextSet(std::string_view document) {
  auto j = base::ParseJson(document);
  if (!j) return base::Fail(fail(j.error().Message()));
  if (!j->is_object()) return base::Fail(fail("the document is not a JSON object"));
  TextSet t;
  int64_t max_steps = 0;
  bool ok = base::ReadField(*j, "system", t.system) &&
            base::ReadField(*j, "user_instructions", t.user_instructions) &&
            base::ReadField(*j, "tool_lost", t.tool_lost) &&
            base::ReadField(*j, "tool_interrupted", t.tool_interrupted) &&
            base::ReadField(*j, "max_steps", max_steps) &&
            base::ReadField(*j, "default_max_output_tokens", t.default_max_output_tokens);
  if (!ok) return base::Fail(fail("a field has the wrong type"));
  if (max_steps < 0 || max_steps > 1000000) return base::Fail(fail("max_steps is out of range"));
  t.max_steps = static_cast<int>(max_steps);
  for (const char* key : {"statuses", "errors"}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_object()) return base::Fail(fail(std::string(key) + " is not an object"));
    auto& out = std::string_view(key) == "statuses" ? t.statuses : t.errors;
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return base::Fail(fail(std::string(key) + "." + k + " is not a text"));
      out[k] = v.get<std::string>();
    }
  }
  return t;
}

const TextSet& Texts() {
  static const TextSet set = [] {
    auto t = ParseTextSet(TextsDocument());
    if (!t) {
      std::fprintf(stderr, "%s\n", t.error().Message().c_str());
      std::exit(1);
    }
    return std::move(*t);
  }();
  return set;
}

}  // namespace kelpwing::contracts::agent
