#include "base/text.h"

#include <gtest/gtest.h>

namespace kelpwing::base::text {
namespace {

TEST(Text, CaseMappingRussianAndLatin) {
  EXPECT_EQ(ToLower("ЩУКИН Ёжик ABC"), "щукин ёжик abc");
  EXPECT_EQ(ToUpper("юлия"), "ЮЛИЯ");
  EXPECT_TRUE(EqualFold("Анна-Мария", "АННА-мария"));
  EXPECT_EQ(ToLower(std::string("a\xFFZ")), std::string("a\xFFz"));  // invalid byte kept
}

TEST(Text, Classes) {
  EXPECT_TRUE(IsLetter(U'ж'));
  EXPECT_TRUE(IsLetter(U'Q'));
  EXPECT_FALSE(IsLetter(U'-'));
  EXPECT_TRUE(IsDigit(U'7'));
  EXPECT_TRUE(IsSpace(0xA0));
  EXPECT_TRUE(IsSpace(0x2003));
  EXPECT_TRUE(IsUpper(U'Ж'));
  EXPECT_TRUE(IsPunct(U'«'));
}

TEST(Text, TrimFieldsCut) {
  EXPECT_EQ(TrimSpace("\xC2\xA0 Иван\t\n"), "Иван");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(Fields("  Иван \u2003 Петров "), (std::vector<std::string>{"Иван", "Петров"}));
  EXPECT_EQ(CutAtBoundary("Привет", 3), "П");  // 'П' is 2 bytes, the 3rd is mid-character
  EXPECT_EQ(CutAtBoundary("abc", 10), "abc");
  EXPECT_EQ(RuneCount("Привет!"), 7u);
  EXPECT_FALSE(ValidUTF8("\xC3"));
  EXPECT_EQ(ToValidUTF8("a\xC3"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace kelpwing::base::text
