#include "base/memory.h"

#include <gtest/gtest.h>

namespace kelpwing::base {
namespace {

// The room grows whatever the text's size and the step, and the text survives the move into it.
TEST(Memory, ReserveLargeKeepsTheTextAndGivesTheRoom) {
  const std::string long_text(3u << 20, 'x');
  struct Case {
    std::string text;
    size_t need;
  };
  const Case cases[] = {
      {"", 100},
      {"Привет", kLargeText - 1},
      {"Привет", kLargeText},
      {std::string(kLargeText + 5, 'a'), (2u << 20) - 1},  // just below one huge page's room
      {std::string(kLargeText + 5, 'a'), 2u << 20},        // just above it
      {long_text, (5u << 20) + 3},
  };
  for (const auto& c : cases) {
    std::string s = c.text;
    ReserveLarge(s, c.need);
    EXPECT_EQ(s, c.text) << c.need;
    EXPECT_GE(s.capacity(), c.need) << c.need;
    s.append(c.need - s.size(), 'z');  // writes the whole room: nothing past it was promised
    EXPECT_EQ(s.size(), c.need);
    EXPECT_EQ(std::string_view(s).substr(0, c.text.size()), c.text);
  }
  std::string big = long_text;
  const char* before = big.data();
  ReserveLarge(big, 10);  // room enough already: nothing moves
  EXPECT_EQ(big.data(), before);
}

TEST(Memory, CopyLargeCopies) {
  for (size_t n : {size_t{0}, size_t{7}, kLargeText, size_t{3} << 20}) {
    std::string text(n, 'q');
    if (n > 0) text.back() = 'w';
    EXPECT_EQ(CopyLarge(text), text) << n;
  }
}

}  // namespace
}  // namespace kelpwing::base
