// Package-private parts of the agent chat session: the first prompt's pieces, shared with the
// tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/turns.h"

namespace kelpwing::chat {

// The first prompt: the instructions, the user's own, the history, then the board's state and
// the turn's text.
std::string composePrompt(std::string_view user_instructions, std::string_view history,
                          std::string_view summary, std::string_view turn);
// The history as "Пользователь: ..." / "Ты: ..." paragraphs.
std::string renderHistory(const std::vector<api::Message>& records);

}  // namespace kelpwing::chat
