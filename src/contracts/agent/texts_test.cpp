#include "contracts/agent/texts.h"

#include <gtest/gtest.h>

namespace kelpwing::contracts::agent {
namespace {

TEST(Texts, CompiledInSetDecodes) {
  const TextSet& t = Texts();
  EXPECT_EQ(t.max_steps, 40);
  EXPECT_EQ(t.default_max_output_tokens, 4096);
  EXPECT_TRUE(t.user_instructions.ends_with("выше):\n"));
  EXPECT_EQ(t.tool_interrupted,
            "Ход прерван до результата инструмента; действие могло выполниться частично.");
  EXPECT_EQ(t.statuses.at("turn_moved"), "Ход продолжает другой процесс.");
  EXPECT_EQ(t.Error("quota_exhausted"), "Квота ИИ исчерпана.");
  EXPECT_EQ(t.Error("no_such_code"), "Ход прервался из-за ошибки. Попробуйте ещё раз.");
}

TEST(Texts, BrokenDocumentNamesTheFile) {
  for (std::string_view doc :
       {"{not json", "[]", R"({"max_steps": "forty"})", R"({"errors": {"default": 1}})"}) {
    auto t = ParseTextSet(doc);
    ASSERT_FALSE(t) << doc;
    EXPECT_TRUE(t.error().Message().starts_with("contracts/agent/texts.json: "))
        << t.error().Message();
  }
}

}  // namespace
}  // namespace kelpwing::contracts::agent
