#include "base/json.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "base/json_line.h"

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

namespace {

// A copy of the JSON text in which every number beyond a double's range (1e400, -2e999) stands
// as the largest double of its sign, or nothing when it holds none. The parser refuses such
// numbers as overflow and with them the whole document, though most sit in members nobody reads.
// One pass over the text; strings (with their escapes) are skipped.
std::optional<std::string> tameNumbers(std::string_view text) {
  std::optional<std::string> out;
  size_t copied = 0;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    size_t start = i;
    bool exponent = false;
    while (i < text.size() &&
           (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '-' || text[i] == '+' ||
            text[i] == '.' || text[i] == 'e' || text[i] == 'E')) {
      exponent = exponent || text[i] == 'e' || text[i] == 'E';
      ++i;
    }
    // Only an exponent reaches beyond a double: a plain integer that large is kept by the parser
    // as a double of its own (1e308 needs 309 digits).
    std::string_view token = text.substr(start, i - start);
    if (!exponent && token.size() < 300) continue;
    std::string number(token);
    char* end = nullptr;
    double v = std::strtod(number.c_str(), &end);
    if (end != number.c_str() + number.size() || std::isfinite(v)) continue;
    if (!out) out.emplace().reserve(text.size());
    out->append(text.substr(copied, start - copied));
    out->append(v < 0 ? "-1.7976931348623157e308" : "1.7976931348623157e308");
    copied = i;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  if (TooDeep(text)) return Fail(tooDeepError());
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    // Numbers beyond a double's range are read as the largest double rather than failing the
    // whole document.
    if (auto tamed = tameNumbers(text)) return ParseJson(*tamed);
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
  std::optional<std::string> tamed = tameNumbers(text);
  if (tamed) text = *tamed;
  try {
    return Json::parse(text, callback);
  } catch (const Json::exception& e) {
    return Fail(parserError(e));
  }
}

Result<Json> ParseJsonStream(std::istream& in, const Json::parser_callback_t& callback) {
  struct TooDeepStop {};
  auto checked = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth + 1 > kMaxJsonDepth) {
      throw TooDeepStop{};
    }
    return callback ? callback(depth, event, parsed) : true;
  };
  try {
    return Json::parse(in, checked);
  } catch (const TooDeepStop&) {
    return Fail(tooDeepError());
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
bool printsAsInteger(double d) {
  return std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15;
}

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
    if (printsAsInteger(d)) {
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

namespace {

// The length of the well-formed UTF-8 sequence at p (RFC 3629, which is what nlohmann's reader
// accepts), 0 when it is malformed or cut short.
size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// U+2028 and U+2029, which ToLine escapes.
bool isLineSeparator(const unsigned char* p, size_t n) {
  return n == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

// Whether a control character has a short escape (\b, \t, \n, \f, \r) in nlohmann's output.
char shortEscape(unsigned char c) {
  switch (c) {
    case '\b':
      return 'b';
    case '\t':
      return 't';
    case '\n':
      return 'n';
    case '\f':
      return 'f';
    case '\r':
      return 'r';
    default:
      return 0;
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  // Written here byte by byte with nlohmann's escapes; only invalid UTF-8, which nlohmann
  // replaces by its own rules, goes through ToLine.
  const size_t mark = out.size();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;  // start of the bytes not yet copied
  auto flush = [&] {
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
  };
  out.push_back('"');
  while (p < end) {
    unsigned char c = *p;
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    flush();
    if (c >= 0x80) {
      size_t n = utf8Length(p, end);
      if (n == 0) {
        out.resize(mark);
        out += ToLine(Json(std::string(text)));
        return;
      }
      if (isLineSeparator(p, n)) {
        out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        out.append(reinterpret_cast<const char*>(p), n);
      }
      p += n;
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++p;
    } else if (char e = shortEscape(c)) {
      out.push_back('\\');
      out.push_back(e);
      ++p;
    } else {
      out += fmt::format("\\u{:04x}", c);
      ++p;
    }
    run = p;
  }
  flush();
  out.push_back('"');
}

namespace {

// A recursive descent over the text that accepts only ToLine's output: no blanks, object keys
// in strictly ascending byte order, nlohmann's string escapes, numbers as nlohmann prints them
// after ToLine's whole-number rule, at most kMaxJsonDepth levels.
class LineFormCheck {
 public:
  explicit LineFormCheck(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  bool Run() { return value(0) && p_ == end_; }

 private:
  bool eat(char c) {
    if (p_ == end_ || *p_ != static_cast<unsigned char>(c)) return false;
    ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(depth + 1);
      case '[':
        return array(depth + 1);
      case '"': {
        bool escaped = false;
        return string(escaped);
      }
      case 'n':
        return literal("null");
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      default:
        return number();
    }
  }

  bool object(int depth) {
    if (depth > kMaxJsonDepth) return false;
    ++p_;
    if (eat('}')) return true;
    std::string_view prev;
    for (bool first = true;; first = false) {
      const auto* start = p_ + 1;
      bool escaped = false;
      if (p_ == end_ || *p_ != '"' || !string(escaped)) return false;
      // Keys with escapes would have to be decoded to compare them: left to the parser.
      std::string_view key(reinterpret_cast<const char*>(start),
                           static_cast<size_t>(p_ - 1 - start));
      if (escaped || (!first && !(prev < key))) return false;
      prev = key;
      if (!eat(':') || !value(depth)) return false;
      if (eat('}')) return true;
      if (!eat(',')) return false;
    }
  }

  bool array(int depth) {
    if (depth > kMaxJsonDepth) return false;
    ++p_;
    if (eat(']')) return true;
    for (;;) {
      if (!value(depth)) return false;
      if (eat(']')) return true;
      if (!eat(',')) return false;
    }
  }

  // At the opening quote; `escaped` tells whether the string holds any escape.
  bool string(bool& escaped) {
    ++p_;
    while (p_ < end_) {
      unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (!escape()) return false;
      } else if (c >= 0x80) {
        size_t n = utf8Length(p_, end_);
        if (n == 0 || isLineSeparator(p_, n)) return false;
        p_ += n;
      } else {
        ++p_;
      }
    }
    return false;
  }

  // At a backslash: only the escapes nlohmann writes and ToLine adds.
  bool escape() {
    if (end_ - p_ < 2) return false;
    unsigned char c = p_[1];
    if (c == '"' || c == '\\' || c == 'b' || c == 'f' || c == 'n' || c == 'r' || c == 't') {
      p_ += 2;
      return true;
    }
    if (c != 'u' || end_ - p_ < 6) return false;
    std::string_view hex(reinterpret_cast<const char*>(p_ + 2), 4);
    p_ += 6;
    if (hex == "2028" || hex == "2029") return true;
    // \u00XX in lower case for the other control characters.
    if (hex[0] != '0' || hex[1] != '0' || (hex[2] != '0' && hex[2] != '1')) return false;
    char low = hex[3];
    unsigned v = (hex[2] == '1' ? 0x10u : 0u);
    if (low >= '0' && low <= '9') {
      v += static_cast<unsigned>(low - '0');
    } else if (low >= 'a' && low <= 'f') {
      v += static_cast<unsigned>(low - 'a' + 10);
    } else {
      return false;
    }
    return shortEscape(static_cast<unsigned char>(v)) == 0;
  }

  bool number() {
    const auto* start = p_;
    eat('-');
    size_t digits = 0;
    auto isDigit = [this] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
    if (p_ < end_ && *p_ == '0') {
      ++p_;
      digits = 1;
    } else {
      while (isDigit()) {
        ++p_;
        ++digits;
      }
    }
    if (digits == 0) return false;
    bool fraction = false;
    if (eat('.')) {
      fraction = true;
      if (!isDigit()) return false;
      while (isDigit()) ++p_;
    }
    if (eat('e') || eat('E')) {
      fraction = true;
      if (!eat('+')) eat('-');
      if (!isDigit()) return false;
      while (isDigit()) ++p_;
    }
    std::string_view token(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
    if (!fraction) {
      // Up to 18 digits always fits int64_t and prints back the same; "-0" prints as "0".
      return digits <= 18 && token != "-0";
    }
    double d = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
    if (ec != std::errc() || end != token.data() + token.size()) return false;
    if (printsAsInteger(d)) return false;
    return Json(d).dump() == token;
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

}  // namespace

bool IsLineForm(std::string_view text) { return LineFormCheck(text).Run(); }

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
