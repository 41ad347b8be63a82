#include "llm/chunk.h"

#include <cstdint>

#include "base/json_scan.h"

namespace kelpwing::llm::internal {

std::optional<std::string> ChatTextOnly(std::string_view data) {
  base::JsonScanner sc(data);
  std::string text;
  bool choices = false, first_choice = false;
  auto choice = [&] {
    int64_t index = 0;
    bool has_index = false, has_delta = false, has_text = false;
    std::string content;
    bool ok = sc.Members([&](const std::string& key) {
      if (key == "index") {
        if (has_index) return false;
        has_index = true;
        return sc.Number(&index);
      }
      if (key == "finish_reason") return sc.Null();
      if (key != "delta") return sc.Skip();
      if (has_delta) return false;
      has_delta = true;
      return sc.Members([&](const std::string& field) {
        if (field == "refusal") return sc.Null();
        if (field == "role") return sc.String(nullptr);
        if (field != "content" || has_text) return false;
        has_text = true;
        return sc.Null() || sc.String(&content);
      });
    });
    if (!ok) return false;
    if (index != 0) return true;  // only the first choice is read
    if (first_choice) return false;
    first_choice = true;
    text = std::move(content);
    return true;
  };
  bool ok = sc.Members([&](const std::string& key) {
    if (key == "error" || key == "usage") return sc.Null();
    if (key != "choices") return sc.Skip();
    if (choices || !sc.Eat('[')) return false;
    choices = true;
    if (sc.Eat(']')) return true;
    do {
      if (!choice()) return false;
    } while (sc.Eat(','));
    return sc.Eat(']');
  });
  if (!ok || !choices || !sc.AtEnd()) return std::nullopt;
  return text;
}

std::optional<std::string> ResponsesTextDelta(std::string_view data) {
  base::JsonScanner sc(data);
  std::string type, delta;
  bool has_type = false, has_delta = false;
  bool ok = sc.Members([&](const std::string& key) {
    if (key == "type") {
      if (has_type) return false;
      has_type = true;
      return sc.String(&type);
    }
    if (key == "delta") {
      if (has_delta) return false;
      has_delta = true;
      return sc.String(&delta);
    }
    return sc.Skip();
  });
  if (!ok || !sc.AtEnd() || type != "response.output_text.delta" || !has_delta) {
    return std::nullopt;
  }
  return delta;
}

bool ResponsesIgnored(std::string_view data) {
  static constexpr std::string_view kHandled[] = {
      "response.output_text.delta",
      "response.reasoning_summary_text.delta",
      "response.reasoning_text.delta",
      "response.function_call_arguments.delta",
      "response.completed",
      "response.incomplete",
      "response.failed",
      "error",
  };
  base::JsonScanner sc(data);
  std::string type, item_type;
  bool has_type = false, has_item = false, item_has_type = false;
  bool ok = sc.Members([&](const std::string& key) {
    if (key == "type") {
      if (has_type) return false;
      has_type = true;
      return sc.String(&type);
    }
    if (key != "item") return sc.Skip();
    if (has_item) return false;
    has_item = true;
    return sc.Members([&](const std::string& field) {
      if (field != "type") return sc.Skip();
      if (item_has_type) return false;
      item_has_type = true;
      return sc.String(&item_type);
    });
  });
  if (!ok || !sc.AtEnd() || type.empty()) return false;
  if (type == "response.output_item.added" || type == "response.output_item.done") {
    return item_has_type && item_type != "function_call";
  }
  for (std::string_view h : kHandled) {
    if (type == h) return false;
  }
  return true;
}

}  // namespace kelpwing::llm::internal
