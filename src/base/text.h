// UTF-8 text helpers (Russian and Latin) on utf8proc. Invalid bytes are kept as they are by the
// mapping functions and count as one non-letter character each.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelpwing::base::text {

using Rune = char32_t;
inline constexpr Rune kReplacement = 0xFFFD;

// Decodes text into code points; invalid bytes become U+FFFD.
std::vector<Rune> Runes(std::string_view s);
// Encodes one code point / many code points as UTF-8.
void AppendRune(std::string& out, Rune r);
std::string FromRunes(const std::vector<Rune>& runes);
// Number of code points.
size_t RuneCount(std::string_view s);
bool ValidUTF8(std::string_view s);
// Replaces invalid sequences with U+FFFD.
std::string ToValidUTF8(std::string_view s);

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
Rune ToLower(Rune r);
Rune ToUpper(Rune r);
bool IsLetter(Rune r);
bool IsDigit(Rune r);  // decimal digits of any script
bool IsSpace(Rune r);  // Unicode white space
bool IsUpper(Rune r);
bool IsPunct(Rune r);

// Removes Unicode white space from both ends.
std::string_view TrimSpace(std::string_view s);
// Splits on runs of Unicode white space; no empty fields.
std::vector<std::string> Fields(std::string_view s);
// Case-insensitive (simple case folding) comparison.
bool EqualFold(std::string_view a, std::string_view b);
// The longest prefix of s that is at most max_bytes long and ends on a character boundary.
std::string_view CutAtBoundary(std::string_view s, size_t max_bytes);

// Whether s holds a control character (U+0000 to U+001F or U+007F). Values that go into HTTP
// header fields (tokens, chat ids) never may: a CR or LF there starts a header line of its own.
bool HasControl(std::string_view s);
// The refusal of such a value of the named field, for the user (Russian).
std::string ControlRefusal(std::string_view field);

// A duration as text in the compact form 1m0s, 1m30s, 1.5s, 300ms, 0s.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace kelpwing::base::text
