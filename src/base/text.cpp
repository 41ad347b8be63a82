#include "base/text.h"

#include <fmt/format.h>
#include <simdjson.h>
#include <utf8proc.h>

#include <algorithm>

namespace kelpwing::base::text {

namespace {
// Decodes one code point at s[i]; returns its byte length (1 for an invalid byte, r = U+FFFD).
size_t decode(std::string_view s, size_t i, Rune& r) {
  // ASCII, most of the text handled here, needs no decoder.
  if (auto c = static_cast<unsigned char>(s[i]); c < 0x80) {
    r = c;
    return 1;
  }
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    r = kReplacement;
    return 1;
  }
  r = static_cast<Rune>(cp);
  return static_cast<size_t>(n);
}

template <class F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (auto c = static_cast<unsigned char>(s[i]); c < 0x80) {
      Rune m = f(Rune(c));
      if (m < 0x80) {
        out.push_back(static_cast<char>(m));
      } else {
        AppendRune(out, m);
      }
      ++i;
      continue;
    }
    Rune r;
    size_t n = decode(s, i, r);
    if (r == kReplacement && n == 1) {
      out.push_back(s[i]);  // keep invalid bytes untouched
    } else {
      AppendRune(out, f(r));
    }
    i += n;
  }
  return out;
}
// Go's fractional formatting: v / 10^prec with trailing zeros dropped.
std::string fraction(uint64_t v, int prec, uint64_t& whole) {
  uint64_t p = 1;
  for (int i = 0; i < prec; ++i) p *= 10;
  whole = v / p;
  uint64_t frac = v % p;
  if (frac == 0) return "";
  std::string digits = fmt::format("{:0{}}", frac, prec);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

}  // namespace

std::vector<Rune> Runes(std::string_view s) {
  std::vector<Rune> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r;
    i += decode(s, i, r);
    out.push_back(r);
  }
  return out;
}

void AppendRune(std::string& out, Rune r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return;
  }
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), buf);
  if (n <= 0) n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(kReplacement), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string FromRunes(const std::vector<Rune>& runes) {
  std::string out;
  out.reserve(runes.size() * 2);
  for (Rune r : runes) AppendRune(out, r);
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++count) {
    Rune r;
    i += decode(s, i, r);
  }
  return count;
}

namespace {

// The byte-wise check of ValidUTF8, for short texts (a streamed answer is checked delta by delta,
// each a few bytes): simdjson's vector check costs more to set up than such a text takes.
bool validShortUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // The continuation bytes that follow the lead, and the range of the first of them.
    ptrdiff_t n = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;  // no overlong forms
      if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
      return false;
    }
    if (end - p <= n || p[1] < lo || p[1] > hi) return false;
    for (ptrdiff_t k = 2; k <= n; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
    }
    p += n + 1;
  }
  return true;
}

}  // namespace

// No overlong forms, no surrogates, nothing past U+10FFFF: exactly what the decoder accepts (the
// Unicode standard's table of well-formed sequences). Longer texts go to simdjson, which checks
// many bytes at a time with the processor's vector instructions, chosen at run time: the closing
// events of a long streamed answer repeat it whole, so this runs over megabytes.
bool ValidUTF8(std::string_view s) {
  constexpr size_t kShort = 64;
  if (s.size() < kShort) return validShortUTF8(s);
  return simdjson::validate_utf8(s.data(), s.size());
}

std::string ToValidUTF8(std::string_view s) { return FromRunes(Runes(s)); }

Rune ToLower(Rune r) {
  if (r < 0x80) return r >= U'A' && r <= U'Z' ? r + (U'a' - U'A') : r;
  return static_cast<Rune>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}
Rune ToUpper(Rune r) {
  if (r < 0x80) return r >= U'a' && r <= U'z' ? r - (U'a' - U'A') : r;
  return static_cast<Rune>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}
std::string ToLower(std::string_view s) {
  return mapRunes(s, [](Rune r) { return ToLower(r); });
}
std::string ToUpper(std::string_view s) {
  return mapRunes(s, [](Rune r) { return ToUpper(r); });
}

bool IsLetter(Rune r) {
  if (r < 0x80) return (r >= U'a' && r <= U'z') || (r >= U'A' && r <= U'Z');
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
      return true;
    default:
      return false;
  }
}
bool IsDigit(Rune r) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_ND;
}
bool IsUpper(Rune r) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(r)) == UTF8PROC_CATEGORY_LU;
}
bool IsPunct(Rune r) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}
bool IsSpace(Rune r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      if (r < 0x100) return false;
      auto c = utf8proc_category(static_cast<utf8proc_int32_t>(r));
      return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
  }
}

bool HasControl(std::string_view s) {
  return std::ranges::any_of(s, [](char c) {
    auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

std::string ControlRefusal(std::string_view field) {
  return "Значение \"" + std::string(field) +
         "\" содержит управляющие символы (например, перевод строки) и не принято.";
}

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Rune r;
    size_t n = decode(s, start, r);
    if (!IsSpace(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // step back to the start of the previous character
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    Rune r;
    decode(s, b, r);
    if (!IsSpace(r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < s.size();) {
    Rune r;
    size_t n = decode(s, i, r);
    if (IsSpace(r)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(s.substr(i, n));
    }
    i += n;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

std::string_view CutAtBoundary(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string sign = n < 0 ? "-" : "";
  uint64_t u = n < 0 ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  uint64_t whole = 0;
  if (u < 1'000'000'000ULL) {
    if (u < 1'000ULL) return fmt::format("{}{}ns", sign, u);
    if (u < 1'000'000ULL) {
      std::string f = fraction(u, 3, whole);
      return fmt::format("{}{}{}µs", sign, whole, f);
    }
    std::string f = fraction(u, 6, whole);
    return fmt::format("{}{}{}ms", sign, whole, f);
  }
  std::string f = fraction(u, 9, whole);
  uint64_t secs = whole % 60, mins = whole / 60;
  std::string out = fmt::format("{}{}s", secs, f);
  if (mins > 0) {
    uint64_t hours = mins / 60;
    out = fmt::format("{}m", mins % 60) + out;
    if (hours > 0) out = fmt::format("{}h", hours) + out;
  }
  return sign + out;
}

}  // namespace kelpwing::base::text
