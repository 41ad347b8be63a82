// The chat request and the first prompt. The session itself is tested end to end through the
// real executable (src/app/headless_chat_test.cpp).
#include "desktop/chat/agentchat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/chat/agentchat_internal.h"

namespace kelpwing::chat {
namespace {

using testing::HasSubstr;

TEST(ParseRequest, ReadsEveryMemberWithoutRegardToCase) {
  auto r = ParseRequest(R"({"command":"chat","THREAD_ID":" c-1 ","Dataset_Id":"d-1",
    "agent":"codex","model":"m","auth_token":"t","base_url":"http://x","user_instructions":"u",
    "vk_access_token":"vk","message":"hi","agent_env":{"A":"1","B":""},"unknown":[1],
    "Tool_Budget_Seconds":30})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->thread_id, " c-1 ");  // trimmed where it is used
  EXPECT_EQ(r->dataset_id, "d-1");
  EXPECT_EQ(r->agent, "codex");
  EXPECT_EQ(r->model, "m");
  EXPECT_EQ(r->auth_token, "t");
  EXPECT_EQ(r->base_url, "http://x");
  EXPECT_EQ(r->user_instructions, "u");
  EXPECT_EQ(r->vk_access_token, "vk");
  EXPECT_EQ(r->message, "hi");
  EXPECT_EQ(r->agent_env, (std::map<std::string, std::string>{{"A", "1"}, {"B", ""}}));
  EXPECT_EQ(r->tool_budget_seconds, 30);

  auto empty = ParseRequest(R"({"thread_id":null,"agent_env":null})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->thread_id, "");
  EXPECT_TRUE(empty->agent_env.empty());
}

TEST(ParseRequest, MembersOfTheWrongType) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"thread_id":5})", R"(поле "thread_id" должно быть строкой, а не число)"},
      {R"({"message":["a"]})", R"(поле "message" должно быть строкой, а не список)"},
      {R"({"auth_token":true})",
       R"(поле "auth_token" должно быть строкой, а не логическое значение)"},
      {R"({"agent_env":"A=1"})",
       R"(поле "agent_env" должно быть объектом, а не значение другого типа)"},
      {R"({"agent_env":{"A":1}})", R"(значение "A" в "agent_env" должно быть строкой, а не число)"},
      {R"([1])", "ожидался JSON-объект"},
      {R"({"tool_budget_seconds":"45"})",
       R"(поле "tool_budget_seconds" должно быть целым числом секунд от 1 до 3600)"},
      {R"({"tool_budget_seconds":0})",
       R"(поле "tool_budget_seconds" должно быть целым числом секунд от 1 до 3600)"},
  };
  for (const auto& c : cases) {
    auto r = ParseRequest(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Message(), c.error) << c.text;
  }
  EXPECT_FALSE(ParseRequest("{"));
}

TEST(Prompt, HistoryText) {
  EXPECT_EQ(renderHistory({}), "");
  EXPECT_EQ(renderHistory({{"user", " привет \n"}, {"assistant", "здравствуйте"}, {"tool", "x"}}),
            "Пользователь: привет\n\nТы: здравствуйте\n\nПользователь: x\n\n");
}

TEST(Prompt, FirstPrompt) {
  const std::string& base = AgentInstructions();
  EXPECT_THAT(base, HasSubstr("get_customer_profile"));
  EXPECT_THAT(base, HasSubstr("open_social_login"));
  EXPECT_THAT(base, HasSubstr("export_local_table"));

  EXPECT_EQ(composePrompt("", " ", "", "найди"), base + "\n\nнайди");
  EXPECT_EQ(composePrompt("  будь краток ", "", " СОСТОЯНИЕ ", "найди"),
            base + "\n\nДополнительно от пользователя:\nбудь краток\n\nСОСТОЯНИЕ\n\nнайди");
  EXPECT_EQ(composePrompt("", renderHistory({{"user", "a"}, {"assistant", "b"}}), "", "c"),
            base +
                "\n\nЭтот диалог уже шёл раньше. Вот он, для контекста:\nПользователь: a\n\nТы: "
                "b\n\nc");
}

}  // namespace
}  // namespace kelpwing::chat
