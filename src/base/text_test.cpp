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

// The byte-wise check agrees with the decoder on every lead byte followed by the boundary
// values of continuation bytes (what the decoder replaces is exactly what is not valid).
TEST(Text, ValidUTF8AgreesWithTheDecoder) {
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  for (int lead = 0; lead < 256; ++lead) {
    for (unsigned char b : edges) {
      for (unsigned char c : edges) {
        for (unsigned char d : edges) {
          for (size_t len = 1; len <= 4; ++len) {
            const char bytes[] = {char(lead), char(b), char(c), char(d)};
            std::string s(bytes, len);
            ASSERT_EQ(ValidUTF8(s), ToValidUTF8(s) == s)
                << lead << ' ' << int(b) << ' ' << int(c) << ' ' << int(d) << ' ' << len;
          }
        }
      }
    }
  }
  // The same sequences inside longer texts (checked many bytes at a time), across a block
  // boundary and at the very end, where an unfinished sequence must fail.
  const std::string around = "щука 鱼 🐟 pike щука 鱼 🐟 pike щука 鱼 🐟 pike";
  for (int lead = 0x80; lead < 256; ++lead) {
    for (unsigned char b : edges) {
      for (unsigned char c : edges) {
        for (unsigned char d : edges) {
          for (size_t at : {size_t{0}, size_t{14}, around.size()}) {
            for (size_t len = 1; len <= 4; ++len) {
              const char bytes[] = {char(lead), char(b), char(c), char(d)};
              std::string s = around;
              s.insert(at, bytes, len);
              ASSERT_EQ(ValidUTF8(s), ToValidUTF8(s) == s)
                  << lead << ' ' << int(b) << ' ' << int(c) << ' ' << int(d) << ' ' << at;
            }
          }
        }
      }
    }
  }
  EXPECT_TRUE(ValidUTF8("щука \xEF\xBF\xBD \xF4\x8F\xBF\xBF"));
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(ValidUTF8("\xC0\xAF"));      // overlong
}

}  // namespace
}  // namespace kelpwing::base::text
