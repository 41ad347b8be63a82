// Helpers shared by the import and the export, visible to the package's tests.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "grelkin/tg/tg.h"

namespace kelpwing::socialimport {

// One findings line read into its JSON object, except that the line's own "members" list (a
// Telegram channel's members, most of a findings file) is decoded straight into members rather
// than kept as JSON: the object holds null in its place.
struct RecordLine {
  base::Json object;
  std::vector<grelkin::tg::Member> members;
  bool members_ok = true;  // false when the list, an item or a field of one has the wrong type
};
// Reads `text` into `out`; false when it is not JSON or nests deeper than base::kMaxJsonDepth.
bool ReadRecordLine(std::string_view text, RecordLine& out);

// Trimmed, lower-cased, ё as е.
std::string fold(std::string_view text);
// The folded text split at every character that is neither a letter nor a hyphen.
std::vector<std::string> wordTokens(std::string_view text);
// Runs of white space collapsed to one space, ends trimmed.
std::string collapseSpace(std::string_view text);
// The comparison key of a person's name; empty for blank text.
std::string personKey(std::string_view text);
// The row's decision makers: cleaned names, one per person, in cell and list order.
std::vector<std::string> boardPeople(const std::map<std::string, base::Json>& cells);
// The text of a cell: empty when absent or null, numbers in fixed notation, texts trimmed.
std::string cellString(const std::map<std::string, base::Json>& cells, std::string_view key);

}  // namespace kelpwing::socialimport
