#include "desktop/shell/links.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/shell/fake.h"

namespace kelpwing::shell {
namespace {

TEST(Links, OnlyWellFormedWebAndMailAddressesOpen) {
  struct Case {
    std::string url;
    bool ok;
    const char* error;  // how the message starts when refused
  } cases[] = {
      {"https://kelpwing.example/help?q=1", true, ""},
      {"http://example.com", true, ""},
      {"HTTPS://example.com", true, ""},
      {"mailto:sales@example.com", true, ""},
      {"https://пример.рф/путь", true, ""},
      {"file:///etc/passwd", false, "refusing to open \"file\" address"},
      {"javascript:alert(1)", false, "refusing to open \"javascript\" address"},
      {"FILE:///etc/passwd", false, "refusing to open \"file\" address"},
      {"не адрес", false, "неверный адрес: "},
      {"not a url", false, "неверный адрес: "},
      {"https://example.com/a b", false, "неверный адрес: "},
      {"https://example.com/\ta", false, "неверный адрес: "},
      {"1http://example.com", false, "неверный адрес: "},
      {"", false, "неверный адрес: "},
      {std::string("https://a\0b", 11), true, ""},  // not a blank: the browser's to refuse
  };
  for (const auto& c : cases) {
    auto st = CheckLink(c.url);
    EXPECT_EQ(st.has_value(), c.ok) << c.url;
    if (!st) {
      EXPECT_TRUE(st.error().Message().starts_with(c.error)) << st.error().Message();
    }
  }
}

TEST(Links, TheFakeShellKeepsTheRule) {
  FakeShell fake;
  EXPECT_TRUE(fake.OpenURL("mailto:sales@example.com"));
  EXPECT_FALSE(fake.OpenURL("file:///etc/passwd"));
  EXPECT_FALSE(fake.OpenURL("not a url"));
  EXPECT_EQ(fake.OpenedURLs(), std::vector<std::string>{"mailto:sales@example.com"});
}

}  // namespace
}  // namespace kelpwing::shell
