#include "agent/turn/turn.h"

#include <fmt/format.h>

#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/egress/egress.h"
#include "agent/mcptools/mcptools.h"
#include "base/defer.h"
#include "base/log.h"
#include "base/text.h"
#include "contracts/agent/texts.h"

namespace kelpwing::agent::turn {

using base::Context;
using base::Json;
using contracts::agent::Texts;

namespace {

constexpr auto kDetachedLimit = std::chrono::seconds(15);
constexpr int64_t kDefaultLeaseSeconds = 60;
constexpr auto kDefaultRenewEvery = std::chrono::seconds(20);
// A checkpoint carries a step's messages: it may take a while, but not forever.
constexpr auto kCheckpointLimit = std::chrono::seconds(30);
constexpr size_t kLoggedErrorBytes = 1000;
const char* const kSkillURI = "skill://kelpwing/SKILL.md";

// The server's code in an error's chain, "session_expired" for a 401 without one, else fallback.
std::string apiCode(const base::Error& err, std::string_view fallback) {
  const api::Error* e = base::As<api::Error>(err);
  if (e == nullptr) return std::string(fallback);
  if (auto detail = e->Detail(); detail && detail->is_object()) {
    if (auto it = detail->find("code"); it != detail->end() && it->is_string()) {
      if (auto code = it->get<std::string>(); !code.empty()) return code;
    }
  }
  if (e->status == 401) return "session_expired";
  return std::string(fallback);
}

// The JSON form of a stored message's "parts"; parts that do not decode are left empty.
struct Parts {
  std::vector<loop::ToolCall> tool_calls;
  std::vector<loop::ToolResult> tool_results;
};

Parts decodeParts(const Json& j) {
  Parts p;
  if (!j.is_object()) return p;
  try {
    if (auto it = j.find("tool_calls"); it != j.end() && it->is_array()) {
      p.tool_calls = it->get<std::vector<loop::ToolCall>>();
    }
    if (auto it = j.find("tool_results"); it != j.end() && it->is_array()) {
      p.tool_results = it->get<std::vector<loop::ToolResult>>();
    }
  } catch (const std::exception&) {
    return {};
  }
  return p;
}

std::optional<loop::Message> toLoop(const api::ChatMessage& m) {
  Parts p = decodeParts(m.parts);
  if (m.role == "tool") {
    if (p.tool_results.empty()) return std::nullopt;
    return loop::Message{.role = "tool", .tool_results = std::move(p.tool_results)};
  }
  if (m.role == "user") {
    if (m.content.empty()) return std::nullopt;
    return loop::Message{.role = "user", .text = m.content};
  }
  if (m.role == "assistant") {
    if (m.content.empty() && p.tool_calls.empty()) return std::nullopt;
    return loop::Message{
        .role = "assistant", .text = m.content, .tool_calls = std::move(p.tool_calls)};
  }
  return std::nullopt;
}

// Steps of a turn as checkpoint messages: the user's message is the server's already.
std::vector<api::StepMessage> stepMessages(const std::vector<loop::Message>& all, size_t from) {
  std::vector<api::StepMessage> out;
  for (size_t i = from; i < all.size(); ++i) {
    const loop::Message& m = all[i];
    if (m.role == "assistant") {
      api::StepMessage s{.role = "assistant", .content = m.text};
      if (!m.tool_calls.empty()) s.parts = Json{{"tool_calls", m.tool_calls}};
      out.push_back(std::move(s));
    } else if (m.role == "tool") {
      out.push_back({.role = "tool", .parts = Json{{"tool_results", m.tool_results}}});
    }
  }
  return out;
}

std::string statusText(const std::string& key) {
  const auto& statuses = Texts().statuses;
  auto it = statuses.find(key);
  return it == statuses.end() ? std::string() : it->second;
}

// Saves the steps of a turn: each call sends the messages added since the last saved one under
// the next step number. Called from the loop's thread and, at the end, from Run's.
class Checkpointer {
 public:
  Checkpointer(const Host& host, std::string chat, std::string turn, size_t base, int64_t step)
      : host_(host), chat_(std::move(chat)), turn_(std::move(turn)), base_(base), step_(step) {}

  base::Status Save(const Context& ctx, const std::vector<loop::Message>& all) {
    std::lock_guard lk(mu_);
    if (all.size() <= base_) return {};
    auto steps = stepMessages(all, base_);
    if (!steps.empty()) {
      auto r = host_.api->CheckpointTurn(ctx.WithTimeout(kCheckpointLimit), chat_, turn_,
                                         host_.owner, step_ + 1, steps);
      if (!r) return base::Fail(r.error());  // the same messages go with the next checkpoint
      ++step_;
    }
    base_ = all.size();
    return {};
  }

 private:
  const Host& host_;
  const std::string chat_;
  const std::string turn_;
  std::mutex mu_;  // guards base_ and step_
  size_t base_;
  int64_t step_;
};

}  // namespace

namespace {

// The user's text for an error code; a text with "{detail}" quotes the coded error's message
// (what the user's own model provider said).
std::string userText(const std::string& code, const base::Error& err) {
  std::string text = Texts().Error(code);
  if (auto at = text.find("{detail}"); at != std::string::npos) {
    const auto* coded = base::As<base::CodedError>(err);
    std::string detail =
        coded != nullptr && !coded->message.empty() ? coded->message : "нет текста";
    text.replace(at, std::string_view("{detail}").size(), detail);
  }
  return text;
}

}  // namespace

Context Detached(const Context& ctx) { return ctx.WithoutCancel().WithTimeout(kDetachedLimit); }

std::string ErrorCode(const base::Error& err) {
  if (const auto* coded = base::As<base::CodedError>(err)) return coded->code;
  if (base::Is(err, egress::kErrRouteNotAllowed) || base::Is(err, egress::kErrNotPublic))
    return "invalid_route";
  if (base::As<api::Error>(err) != nullptr) return apiCode(err, "backend_error");
  return "agent_failed";
}

History FromHistory(const std::vector<api::ChatMessage>& messages, const std::string& turn_id) {
  History h;
  for (const api::ChatMessage& m : messages) {
    bool mine = m.turn_id && *m.turn_id == turn_id;
    if (!h.prompt_found && mine && m.role == "user") {
      h.prompt = m.content;
      h.prompt_found = true;
      continue;
    }
    auto converted = toLoop(m);
    if (!converted) continue;
    if (!h.prompt_found) {
      h.earlier.push_back(std::move(*converted));
    } else if (mine) {
      h.saved.push_back(std::move(*converted));
    }
  }
  return h;
}

namespace {

// The system prompt from its parts (see SystemPrompt), the skill's texts already read.
std::string joinPrompt(std::string_view mcp_instructions, std::vector<std::string> skill,
                       std::string_view extra_prompt, std::string_view instructions) {
  std::vector<std::string> parts;
  parts.push_back(Texts().system);
  if (!mcp_instructions.empty()) parts.emplace_back(mcp_instructions);
  for (auto& text : skill) parts.push_back(std::move(text));
  if (!extra_prompt.empty()) parts.emplace_back(extra_prompt);
  if (auto trimmed = base::text::TrimSpace(instructions); !trimmed.empty()) {
    parts.push_back(Texts().user_instructions + std::string(trimmed));
  }
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += p;
  }
  return out;
}

std::vector<std::string> readSkill(const Context& ctx, mcp::Client& session) {
  std::vector<std::string> out;
  if (auto skill = session.ReadResource(ctx, kSkillURI)) {
    for (auto& c : *skill) {
      if (!c.text.empty()) out.push_back(std::move(c.text));
    }
  }
  return out;
}

// The turn's MCP session with its tools and skill, made while the lease and the history are
// asked for: connecting first, then the tool list and the skill at once.
McpSetup setUpMcp(const Context& ctx, const Host& host, const std::string& chat_id) {
  McpSetup out;
  auto connected = mcptools::ConnectHTTP(ctx, host.mcp_url, host.token,
                                         {{"X-Kelpwing-Chat", chat_id}}, host.http);
  if (!connected) {
    out.err = base::Wrap(connected.error(), "mcp: %w");
    return out;
  }
  out.session = *connected;
  auto skill = std::async(std::launch::async,
                          [&ctx, session = out.session] { return readSkill(ctx, *session); });
  out.tools = mcptools::Tools(ctx, out.session);
  out.skill = skill.get();
  return out;
}

}  // namespace

std::shared_ptr<const McpSetup> McpSessions::Get(const Context& ctx, const Host& host,
                                                 const std::string& chat_id) {
  std::lock_guard lk(mu_);
  if (kept_) return kept_;
  auto made = std::make_shared<const McpSetup>(setUpMcp(ctx, host, chat_id));
  if (!made->err && made->tools) {
    kept_ = made;
  } else if (made->session) {
    made->session->Close();
  }
  return made;
}

void McpSessions::Drop() {
  std::shared_ptr<const McpSetup> kept;
  {
    std::lock_guard lk(mu_);
    kept = std::move(kept_);
  }
  if (kept && kept->session) kept->session->Close();
}

std::string SystemPrompt(const Context& ctx, mcp::Client& session, std::string_view extra_prompt,
                         std::string_view instructions) {
  return joinPrompt(session.Initialized().instructions, readSkill(ctx, session), extra_prompt,
                    instructions);
}

void Host::Run(const Context& ctx, const std::string& chat_id, const std::string& turn_id,
               loop::Events& events) const {
  const int64_t lease_for = lease_seconds > 0 ? lease_seconds : kDefaultLeaseSeconds;
  const auto every =
      renew_every > std::chrono::milliseconds::zero()
          ? renew_every
          : std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultRenewEvery);

  // What does not wait for the lease is asked for at once, beside it: the chat's history and
  // the MCP session (connect, then tools and skill). Stopped and joined on every way out.
  Context setup = ctx.WithCancel();
  auto history_f = std::async(std::launch::async,
                              [this, setup, chat_id] { return api->ChatHistory(setup, chat_id); });
  auto mcp_f = std::async(std::launch::async, [this, setup, chat_id] {
    if (sessions) return sessions->Get(setup, *this, chat_id);
    return std::shared_ptr<const McpSetup>(
        std::make_shared<McpSetup>(setUpMcp(setup, *this, chat_id)));
  });
  std::future<base::Result<Model>> model_f;
  if (started && started->id == turn_id) {
    model_f = std::async(std::launch::async, [this, setup] { return model(setup, *started); });
  }
  // Declared after the futures: cancelled before they are joined.
  base::Defer stop_setup([c = setup] { c.Cancel(); });

  auto leased = api->LeaseTurn(ctx, chat_id, turn_id, owner, lease_for);
  if (!leased) {
    events.Status("error", Json{{"code", apiCode(leased.error(), "turn_unavailable")},
                                {"message", statusText("turn_unavailable")}});
    return;
  }

  Context turn_ctx = ctx.WithCancel();
  if (leased->cancel_requested) turn_ctx.Cancel(kErrCancelled);
  // The renewal only cancels the turn's context; it ends with it. Started once the turn can be
  // closed, below.
  std::jthread renewal;
  // Declared after the renewal: the context ends before it is joined.
  base::Defer end_turn([c = turn_ctx] { c.Cancel(); });

  // A session of this turn's own is closed at its end; a kept one is dropped when the turn did
  // not end well, so the next turn connects afresh.
  std::shared_ptr<mcp::Client> session;
  bool ended_well = false;
  base::Defer close_session([&] {
    if (sessions) {
      if (!ended_well) sessions->Drop();
    } else if (session) {
      session->Close();
    }
  });

  auto close = [&](const loop::Result& res, const base::Status& st) {
    Json fields = {{"answer", res.answer}, {"steps", res.steps}};
    std::optional<base::Error> cause = turn_ctx.Cause();
    auto causedBy = [&](const base::ErrorKind& kind) { return cause && base::Is(*cause, kind); };
    if (!st && causedBy(kErrHostStopping)) {
      events.Status("warning", Json{{"code", "agent_restarting"},
                                    {"message", statusText("agent_restarting")}});
      return;
    }
    if (!st && causedBy(kErrLeaseLost)) {
      events.Status("warning", Json{{"code", "turn_moved"}, {"message", statusText("turn_moved")}});
      return;
    }
    std::string status = "done";
    std::string code;
    if (!st) {
      // The caller ending the run (the program is interrupted) counts as a cancellation too.
      bool by_cancel = causedBy(kErrCancelled) || base::Is(st.error(), kErrCancelled) ||
                       (ctx.Done() && base::Is(st.error(), base::kCanceled));
      if (by_cancel) {
        status = "cancelled";
      } else {
        status = "error";
        code = ErrorCode(st.error());
        std::string text(base::text::CutAtBoundary(st.error().Message(), kLoggedErrorBytes));
        base::log::Error(fmt::format("turn failed turn_id={} code={} error={}", turn_id, code,
                                     base::Quote(text)));
      }
    }
    if (auto f = api->FinishTurn(Detached(turn_ctx), chat_id, turn_id, owner, status, code); !f) {
      const auto* e = base::As<api::Error>(f.error());
      base::log::Warn(fmt::format("turn finish failed turn_id={} http_status={}", turn_id,
                                  e != nullptr ? e->status : 0));
    }
    if (status == "done") {
      events.Status("turn_done", fields);
    } else if (status == "cancelled") {
      if (cancelled) cancelled(turn_id);
      events.Status("turn_cancelled", fields);
    } else {
      fields["code"] = code;
      fields["message"] = userText(code, st.error());
      events.Status("error", fields);
    }
  };
  auto fail = [&](base::Error err) { close({}, base::Fail(std::move(err))); };

  auto started =
      base::StartThread(start_thread, [this, turn_ctx, every, lease_for, chat_id, turn_id] {
        // Each renewal has until the next one is due; once the lease has run out without one
        // getting through, another process may take the turn over, so this one hands it over.
        using Clock = std::chrono::steady_clock;
        const auto term = std::chrono::seconds(lease_for);
        auto held_until = Clock::now() + term;
        while (base::SleepFor(turn_ctx, every)) {
          const auto sent = Clock::now();
          auto r = api->LeaseTurn(turn_ctx.WithTimeout(every), chat_id, turn_id, owner, lease_for);
          if (turn_ctx.Done()) return;
          if (!r) {
            const auto* e = base::As<api::Error>(r.error());
            if ((e != nullptr && (e->status == 409 || e->status == 404)) ||
                Clock::now() >= held_until) {
              turn_ctx.Cancel(kErrLeaseLost);
              return;
            }
            continue;  // a network or server failure: the next renewal may get through
          }
          held_until = sent + term;
          if (r->cancel_requested) turn_ctx.Cancel(kErrCancelled);
        }
      });
  if (!started)
    return fail(base::Wrap(started.error(), "turn: the lease renewal did not start: %w"));
  renewal = std::move(*started);

  // The model's catalogue needs the leased turn; the history and MCP session are on their way.
  auto model_for = model_f.valid() ? model_f.get() : model(turn_ctx, *leased);
  if (turn_ctx.Done()) setup.Cancel();
  auto history = history_f.get();
  if (!history) return fail(history.error());
  History h = FromHistory(*history, turn_id);
  // A turn whose prompt is not in the chat would run without any input: refuse it.
  if (!h.prompt_found)
    return fail(base::Error("turn: the turn's prompt is not in the chat history"));

  if (!model_for) return fail(model_for.error());

  std::shared_ptr<const McpSetup> mcp_setup = mcp_f.get();
  session = mcp_setup->session;
  if (mcp_setup->err) return fail(*mcp_setup->err);
  if (!mcp_setup->tools) return fail(base::Wrap(mcp_setup->tools.error(), "mcp tools: %w"));
  auto tools = mcp_setup->tools;  // this turn's copy: its local tools are added to it

  std::string extra_prompt;
  if (local) {
    std::vector<std::string> names;
    for (const auto& t : *tools) names.push_back(t.name);
    LocalTools mine = local(turn_id, names);
    for (auto& t : mine.tools) tools->push_back(std::move(t));
    extra_prompt = std::move(mine.prompt);
  }
  std::string system = joinPrompt(session->Initialized().instructions, mcp_setup->skill,
                                  extra_prompt, leased->instructions.value_or(""));

  events.Status("turn_start", Json{{"turn_id", turn_id}});

  loop::Turn lt{.system = std::move(system),
                .tools = std::move(*tools),
                .max_steps = Texts().max_steps,
                .max_output_tokens = model_for->max_output_tokens,
                .reasoning_effort = leased->reasoning_effort.value_or("")};
  size_t base = 0;
  if (h.saved.empty()) {
    lt.history = std::move(h.earlier);
    lt.prompt = std::move(h.prompt);
    base = lt.history.size() + 1;
  } else {
    std::vector<loop::Message> list = std::move(h.earlier);
    list.push_back({.role = "user", .text = std::move(h.prompt)});
    for (auto& m : h.saved) list.push_back(std::move(m));
    base = list.size();
    lt.history = loop::Resume(std::move(list)).first;
    events.Status("resumed", Json{{"step", leased->step}});
  }

  Checkpointer saver(*this, chat_id, turn_id, base, leased->step);
  loop::Hooks hooks{
      .checkpoint = [&saver](const Context& c, const std::vector<loop::Message>& all) {
        return saver.Save(c, all);
      }};
  auto [res, st] = model_for->runner->Run(turn_ctx, lt, events, hooks);

  std::vector<loop::Message> all = lt.history;
  all.insert(all.end(), res.messages.begin(), res.messages.end());
  if (auto saved = saver.Save(Detached(turn_ctx), all); !saved && st) {
    st = base::Fail(base::Wrap(saved.error(), "checkpoint: %w"));
  }
  ended_well = static_cast<bool>(st);
  close(res, st);
}

}  // namespace kelpwing::agent::turn
