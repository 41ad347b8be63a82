#include "base/text.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <cstring>

#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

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

// Checked byte by byte rather than decoded: no overlong forms, no surrogates, nothing past
// U+10FFFF, exactly what the decoder accepts (the Unicode standard's table of well-formed
// sequences).
bool validBytes(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len || p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

#if defined(__x86_64__)
// The same table checked sixteen bytes at a time (the lookup method of Keiser and Lemire): the
// high and low half of each byte and the high half of the byte after it each look up which
// faults the pair could be part of; a fault all three name is one. A byte that must be the
// second or third continuation of a sequence (two or three after a lead of three or four bytes)
// is the only pair where "continuation after continuation" is no fault.
__attribute__((target("ssse3"))) bool validBlocks(const unsigned char* p, size_t n) {
  constexpr char kTooShort = 1 << 0;   // a lead or ASCII where a continuation must be
  constexpr char kTooLong = 1 << 1;    // a continuation after ASCII
  constexpr char kOverlong3 = 1 << 2;  // E0 80..9F
  constexpr char kTooLarge = 1 << 3;   // F4 90.. and above
  constexpr char kSurrogate = 1 << 4;  // ED A0..BF
  constexpr char kOverlong2 = 1 << 5;  // C0, C1
  constexpr char kTooLarge1000 = 1 << 6;
  constexpr char kOverlong4 = 1 << 6;  // F0 80..8F
  constexpr char kTwoConts = char(1 << 7);
  constexpr char kCarry = kTooShort | kTooLong | kTwoConts;
  constexpr char kLarge = kCarry | kTooLarge | kTooLarge1000;
  const __m128i byte1_high = _mm_setr_epi8(
      kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTwoConts,
      kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
      kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);
  const __m128i byte1_low =
      _mm_setr_epi8(kCarry | kOverlong3 | kOverlong2 | kOverlong4, kCarry | kOverlong2, kCarry,
                    kCarry, kCarry | kTooLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge,
                    kLarge, kLarge, kLarge | kSurrogate, kLarge, kLarge);
  constexpr char kCont = kTooLong | kOverlong2 | kTwoConts;
  const __m128i byte2_high =
      _mm_setr_epi8(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                    kTooShort, kCont | kOverlong3 | kTooLarge1000 | kOverlong4,
                    kCont | kOverlong3 | kTooLarge, kCont | kSurrogate | kTooLarge,
                    kCont | kSurrogate | kTooLarge, kTooShort, kTooShort, kTooShort, kTooShort);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  __m128i prev = _mm_setzero_si128();
  __m128i error = _mm_setzero_si128();
  // The whole blocks, then the rest followed by zeros (ASCII): a sequence the text leaves
  // unfinished fails on them.
  const size_t whole = n & ~size_t{15};
  alignas(16) unsigned char last[16] = {};
  std::memcpy(last, p + whole, n - whole);
  for (size_t i = 0; i <= whole; i += 16) {
    const __m128i in = i < whole ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))
                                 : _mm_load_si128(reinterpret_cast<const __m128i*>(last));
    const __m128i prev1 = _mm_alignr_epi8(in, prev, 15);
    const __m128i sc = _mm_and_si128(
        _mm_and_si128(_mm_shuffle_epi8(byte1_high, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble)),
                      _mm_shuffle_epi8(byte1_low, _mm_and_si128(prev1, nibble))),
        _mm_shuffle_epi8(byte2_high, _mm_and_si128(_mm_srli_epi16(in, 4), nibble)));
    const __m128i third = _mm_subs_epu8(_mm_alignr_epi8(in, prev, 14), _mm_set1_epi8(0x60));
    const __m128i fourth = _mm_subs_epu8(_mm_alignr_epi8(in, prev, 13), _mm_set1_epi8(0x70));
    const __m128i must23 = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(char(0x80)));
    error = _mm_or_si128(error, _mm_xor_si128(must23, sc));
    prev = in;
  }
  return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}
#endif

}  // namespace

bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
#if defined(__x86_64__)
  static const bool ssse3 = __builtin_cpu_supports("ssse3");
  if (ssse3 && s.size() >= 32) return validBlocks(p, s.size());
#endif
  return validBytes(p, s.size());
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
