#include "base/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kelpwing::base {
namespace {

TEST(Random, HexOfTheAskedLengthAndNeverRepeated) {
  // 4096 bytes is more than one getrandom call returns at a time.
  for (size_t n : {size_t{0}, size_t{1}, size_t{16}, size_t{4096}}) {
    std::string hex = RandomHex(n);
    ASSERT_EQ(hex.size(), 2 * n);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(seen.insert(RandomHex(16)).second);
  // A long value uses every digit: the bytes are not left zero past a short read.
  std::string long_hex = RandomHex(4096);
  EXPECT_EQ(std::set<char>(long_hex.begin(), long_hex.end()).size(), 16u);
  EXPECT_NE(long_hex.substr(4096), std::string(4096, '0'));
}

TEST(Random, SameSecret) {
  struct Case {
    std::string_view got, want;
    bool same;
  } cases[] = {
      {"", "", true},        {"abc", "abc", true},
      {"abc", "abd", false}, {"xbc", "abc", false},
      {"ab", "abc", false},  {"abcd", "abc", false},
      {"", "a", false},      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameSecret(c.got, c.want), c.same) << c.got << " / " << c.want;
  }
}

}  // namespace
}  // namespace kelpwing::base
