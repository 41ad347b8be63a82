// The answer-stream decoders of the two OpenAI APIs (internal to the toolkit; tests and the
// fuzz target use them directly). Each reads server-sent events from a body through net's SSE
// reader and hands out StreamParts as they become complete.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "llm/chunk.h"
#include "llm/llm.h"
#include "net/sse.h"

namespace kelpwing::llm::internal {

// Caps on what a model server may send: one event line, one call's arguments, calls per answer.
inline constexpr size_t kMaxEventLine = 4u << 20;
inline constexpr size_t kMaxArguments = 4u << 20;
inline constexpr size_t kMaxCalls = 256;

// What both decoders share: the event source, parts ready to hand out, the end state.
class Decoder : public ModelStream {
 public:
  explicit Decoder(std::unique_ptr<net::Body> body)
      : body_(std::move(body)), sse_(*body_, kMaxEventLine) {}
  ~Decoder() override { Decoder::Close(); }
  base::Result<StreamPart*> Next() override;
  void Close() override { body_->Close(); }

 protected:
  // Handles one event; may queue parts. An error ends the stream.
  virtual base::Status event(const net::SseEventView& ev) = 0;
  // The body ended: queue the finish, or fail when the answer was not complete.
  virtual base::Status end() = 0;

  // Queues a delta that views the current event (or scratch()); valid until the next event.
  void text(std::string_view delta, StreamPart::Type type = StreamPart::Type::kTextDelta);
  // The same for a text of the decoder's own making, kept until the next event.
  void ownText(std::string delta, StreamPart::Type type = StreamPart::Type::kTextDelta);
  // Events of the types `skip` says yes to are passed over unread (see net::SseReader).
  void skipEvents(std::function<bool(std::string_view type)> skip) {
    sse_.SkipEvents(std::move(skip));
  }
  // Room for a decoded delta, reused event after event.
  std::string& scratch() { return scratch_; }
  void call(ToolCallPart c);
  void finish(const Usage& usage, FinishReason reason);

 private:
  std::unique_ptr<net::Body> body_;
  net::SseReader sse_;
  net::SseEventView ev_;  // the event being handled: views into sse_, valid until the next
  // The parts of the current event: ready_[0, count_), handed out up to next_. The parts stay
  // in place between events and are filled anew (slot), so a stream of text deltas builds no
  // part per delta.
  StreamPart& slot(StreamPart::Type type);
  std::vector<StreamPart> ready_;
  size_t count_ = 0;
  size_t next_ = 0;
  std::string scratch_;
  std::deque<std::string> owned_;  // texts of the current event that view nothing else
  bool finished_ = false;          // kFinish queued
  bool failed_ = false;
};

// Chat Completions: "chat.completion.chunk" objects, then "[DONE]". Tool calls arrive as
// fragments: a fragment continues the call of its id, else the call of its index, else (neither
// given) the last call; anything else starts a call (servers differ: some give every call index 0
// and an id of its own, some put several calls in one delta). A call is complete when a later one
// starts or the choice finishes.
class ChatDecoder : public Decoder {
 public:
  using Decoder::Decoder;

 private:
  struct Pending {
    ToolCallPart call;
    std::optional<int64_t> index;
    bool announced = false;
  };
  base::Status event(const net::SseEventView& ev) override;
  base::Status end() override;
  base::Status fragment(const Json& tc);
  Pending* continued(const std::optional<int64_t>& index, const std::string& id);
  void announceAll();

  std::vector<Pending> calls_;  // in the order they started
  ChatFrame frame_;             // of the last text chunk read fast
  FinishReason reason_ = FinishReason::kUnknown;
  Usage usage_;
};

// Responses: typed events ("response.output_text.delta", "response.output_item.done", ...,
// "response.completed"). Events named (on their "event:" line) as ones that repeat what earlier
// events carried, such as the finished text, are skipped unread (ResponsesRepeats).
class ResponsesDecoder : public Decoder {
 public:
  explicit ResponsesDecoder(std::unique_ptr<net::Body> body);

 private:
  base::Status event(const net::SseEventView& ev) override;
  base::Status end() override;

  std::map<int64_t, ToolCallPart> calls_;  // by output index, until their item is done
  ResponsesFrame frame_;                   // of the last text delta read fast
  size_t announced_ = 0;
};

// The fields of an error object a model server sent ({"message", "type", "code"}; a number code
// as its digits).
APIError ErrorFields(const Json& e);
// Reads the usage objects of the two APIs.
Usage ChatUsage(const Json& u);
Usage ResponsesUsage(const Json& u);
// A Responses event parsed in full but for "response"."output", where the closing events repeat
// the whole answer: nothing reads it, and the parser only checks it.
base::Result<Json> ParseResponsesEvent(std::string_view data);

}  // namespace kelpwing::llm::internal
