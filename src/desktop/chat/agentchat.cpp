#include "desktop/chat/agentchat.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

#include "agent/acp/registry.h"
#include "agent/acp/session.h"
#include "api/client.h"
#include "base/defer.h"
#include "base/text.h"
#include "desktop/chat/agentchat_internal.h"
#include "desktop/chat/mcphost.h"
#include "desktop/localstore/localstore.h"
#include "desktop/localtools/localtools.h"
#include "platform/files.h"

namespace kelpwing::chat {

using base::Context;
using base::Fail;
using base::Json;

namespace {

// Work that must end after a cancellation (saving the answer, removing a turn's columns).
constexpr auto kDetachedLimit = std::chrono::seconds(15);

const char* typeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return "логическое значение";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "число";
    case Json::value_t::array:
      return "список";
    case Json::value_t::object:
      return "объект";
    default:
      return "значение другого типа";
  }
}

// Where the agent runs: the local data folder, else the home folder, else the temporary folder.
std::string workDir(const std::string& data_dir) {
  if (!data_dir.empty()) return data_dir;
  if (auto home = platform::HomeDir(); home && !home->empty()) return platform::PathToUTF8(*home);
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  return ec ? std::string() : platform::PathToUTF8(tmp);
}

// The emitter as a shared sink for the parts that keep one; Run outlives them all.
std::shared_ptr<agent::events::StatusSink> borrowed(agent::events::Emitter& em) {
  return std::shared_ptr<agent::events::StatusSink>(std::shared_ptr<void>(), &em);
}

}  // namespace

base::Result<Request> ParseRequest(std::string_view text) {
  auto parsed = base::ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  return ReadRequest(*parsed);
}

base::Result<Request> ReadRequest(const Json& obj) {
  if (!obj.is_object()) return Fail("ожидался JSON-объект");
  Request r;
  auto text = [&](std::string_view name, std::string& out) -> base::Status {
    const Json* m = base::FindMember(obj, name);
    if (m == nullptr || m->is_null()) return {};
    if (!m->is_string()) {
      return Fail(
          fmt::format("поле {} должно быть строкой, а не {}", base::Quote(name), typeName(*m)));
    }
    out = m->get<std::string>();
    return {};
  };
  for (auto [name, field] : {std::pair{"thread_id", &r.thread_id},
                             {"dataset_id", &r.dataset_id},
                             {"agent", &r.agent},
                             {"model", &r.model},
                             {"auth_token", &r.auth_token},
                             {"base_url", &r.base_url},
                             {"user_instructions", &r.user_instructions},
                             {"vk_access_token", &r.vk_access_token},
                             {"message", &r.message}}) {
    if (auto st = text(name, *field); !st) return Fail(st.error());
  }
  // Both go into the server's request headers.
  for (auto [name, field] : {std::pair{"thread_id", &r.thread_id}, {"auth_token", &r.auth_token}}) {
    if (base::text::HasControl(*field)) return Fail(base::text::ControlRefusal(name));
  }
  if (const Json* b = base::FindMember(obj, "tool_budget_seconds"); b != nullptr && !b->is_null()) {
    if (!b->is_number_integer() || b->get<int64_t>() < 1 || b->get<int64_t>() > 3600) {
      return Fail("поле \"tool_budget_seconds\" должно быть целым числом секунд от 1 до 3600");
    }
    r.tool_budget_seconds = b->get<int64_t>();
  }
  if (const Json* env = base::FindMember(obj, "agent_env"); env != nullptr && !env->is_null()) {
    if (!env->is_object()) {
      return Fail(fmt::format("поле \"agent_env\" должно быть объектом, а не {}", typeName(*env)));
    }
    for (const auto& [k, v] : env->items()) {
      if (!v.is_string()) {
        return Fail(fmt::format("значение {} в \"agent_env\" должно быть строкой, а не {}",
                                base::Quote(k), typeName(v)));
      }
      r.agent_env[k] = v.get<std::string>();
    }
  }
  return r;
}

base::Status Run(const Context& ctx, agent::events::Emitter& em,
                 agent::dispatcher::Dispatcher& disp, std::shared_ptr<social::Browser> browser,
                 const Request& req) {
  // Opening: each failure here ends the session before "chat_ready".
  const std::string chat_id(base::text::TrimSpace(req.thread_id));
  if (chat_id.empty()) {
    std::string msg = "Не передан thread_id — сначала создайте чат.";
    em.Error(msg);
    return Fail(msg);
  }
  const std::string kind = req.agent.empty() ? "claude" : req.agent;
  if (std::ranges::find(agent::acp::kKinds, kind) == std::end(agent::acp::kKinds)) {
    std::string msg = fmt::format("Неизвестный агент {}.", base::Quote(kind));
    em.Error(msg);
    return Fail(msg);
  }
  if (agent::acp::Status st = agent::acp::StatusOf(kind); !st.ready) {
    em.Status("agent_missing", Json{{"agent", kind},
                                    {"label", st.label},
                                    {"package", st.package},
                                    {"installable", st.installable},
                                    {"message", st.detail}});
    return Fail(fmt::format("agent {} is not ready", kind));
  }

  auto backend = api::Client::New(req.base_url, req.auth_token);
  backend->BindChat(chat_id);

  std::shared_ptr<localstore::Store> store;
  if (auto opened = localstore::Store::Open()) {
    store = std::move(*opened);
  } else {
    em.Status("warning", Json{{"message", fmt::format("Локальное хранилище недоступно: {}",
                                                      opened.error().Message())}});
  }
  // Whatever happens from here on, the store is closed last.
  base::Defer close_store([&] {
    if (store) store->Close();
  });

  auto sink = borrowed(em);
  auto filler = std::make_shared<social::Filler>(social::Filler::Deps{
      .api = backend,
      .store = store,
      .browser = std::move(browser),
      .emit = sink,
      .vk_token = req.vk_access_token,
      .budget = std::chrono::seconds(req.tool_budget_seconds),
  });
  auto tools = std::make_shared<localtools::State>(
      localtools::State::Deps{backend, store, sink, filler, filler, chat_id, req.dataset_id});

  auto host = McpHost::Start(localtools::Handler(tools), backend, chat_id);
  if (!host) {
    std::string msg = fmt::format("Не поднялся сервер инструментов: {}", host.error().Message());
    em.Error(msg);
    return Fail(msg);
  }

  std::string data_dir;
  if (auto dir = localstore::DataDir()) data_dir = platform::PathToUTF8(*dir);
  // The agent's own session of this chat's earlier run, which it may continue.
  std::string earlier_session;
  if (store) earlier_session = store->AgentSession(chat_id, kind).value_or("");

  auto session = agent::acp::Open(
      ctx, agent::acp::OpenOptions{
               .kind = kind,
               .model = req.model,
               .cwd = workDir(data_dir),
               .env = req.agent_env,
               .trace_dir = data_dir,
               .resume_session = earlier_session,
               .mcp_servers = {std::string(kBackendServer), std::string(kLocalServer)},
               .mcp = McpServers(em, **host),
               .emit = &em,
               .disp = &disp,
           });
  if (!session) {
    em.Error(session.error().Message());
    return Fail(session.error());
  }
  agent::acp::Session& agent = **session;
  if (store && agent.SessionId() != earlier_session) {
    if (auto kept = store->SetAgentSession(chat_id, kind, agent.SessionId()); !kept) {
      em.Status(
          "warning",
          Json{{"message", fmt::format("Не сохранил сессию агента: {}", kept.error().Message())}});
    }
  }

  std::vector<api::Message> history;
  if (auto listed = backend->ListMessages(ctx, chat_id)) {
    history = std::move(*listed);
  } else {
    em.Status("warning",
              Json{{"message", fmt::format("История недоступна на бэкенде: {}. Продолжаю без неё.",
                                           listed.error().Message())}});
  }
  em.Status("chat_ready", Json{{"thread_id", chat_id},
                               {"messages", history.size()},
                               {"agent", kind},
                               {"agent_name", agent.agent_name}});

  // Turns, one after another.
  for (bool first = true;; first = false) {
    std::string turn;
    if (first && !req.message.empty()) {
      turn = req.message;
    } else {
      auto next = disp.Turns().Recv();
      if (!next) break;  // no more turns will come
      turn = std::move(*next);
    }
    backend->SetToken(disp.Token());
    if (agent.Lost()) {
      em.Error("Агент завершился — откройте чат заново.");
      break;
    }
    em.Status("turn_start");
    tools->ResetTurn();

    std::string summary(base::text::TrimSpace(tools->StateSummary(ctx)));
    std::string prompt;
    // A continued session remembers the conversation and its instructions: no history prompt.
    if (first && !agent.Continued()) {
      prompt = composePrompt(req.user_instructions, renderHistory(history), summary, turn);
    } else if (summary.empty()) {
      prompt = std::move(turn);
    } else {
      prompt = summary + "\n\n" + turn;
    }

    auto [turn_ctx, end_turn] = disp.BeginTurn(ctx);
    agent::acp::Session::Answer answer{.cancelled = true};
    base::Status st;
    // A turn cancelled before it began (a cancel sent between turns, an interrupt) never
    // reaches the agent.
    if (!turn_ctx.Done()) {
      // A cancel stops the turn's running local tool calls at once (a fill ends at its next
      // row), whether or not the agent drops them itself.
      auto stop_tools = turn_ctx.AfterFunc([tools] { tools->CancelCalls(); });
      std::tie(answer, st) = agent.Prompt(turn_ctx, prompt);
    }
    end_turn();

    if (!st) {
      em.Error(st.error().Message());
      // An agent that wants a sign-in would refuse every later turn the same way.
      if (base::Is(st.error(), agent::acp::kErrSignInNeeded)) break;
    } else if (answer.cancelled) {
      em.Status("turn_cancelled", Json{{"answer", answer.text}});
      // The agent's prompt returns at once, but a local tool it called may still be filling a
      // column: stop it and wait for it before anything of the turn is rolled back. The
      // session's own context may be what cancelled the turn.
      const Context undo_ctx = ctx.WithoutCancel().WithTimeout(kDetachedLimit);
      tools->StopCalls(undo_ctx);
      if (int removed = tools->UndoTurn(undo_ctx); removed > 0) {
        em.Status("rolled_back", Json{{"removed_columns", removed}});
      }
    } else {
      em.Status("turn_done", Json{{"answer", answer.text}});
    }
    if (!answer.text.empty()) {
      auto saved = backend->AppendMessage(ctx.WithoutCancel().WithTimeout(kDetachedLimit), chat_id,
                                          "assistant", answer.text);
      if (!saved) {
        em.Status("warning", Json{{"message", fmt::format("Не сохранил ответ на бэкенде: {}",
                                                          saved.error().Message())}});
      }
    }
  }

  em.Status("chat_ended", Json{{"thread_id", chat_id}});
  agent.Close();
  (*host)->Close();
  return {};
}

}  // namespace kelpwing::chat
