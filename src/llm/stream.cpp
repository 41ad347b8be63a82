#include "llm/stream.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/random.h"
#include "llm/chunk.h"

namespace kelpwing::llm::internal {

namespace {

using base::Field;
using base::ObjectField;
using base::StringField;

// A member as an integer (see base::ClampedInteger); missing reads as 0.
int64_t number(const Json& o, const char* key) {
  const Json* m = Field(o, key);
  return m != nullptr ? base::ClampedInteger(*m) : 0;
}

// A chunk as the decoders take it: parsed, and an object.
base::Result<Json> chunkObject(base::Result<Json> j) {
  if (!j) return base::Fail(base::Wrap(j.error(), kErrMalformed, "model API: malformed chunk: %w"));
  if (!j->is_object())
    return base::Fail(base::Error(kErrMalformed, "model API: a chunk is not an object"));
  return j;
}

// An error the server sent inside the stream ({"message", "type", "code"}).
base::Error streamError(const Json& e) {
  APIError d = ErrorFields(e);
  std::string what = d.message.empty() ? "no message" : d.message;
  if (!d.code.empty()) what = d.code + ": " + what;
  return base::Error::WithDetail("model API: error in the answer stream: " + what, std::move(d),
                                 &kErrAPI);
}

FinishReason chatReason(std::string_view r) {
  if (r == "stop") return FinishReason::kStop;
  if (r == "length") return FinishReason::kLength;
  if (r == "tool_calls" || r == "function_call") return FinishReason::kToolCalls;
  if (r == "content_filter") return FinishReason::kContentFilter;
  return FinishReason::kOther;
}

}  // namespace

APIError ErrorFields(const Json& e) {
  APIError d{.type = StringField(e, "type"),
             .code = StringField(e, "code"),
             .message = StringField(e, "message")};
  if (d.code.empty()) {
    if (const Json* c = Field(e, "code"); c != nullptr && c->is_number_integer()) {
      d.code = std::to_string(c->get<int64_t>());
    }
  }
  return d;
}

base::Result<Json> ParseResponsesEvent(std::string_view data) {
  return base::ParseJson(data, [](int depth, Json::parse_event_t event, Json& parsed) {
    return !(depth == 2 && event == Json::parse_event_t::key && parsed == "output");
  });
}

Usage ChatUsage(const Json& u) {
  Usage out{.input = number(u, "prompt_tokens"),
            .output = number(u, "completion_tokens"),
            .total = number(u, "total_tokens")};
  if (const Json* d = ObjectField(u, "prompt_tokens_details"))
    out.cache_read = number(*d, "cached_tokens");
  if (const Json* d = ObjectField(u, "completion_tokens_details")) {
    out.reasoning = number(*d, "reasoning_tokens");
  }
  return out;
}

Usage ResponsesUsage(const Json& u) {
  Usage out{.input = number(u, "input_tokens"),
            .output = number(u, "output_tokens"),
            .total = number(u, "total_tokens")};
  if (const Json* d = ObjectField(u, "input_tokens_details"))
    out.cache_read = number(*d, "cached_tokens");
  if (const Json* d = ObjectField(u, "output_tokens_details"))
    out.reasoning = number(*d, "reasoning_tokens");
  return out;
}

// ---- Decoder ----

base::Result<StreamPart*> Decoder::Next() {
  while (next_ == count_) {
    count_ = 0;
    next_ = 0;
    if (!owned_.empty()) owned_.clear();  // (a deque's clear costs a call even when empty)
    if (finished_ || failed_) return nullptr;
    auto more = sse_.NextView(ev_);
    base::Status st;
    if (!more) {
      st = base::Fail(more.error());
    } else if (!*more) {
      st = end();
      if (st && !finished_) st = base::Fail(kErrStreamCut);
    } else {
      st = event(ev_);
    }
    if (!st) {
      failed_ = true;
      count_ = 0;
      next_ = 0;
      body_->Close();
      return base::Fail(st.error());
    }
  }
  return &ready_[next_++];
}

StreamPart& Decoder::slot(StreamPart::Type type) {
  if (count_ == ready_.size()) ready_.emplace_back();
  StreamPart& p = ready_[count_++];
  if (p.type == StreamPart::Type::kToolCall) p.call = {};
  p.type = type;
  p.text = {};
  return p;
}

void Decoder::text(std::string_view delta, StreamPart::Type type) {
  if (delta.empty()) return;
  slot(type).text = delta;
}

void Decoder::ownText(std::string delta, StreamPart::Type type) {
  if (delta.empty()) return;
  text(owned_.emplace_back(std::move(delta)), type);
}

void Decoder::call(ToolCallPart c) {
  if (c.id.empty()) {
    // Some compatible servers leave the ID out; the results still need one to refer to.
    try {
      c.id = "call_" + base::RandomHex(12);
    } catch (const std::exception&) {
      c.id = "call_" + std::to_string(count_);
    }
  }
  slot(StreamPart::Type::kToolCall).call = std::move(c);
}

void Decoder::finish(const Usage& usage, FinishReason reason) {
  StreamPart& p = slot(StreamPart::Type::kFinish);
  p.usage = usage;
  p.finish = reason;
  finished_ = true;
}

// ---- Chat Completions ----

base::Status ChatDecoder::event(const net::SseEventView& ev) {
  if (ev.data == "[DONE]") {
    announceAll();
    if (!calls_.empty() && (reason_ == FinishReason::kUnknown || reason_ == FinishReason::kStop)) {
      reason_ = FinishReason::kToolCalls;
    }
    finish(usage_, reason_);
    return {};
  }
  // Nearly every chunk is text only: read without building a tree.
  if (auto t = ChatTextOnly(ev.data, scratch(), &frame_)) {
    text(*t);
    return {};
  }
  auto j = chunkObject(base::ParseJson(ev.data));
  if (!j) return base::Fail(j.error());
  if (const Json* e = Field(*j, "error"); e != nullptr && !e->is_null()) {
    return base::Fail(streamError(e->is_object() ? *e : Json{{"message", e->dump()}}));
  }
  if (const Json* u = ObjectField(*j, "usage")) usage_ = ChatUsage(*u);
  const Json* choices = Field(*j, "choices");
  if (choices == nullptr || !choices->is_array()) return {};
  for (const Json& choice : *choices) {
    if (number(choice, "index") != 0) continue;  // only the first choice is read
    if (const Json* delta = ObjectField(choice, "delta")) {
      std::string r = StringField(*delta, "reasoning_content");
      if (r.empty()) r = StringField(*delta, "reasoning");
      ownText(std::move(r), StreamPart::Type::kReasoningDelta);
      ownText(StringField(*delta, "content"));
      ownText(StringField(*delta, "refusal"), StreamPart::Type::kRefusalDelta);
      if (const Json* tcs = Field(*delta, "tool_calls"); tcs != nullptr && tcs->is_array()) {
        for (const Json& tc : *tcs) {
          if (auto st = fragment(tc); !st) return st;
        }
      }
    }
    if (std::string r = StringField(choice, "finish_reason"); !r.empty()) {
      reason_ = chatReason(r);
      announceAll();
    }
  }
  return {};
}

base::Status ChatDecoder::fragment(const Json& tc) {
  if (!tc.is_object())
    return base::Fail(
        base::Error(kErrMalformed, "model API: a tool call fragment is not an object"));
  std::optional<int64_t> index;
  if (const Json* i = Field(tc, "index"); i != nullptr && i->is_number()) {
    index = base::ClampedInteger(*i);
  }
  std::string id = StringField(tc, "id");
  Pending* p = continued(index, id);
  if (p == nullptr) {
    if (calls_.size() >= kMaxCalls) {
      return base::Fail(base::Error(kErrMalformed, "model API: too many tool calls in one answer"));
    }
    announceAll();  // the calls before are complete once a later one starts
    p = &calls_.emplace_back(Pending{.index = index});
  } else if (p->announced) {
    return base::Fail(base::Error(kErrMalformed, "model API: a finished tool call was continued"));
  }
  if (!id.empty()) p->call.id = std::move(id);
  if (const Json* fn = ObjectField(tc, "function")) {
    // Some servers repeat the whole name in every fragment: a repeat is not appended.
    if (std::string name = StringField(*fn, "name"); !name.empty() && name != p->call.name) {
      p->call.name += name;
    }
    p->call.input += StringField(*fn, "arguments");
    if (p->call.input.size() > kMaxArguments) {
      return base::Fail(base::Error(kErrMalformed, "model API: tool call arguments too long"));
    }
  }
  return {};
}

// The call a fragment continues, or null when it starts one: the call of its id; else the call
// of its index (one that has no id yet, when the fragment brings one); with neither, the last.
ChatDecoder::Pending* ChatDecoder::continued(const std::optional<int64_t>& index,
                                             const std::string& id) {
  if (calls_.empty()) return nullptr;
  if (!id.empty()) {
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
      if (it->call.id == id) return &*it;
    }
  }
  if (index) {
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
      if (it->index == index) return id.empty() || it->call.id.empty() ? &*it : nullptr;
    }
    return nullptr;
  }
  return id.empty() ? &calls_.back() : nullptr;
}

void ChatDecoder::announceAll() {
  for (Pending& p : calls_) {
    if (p.announced) continue;
    p.announced = true;
    call(p.call);
  }
}

base::Status ChatDecoder::end() {
  // Some compatible servers close without "[DONE]"; a finished choice is still a whole answer.
  if (reason_ != FinishReason::kUnknown) {
    announceAll();
    finish(usage_, reason_);
  }
  return {};
}

// ---- Responses ----

// From this size on, an event's "response"."output" is cut out before the full parse (which
// reads about 60 MB a second: a 1.2 MB answer repeated there cost it 17-20 ms); below, cutting
// saves nothing worth the copy.
constexpr size_t kCutOutputFrom = 4096;

ResponsesDecoder::ResponsesDecoder(std::unique_ptr<net::Body> body) : Decoder(std::move(body)) {
  skipEvents(ResponsesRepeats);
}

base::Status ResponsesDecoder::event(const net::SseEventView& ev) {
  // Nearly every event is a text delta: read without building a tree. (Events named other than
  // deltas, such as the long closing ones, are not tried.)
  if (ev.event.empty() || ev.event.ends_with(".delta")) {
    if (auto t = ResponsesTextDelta(ev.data, scratch(), &frame_)) {
      text(*t);
      return {};
    }
  }
  // The events that close the answer repeat all of it; those read for nothing are only checked.
  if (ResponsesIgnored(ev.data)) return {};
  // A long closing event has its repeat of the answer cut out unread before the full parse.
  std::optional<std::string> cut;
  if (ev.data.size() >= kCutOutputFrom) cut = ResponsesWithoutOutput(ev.data);
  auto j = chunkObject(ParseResponsesEvent(cut ? std::string_view(*cut) : ev.data));
  if (!j) return base::Fail(j.error());
  std::string type = StringField(*j, "type");
  if (type.empty()) type = std::string(ev.event);
  // An error object on its own, as some gateways send it, whatever the event's name.
  if (type.empty() || type == "error") {
    if (const Json* e = Field(*j, "error"); e != nullptr && !e->is_null()) {
      return base::Fail(streamError(e->is_object() ? *e : Json{{"message", e->dump()}}));
    }
  }

  if (type == "response.output_text.delta") {
    ownText(StringField(*j, "delta"));
  } else if (type == "response.refusal.delta") {
    ownText(StringField(*j, "delta"), StreamPart::Type::kRefusalDelta);
  } else if (type == "response.reasoning_summary_text.delta" ||
             type == "response.reasoning_text.delta") {
    ownText(StringField(*j, "delta"), StreamPart::Type::kReasoningDelta);
  } else if (type == "response.output_item.added") {
    const Json* item = ObjectField(*j, "item");
    if (item == nullptr || StringField(*item, "type") != "function_call") return {};
    if (calls_.size() >= kMaxCalls || announced_ >= kMaxCalls) {
      return base::Fail(base::Error(kErrMalformed, "model API: too many tool calls in one answer"));
    }
    calls_[number(*j, "output_index")] = ToolCallPart{.id = StringField(*item, "call_id"),
                                                      .name = StringField(*item, "name"),
                                                      .input = StringField(*item, "arguments")};
  } else if (type == "response.function_call_arguments.delta") {
    auto it = calls_.find(number(*j, "output_index"));
    if (it == calls_.end()) return {};
    it->second.input += StringField(*j, "delta");
    if (it->second.input.size() > kMaxArguments) {
      return base::Fail(base::Error(kErrMalformed, "model API: tool call arguments too long"));
    }
  } else if (type == "response.output_item.done") {
    const Json* item = ObjectField(*j, "item");
    if (item != nullptr && StringField(*item, "type") == "reasoning") {
      ownText(item->dump(), StreamPart::Type::kReasoningItem);
      return {};
    }
    if (item == nullptr || StringField(*item, "type") != "function_call") return {};
    ToolCallPart c;
    if (auto it = calls_.find(number(*j, "output_index")); it != calls_.end()) {
      c = std::move(it->second);
      calls_.erase(it);
    }
    // The finished item is authoritative; the fragments only fill what it leaves out.
    if (std::string v = StringField(*item, "call_id"); !v.empty()) c.id = std::move(v);
    if (std::string v = StringField(*item, "name"); !v.empty()) c.name = std::move(v);
    if (const Json* a = Field(*item, "arguments"); a != nullptr && a->is_string()) {
      c.input = a->get<std::string>();
    }
    if (++announced_ > kMaxCalls) {
      return base::Fail(base::Error(kErrMalformed, "model API: too many tool calls in one answer"));
    }
    call(std::move(c));
  } else if (type == "response.completed" || type == "response.incomplete") {
    const Json* resp = ObjectField(*j, "response");
    Usage usage;
    FinishReason reason = announced_ > 0 ? FinishReason::kToolCalls : FinishReason::kStop;
    if (resp != nullptr) {
      if (const Json* u = ObjectField(*resp, "usage")) usage = ResponsesUsage(*u);
      if (type == "response.incomplete") {
        const Json* d = ObjectField(*resp, "incomplete_details");
        std::string why = d != nullptr ? StringField(*d, "reason") : "";
        reason = why == "max_output_tokens" ? FinishReason::kLength
                 : why == "content_filter"  ? FinishReason::kContentFilter
                                            : FinishReason::kOther;
      }
    }
    finish(usage, reason);
  } else if (type == "response.failed") {
    const Json* resp = ObjectField(*j, "response");
    const Json* e = resp != nullptr ? ObjectField(*resp, "error") : nullptr;
    return base::Fail(streamError(e != nullptr ? *e : Json{{"message", "response failed"}}));
  } else if (type == "error") {
    const Json* e = ObjectField(*j, "error");
    return base::Fail(streamError(e != nullptr ? *e : *j));
  }
  return {};
}

base::Status ResponsesDecoder::end() { return {}; }

}  // namespace kelpwing::llm::internal
