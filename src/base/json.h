// JSON helpers on nlohmann::json: member lookup without regard to letter case (command and
// request objects), the NDJSON line form, and Go-style %q quoting of texts.
#pragma once

#include <istream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kelpwing::base {

using Json = nlohmann::json;

// How deep arrays and objects may nest in JSON that enters the program. Every parse of outside
// text checks it first: nlohmann's copy, dump and comparison recurse, so a deeper value would
// overflow the stack.
inline constexpr int kMaxJsonDepth = 512;

// Whether brackets in `text` (outside strings) nest deeper than `limit`. One linear pass.
bool TooDeep(std::string_view text, int limit = kMaxJsonDepth);

// Parses text as JSON; the error names what is wrong. Text nesting deeper than kMaxJsonDepth is
// refused with kErrTooDeep.
inline const ErrorKind kErrTooDeep{"JSON nests too deeply"};
Result<Json> ParseJson(std::string_view text);
// The same with nlohmann's parser callback: each parse event goes to `callback`, and a value it
// refuses is not kept (for reading a large answer piece by piece). Exceptions the callback throws
// other than nlohmann's own pass through to the caller.
Result<Json> ParseJson(std::string_view text, const Json::parser_callback_t& callback);
// The same for text read from a stream as it arrives (an answer too large to hold whole): the
// nesting is checked event by event, since the text is never there to be measured first.
Result<Json> ParseJsonStream(std::istream& in, const Json::parser_callback_t& callback);

// Finds a member of an object by name, matching ASCII letters without regard to case. An exact
// match wins over a case-folded one. Null when `obj` is not an object or has no such member.
const Json* FindMember(const Json& obj, std::string_view name);
// The member as a string, if it is one.
std::optional<std::string> MemberString(const Json& obj, std::string_view name);

// Strict field readers for decoding records: a key that is absent or null leaves `out` as it is
// and gives true; a value of the right type is stored and gives true; any other type gives false.
// Integers must fit int64_t.
bool ReadField(const Json& obj, const char* key, std::string& out);
bool ReadField(const Json& obj, const char* key, bool& out);
bool ReadField(const Json& obj, const char* key, int64_t& out);

// Lenient readers for a peer's JSON where an odd member means "nothing there": `obj` that is not
// an object, a missing member and a member of another type all read as empty. Inline: the model
// stream's decoders call them for every chunk.
// The member, or null when `obj` is not an object or has no such member (a JSON null is returned).
inline const Json* Field(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}
// The member if it is an object, else null.
inline const Json* ObjectField(const Json& obj, const char* key) {
  const Json* m = Field(obj, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}
// The member if it is a string, else "".
inline std::string StringField(const Json& obj, const char* key) {
  const Json* m = Field(obj, key);
  return m != nullptr && m->is_string() ? m->get_ref<const std::string&>() : std::string();
}

// A number from a caller as an integer: integers as they are (unsigned ones above the int64_t
// range clamped), other numbers truncated towards zero and clamped to the int64_t range (1e300
// gives the maximum), NaN and anything that is not a number give `fallback`.
int64_t ClampedInteger(const Json& v, int64_t fallback = 0);

// The same for a list of records: absent or null leaves `out` as it is and gives true; an array
// whose items all decode (`decode` gives std::optional<T>) replaces `out` and gives true; a
// non-array, or any item that does not decode, gives false and leaves `out` as it is.
template <typename T, typename Decode>
bool ReadList(const Json& obj, const char* key, std::vector<T>& out, Decode decode) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  std::vector<T> items;
  items.reserve(it->size());
  for (const auto& item : *it) {
    auto v = decode(item);
    if (!v) return false;
    items.push_back(std::move(*v));
  }
  out = std::move(items);
  return true;
}

// One NDJSON line (without the line feed): sorted keys, no blanks, "<>&" as themselves,
// U+2028/U+2029 escaped, invalid UTF-8 replaced by U+FFFD, whole-number floats written as
// integers ("5", not "5.0").
std::string ToLine(const Json& value);

// Compact JSON with the same rules as ToLine (used for stored values and request bodies).
inline std::string Dump(const Json& value) { return ToLine(value); }

// Appends `text` as a JSON string exactly as ToLine writes it (for lines built piece by piece).
void AppendJsonString(std::string& out, std::string_view text);

// Go's %q: the text in double quotes with backslash escapes for quotes, backslashes, control and
// non-printable characters; invalid UTF-8 bytes as \x escapes.
std::string Quote(std::string_view text);

}  // namespace kelpwing::base
