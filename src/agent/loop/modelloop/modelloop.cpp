#include "agent/loop/modelloop/modelloop.h"

#include <fmt/format.h>

#include <iterator>
#include <mutex>

#include "base/defer.h"
#include "base/json.h"
#include "contracts/agent/texts.h"
#include "llm/llm.h"
#include "net/curl.h"

namespace kelpwing::agent::loop::modelloop {

namespace {

// Puts the current bearer token on every request.
class BearerClient : public net::Transport {
 public:
  BearerClient(std::shared_ptr<net::Transport> base, TokenFunc token)
      : base_(std::move(base)), token_(std::move(token)) {}
  base::Result<net::Response> RoundTrip(const base::Context& ctx,
                                        const net::Request& req) override {
    if (!token_) return base_->RoundTrip(ctx, req);
    auto token = token_(ctx);
    if (!token) return base::Fail(token.error());
    net::Request copy = req;
    copy.headers.Set("Authorization", "Bearer " + *token);
    return base_->RoundTrip(ctx, copy);
  }

 private:
  std::shared_ptr<net::Transport> base_;
  TokenFunc token_;
};

std::string blankToEmptyObject(std::string args) {
  if (args.find_first_not_of(" \t\r\n") == std::string::npos) return "{}";
  return args;
}

// A loop::Tool as the toolkit sees it. A tool's failure is never an error to the toolkit: the
// model sees it as a failed result.
class AgentTool : public llm::Tool {
 public:
  explicit AgentTool(loop::Tool tool) : tool_(std::move(tool)) {}
  llm::ToolInfo Info() const override {
    llm::ToolInfo info{.name = tool_.name, .description = tool_.description};
    if (auto it = tool_.schema.find("properties"); it != tool_.schema.end() && it->is_object()) {
      info.parameters = *it;
    }
    if (auto it = tool_.schema.find("required"); it != tool_.schema.end() && it->is_array()) {
      for (const auto& r : *it) {
        if (r.is_string()) info.required.push_back(r.get<std::string>());
      }
    }
    return info;
  }
  base::Result<llm::ToolResponse> Run(const base::Context& ctx,
                                      const llm::ToolCallPart& call) override {
    if (!tool_.run) return llm::ToolResponse{.content = "tool cannot run", .is_error = true};
    auto out = tool_.run(ctx, blankToEmptyObject(call.input));
    if (!out) return llm::ToolResponse{.content = out.error().Message(), .is_error = true};
    return llm::ToolResponse{.content = std::move(out->first), .is_error = out->second};
  }

 private:
  loop::Tool tool_;
};

ToolResult toolResult(const llm::ToolResultPart& r) {
  return {.call_id = r.call_id,
          .name = r.name,
          .output = r.output.text,
          .is_error = r.output.kind == llm::ToolResultOutput::Kind::kError};
}

std::vector<llm::Message> toToolkit(const std::vector<Message>& messages) {
  std::vector<llm::Message> out;
  for (const Message& m : messages) {
    if (m.role == "user") {
      out.push_back({llm::Role::kUser, {llm::TextPart{m.text}}});
    } else if (m.role == "assistant") {
      llm::Message a{.role = llm::Role::kAssistant};
      if (!m.text.empty()) a.parts.emplace_back(llm::TextPart{m.text});
      for (const ToolCall& c : m.tool_calls) {
        a.parts.emplace_back(llm::ToolCallPart{.id = c.id, .name = c.name, .input = c.args});
      }
      out.push_back(std::move(a));
    } else if (m.role == "tool") {
      llm::Message t{.role = llm::Role::kTool};
      for (const ToolResult& r : m.tool_results) {
        using K = llm::ToolResultOutput::Kind;
        t.parts.emplace_back(llm::ToolResultPart{
            .call_id = r.call_id,
            .name = r.name,
            .output = {.kind = r.is_error ? K::kError : K::kText, .text = r.output}});
      }
      out.push_back(std::move(t));
    }
  }
  return out;
}

// The step's messages; its texts are moved out of `content`.
std::vector<Message> fromContent(std::vector<llm::Part>& content) {
  Message assistant{.role = "assistant"};
  Message tool{.role = "tool"};
  for (auto& p : content) {
    if (auto* t = std::get_if<llm::TextPart>(&p)) {
      if (assistant.text.empty()) {
        assistant.text = std::move(t->text);
      } else {
        assistant.text += t->text;
      }
    } else if (const auto* c = std::get_if<llm::ToolCallPart>(&p)) {
      if (!c->provider_executed) {
        assistant.tool_calls.push_back({c->id, c->name, blankToEmptyObject(c->input)});
      }
    } else if (const auto* r = std::get_if<llm::ToolResultPart>(&p)) {
      tool.tool_results.push_back(toolResult(*r));
    }
  }
  std::vector<Message> out;
  if (!assistant.text.empty() || !assistant.tool_calls.empty()) out.push_back(std::move(assistant));
  if (!tool.tool_results.empty()) out.push_back(std::move(tool));
  return out;
}

// The state of one run, shared by the toolkit's callbacks.
struct TurnState {
  std::mutex mu;
  std::vector<Message> all;
  size_t added = 0;
  // The text of every step so far: the agent writes it straight here (AgentCall::text), on the
  // thread of Run, which alone reads it.
  std::string answer;
  Usage usage;
  int steps = 0;
  std::optional<base::Error> hook_err;
  // The step in progress; its text is the answer's from part_start on.
  size_t part_start = 0;
  std::vector<ToolCall> part_call;
  std::map<std::string, ToolResult> part_res;

  // The step in progress as messages in which every call has a result.
  std::vector<Message> partial() const {
    std::vector<Message> out;
    std::string_view part_text = std::string_view(answer).substr(part_start);
    if (part_text.empty() && part_call.empty()) return out;
    out.push_back({.role = "assistant", .text = std::string(part_text), .tool_calls = part_call});
    if (part_call.empty()) return out;
    Message tool{.role = "tool"};
    for (const ToolCall& c : part_call) {
      if (auto it = part_res.find(c.id); it != part_res.end()) {
        tool.tool_results.push_back(it->second);
      } else {
        tool.tool_results.push_back({.call_id = c.id,
                                     .name = c.name,
                                     .output = contracts::agent::Texts().tool_interrupted,
                                     .is_error = true});
      }
    }
    out.push_back(std::move(tool));
    return out;
  }
};

class ModelRunner : public Runner {
 public:
  ModelRunner(std::shared_ptr<llm::LanguageModel> model, std::string api)
      : model_(std::move(model)), api_(std::move(api)) {}

  std::pair<Result, base::Status> Run(const base::Context& ctx, const Turn& turn, Events& events,
                                      const Hooks& hooks) override {
    base::Context turn_ctx = ctx.WithCancel();
    base::Defer cancel_on_return([c = turn_ctx] { c.Cancel(); });

    TurnState st;
    st.all = turn.history;
    st.added = st.all.size();
    if (!turn.prompt.empty()) st.all.push_back({.role = "user", .text = turn.prompt});

    std::vector<std::shared_ptr<llm::Tool>> tools;
    for (const Tool& t : turn.tools) tools.push_back(std::make_shared<AgentTool>(t));
    int max_steps = turn.max_steps > 0 ? turn.max_steps : contracts::agent::Texts().max_steps;
    llm::Agent agent({.system = turn.system, .tools = std::move(tools), .model = model_});

    llm::AgentCall call{.prompt = turn.prompt,
                        .messages = toToolkit(turn.history),
                        .stop_when = llm::StepCountIs(max_steps),
                        .max_retries = 0};
    if (turn.max_output_tokens > 0) call.max_output_tokens = turn.max_output_tokens;
    if (!turn.reasoning_effort.empty()) {
      if (api_ == "responses") {
        call.provider_options["openai"] =
            llm::ResponsesOptions{.reasoning_effort = turn.reasoning_effort};
      } else {
        call.provider_options["openai"] =
            llm::ChatOptions{.reasoning_effort = turn.reasoning_effort};
      }
    }
    call.text = &st.answer;
    call.on_text_delta = [&](std::string_view text) { events.Token(text); };
    // The model refused: its text is the answer, and the turn's events say it was a refusal.
    call.on_refusal = [&] { events.Status("refusal", Json::object()); };
    call.on_tool_call = [&](const llm::ToolCallPart& c) {
      {
        std::lock_guard lk(st.mu);
        st.part_call.push_back({c.id, c.name, blankToEmptyObject(c.input)});
      }
      events.Status("tool_call", Json{{"tool", c.name}});
    };
    call.on_tool_result = [&](const llm::ToolResultPart& r) {
      if (turn_ctx.Done()) return;  // a result that arrives after the turn was stopped is dropped
      std::lock_guard lk(st.mu);
      st.part_res[r.call_id] = toolResult(r);
    };
    call.on_stream_finish = [&](const llm::Usage& u, llm::FinishReason) {
      std::lock_guard lk(st.mu);
      st.usage = st.usage.Add({.input = u.input,
                               .output = u.output,
                               .reasoning = u.reasoning,
                               .cache_read = u.cache_read,
                               .cache_write = u.cache_creation});
      st.steps++;
    };
    call.on_step_finish = [&](llm::StepResult& step) {
      std::vector<Message> snapshot;
      {
        std::lock_guard lk(st.mu);
        for (auto& m : fromContent(step.content)) st.all.push_back(std::move(m));
        st.part_start = st.answer.size();
        st.part_call.clear();
        st.part_res.clear();
        if (!hooks.checkpoint) return;
        snapshot = st.all;
      }
      if (auto hs = hooks.checkpoint(turn_ctx, snapshot); !hs) {
        base::Error err = base::Wrap(hs.error(), "checkpoint: %w");
        {
          std::lock_guard lk(st.mu);
          if (!st.hook_err) st.hook_err = err;
        }
        turn_ctx.Cancel(err);
      }
    };

    auto r = agent.Stream(turn_ctx, call);

    std::lock_guard lk(st.mu);
    base::Status status;
    if (!r) {
      for (auto& m : st.partial()) st.all.push_back(std::move(m));
      base::Error err = r.error();
      if (st.hook_err) {
        err = *st.hook_err;
      } else if (auto cause = turn_ctx.Cause(); cause && base::Is(err, base::kCanceled)) {
        // Whoever stopped the turn gave the reason; the caller gets that, not "canceled".
        err = *cause;
      }
      status = base::Fail(std::move(err));
    }
    Result res{.messages = std::vector<Message>(
                   std::make_move_iterator(st.all.begin() + static_cast<ptrdiff_t>(st.added)),
                   std::make_move_iterator(st.all.end())),
               .answer = std::move(st.answer),
               .usage = st.usage,
               .steps = st.steps};
    return {std::move(res), std::move(status)};
  }

 private:
  std::shared_ptr<llm::LanguageModel> model_;
  std::string api_;
};

}  // namespace

base::Result<std::shared_ptr<Runner>> New(const base::Context&, std::string_view kind,
                                          std::string base_url, std::string model_id,
                                          std::string api, TokenFunc token,
                                          std::map<std::string, std::string> headers,
                                          std::shared_ptr<net::Transport> http) {
  auto client = std::make_shared<BearerClient>(http ? std::move(http) : net::DefaultTransport(),
                                               std::move(token));
  llm::ProviderSettings settings{.base_url = std::move(base_url),
                                 .http = client,
                                 .headers = std::move(headers),
                                 .use_responses_api = api == "responses"};
  std::shared_ptr<llm::Provider> provider;
  if (kind == "openai") {
    provider = llm::NewOpenAI(std::move(settings));
  } else if (kind == "openai-compatible") {
    provider = llm::NewOpenAICompatible(std::move(settings));
  } else {
    return base::Fail(fmt::format("unknown model kind {}", base::Quote(kind)));
  }
  auto model = provider->LanguageModel(std::move(model_id));
  if (!model) return base::Fail(model.error());
  return std::shared_ptr<Runner>(std::make_shared<ModelRunner>(std::move(*model), std::move(api)));
}

}  // namespace kelpwing::agent::loop::modelloop
