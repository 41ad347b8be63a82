// The rules behind downloads and the web view's languages, without a window (the window itself:
// downloads_window_test.cpp).
#include "desktop/shell/downloads.h"

#include <gtest/gtest.h>

#include "desktop/shell/languages.h"

namespace kelpwing::shell {
namespace {

TEST(Downloads, OnlyTheEmbeddedUIDownloadsItsOwnData) {
  struct Case {
    const char* page;
    const char* target;
    bool allowed;
  } cases[] = {
      {"kelpwing://app/w/acme/boards/b1", "blob:kelpwing://app/4f0c-11", true},
      {"kelpwing://app/", "data:text/csv;base64,aW5uCg==", true},
      {"kelpwing://app", "kelpwing://app/assets/companies.csv", true},
      // A blob of another origin, the network, local files.
      {"kelpwing://app/", "blob:https://evil.example/4f0c", false},
      {"kelpwing://app/", "https://example.com/file.csv", false},
      {"kelpwing://app/", "file:///etc/passwd", false},
      {"kelpwing://application/", "data:text/plain,x", false},
      // Pages that are not the embedded UI, whatever they download.
      {"https://oauth.vk.com/blank.html", "data:text/plain,x", false},
      {"https://oauth.vk.com/blank.html", "blob:kelpwing://app/4f0c", false},
      {"about:blank", "kelpwing://app/x.csv", false},
      {"", "data:text/plain,x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(downloads::Allowed(c.page, c.target), c.allowed) << c.page << " " << c.target;
  }
}

TEST(Downloads, SaveDialogSuggestsTheFileNameOnly) {
  auto o = downloads::SaveOptions("export.CSV", false);
  EXPECT_EQ(o.title, "Сохранить файл");
  EXPECT_EQ(o.button, "Сохранить");
  EXPECT_EQ(o.file_name, "export.CSV");
  ASSERT_EQ(o.filters.size(), 1u);
  EXPECT_EQ(o.filters[0].name, "CSV");
  EXPECT_EQ(o.filters[0].pattern, "*.csv");

  EXPECT_EQ(downloads::SaveOptions("../../.bashrc", true).file_name, ".bashrc");
  EXPECT_EQ(downloads::SaveOptions("..\\x\\лиды.csv", true).file_name, "лиды.csv");
  EXPECT_EQ(downloads::SaveOptions("", true).file_name, "download");
  EXPECT_EQ(downloads::SaveOptions("a/..", true).file_name, "download");
  EXPECT_EQ(downloads::SaveOptions("x", true).title, "Save file");
  // No filter for a name without a plain extension.
  EXPECT_TRUE(downloads::SaveOptions(".bashrc", true).filters.empty());
  EXPECT_TRUE(downloads::SaveOptions("report", true).filters.empty());
  EXPECT_TRUE(downloads::SaveOptions("a.*", true).filters.empty());
}

TEST(Languages, LocaleNamesBecomeTags) {
  std::vector<std::string> names = {"ru_RU.UTF-8", "ru_RU", "ru.UTF-8", "ru", "C.UTF-8", "C"};
  EXPECT_EQ(LanguageTags(names), (std::vector<std::string>{"ru-RU", "ru"}));
  names = {"sr_RS@latin", "en_US.ISO-8859-1", "POSIX", "", "x\"y"};
  EXPECT_EQ(LanguageTags(names), (std::vector<std::string>{"sr-RS", "en-US"}));
}

}  // namespace
}  // namespace kelpwing::shell
