// The agent loop: model call, tools, results, again.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "base/memory.h"
#include "llm/llm.h"

namespace kelpwing::llm {

Usage& Usage::operator+=(const Usage& o) {
  input += o.input;
  output += o.output;
  total += o.total;
  reasoning += o.reasoning;
  cache_read += o.cache_read;
  cache_creation += o.cache_creation;
  return *this;
}

std::string_view ToString(FinishReason r) {
  switch (r) {
    case FinishReason::kStop:
      return "stop";
    case FinishReason::kLength:
      return "length";
    case FinishReason::kToolCalls:
      return "tool-calls";
    case FinishReason::kContentFilter:
      return "content-filter";
    case FinishReason::kOther:
      return "other";
    case FinishReason::kUnknown:
      break;
  }
  return "unknown";
}

StopCondition StepCountIs(int n) {
  return [n](const std::vector<StepResult>& steps) { return static_cast<int>(steps.size()) >= n; };
}

namespace {

constexpr int kDefaultStepLimit = 20;

// Appends a text delta. Past kBigText the room grows eightfold (by 32 MiB at most), in huge pages
// where the system has them: room costs address space until it is written, while doubling would
// copy a long answer into fresh memory, page by page, several times over. The pages of the room
// are mapped kAhead at a time.
void gather(std::string& text, std::string_view delta) {
  constexpr size_t kBigText = 64u << 10;
  constexpr size_t kAhead = 256u << 10;
  const size_t need = text.size() + delta.size();
  if (text.size() < kBigText) {
    text += delta;
    return;
  }
  const bool grow = need > text.capacity();
  if (grow) {
    base::ReserveLarge(
        text, std::max(need, text.capacity() + std::min(text.capacity() * 7, size_t{32} << 20)));
  }
  base::PrefaultAhead(text, delta.size(), kAhead, grow);
  text += delta;
}

bool retryable(const base::Error& err) {
  if (base::Is(err, net::kErrConnect)) return true;
  const APIError* e = base::As<APIError>(err);
  return e != nullptr &&
         (e->status == 408 || e->status == 409 || e->status == 429 || e->status >= 500);
}

base::Result<std::unique_ptr<ModelStream>> open(const base::Context& ctx, LanguageModel& model,
                                                const Call& req, const AgentCall& call) {
  auto delay = call.retry_delay;
  for (int attempt = 0;; ++attempt) {
    auto s = model.Stream(ctx, req);
    if (s || attempt >= call.max_retries || !retryable(s.error())) return s;
    if (auto st = base::SleepFor(ctx, delay); !st) return base::Fail(st.error());
    delay *= 2;
  }
}

ToolResultPart runTool(const base::Context& ctx, Tool* tool, const ToolCallPart& call) {
  ToolResultPart r{.call_id = call.id, .name = call.name};
  if (tool == nullptr) {
    r.output = {.kind = ToolResultOutput::Kind::kError,
                .text = fmt::format("нет инструмента {}", base::Quote(call.name))};
    return r;
  }
  auto resp = tool->Run(ctx, call);
  if (!resp) {
    r.output = {.kind = ToolResultOutput::Kind::kError, .text = resp.error().Message()};
  } else if (resp->is_error) {
    r.output = {.kind = ToolResultOutput::Kind::kError, .text = std::move(resp->content)};
  } else if (!resp->media_type.empty()) {
    r.output = {.kind = ToolResultOutput::Kind::kMedia,
                .text = std::move(resp->content),
                .data = std::move(resp->data),
                .media_type = std::move(resp->media_type)};
  } else {
    r.output = {.kind = ToolResultOutput::Kind::kText, .text = std::move(resp->content)};
  }
  return r;
}

// Appends the messages a step adds to the conversation: the assistant's text and calls, then the
// calls' results when there are any.
void appendStepMessages(std::vector<Message>& to, const std::vector<Part>& content) {
  Message assistant{.role = Role::kAssistant};
  Message results{.role = Role::kTool};
  for (const Part& p : content) {
    if (const auto* r = std::get_if<ReasoningPart>(&p)) {
      // Only the provider's items go back to it; the text is what they summarised.
      if (!r->items.empty()) assistant.parts.emplace_back(ReasoningPart{.items = r->items});
    } else if (const auto* t = std::get_if<TextPart>(&p)) {
      if (!t->text.empty()) assistant.parts.emplace_back(TextPart{base::CopyLarge(t->text)});
    } else if (const auto* c = std::get_if<ToolCallPart>(&p)) {
      assistant.parts.emplace_back(*c);
    } else if (const auto* r = std::get_if<ToolResultPart>(&p)) {
      results.parts.emplace_back(*r);
    }
  }
  to.push_back(std::move(assistant));
  if (!results.parts.empty()) to.push_back(std::move(results));
}

}  // namespace

base::Result<AgentResult> Agent::Stream(const base::Context& ctx, const AgentCall& call) const {
  if (!options_.model) return base::Fail("agent: no model");
  AgentResult result;
  Call req{.system = options_.system,
           .messages = call.messages,
           .tool_choice = call.tool_choice,
           .max_output_tokens = call.max_output_tokens,
           .provider_options = call.provider_options};
  std::map<std::string, Tool*, std::less<>> by_name;
  for (const auto& t : options_.tools) {
    req.tools.push_back(t->Info());
    by_name.emplace(req.tools.back().name, t.get());
  }
  if (!call.prompt.empty()) {
    Message m{.role = Role::kUser, .parts = {TextPart{call.prompt}}};
    req.messages.push_back(m);
    result.messages.push_back(std::move(m));
  }
  const StopCondition& stop = call.stop_when ? call.stop_when : StepCountIs(kDefaultStepLimit);
  std::string own_text;
  std::string& text = call.text != nullptr ? *call.text : own_text;

  for (;;) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto stream = open(ctx, *options_.model, req, call);
    if (!stream) return base::Fail(stream.error());

    StepResult step;
    const size_t text_start = text.size();
    std::string reasoning;
    std::vector<Json> reasoning_items;
    std::vector<ToolCallPart> calls;
    for (bool done = false; !done;) {
      auto part = (*stream)->Next();
      if (!part) return base::Fail(part.error());
      if (*part == nullptr) break;
      StreamPart& p = **part;
      switch (p.type) {
        case StreamPart::Type::kTextDelta:
          gather(text, p.text);
          if (call.on_text_delta) call.on_text_delta(p.text);
          break;
        case StreamPart::Type::kReasoningDelta:
          reasoning += p.text;
          break;
        case StreamPart::Type::kReasoningItem:
          if (auto item = base::ParseJson(p.text); item && item->is_object()) {
            reasoning_items.push_back(std::move(*item));
          }
          break;
        case StreamPart::Type::kRefusalDelta:
          if (!step.refusal && call.on_refusal) call.on_refusal();
          step.refusal = true;
          gather(text, p.text);
          if (call.on_text_delta) call.on_text_delta(p.text);
          break;
        case StreamPart::Type::kToolCall:
          if (call.on_tool_call) call.on_tool_call(p.call);
          calls.push_back(std::move(p.call));
          break;
        case StreamPart::Type::kFinish:
          step.usage = p.usage;
          step.finish = p.finish;
          if (call.on_stream_finish) call.on_stream_finish(p.usage, p.finish);
          done = true;
          break;
      }
      if (ctx.Done()) return base::Fail(*ctx.Err());
    }
    (*stream)->Close();

    if (!reasoning.empty() || !reasoning_items.empty()) {
      step.content.emplace_back(ReasoningPart{std::move(reasoning), std::move(reasoning_items)});
    }
    if (text.size() > text_start) {
      // The caller's buffer keeps its text, so the step takes a copy; our own buffer is handed on.
      step.content.emplace_back(
          TextPart{call.text != nullptr ? base::CopyLarge(std::string_view(text).substr(text_start))
                                        : std::exchange(own_text, {})});
    }
    for (const auto& c : calls) step.content.emplace_back(c);
    for (const auto& c : calls) {
      auto it = by_name.find(c.name);
      ToolResultPart r = runTool(ctx, it == by_name.end() ? nullptr : it->second, c);
      if (call.on_tool_result) call.on_tool_result(r);
      step.content.emplace_back(std::move(r));
      // A turn stopped while the tool ran ends here: its step is not finished.
      if (auto err = ctx.Err()) return base::Fail(*err);
    }
    // A next request carries the step's messages whole, whatever the step finish takes.
    if (!calls.empty()) appendStepMessages(req.messages, step.content);
    result.total_usage += step.usage;
    result.steps.push_back(std::move(step));
    if (call.on_step_finish) call.on_step_finish(result.steps.back());
    appendStepMessages(result.messages, result.steps.back().content);
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (calls.empty() || stop(result.steps)) return result;
  }
}

}  // namespace kelpwing::llm
