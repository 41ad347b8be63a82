// Person names: the small toolkit that bridges Russian full names (mostly Cyrillic) and the way
// the same people write themselves on social networks (Latin letters, nicknames, glued words).
// Splitting a full name, cleaning and transliterating tokens, usual Latin forms of frequent
// first names, search queries for a person, and scoring a found account against the person.
//
// Every function is pure and never fails; the only state is the tables and the compiled
// patterns, fixed at start. Safe to call from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace grelkin::names {

// Confidence levels.
inline constexpr std::string_view kHigh = "high";
inline constexpr std::string_view kMedium = "medium";
inline constexpr std::string_view kLow = "low";

struct SplitName {
  std::string full;   // the input trimmed of white space
  std::string first;  // the first name as written
  std::string last;   // the surname as written
  bool ok = false;    // false when the name has fewer than two name tokens (all fields empty)
};

// Splits a full name into first name and surname: the first two runs of letters (Latin or
// Cyrillic) and hyphens, in the order "first surname", or "surname first" when surname_first is
// set. Further tokens (a patronymic) are ignored.
SplitName Split(std::string_view full_name, bool surname_first);

// Trims, lower-cases, turns ё into е and drops every character that is not a Russian or Latin
// lower-case letter or a hyphen.
std::string CleanToken(std::string_view token);

// Latin spellings of a token, at most `limit` of them (8 when limit < 1). A token already in
// Latin letters gives itself without hyphens.
std::vector<std::string> Transliterate(std::string_view token, int limit);

// Latin forms of a token: with use_table, the usual forms of a known first name come first;
// then its transliterations. At most `limit` forms when limit > 0.
std::vector<std::string> Variants(std::string_view token, bool use_table, int limit);

// Search queries to try for a person, in order (see the .cpp for the exact list). Empty when
// the name cannot be split.
std::vector<std::string> SearchQueries(std::string_view full_name, bool surname_first, int limit);

// The comparison form of a text: lower-case, ё as е, runs of characters other than digits,
// Latin and Russian letters, ".", "_" and "@" as one space, trimmed.
std::string Normalize(std::string_view text);

// The words of Normalize(text) without the stop words.
std::vector<std::string> NameTokens(std::string_view text);

// How well an account (username, full name, text of the result row) answers a query: 0..100.
int MatchScore(std::string_view query, std::string_view row_text, std::string_view username,
               std::string_view full_name);

// How sure we are that an account belongs to the person: kHigh, kMedium or kLow; empty when the
// person's name cannot be split.
std::string Confidence(std::string_view person, bool surname_first, int limit,
                       std::string_view username, std::string_view full_name,
                       std::string_view row_text);

// The usual Latin forms of a cleaned Cyrillic first name, in order; empty when unknown.
std::span<const std::string_view> FirstNameForms(std::string_view cleaned);

}  // namespace grelkin::names
