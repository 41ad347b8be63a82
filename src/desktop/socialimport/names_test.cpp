#include <gtest/gtest.h>

#include "desktop/socialimport/internal.h"
#include "desktop/socialimport/socialimport.h"

namespace kelpwing::socialimport {
namespace {

TEST(LinksTest, NormalizeLink) {
  struct Case {
    const char* network;
    const char* link;
    const char* want;
  };
  const Case cases[] = {
      // one Instagram profile written five ways
      {"instagram", "https://www.instagram.com/Acme.Shop/?igshid=abc#top",
       "instagram.com/acme.shop"},
      {"instagram", "instagram.com/acme.shop", "instagram.com/acme.shop"},
      {"instagram", "http://instagr.am/acme.shop/", "instagram.com/acme.shop"},
      {"instagram", "  https://m.instagram.com/@acme.shop  ", "instagram.com/acme.shop"},
      // a Telegram channel as @name, as its preview page and on the long host
      {"telegram", "@AcmeNews", "t.me/acmenews"},
      {"telegram", "https://t.me/s/AcmeNews", "t.me/acmenews"},
      {"telegram", "https://telegram.me/acmenews/", "t.me/acmenews"},
      {"telegram", "https://www.t.me/acmenews?start=1", "t.me/acmenews"},
      // @ means Telegram only under telegram
      {"vk", "@acme", "@acme"},
      // VK's mobile, Russian-zone and former hosts
      {"vk", "https://m.vk.ru/club123", "vk.com/club123"},
      {"vk", "http://vkontakte.ru/acme", "vk.com/acme"},
      {"vk", "https://vk.com/@acme", "vk.com/acme"},
      {"vk", "VK.COM/Acme/wall-1_2", "vk.com/acme/wall-1_2"},
      {"vk", "https://vk.com/", "vk.com"},
      {"vk", "   ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeLink(c.network, c.link), c.want) << c.network << " " << c.link;
  }
}

TEST(LinksTest, NormalizeINN) {
  EXPECT_EQ(NormalizeINN("7707083893"), "7707083893");
  EXPECT_EQ(NormalizeINN(" 77 07-08 3893 "), "7707083893");
  EXPECT_EQ(NormalizeINN("ИНН 5001-0073-2259"), "500100732259");
  EXPECT_EQ(NormalizeINN("770708389"), "");             // 9 digits
  EXPECT_EQ(NormalizeINN("77070838931"), "");           // 11 digits
  EXPECT_EQ(NormalizeINN("７７０７０８３８９３"), "");  // full-width digits are not ASCII
  EXPECT_EQ(NormalizeINN(""), "");
}

TEST(NamesTest, CleanAndDisplay) {
  EXPECT_EQ(CleanName("Иванов Иван Иванович (генеральный директор) "), "Иванов Иван Иванович");
  EXPECT_EQ(CleanName("  Петров \t  Пётр  "), "Петров Пётр");
  EXPECT_EQ(CleanName("ООО Ромашка"), "");
  EXPECT_EQ(CleanName("ип Сидоров Пётр"), "");
  EXPECT_EQ(CleanName("Иванов"), "");
  EXPECT_EQ(CleanName("Иванов 2 Иван"), "");
  EXPECT_EQ(CleanName("Иванов «Иван»"), "");
  EXPECT_EQ(CleanName("(директор)"), "");

  EXPECT_EQ(DisplayName("иванов-петров иван"), "Иванов-Петров Иван");
  EXPECT_EQ(DisplayName("ИВАНОВ ИВАН (директор)"), "Иванов Иван");
  EXPECT_EQ(DisplayName("ооо  ромашка"), "Ооо Ромашка");  // not a person: collapsed text

  EXPECT_EQ(personKey("Петрова Алёна (учредитель) "), "петрова алена");
  EXPECT_EQ(personKey("ПЕТРОВА   алена"), "петрова алена");
  EXPECT_EQ(personKey("Ромашка"), "ромашка");
  EXPECT_EQ(personKey("  "), "");
}

TEST(NamesTest, BoardPeopleOrderAndDeduplication) {
  std::map<std::string, base::Json> cells;
  cells["lpr"] = base::Json::parse(
      R"({"people":[{"name":"Сидоров Пётр"},{"title":"x"},7],"executives":[{"name":"петрова алёна"}]})");
  cells["decision_makers"] = base::Json::parse(
      R"({"founders":["Иванов Иван (учредитель) ","ООО Ромашка"],"executives":["Петрова Алёна"]})");
  cells["lpr_contacts"] = base::Json::parse(R"(["Кузнецов Олег"])");  // not an object
  EXPECT_EQ(boardPeople(cells),
            (std::vector<std::string>{"Петрова Алёна", "Иванов Иван", "Сидоров Пётр"}));
}

TEST(NamesTest, CellString) {
  std::map<std::string, base::Json> cells = {
      {"int", 7707083893}, {"whole", 7707083893.0}, {"frac", 1.5},  {"big", 1e20},
      {"text", "  x y "},  {"null", nullptr},       {"bool", true},
  };
  EXPECT_EQ(cellString(cells, "int"), "7707083893");
  EXPECT_EQ(cellString(cells, "whole"), "7707083893");
  EXPECT_EQ(cellString(cells, "frac"), "1.5");
  EXPECT_EQ(cellString(cells, "big"), "100000000000000000000");
  EXPECT_EQ(cellString(cells, "text"), "x y");
  EXPECT_EQ(cellString(cells, "null"), "");
  EXPECT_EQ(cellString(cells, "absent"), "");
  EXPECT_EQ(cellString(cells, "bool"), "true");
}

}  // namespace
}  // namespace kelpwing::socialimport
