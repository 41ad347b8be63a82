// The data behind names: transliteration table, usual Latin forms of first names, stop words.
#pragma once

#include <string_view>
#include <vector>

namespace grelkin::names::tables {

struct Letter {
  std::string_view letter;                  // a Russian lower-case letter (never ё)
  std::vector<std::string_view> spellings;  // its Latin spellings, in order of preference
};

struct FirstName {
  std::string_view name;                // cleaned Cyrillic first name
  std::vector<std::string_view> forms;  // its usual Latin forms, in order
};

const std::vector<Letter>& Transliteration();
const std::vector<FirstName>& FirstNames();
const std::vector<std::string_view>& StopWords();

}  // namespace grelkin::names::tables
