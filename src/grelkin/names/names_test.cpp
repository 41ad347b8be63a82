#include "grelkin/names/names.h"

#include <gtest/gtest.h>

#include "grelkin/names/tables.h"

namespace grelkin::names {
namespace {

using Strings = std::vector<std::string>;

TEST(NamesTest, Split) {
  struct Case {
    std::string in;
    bool surname_first;
    SplitName want;
  };
  const Case cases[] = {
      {"Иванов", false, {}},
      {"  ", false, {}},
      {"Иванов Иван Иванович", false, {"Иванов Иван Иванович", "Иванов", "Иван", true}},
      {"Иванов Иван Иванович", true, {"Иванов Иван Иванович", "Иван", "Иванов", true}},
      {"  Анна-Мария  Щукина, директор ",
       false,
       {"Анна-Мария  Щукина, директор", "Анна-Мария", "Щукина", true}},
      {"Ёжиков Alexey", true, {"Ёжиков Alexey", "Alexey", "Ёжиков", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = Split(c.in, c.surname_first);
    EXPECT_EQ(got.ok, c.want.ok);
    EXPECT_EQ(got.full, c.want.full);
    EXPECT_EQ(got.first, c.want.first);
    EXPECT_EQ(got.last, c.want.last);
  }
}

TEST(NamesTest, CleanToken) {
  EXPECT_EQ(CleanToken(" Щёкин-2! "), "щекин-");
  EXPECT_EQ(CleanToken("ЁЛКА"), "елка");
  EXPECT_EQ(CleanToken("O'Brien"), "obrien");
}

TEST(NamesTest, Transliterate) {
  struct Case {
    std::string in;
    int limit;
    Strings want;
  };
  const Case cases[] = {
      {"Щукин", 8, {"shchukin", "schukin"}},
      {"Юлия", 8, {"yuliya", "yuliia", "iuliya", "iuliia"}},
      {"Анна-Мария", 8, {"annamariya", "annamariia"}},
      {"Ivan-Petrov", 8, {"ivanpetrov"}},
      {"Подъячев", 0, {"podyachev", "podyachyev", "podiachev", "podiachyev"}},
      {"Юлия", 2, {"yuliya", "yuliia"}},
      {"!!", 8, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Transliterate(c.in, c.limit), c.want);
  }
  // Many two-way letters: the prefixes are capped, so the limit bounds the work and the result.
  EXPECT_EQ(Transliterate("йыйыйыйыйыйыйыйыйыйы", 3).size(), 3u);
}

TEST(NamesTest, Variants) {
  EXPECT_EQ(Variants("Юлия", true, 8),
            (Strings{"yuliya", "yulia", "iulia", "julia", "yuliia", "iuliya", "iuliia"}));
  EXPECT_EQ(Variants("Юлия", false, 8), (Strings{"yuliya", "yuliia", "iuliya", "iuliia"}));
  EXPECT_EQ(Variants("ЮЛИЯ", true, 3), (Strings{"yuliya", "yulia", "iulia"}));
  EXPECT_EQ(Variants("Пётр", true, 8), (Strings{"petr", "pyotr", "peter", "pyetr"}));
  EXPECT_EQ(Variants("Zhenya", true, 8), (Strings{"zhenya"}));
}

TEST(NamesTest, TablesAreComplete) {
  EXPECT_EQ(tables::FirstNames().size(), 54u);
  EXPECT_EQ(tables::Transliteration().size(), 32u);
  for (const auto& n : tables::FirstNames()) {
    EXPECT_EQ(CleanToken(n.name), n.name);
    EXPECT_FALSE(FirstNameForms(n.name).empty()) << n.name;
  }
  EXPECT_TRUE(FirstNameForms("иваныч").empty());
}

TEST(NamesTest, SearchQueries) {
  EXPECT_EQ(SearchQueries("Иван Петров", false, 8),
            (Strings{"Иван Петров", "Петров", "petrov", "pyetrov", "ivan petrov", "ivan pyetrov",
                     "ivanpetrov", "ivanpyetrov"}));
  EXPECT_EQ(SearchQueries("Alexey   Smirnov", false, 8),
            (Strings{"Alexey Smirnov", "Smirnov", "smirnov", "alexey smirnov", "alexeysmirnov"}));
  EXPECT_EQ(SearchQueries("Петров Иван Сергеевич", true, 8).at(1), "Петров");
  EXPECT_TRUE(SearchQueries("Петров", false, 8).empty());
}

TEST(NamesTest, NormalizeAndTokens) {
  EXPECT_EQ(Normalize("  Ёлкин_Ivan.Petrov@Mail!!  —  Директор "),
            "елкин_ivan.petrov@mail директор");
  EXPECT_EQ(NameTokens("Иван и Марья, The Company"), (Strings{"иван", "марья", "company"}));
  EXPECT_TRUE(NameTokens(" !! ").empty());
}

TEST(NamesTest, MatchScore) {
  struct Case {
    std::string query, row, user, full;
    int want;
  };
  const Case cases[] = {
      {"ivan petrov", "", "ivan.petrov", "", 80},
      {"Ivan Petrov", "", "ivan_p", "Иван Петров | Ivan Petrov", 90},
      {"Иван Петров", "", "ivan_p", "Иван  Пётров", 100},
      {"ivan.petrov", "", "IVAN.PETROV", "", 100},
      {"ivan petrov", "", "ivan", "Sidorov", 0},
      {"petrov", "", "x", "Petrov", 100},
      {"petrov!", "", "x", "Petrov Ivan", 90},
      {"Иван и Петров", "", "x", "петров, иван", 80},
      {"petrov", "CEO petrov group", "x", "Ivan", 90},
      {"the petrov", "", "x", "Petrov", 70},
      {"the petrov", "", "x", "Petrov Group", 55},
      {"!!!", "", "x", "y", 0},
      {"the", "", "the", "y", 100},
      {"и the", "", "x", "y", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " / " + c.user + " / " + c.full);
    EXPECT_EQ(MatchScore(c.query, c.row, c.user, c.full), c.want);
  }
}

TEST(NamesTest, Confidence) {
  struct Case {
    std::string person;
    bool surname_first;
    std::string user, full, row;
    std::string want;
  };
  const Case cases[] = {
      {"Иван Петров", false, "ivanpetrov_88", "", "", "high"},
      {"Петров Юлия", true, "julia.kids", "", "cool yuliapetrova", "high"},
      {"Петров Юлия", true, "shop", "", "petrova store", "medium"},
      {"Петров Юлия", true, "x.julia_petrova", "", "", "high"},
      {"Петров Юлия", true, "shop", "Юлия Петрова", "", "high"},
      {"Иван Петров", false, "", "Петров", "", "medium"},
      {"Иван Иванов", false, "", "Иванов", "", "medium"},
      {"Иван Иванов", false, "", "Иван Иванов", "", "high"},
      {"Иван Петров", false, "vanya", "Иван Сидоров", "", "low"},
      {"Петров", false, "petrov", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.person + " / " + c.user + " / " + c.full);
    EXPECT_EQ(Confidence(c.person, c.surname_first, 8, c.user, c.full, c.row), c.want);
  }
}

}  // namespace
}  // namespace grelkin::names
