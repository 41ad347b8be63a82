#include "base/json_scan.h"

#include "base/text.h"

namespace kelpwing::base {

bool JsonScanner::String(std::string* out) {
  if (!Eat('"')) return false;
  const size_t begin = i_;
  bool high = false;  // bytes above ASCII to check
  size_t run = i_;
  for (;;) {
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      high |= c >= 0x80;
      ++i_;
    }
    if (i_ >= s_.size() || static_cast<unsigned char>(s_[i_]) < 0x20) return false;
    if (out != nullptr) out->append(s_.data() + run, i_ - run);
    if (s_[i_++] == '"') break;
    if (i_ >= s_.size()) return false;
    const char e = s_[i_++];
    char plain = 0;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        plain = e;
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a lone low surrogate
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low = 0;
          if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') return false;
          i_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out != nullptr) base::text::AppendRune(*out, base::text::Rune(cp));
        break;
      }
      default:
        return false;
    }
    if (plain != 0 && out != nullptr) out->push_back(plain);
    run = i_;
  }
  // Well-formed UTF-8 (no overlong forms, no surrogates), as the full parse requires.
  return !high || base::text::ValidUTF8(s_.substr(begin, i_ - 1 - begin));
}

bool JsonScanner::Number(int64_t* integer) {
  ws();
  const size_t begin = i_;
  const bool negative = i_ < s_.size() && s_[i_] == '-';
  if (negative) ++i_;
  const size_t digits = i_;
  if (i_ < s_.size() && s_[i_] == '0') {
    ++i_;
  } else if (!run()) {
    return false;
  }
  const size_t int_end = i_;
  bool plain = true;
  if (i_ < s_.size() && s_[i_] == '.') {
    ++i_;
    if (!run()) return false;
    plain = false;
  }
  if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (!run()) return false;
    plain = false;
  }
  if (integer == nullptr) return i_ > begin;
  if (!plain || int_end - digits > 18) return false;
  int64_t v = 0;
  for (size_t k = digits; k < int_end; ++k) v = v * 10 + (s_[k] - '0');
  *integer = negative ? -v : v;
  return true;
}

bool JsonScanner::Skip(int depth) {
  ws();
  if (i_ >= s_.size() || depth > max_depth_) return false;
  switch (s_[i_]) {
    case '"':
      return String(nullptr);
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    case '{':
      ++i_;
      if (Eat('}')) return true;
      do {
        if (!String(nullptr) || !Eat(':') || !Skip(depth + 1)) return false;
      } while (Eat(','));
      return Eat('}');
    case '[':
      ++i_;
      if (Eat(']')) return true;
      do {
        if (!Skip(depth + 1)) return false;
      } while (Eat(','));
      return Eat(']');
    default:
      return Number(nullptr);
  }
}

bool JsonScanner::hex4(uint32_t& v) {
  if (i_ + 4 > s_.size()) return false;
  v = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = s_[i_++];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= uint32_t(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= uint32_t(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= uint32_t(c - 'A' + 10);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace kelpwing::base
