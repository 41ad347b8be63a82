#include "base/json.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <cmath>
#include <limits>

namespace kelpwing::base {

bool TooDeep(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

namespace {

Error tooDeepError() {
  return Error(kErrTooDeep, fmt::format("JSON nests deeper than {} levels", kMaxJsonDepth));
}

// "[json.exception.parse_error.101] parse error at ..." -> "parse error at ...".
Error parserError(const Json::exception& e) {
  std::string what = e.what();
  if (auto pos = what.find("] "); pos != std::string::npos) what = what.substr(pos + 2);
  return Error(what);
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  if (TooDeep(text)) return Fail(tooDeepError());
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    // Parse again with exceptions only to get the parser's explanation.
    try {
      Json ignored = Json::parse(text);
      (void)ignored;
    } catch (const Json::exception& e) {
      return Fail(parserError(e));
    }
    return Fail("invalid JSON");
  }
  return j;
}

Result<Json> ParseJson(std::string_view text, const Json::parser_callback_t& callback) {
  if (TooDeep(text)) return Fail(tooDeepError());
  // One pass with exceptions: the callback may have effects, so the text is not read twice.
  try {
    return Json::parse(text, callback);
  } catch (const Json::exception& e) {
    return Fail(parserError(e));
  }
}

namespace {
bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whole-number doubles become integers so numbers read from the store print as they were written.
bool needsNumberFix(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float:
      return true;
    case Json::value_t::object:
    case Json::value_t::array:
      for (const auto& item : v) {
        if (needsNumberFix(item)) return true;
      }
      return false;
    default:
      return false;
  }
}

void fixNumbers(Json& v) {
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) {
      v = static_cast<int64_t>(d);
    }
  } else if (v.is_structured()) {
    for (auto& item : v) fixNumbers(item);
  }
}
}  // namespace

const Json* FindMember(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (asciiEqualFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

std::optional<std::string> MemberString(const Json& obj, std::string_view name) {
  const Json* m = FindMember(obj, name);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

bool ReadField(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

bool ReadField(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool ReadField(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

int64_t ClampedInteger(const Json& v, int64_t fallback) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (!v.is_number_float()) return fallback;
  double d = v.get<double>();
  if (std::isnan(d)) return fallback;
  // 2^63 is exact as a double; anything at or above it does not fit.
  if (d >= 9223372036854775808.0) return kMax;
  if (d <= -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(d);
}

std::string ToLine(const Json& value) {
  std::string out;
  if (needsNumberFix(value)) {
    Json copy = value;
    fixNumbers(copy);
    out = copy.dump(-1, ' ', false, Json::error_handler_t::replace);
  } else {
    out = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  // U+2028 and U+2029 (E2 80 A8/A9) can only occur inside strings: escape them there.
  for (size_t pos = out.find("\xE2\x80"); pos != std::string::npos;
       pos = out.find("\xE2\x80", pos)) {
    if (pos + 2 < out.size() && (out[pos + 2] == '\xA8' || out[pos + 2] == '\xA9')) {
      out.replace(pos, 3, out[pos + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      pos += 6;
    } else {
      pos += 2;
    }
  }
  return out;
}

void AppendJsonString(std::string& out, std::string_view text) {
  // Printable ASCII with no quote or backslash is written as it stands (the usual keys and
  // states); anything else goes through ToLine so the bytes stay the same.
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
      out += ToLine(Json(std::string(text)));
      return;
    }
  }
  out.push_back('"');
  out.append(text);
  out.push_back('"');
}

namespace {
bool isPrint(utf8proc_int32_t r) {
  if (r == ' ') return true;
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}
}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t r = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &r);
    if (n < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(*p));
      ++p;
      --left;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrint(r)) {
          out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", r);
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out += fmt::format("\\U{:08x}", r);
        }
    }
    p += n;
    left -= n;
  }
  out += '"';
  return out;
}

}  // namespace kelpwing::base
