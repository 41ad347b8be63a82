#include <gtest/gtest.h>

#include "desktop/socialimport/socialimport.h"

namespace kelpwing::socialimport {
namespace {

BoardRow row(const char* cells_json) {
  return base::Json{{"row_key", "k"}, {"cells", base::Json::parse(cells_json)}}.get<BoardRow>();
}

TEST(ExportTest, OnlyHeaderWhenNoRowHasALink) {
  auto r = Export({row(R"({"inn":"7707083893","company_name":"Ромашка","site":"x.ru"})")});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->bytes, "inn,company,telegram,instagram,vk,people\n");
  EXPECT_EQ(r->count, 0);
}

TEST(ExportTest, RecordsQuotingAndPeople) {
  auto r = Export({
      row(R"({"inn":7707083893,"company_name":"Ромашка, ООО","vk":" https://vk.com/romashka ",
              "lpr":{"people":[{"name":"Сидоров Пётр"}],"executives":[{"name":"Петрова Алёна"}]},
              "decision_makers":{"founders":["Иванов Иван (учредитель) "],
                                 "executives":["петрова алёна","ООО Ромашка"]}})"),
      row(R"({"company_name":"Без ссылок"})"),
      row(R"({"inn":" 500100732259 ","company_name":"Лютик; \"Цветы\"","telegram":"@lutik",
              "instagram":"\\."})"),
      row(R"({"company_name":" Ведущий пробел","instagram":"https://instagram.com/a"})"),
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->count, 3);
  EXPECT_EQ(r->bytes,
            "inn,company,telegram,instagram,vk,people\n"
            "7707083893,\"Ромашка, ООО\",,,https://vk.com/romashka,"
            "петрова алёна; Иванов Иван; Сидоров Пётр\n"
            "500100732259,\"Лютик; \"\"Цветы\"\"\",@lutik,\"\\.\",,\n"
            ",Ведущий пробел,,https://instagram.com/a,,\n");
}

TEST(ExportTest, SemicolonAloneIsNotQuoted) {
  BoardRow r1;
  r1.cells = {{"company_name", "А;Б"}, {"vk", "vk.com/a"}};
  BoardRow r2;
  r2.cells = {{"vk", "vk.com/b"},
              {"decision_makers", base::Json::parse(R"({"people":["Ли Бо"]})")}};
  auto r = Export({r1, r2});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->bytes,
            "inn,company,telegram,instagram,vk,people\n"
            ",А;Б,,,vk.com/a,\n"
            ",,,,vk.com/b,Ли Бо\n");
}

}  // namespace
}  // namespace kelpwing::socialimport
