// The meter against a scripted transport: what Begin is told, that a refusal sends nothing, and
// the one Finish of every request for the answer shapes of both model APIs, read in pieces of
// every size, to the end or stopped early.
#include "agent/meter/meter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "api/client.h"
#include "platform/files.h"

namespace kelpwing::agent::meter {
namespace {

using base::Context;
using base::Json;

// A body handing out its bytes in pieces of at most `piece` bytes, copied or (when `view`) in
// place; it may be closed from another thread, as the real ones may.
class PieceBody : public net::Body {
 public:
  PieceBody(std::string data, size_t piece, bool view)
      : data_(std::move(data)), piece_(piece), view_(view) {}
  base::Result<size_t> Read(char* buf, size_t cap) override {
    if (closed_) return base::Fail("closed");
    size_t n = std::min({cap, piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }
  bool CanView() const override { return view_; }
  base::Result<std::string_view> ReadView() override {
    if (closed_) return base::Fail("closed");
    const std::string_view v = std::string_view(data_).substr(pos_, piece_);
    pos_ += v.size();
    return v;
  }
  void Close() override { closed_ = true; }

 private:
  std::string data_;
  size_t piece_;
  bool view_;
  size_t pos_ = 0;
  std::atomic<bool> closed_ = false;
};

struct Answer {
  int status = 200;
  std::string type = "text/event-stream";
  std::string body;
};

// Answers every request with one scripted answer, or fails sending.
class Scripted : public net::Transport {
 public:
  base::Result<net::Response> RoundTrip(const Context& ctx, const net::Request& req) override {
    sent.push_back(req);
    if (ctx.Done()) return base::Fail(*ctx.Err());
    if (fail) return base::Fail("connection refused");
    net::Response r{.status = answer.status};
    r.headers.Set("Content-Type", answer.type);
    r.headers.Set("X-Request-Id", "req_1");
    r.body = std::make_unique<PieceBody>(answer.body, piece, view);
    return r;
  }
  Answer answer;
  size_t piece = 1 << 16;
  bool view = false;
  bool fail = false;
  std::vector<net::Request> sent;
};

struct Fixture {
  std::shared_ptr<Scripted> base = std::make_shared<Scripted>();
  std::mutex mu;
  std::vector<Request> begun;
  std::vector<std::pair<std::string, api::AttemptFinish>> finished;
  std::optional<base::Error> refuse;
  Meter meter{base,
              [this](const Context&, const Request& r) -> base::Result<std::string> {
                std::lock_guard lk(mu);
                if (refuse) return base::Fail(*refuse);
                begun.push_back(r);
                return "att_" + std::to_string(begun.size());
              },
              [this](const std::string& id, const api::AttemptFinish& f) {
                std::lock_guard lk(mu);
                finished.emplace_back(id, f);
              }};

  net::Request request(std::string path = "/v1/chat/completions") {
    return {.method = "POST",
            .url = "https://llm.example" + path,
            .body = R"({"model":"gpt-x","stream":true})"};
  }
};

std::string sse(std::initializer_list<std::string> datas) {
  std::string out;
  for (const auto& d : datas) out += "data: " + d + "\n\n";
  return out;
}

const std::string kChatStream = sse(
    {R"({"id":"c1","object":"chat.completion.chunk","model":"gpt-x-2025","choices":[{"index":0,"delta":{"content":"При"}}],"usage":null})",
     R"({"id":"c1","object":"chat.completion.chunk","model":"gpt-x-2025","choices":[{"index":0,"delta":{"content":"вет \"}\""}}],"usage":null})",
     R"({"id":"c1","object":"chat.completion.chunk","model":"gpt-x-2025","choices":[],"usage":{"prompt_tokens":12,"completion_tokens":3}})",
     "[DONE]"});

std::string responsesStream(const std::string& last) {
  return "event: response.created\r\n" +
         sse({R"({"type":"response.created","response":{"model":"gpt-r","usage":null}})",
              R"({"type":"response.output_text.delta","delta":"да"})", last});
}

struct Case {
  const char* name;
  std::string path;
  Answer answer;
  bool read_to_end;
  const char* outcome;
  bool completed;
  Json usage;
  std::string model;
};

TEST(Meter, EndOfEveryAnswerShape) {
  Json chat_usage = {{"prompt_tokens", 12}, {"completion_tokens", 3}};
  Json resp_usage = {{"input_tokens", 5}, {"output_tokens", 1}};
  std::string completed =
      R"({"type":"response.completed","response":{"model":"gpt-r-1","usage":{"input_tokens":5,"output_tokens":1}}})";
  std::string plain =
      R"({"id":"c2","object":"chat.completion","model":"gpt-p","choices":[],"usage":{"total_tokens":7}})";
  const Case cases[] = {
      {"chat stream",
       "/v1/chat/completions",
       {.body = kChatStream},
       true,
       "success",
       true,
       chat_usage,
       "gpt-x-2025"},
      {"chat stream closed before [DONE]",
       "/v1/chat/completions",
       {.body = kChatStream.substr(0, kChatStream.find("[DONE]"))},
       false,
       "cancel",
       false,
       chat_usage,
       "gpt-x-2025"},
      {"responses completed",
       "/v1/responses",
       {.body = responsesStream(completed)},
       false,
       "success",
       true,
       resp_usage,
       "gpt-r-1"},
      {"responses failed",
       "/v1/responses",
       {.body = responsesStream(R"({"type":"response.failed","response":{"usage":null}})")},
       true,
       "error",
       false,
       nullptr,
       "gpt-r"},
      {"plain 200",
       "/v1/chat/completions",
       {.type = "application/json", .body = plain},
       true,
       "success",
       true,
       Json{{"total_tokens", 7}},
       "gpt-p"},
      {"plain 429",
       "/v1/chat/completions",
       {.status = 429,
        .type = "application/json",
        .body = R"({"error":{"message":"slow down","type":"requests"}})"},
       true,
       "error",
       false,
       nullptr,
       ""},
      {"plain 200 closed early",
       "/v1/chat/completions",
       {.type = "application/json", .body = plain},
       false,
       "cancel",
       false,
       nullptr,
       ""},
  };
  // Everything the caller reads, copied or in place, up to `limit` bytes or the end.
  auto read = [](net::Body& body, bool view, size_t limit) {
    std::string all;
    while (all.size() < limit) {
      if (view) {
        auto v = body.ReadView().value();
        if (v.empty()) break;
        all += v;
      } else {
        char buf[4096];
        size_t n = body.Read(buf, sizeof buf).value();
        if (n == 0) break;
        all.append(buf, n);
      }
    }
    return all;
  };
  for (const Case& c : cases) {
    for (auto [piece, view] : {std::pair{size_t(1), false},
                               {size_t(7), false},
                               {size_t(1 << 16), false},
                               {size_t(1), true},
                               {size_t(7), true},
                               {size_t(1 << 16), true}}) {
      SCOPED_TRACE(testing::Message()
                   << c.name << ", pieces of " << piece << (view ? ", in place" : ""));
      Fixture f;
      f.base->answer = c.answer;
      f.base->piece = piece;
      f.base->view = view;
      auto resp = f.meter.RoundTrip(Context::Background(), f.request(c.path));
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ(resp->body->CanView(), view);
      if (c.read_to_end) {
        // The caller gets the answer unchanged.
        EXPECT_EQ(read(*resp->body, view, SIZE_MAX), c.answer.body);
      } else if (c.answer.type == "text/event-stream") {
        // Read as a decoder does: up to the completion event, then close.
        read(*resp->body, view, c.answer.body.size());
      }
      resp->body->Close();
      resp->body->Close();
      resp.value().body.reset();
      ASSERT_EQ(f.finished.size(), 1u);
      const api::AttemptFinish& fin = f.finished[0].second;
      EXPECT_EQ(f.finished[0].first, "att_1");
      EXPECT_EQ(fin.outcome, c.outcome);
      EXPECT_EQ(fin.completed, c.completed);
      EXPECT_EQ(fin.usage, c.usage);
      EXPECT_EQ(fin.model, c.model);
      EXPECT_EQ(fin.sent, true);
      EXPECT_EQ(fin.http_status, c.answer.status);
      EXPECT_EQ(fin.request_id, "req_1");
    }
  }
}

// What the model loop's decoder made of a recorded answer.
struct Decoded {
  std::string text;
  bool refusal = false;
  std::vector<std::string> calls;  // "id name input"
  std::optional<llm::FinishReason> finish;
  int64_t input_tokens = 0;
  bool error = false;
  std::string error_text;
};

Decoded decode(llm::ModelStream& s) {
  Decoded out;
  for (;;) {
    auto p = s.Next();
    if (!p) {
      out.error = true;
      out.error_text = p.error().Message();
      return out;
    }
    if (*p == nullptr) return out;
    const llm::StreamPart& part = **p;
    switch (part.type) {
      case llm::StreamPart::Type::kRefusalDelta:
        out.refusal = true;
        [[fallthrough]];
      case llm::StreamPart::Type::kTextDelta:
        out.text += part.text;
        break;
      case llm::StreamPart::Type::kReasoningDelta:
      case llm::StreamPart::Type::kReasoningItem:
        break;
      case llm::StreamPart::Type::kToolCall:
        out.calls.push_back(part.call.id + " " + part.call.name + " " + part.call.input);
        break;
      case llm::StreamPart::Type::kFinish:
        out.finish = part.finish;
        out.input_tokens = part.usage.input;
        break;
    }
  }
}

// Streams as model servers and gateways send them (one file each), read through the meter by
// the model loop's decoder in pieces of several sizes: the calls, the text, the finish, and the
// meter's outcome, which always agrees with what the loop made of the same bytes.
TEST(Meter, RecordedStreamsAreReadAlikeByTheLoopAndTheMeter) {
  using R = llm::FinishReason;
  const std::vector<std::string> two = {"call_a list_boards {}",
                                        R"(call_b read_board {"id":"b1"})"};
  struct Shape {
    const char* file;
    std::string text;
    bool refusal;
    std::vector<std::string> calls;
    std::optional<R> finish;  // none: the loop fails
    const char* outcome;
  };
  const Shape shapes[] = {
      {"chat_openai_parallel.sse", "", false, two, R::kToolCalls, "success"},
      {"chat_calls_without_index.sse", "", false, two, R::kToolCalls, "success"},
      {"chat_calls_all_index_zero.sse", "", false, two, R::kToolCalls, "success"},
      {"chat_two_calls_one_delta.sse", "", false, two, R::kToolCalls, "success"},
      {"chat_name_in_every_fragment.sse", "", false, {two[1]}, R::kToolCalls, "success"},
      {"chat_refusal.sse", "Не могу помочь с этим.", true, {}, R::kStop, "success"},
      {"chat_error_without_type.sse", "Нач", false, {}, std::nullopt, "error"},
      {"chat_finish_without_done.sse", "Готово", false, {}, R::kStop, "success"},
      {"responses_refusal.sse", "Не могу помочь с этим.", true, {}, R::kStop, "success"},
      {"responses_error_without_type.sse", "Нач", false, {}, std::nullopt, "error"},
  };
  for (const Shape& shape : shapes) {
    auto body = platform::ReadFile(std::string(KW_METER_STREAMS) + "/" + shape.file);
    ASSERT_TRUE(body) << shape.file << ": " << body.error().Message();
    const bool responses = std::string_view(shape.file).starts_with("responses");
    for (auto [piece, view] : {std::pair{size_t(1), false},
                               {size_t(7), true},
                               {size_t(7), false},
                               {size_t(1 << 16), true}}) {
      SCOPED_TRACE(testing::Message()
                   << shape.file << ", pieces of " << piece << (view ? ", in place" : ""));
      Fixture f;
      f.base->answer = {.body = *body};
      f.base->piece = piece;
      f.base->view = view;
      auto resp = f.meter.RoundTrip(
          Context::Background(), f.request(responses ? "/v1/responses" : "/v1/chat/completions"));
      ASSERT_TRUE(resp) << resp.error().Message();
      Decoded d;
      if (responses) {
        llm::internal::ResponsesDecoder dec(std::move(resp->body));
        d = decode(dec);
      } else {
        llm::internal::ChatDecoder dec(std::move(resp->body));
        d = decode(dec);
      }
      EXPECT_EQ(d.text, shape.text);
      EXPECT_EQ(d.refusal, shape.refusal);
      EXPECT_EQ(d.calls, shape.calls);
      EXPECT_EQ(d.finish, shape.finish) << d.error_text;
      if (shape.finish) {
        EXPECT_EQ(d.input_tokens, 10);
      } else {
        EXPECT_TRUE(d.error);
        EXPECT_NE(d.error_text.find("Provider returned error"), std::string::npos) << d.error_text;
      }
      ASSERT_EQ(f.finished.size(), 1u);
      EXPECT_EQ(f.finished[0].second.outcome, shape.outcome);
    }
  }
}

// Text deltas of one shape are passed over unread once one has been read; a delta whose text
// looks like members, and an event of the same shape with something to note, are not mistaken.
TEST(Meter, DeltasOfOneShapeHideNothing) {
  auto chunk = [](const std::string& content, int created, const std::string& tail) {
    return R"({"id":"c","object":"chat.completion.chunk","created":)" + std::to_string(created) +
           R"(,"model":"m-1","choices":[{"index":0,"delta":{"content":)" + content +
           R"(},"finish_reason":null}])" + tail + "}";
  };
  std::string body;
  for (const std::string& d :
       {chunk(R"("а")", 1, R"(,"usage":null)"),
        chunk(R"("б \",\"usage\":{\"prompt_tokens\":99}")", 2, R"(,"usage":null)"),
        chunk(R"("в")", 3, R"(,"usage":{"prompt_tokens":12})"),
        chunk(R"("г")", 4, R"(,"usage":null)"), std::string("[DONE]")}) {
    body += "data: " + d + "\n\n";
  }
  for (size_t piece : {size_t(1), size_t(7), size_t(1 << 16)}) {
    SCOPED_TRACE(piece);
    Fixture f;
    f.base->answer = {.body = body};
    f.base->piece = piece;
    auto resp = f.meter.RoundTrip(Context::Background(), f.request());
    ASSERT_TRUE(resp);
    char buf[4096];
    while (resp->body->Read(buf, sizeof buf).value_or(0) > 0) {
    }
    resp->body->Close();
    ASSERT_EQ(f.finished.size(), 1u);
    EXPECT_EQ(f.finished[0].second.usage, (Json{{"prompt_tokens", 12}}));
    EXPECT_EQ(f.finished[0].second.outcome, "success");
    EXPECT_EQ(f.finished[0].second.model, "m-1");
  }
}

TEST(Meter, DroppedBodyFinishesOnce) {
  Fixture f;
  f.base->answer.body = kChatStream;
  {
    auto resp = f.meter.RoundTrip(Context::Background(), f.request());
    ASSERT_TRUE(resp);
    char buf[16];
    ASSERT_TRUE(resp->body->Read(buf, sizeof buf));
  }  // never closed
  ASSERT_EQ(f.finished.size(), 1u);
  EXPECT_EQ(f.finished[0].second.outcome, "cancel");
}

TEST(Meter, CloseFromAnotherThreadFinishesOnce) {
  Fixture f;
  f.base->answer.body = kChatStream;
  f.base->piece = 3;
  auto resp = f.meter.RoundTrip(Context::Background(), f.request());
  ASSERT_TRUE(resp);
  std::jthread closer([&] { resp->body->Close(); });
  char buf[8];
  while (true) {
    auto n = resp->body->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
  }
  closer.join();
  EXPECT_EQ(f.finished.size(), 1u);
}

TEST(Meter, RefusedAttemptSendsNothing) {
  Fixture f;
  f.refuse = api::MakeError(api::Error{.method = "POST",
                                       .path = "/byok/attempts",
                                       .status = 429,
                                       .body = R"({"detail":{"code":"llm_quota_exhausted"}})"});
  auto resp = f.meter.RoundTrip(Context::Background(), f.request());
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), kErrRefused));
  EXPECT_NE(base::As<Refused>(resp.error()), nullptr);
  const auto* server = base::As<api::Error>(resp.error());
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->status, 429);
  EXPECT_EQ(resp.error().Message(), f.refuse->Message());
  EXPECT_TRUE(f.base->sent.empty());
  EXPECT_TRUE(f.finished.empty());
}

TEST(Meter, SendingFailures) {
  for (bool cancelled : {true, false}) {
    Fixture f;
    f.base->fail = true;
    Context ctx = Context::Background().WithCancel();
    if (cancelled) ctx.Cancel();
    auto resp = f.meter.RoundTrip(ctx, f.request());
    ASSERT_FALSE(resp);
    ASSERT_EQ(f.finished.size(), 1u);
    const auto& fin = f.finished[0].second;
    EXPECT_EQ(fin.outcome, cancelled ? "cancel" : "error");
    EXPECT_FALSE(fin.sent.has_value());
    EXPECT_EQ(fin.http_status, 0);
    EXPECT_TRUE(fin.usage.is_null());
    EXPECT_FALSE(fin.completed);
    Json wire = fin;
    EXPECT_FALSE(wire.contains("sent"));
    EXPECT_FALSE(wire.contains("http_status"));
    EXPECT_TRUE(wire.at("usage").is_null());
  }
}

// A long answer on the Responses API repeats its whole output in the closing event, with the
// usage after it: that event is read however long it is, up to the longest line the loop reads.
TEST(Meter, LongClosingEventsAreWatched) {
  for (size_t piece : {size_t(4096), size_t(1) << 20}) {
    Fixture f;
    std::string text(kMaxWatched + kMaxWatched / 4, 'a');
    f.base->answer.body = responsesStream(
        R"({"type":"response.completed","response":{"model":"gpt-r-1","output":[{"type":"message","content":[{"type":"output_text","text":")" +
        text + R"("}]}],"usage":{"input_tokens":7,"output_tokens":300000},"user":null}})");
    f.base->piece = piece;
    auto resp = f.meter.RoundTrip(Context::Background(), f.request("/v1/responses"));
    ASSERT_TRUE(resp);
    auto all = net::ReadAll(*resp->body);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), f.base->answer.body.size());
    ASSERT_EQ(f.finished.size(), 1u);
    const auto& fin = f.finished[0].second;
    EXPECT_EQ(fin.outcome, "success") << piece;
    EXPECT_TRUE(fin.completed);
    EXPECT_EQ(fin.model, "gpt-r-1");
    EXPECT_EQ(fin.usage, Json({{"input_tokens", 7}, {"output_tokens", 300000}}));
  }
}

TEST(Meter, LongLinesAreNotWatched) {
  Fixture f;
  std::string big(kMaxWatchedLine + 10, 'x');
  f.base->answer.body = "data: {\"model\":\"huge\",\"pad\":\"" + big + "\"}\n" +
                        sse({R"({"model":"small","usage":{"n":1}})", "[DONE]"});
  f.base->piece = 1 << 16;
  auto resp = f.meter.RoundTrip(Context::Background(), f.request());
  ASSERT_TRUE(resp);
  auto all = net::ReadAll(*resp->body);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), f.base->answer.body.size());
  resp->body->Close();
  ASSERT_EQ(f.finished.size(), 1u);
  EXPECT_EQ(f.finished[0].second.model, "small");
  EXPECT_EQ(f.finished[0].second.usage, Json({{"n", 1}}));
  EXPECT_EQ(f.finished[0].second.outcome, "success");
}

TEST(Meter, OddEventsAreIgnored) {
  Fixture f;
  f.base->answer.body =
      sse({R"({"model":"a"})", R"({"model":5,"usage":{"x":1}})", R"({"model":"b",)", "not json",
           R"(["model","c"])", R"({"response":{"model":"d","usage":null},"usage":{"y":2}})",
           R"({"note":"q\\\"}","model":"m\\"})"});
  auto resp = f.meter.RoundTrip(Context::Background(), f.request());
  ASSERT_TRUE(resp);
  ASSERT_TRUE(net::ReadAll(*resp->body));
  ASSERT_EQ(f.finished.size(), 1u);
  EXPECT_EQ(f.finished[0].second.model, "m\\");  // escapes read as JSON reads them
  EXPECT_EQ(f.finished[0].second.usage, Json({{"y", 2}}));
  EXPECT_EQ(f.finished[0].second.outcome, "cancel");  // the stream never completed
}

TEST(Describe, Table) {
  struct C {
    std::string url, body;
    Request want;
  } cases[] = {
      {"https://h/v1/chat/completions",
       R"({"model":"m","max_completion_tokens":500,"max_tokens":800})",
       {.model = "m", .api = "chat_completions", .max_output_tokens = 500}},
      {"https://h/v1/chat/completions",
       R"({"max_completion_tokens":0,"max_tokens":800})",
       {.api = "chat_completions", .max_output_tokens = 800}},
      {"https://h/v1/responses?x=1",
       R"({"model":"r","max_output_tokens":64,"reasoning_effort":"low","reasoning":{"effort":"high"}})",
       {.model = "r", .api = "responses", .max_output_tokens = 64, .reasoning_effort = "high"}},
      {"https://h/v1/chat/completions",
       R"({"reasoning_effort":"low","reasoning":{"effort":""}})",
       {.api = "chat_completions", .reasoning_effort = "low"}},
      {"https://h/v1/responses", "not json", {.api = "responses"}},
  };
  for (auto& c : cases) {
    c.want.input_bytes = static_cast<int64_t>(c.body.size());
    EXPECT_EQ(Describe(c.url, c.body), c.want) << c.url << " " << c.body;
  }
}

}  // namespace
}  // namespace kelpwing::agent::meter
