#include "llm/llm.h"

#include <gtest/gtest.h>

#include "llm/chunk.h"
#include "llm/stream.h"
#include "llm/testing/fakemodel.h"

namespace kelpwing::llm {
namespace {

using base::Context;
using testing::FakeModel;
using testing::ScriptCall;
using testing::ScriptStep;

Call sampleCall() {
  Call c;
  c.system = "sys";
  c.messages = {
      {Role::kUser, {TextPart{"hi"}}},
      {Role::kAssistant, {TextPart{"looking"}, ToolCallPart{"c1", "find", R"({"q":"x"})"}}},
      {Role::kTool, {ToolResultPart{"c1", "find", {ToolResultOutput::Kind::kError, "boom"}}}},
  };
  c.tools = {{"find", "Finds", Json{{"q", {{"type", "string"}}}}, {"q"}}};
  c.tool_choice = {ToolChoice::Mode::kRequired};
  c.max_output_tokens = 100;
  return c;
}

TEST(RequestBody, ChatCompletions) {
  Call c = sampleCall();
  c.provider_options["openai"] = ChatOptions{.reasoning_effort = "low"};
  Json want = Json::parse(R"({
    "model": "m", "stream": true, "stream_options": {"include_usage": true},
    "messages": [
      {"role": "system", "content": "sys"},
      {"role": "user", "content": "hi"},
      {"role": "assistant", "content": "looking", "tool_calls": [
        {"id": "c1", "type": "function", "function": {"name": "find", "arguments": "{\"q\":\"x\"}"}}]},
      {"role": "tool", "tool_call_id": "c1", "content": "boom"}],
    "tools": [{"type": "function", "function": {"name": "find", "description": "Finds",
      "parameters": {"type": "object", "properties": {"q": {"type": "string"}}, "required": ["q"]}}}],
    "tool_choice": "required", "max_completion_tokens": 100, "reasoning_effort": "low"})");
  EXPECT_EQ(ChatRequestBody("m", c), want);

  // Compatible servers get "max_tokens"; without a limit nothing is sent; Responses options
  // do not leak into a Chat Completions request.
  c.provider_options["openai"] = ResponsesOptions{.reasoning_effort = "high"};
  Json compat = ChatRequestBody("m", c, true);
  EXPECT_EQ(compat["max_tokens"], 100);
  EXPECT_FALSE(compat.contains("max_completion_tokens"));
  EXPECT_FALSE(compat.contains("reasoning_effort"));
  c.max_output_tokens.reset();
  Json nolimit = ChatRequestBody("m", c);
  EXPECT_FALSE(nolimit.contains("max_completion_tokens") || nolimit.contains("max_tokens"));
}

TEST(RequestBody, Responses) {
  Call c = sampleCall();
  c.tool_choice = {ToolChoice::Mode::kTool, "find"};
  c.provider_options["openai"] = ResponsesOptions{.reasoning_effort = "medium"};
  Json want = Json::parse(R"({
    "model": "m", "stream": true, "instructions": "sys",
    "input": [
      {"role": "user", "content": "hi"},
      {"role": "assistant", "content": "looking"},
      {"type": "function_call", "call_id": "c1", "name": "find", "arguments": "{\"q\":\"x\"}"},
      {"type": "function_call_output", "call_id": "c1", "output": "boom"}],
    "tools": [{"type": "function", "name": "find", "description": "Finds", "strict": false,
      "parameters": {"type": "object", "properties": {"q": {"type": "string"}}, "required": ["q"]}}],
    "tool_choice": {"type": "function", "name": "find"},
    "max_output_tokens": 100, "reasoning": {"effort": "medium"}})");
  EXPECT_EQ(ResponsesRequestBody("m", c), want);
}

// Collects a whole stream.
struct Collected {
  std::string text;
  std::vector<ToolCallPart> calls;
  std::optional<StreamPart> finish;
  std::optional<base::Error> err;
};
Collected collect(ModelStream& s) {
  Collected out;
  for (;;) {
    auto p = s.Next();
    if (!p) {
      out.err = p.error();
      return out;
    }
    if (!*p) return out;
    switch ((*p)->type) {
      case StreamPart::Type::kTextDelta:
      case StreamPart::Type::kRefusalDelta:
        out.text += (*p)->text;
        break;
      case StreamPart::Type::kReasoningDelta:
      case StreamPart::Type::kReasoningItem:
        break;
      case StreamPart::Type::kToolCall:
        out.calls.push_back((*p)->call);
        break;
      case StreamPart::Type::kFinish:
        out.finish = **p;
        break;
    }
  }
}

class Flavour : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ASSERT_TRUE(fake_.Started()); }
  std::shared_ptr<LanguageModel> model(int max_retries_unused = 0) {
    (void)max_retries_unused;
    auto p = NewOpenAI(
        {.base_url = fake_.URL() + "/", .api_key = "sk-test", .use_responses_api = GetParam()});
    return *p->LanguageModel("gpt-test");
  }
  FakeModel fake_;
};

TEST_P(Flavour, DecodesTextCallsUsageAndFinish) {
  ScriptStep s{.text = {"Hel", "lo"},
               .calls = {{"call_a", "find", R"({"q":"ООО Ромашка"})"}, {"call_b", "count", ""}},
               .input_tokens = 30,
               .output_tokens = 7,
               .reasoning_tokens = 2,
               .cached_tokens = 4};
  fake_.Script({s});
  auto stream =
      model()->Stream(Context::Background(), Call{.messages = {{Role::kUser, {TextPart{"q"}}}}});
  ASSERT_TRUE(stream) << stream.error().Message();
  Collected c = collect(**stream);
  ASSERT_FALSE(c.err) << c.err->Message();
  EXPECT_EQ(c.text, "Hello");
  ASSERT_EQ(c.calls.size(), 2u);
  EXPECT_EQ(c.calls[0].id, "call_a");
  EXPECT_EQ(c.calls[0].name, "find");
  EXPECT_EQ(c.calls[0].input, R"({"q":"ООО Ромашка"})");
  EXPECT_EQ(c.calls[1].id, "call_b");
  EXPECT_EQ(c.calls[1].input, "");
  ASSERT_TRUE(c.finish);
  EXPECT_EQ(c.finish->finish, FinishReason::kToolCalls);
  EXPECT_EQ(c.finish->usage.input, 30);
  EXPECT_EQ(c.finish->usage.output, 7);
  EXPECT_EQ(c.finish->usage.reasoning, 2);
  EXPECT_EQ(c.finish->usage.cache_read, 4);

  auto seen = fake_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, GetParam() ? "/responses" : "/chat/completions");
  EXPECT_EQ(seen[0].authorization, "Bearer sk-test");
  EXPECT_EQ(seen[0].body["model"], "gpt-test");
}

TEST_P(Flavour, FaultsBecomeErrors) {
  using F = ScriptStep::Fault;
  struct Case {
    const char* name;
    ScriptStep step;
    const base::ErrorKind* kind;  // null: any error
    int status;                   // of the APIError, -1: none expected
  };
  const Case cases[] = {
      {"cut mid-text", {.text = {"a", "b", "c", "d"}, .fault = F::kCutInText}, nullptr, -1},
      {"cut mid-call",
       {.text = {"a"}, .calls = {{"c1", "f", "{}"}}, .fault = F::kCutInCall},
       nullptr,
       -1},
      {"error event", {.text = {"a"}, .fault = F::kErrorEvent}, &kErrAPI, 0},
      {"malformed chunk", {.text = {"a"}, .fault = F::kMalformed}, &kErrMalformed, -1},
      {"429", {.status = 429}, &kErrAPI, 429},
      {"500", {.status = 500}, &kErrAPI, 500},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    fake_.Script({tc.step});
    auto stream = model()->Stream(Context::Background(), Call{});
    base::Error err("none");
    if (!stream) {
      err = stream.error();
    } else {
      Collected c = collect(**stream);
      ASSERT_TRUE(c.err);
      EXPECT_FALSE(c.finish);
      err = *c.err;
    }
    if (tc.kind != nullptr) {
      EXPECT_TRUE(base::Is(err, *tc.kind)) << err.Message();
    }
    const APIError* api = base::As<APIError>(err);
    if (tc.status < 0) {
      EXPECT_EQ(api, nullptr);
    } else {
      ASSERT_NE(api, nullptr) << err.Message();
      EXPECT_EQ(api->status, tc.status);
      EXPECT_FALSE(api->message.empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Api, Flavour, ::testing::Values(false, true), [](const auto& info) {
  return info.param ? "Responses" : "ChatCompletions";
});

TEST(ChatDecoder, EndWithoutDoneAfterFinishIsWholeButEarlierEndIsCut) {
  auto run = [](std::string body) {
    internal::ChatDecoder d(std::make_unique<net::StringBody>(std::move(body)));
    return collect(d);
  };
  Collected whole =
      run("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"}}]}\n\n"
          "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n");
  EXPECT_FALSE(whole.err);
  ASSERT_TRUE(whole.finish);
  EXPECT_EQ(whole.finish->finish, FinishReason::kStop);

  Collected cut = run("data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"hi\"}}]}\n\n");
  ASSERT_TRUE(cut.err);
  EXPECT_TRUE(base::Is(*cut.err, kErrStreamCut));
  EXPECT_EQ(cut.text, "hi");

  // A call is handed out as soon as the next one starts, before the stream fails.
  Collected partial =
      run("data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"a\","
          "\"function\":{\"name\":\"f\",\"arguments\":\"{}\"}}]}}]}\n\n"
          "data: {\"choices\":[{\"index\":0,\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"b\","
          "\"function\":{\"name\":\"g\",\"arguments\":\"{\\\"x\"}}]}}]}\n\n");
  ASSERT_TRUE(partial.err);
  ASSERT_EQ(partial.calls.size(), 1u);
  EXPECT_EQ(partial.calls[0].id, "a");
}

// Events named with a type the decoder reads nothing from pass by unread (the closing ones repeat
// the whole answer); unnamed, the same event is read and checked.
TEST(ResponsesDecoder, SkipsNamedEventsItReadsNothingFrom) {
  auto run = [](std::string_view done_event) {
    internal::ResponsesDecoder d(std::make_unique<net::StringBody>(
        "event: response.output_text.delta\n"
        "data: {\"type\":\"response.output_text.delta\",\"delta\":\"hi\"}\n\n" +
        std::string(done_event) + "data: {\"type\":\"response.output_text.done\",\"text\":\n\n" +
        "event: response.completed\n"
        "data: {\"type\":\"response.completed\",\"response\":{\"usage\":{\"input_tokens\":3}}}"
        "\n\n"));
    return collect(d);
  };
  Collected named = run("event: response.output_text.done\n");
  ASSERT_FALSE(named.err) << named.err->Message();
  EXPECT_EQ(named.text, "hi");
  ASSERT_TRUE(named.finish);
  EXPECT_EQ(named.finish->usage.input, 3);

  Collected unnamed = run("");
  ASSERT_TRUE(unnamed.err);
  EXPECT_TRUE(base::Is(*unnamed.err, kErrMalformed)) << unnamed.err->Message();
}

// A closing event that repeats a long answer is read for its usage with the answer cut out; a
// malformed answer there is still an error.
TEST(ResponsesDecoder, ReadsLongClosingEventsWithoutTheirOutput) {
  const std::string answer(6000, 'x');
  auto run = [&](std::string_view output) {
    internal::ResponsesDecoder d(std::make_unique<net::StringBody>(
        "data: {\"type\":\"response.output_text.delta\",\"delta\":\"" + answer + "\"}\n\n" +
        "data: {\"type\":\"response.completed\",\"response\":{\"output\":" + std::string(output) +
        ",\"usage\":{\"input_tokens\":3,\"output_tokens\":5}}}\n\n"));
    return collect(d);
  };
  Collected ok =
      run(R"([{"type":"message","content":[{"type":"output_text","text":")" + answer + R"("}]}])");
  ASSERT_FALSE(ok.err) << ok.err->Message();
  EXPECT_EQ(ok.text, answer);
  ASSERT_TRUE(ok.finish);
  EXPECT_EQ(ok.finish->usage.input, 3);
  EXPECT_EQ(ok.finish->usage.output, 5);
  EXPECT_EQ(ok.finish->finish, FinishReason::kStop);

  Collected bad = run(R"([{"type":"message","content":[{"text":")" + answer + "\x01\"}]}]");
  ASSERT_TRUE(bad.err);
  EXPECT_TRUE(base::Is(*bad.err, kErrMalformed)) << bad.err->Message();
}

// The fast reading of text chunks gives the text the full parse gives, and steps aside for
// anything else, malformed input included (which the full parse then reports).
TEST(FastChunk, ReadsTextChunksOrStepsAside) {
  struct Case {
    std::string data;
    std::optional<std::string> want;
    bool valid = true;  // whether the full parse takes the text
  };
  const std::string deep = R"({"x":)" + std::string(70, '[') + std::string(70, ']') +
                           R"(,"choices":[{"index":0,"delta":{"content":"x"}}]})";
  const Case chat[] = {
      {R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"привет"},"finish_reason":null,"logprobs":null}]})",
       "привет"},
      {R"( { "choices" : [ { "delta" : { "role" : "assistant" , "content" : "" } } ] , "usage" : null } )",
       ""},
      {R"({"choices":[{"index":0,"delta":{"content":"a\"b\\c\/d\n\t\u00e9\ud83d\ude00"}}]})",
       "a\"b\\c/d\n\t\u00e9\U0001F600"},
      {R"({"choi\u0063es":[{"index":0,"delta":{"content":"x"}}]})", "x"},
      {R"({"x":[1,-2.5e+3,0.5,true,false,null,{"y":[]}],"choices":[{"index":1,"delta":{"content":"no"}},{"index":0,"delta":{"content":"y"}}]})",
       "y"},
      {R"({"choices":[{"index":0,"delta":{"content":null,"refusal":null}}]})", ""},
      // Long strings are scanned a block at a time: stops and bytes above ASCII at any place.
      {R"({"choices":[{"index":0,"delta":{"content":"0123456789abcdefghijklmnopqrstuvwxyzé"}}]})",
       "0123456789abcdefghijklmnopqrstuvwxyzé"},
      {R"({"choices":[{"index":0,"delta":{"content":"0123456789abcdefghij\nklmnopqrstuvwxyz"}}]})",
       "0123456789abcdefghij\nklmnopqrstuvwxyz"},
      {R"({"choices":[{"index":0,"delta":{"content":"0123456789abcdefghij\u0416klmnopqrstuvwxyz"}}]})",
       "0123456789abcdefghijЖklmnopqrstuvwxyz"},
      // Left to the full parse: other content, a finish, odd or repeated members.
      {R"({"choices":[{"index":0,"delta":{"content":"x"},"finish_reason":"stop"}]})", {}},
      {R"({"choices":[{"index":0,"delta":{"tool_calls":[]}}]})", {}},
      {R"({"choices":[{"index":0,"delta":{"reasoning_content":"r"}}]})", {}},
      {R"({"choices":[],"usage":{"prompt_tokens":1}})", {}},
      {R"({"error":{"message":"x"}})", {}},
      {R"({"id":"c"})", {}},
      {R"({"choices":[{"index":0,"delta":{"content":"x"}}],"choices":[]})", {}},
      {R"({"choices":[{"index":0,"delta":{"content":"x"}},{"delta":{"content":"y"}}]})", {}},
      {R"({"choices":[{"index":0.0,"delta":{"content":"x"}}]})", {}},
      {deep, {}},
      // Malformed.
      {R"({"choices":[{"index":0,"delta":{"content":"x"}}]} tail)", {}, false},
      {R"({"choices":[{"index":0,"delta":{"content":"x"}}])", {}, false},
      {R"({"choices":[{"index":01,"delta":{"content":"x"}}]})", {}, false},
      {R"({"choices":[{"index":0,"delta":{"content":"\ud83d"}}]})", {}, false},
      {R"({"choices":[{"index":0,"delta":{"content":"\x"}}]})", {}, false},
      {"{\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\xC0\xAF\"}}]}", {}, false},
      {"{\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\xED\xA0\x80\"}}]}", {}, false},
      {"{\"choices\":[{\"index\":0,\"delta\":{\"content\":\"\xD0\"}}]}", {}, false},
      {"{\"choices\":[{\"index\":0,\"delta\":{\"content\":\"a\x01\"}}]}", {}, false},
      // Numbers beyond a double's range: the scanner steps aside, and the full parse reads them
      // (as the largest double).
      {R"({"created":1e700000000,"choices":[{"index":0,"delta":{"content":"x"}}]})", {}, true},
      {R"({"created":-)" + std::string(400, '9') +
           R"(,"choices":[{"index":0,"delta":{"content":"x"}}]})",
       {},
       true},
      {"{\"choices\":[{\"index\":0,\"delta\":{\"content\":\"0123456789abcdefgh\x01ij\"}}]}",
       {},
       false},
      {"{\"choices\":[{\"index\":0,\"delta\":{\"content\":\"0123456789abcdefgh\xD0ij\"}}]}",
       {},
       false},
  };
  for (const Case& c : chat) {
    SCOPED_TRACE(c.data);
    std::string scratch;
    auto got = internal::ChatTextOnly(c.data, scratch);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want);
    EXPECT_EQ(base::ParseJson(c.data).has_value(), c.valid);
  }
  // With a frame: a chunk that differs from the last one read in full only in its content string
  // is read by that string alone, and gives what the full reading gives, whatever the string.
  internal::ChatFrame frame;
  std::string scratch;
  const auto chunk = [](std::string_view content) {
    return R"({"id":"c","choices":[{"index":0,"delta":{"content":)" + std::string(content) +
           R"(},"finish_reason":null}],"model":"m"})";
  };
  ASSERT_EQ(internal::ChatTextOnly(chunk(R"("a")"), scratch, &frame), "a");
  EXPECT_EQ(frame.prefix, R"({"id":"c","choices":[{"index":0,"delta":{"content":)");
  const Case framed[] = {
      {chunk(R"("привет")"), "привет"},
      {chunk(R"("x\"y\u0416")"), "x\"yЖ"},
      {chunk(R"("")"), ""},
      {chunk("null"), ""},
      {chunk(R"("a","x":"b")"), {}},
      {chunk(R"("a" "b")"), {}, false},
      {chunk("\"\x01\""), {}, false},
      {chunk("\"\xD0\""), {}, false},
      {chunk(R"("\ud83d")"), {}, false},
      // Read in full (other bytes after the string), which gives a frame of its own.
      {chunk(R"("a","refusal":null)"), "a"},
      {R"({"id":"c","choices":[{"index":0,"delta":{"content":"z"},"finish_reason":"stop"}],"model":"m"})",
       {}},
  };
  for (const Case& c : framed) {
    SCOPED_TRACE(c.data);
    std::string plain_scratch;
    auto plain = internal::ChatTextOnly(c.data, plain_scratch);
    auto got = internal::ChatTextOnly(c.data, scratch, &frame);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want);
    EXPECT_EQ(plain ? std::optional<std::string>(*plain) : std::nullopt, c.want);
    EXPECT_EQ(base::ParseJson(c.data).has_value(), c.valid);
  }
  const Case responses[] = {
      {R"({"type":"response.output_text.delta","item_id":"m","output_index":0,"content_index":0,"delta":"слово\n"})",
       "слово\n"},
      {R"({"delta":"x","type":"response.output_text.delta"})", "x"},
      {R"({"type":"response.reasoning_text.delta","delta":"x"})", {}},
      {R"({"type":"response.output_text.delta"})", {}},
      {R"({"type":"response.output_text.delta","delta":1})", {}},
      {R"({"type":"response.output_text.delta","delta":"x","delta":"y"})", {}},
      {R"({"type":"response.output_text.delta","delta":"x")", {}, false},
  };
  for (const Case& c : responses) {
    SCOPED_TRACE(c.data);
    std::string scratch;
    auto got = internal::ResponsesTextDelta(c.data, scratch);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want);
    EXPECT_EQ(base::ParseJson(c.data).has_value(), c.valid);
  }
  // The same with a frame for the Responses text deltas: the bytes around the values that may
  // change (strings and integers but the type) repeat, those values are read alone. A case
  // marked framed is read through the frame (which then stays as it was).
  struct Framed {
    std::string data;
    std::optional<std::string> want;
    bool valid = true;
    bool framed = false;
  };
  const auto framedDelta = [&](const std::string& first, const std::vector<Framed>& cases) {
    internal::ResponsesFrame rframe;
    std::string rscratch;
    ASSERT_EQ(internal::ResponsesTextDelta(first, rscratch, &rframe), "a") << first;
    for (const Framed& c : cases) {
      SCOPED_TRACE(c.data);
      const std::string before = rframe.bytes;
      std::string plain_scratch;
      auto plain = internal::ResponsesTextDelta(c.data, plain_scratch);
      auto got = internal::ResponsesTextDelta(c.data, rscratch, &rframe);
      EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.want);
      EXPECT_EQ(plain ? std::optional<std::string>(*plain) : std::nullopt, c.want);
      EXPECT_EQ(base::ParseJson(c.data).has_value(), c.valid);
      if (c.framed) {
        EXPECT_EQ(rframe.bytes, before);
      }
    }
  };
  const std::string type_first = R"({"type":"response.output_text.delta","item_id":"m","delta":)";
  const std::string type_last = R"({"item_id":"m","delta":)";
  framedDelta(type_first + R"("a","sequence_number":1})",
              {
                  {type_first + R"("привет","sequence_number":2})", "привет"},
                  {type_first + R"("x\"y","sequence_number":3})", "x\"y"},
                  {type_first + R"("b"})", "b"},
                  {type_first + R"("b","delta":"c"})", {}},
                  {type_first + R"("b","type":"error"})", {}},
                  {type_first + R"(1})", {}},
                  {type_first + R"("b","sequence_number":01})", {}, false},
                  {type_first + R"("b"} tail)", {}, false},
                  {type_first + "\"\xD0\"}", {}, false},
              });
  framedDelta(type_last + R"("a","type":"response.output_text.delta"})",
              {
                  {type_last + R"("b","type":"response.output_text.delta"})", "b"},
                  {type_last + R"("b","type":"response.output_text.done"})", {}},
                  {type_last + R"("b"})", {}},
              });
  // As OpenAI sends them.
  const auto openai = [](std::string_view seq, std::string_view delta, std::string_view tail) {
    return R"({"type":"response.output_text.delta","sequence_number":)" + std::string(seq) +
           R"(,"item_id":"msg_1","output_index":0,"content_index":0,"delta":)" +
           std::string(delta) + R"(,"logprobs":[],"obfuscation":)" + std::string(tail) + "}";
  };
  const auto edit = [](std::string s, std::string_view from, std::string_view to) {
    return s.replace(s.find(from), from.size(), to);
  };
  // Other types, before the values: one as long as the delta's (types are case-sensitive).
  std::string done = openai("4", R"("b")", R"("q")"), upper = done;
  done.replace(done.find("delta\""), 5, "done");
  upper[upper.find("response")] = 'R';
  framedDelta(openai("1", R"("a")", R"("xYz")"),
              {
                  {openai("2", R"("привет")", R"("q")"), "привет", true, true},
                  {openai("10", R"("x\"y")", R"("a\u0416")"), "x\"y", true, true},
                  {openai("0", R"("")", R"("")"), "", true, true},
                  // Refused by the frame, and by the full reading (the frame stays).
                  {openai("01", R"("b")", R"("q")"), {}, false},
                  {openai("1.", R"("b")", R"("q")"), {}, false},
                  {openai("4", R"("b")", "\"\x01\""), {}, false},
                  {openai("4", R"("b")", "\"\xD0\""), {}, false},
                  {openai("4", R"("b")", R"("q"} tail)"), {}, false},
                  {openai("4", "1", R"("q")"), {}},
                  {openai("4", R"("b","delta":"c")", R"("q")"), {}},
                  {openai("4", R"("b","type":"error")", R"("q")"), {}},
                  {done, {}},
                  {upper, {}},
                  // A byte just before a value, or the last one, differs.
                  {edit(openai("4", R"("b")", R"("q")"), R"("obfuscation":)", R"("obfuscation";)"),
                   {},
                   false},
                  {edit(openai("4", R"("b")", R"("q")"), R"("q"})", R"("q"])"), {}, false},
                  // Other values or kinds than the frame's, for the full reading to decide.
                  {openai("-3", R"("b")", R"("q")"), "b"},
                  {openai("1.5", R"("b")", R"("q")"), "b"},
                  {openai(R"("4")", R"("b")", R"("q")"), "b"},
                  {openai("4", R"("b")", "7"), "b"},
                  // Too long for an integer or a double: the fast reading steps aside, and the
                  // full parse reads them (as the largest double).
                  {openai(std::string(400, '9'), R"("b")", R"("q")"), {}, true},
                  {openai("1e999", R"("b")", R"("q")"), {}, true},
              });
  // The fake model's (members in order of their names), and frames that differ elsewhere.
  const auto sorted = [](std::string_view delta, std::string_view seq, std::string_view type) {
    return R"({"content_index":0,"delta":)" + std::string(delta) +
           R"(,"item_id":"msg_1","output_index":0,"sequence_number":)" + std::string(seq) +
           R"(,"type":)" + std::string(type) + "}";
  };
  const std::string kType = R"("response.output_text.delta")";
  framedDelta(sorted(R"("a")", "1", kType),
              {
                  {sorted(R"("b")", "2", kType), "b", true, true},
                  {edit(sorted(R"("b")", "3", kType), "delta\"}", "delta\"]"), {}, false},
                  {edit(sorted(R"("b")", "3", kType), "\"type\":", "\"type\";"), {}, false},
                  {sorted(R"("b")", "3", R"("response.output_text.done")"), {}},
                  {sorted(R"("b")", "3", R"("response.output_text.delt\u0061")"), "b"},
                  {sorted(R"("b")", "3", kType).replace(1, 15, R"("content_index" )"), "b"},
                  {sorted(R"("b")", "3 ", kType), "b"},
                  {sorted(R"("b")", "3", kType) + "}", {}, false},
                  {sorted(R"("b")", "3", kType).substr(1), {}, false},
              });
  // Events passed over unread: only well-formed ones the decoder surely does nothing with.
  const std::pair<std::string, bool> ignored[] = {
      {R"({"type":"response.output_text.done","output_index":0,"text":"всё \"слово\""})", true},
      {R"({"type":"response.content_part.done","part":{"type":"output_text","text":"x"}})", true},
      {R"({"type":"response.output_item.done","item":{"type":"message","content":[]}})", true},
      {R"({"type":"response.output_item.added","item":{"id":"m","type":"message"}})", true},
      {R"({"type":"response.created","response":{}})", true},
      {R"({"type":"response.output_item.done","item":{"type":"function_call"}})", false},
      {R"({"type":"response.output_item.done","item":{"type":"message","type":"function_call"}})",
       false},
      {R"({"type":"response.output_item.done","item":{}})", false},
      {R"({"type":"response.output_item.done"})", false},
      {R"({"type":"response.completed","response":{"output":[]}})", false},
      {R"({"type":"error","error":{"message":"x"}})", false},
      {R"({"type":"response.failed"})", false},
      {R"({"type":"response.output_text.done","type":"error"})", false},
      {R"({"type":1})", false},
      {R"({"text":"x"})", false},
      {R"({"type":"response.output_text.done","text":"x")", false},
      {"{\"type\":\"response.output_text.done\",\"text\":\"\xD0\"}", false},
      {R"({"type":"response.output_text.done","output_index":1e999})", false},
  };
  for (const auto& [data, want] : ignored) {
    SCOPED_TRACE(data);
    EXPECT_EQ(internal::ResponsesIgnored(data), want);
  }
}

// The closing events' repeat of the answer is cut out only where the event is surely
// well-formed, and the cut event parses to what the whole one does without its output.
TEST(FastChunk, CutsTheAnswerOutOfClosingEvents) {
  const std::string deep = std::string(70, '[') + std::string(70, ']');
  struct Case {
    std::string data;
    bool cut;
  };
  const Case cases[] = {
      {R"({"type":"response.completed","response":{"id":"r","output":[{"type":"message",)"
       R"("content":[{"text":"всё \"слово\" \u00e9"}]}],"usage":{"input_tokens":3}}})",
       true},
      {R"({"response":{"output":[],"status":"completed"},"type":"response.completed"})", true},
      {R"( { "type" : "response.incomplete" , "response" : { "usage" : {"output_tokens": 2} ,)"
       R"( "output" : [ {"arguments":"{\"q\":1}"} ] } } )",
       true},
      {R"({"type":"response.completed","response":{"usage":{}}})", false},
      {R"({"type":"response.completed"})", false},
      {R"({"type":"response.completed","response":null})", false},
      {R"({"type":"response.completed","response":{"output":[1],"output":[2]}})", false},
      {R"({"response":{"output":[]},"response":{"output":[]}})", false},
      {R"({"type":"response.completed","response":{"output":["x)", false},
      {R"({"type":"response.completed","response":{"output":[01]}})", false},
      {R"({"type":"response.completed","response":{"output":[1e999]}})", false},
      {"{\"type\":\"response.completed\",\"response\":{\"output\":[\"\xD0\"]}}", false},
      {R"({"type":"response.completed","response":{"output":[]}} x)", false},
      {R"({"type":"response.completed","response":{"output":)" + deep + "}}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto cut = internal::ResponsesWithoutOutput(c.data);
    ASSERT_EQ(cut.has_value(), c.cut);
    if (!cut) continue;
    EXPECT_EQ(cut->find("слово"), std::string::npos) << *cut;
    auto whole = internal::ParseResponsesEvent(c.data);
    auto part = internal::ParseResponsesEvent(*cut);
    ASSERT_TRUE(whole && part);
    EXPECT_EQ(*part, *whole);
  }
}

class AgentTest : public Flavour {};

// A tool that records its calls and answers from a function.
class FuncTool : public Tool {
 public:
  FuncTool(std::string name, std::function<base::Result<ToolResponse>(const ToolCallPart&)> fn)
      : name_(std::move(name)), fn_(std::move(fn)) {}
  ToolInfo Info() const override { return {.name = name_, .description = "d"}; }
  base::Result<ToolResponse> Run(const base::Context&, const ToolCallPart& call) override {
    return fn_(call);
  }

 private:
  std::string name_;
  std::function<base::Result<ToolResponse>(const ToolCallPart&)> fn_;
};

TEST_P(AgentTest, TwoToolStepsThenAnswer) {
  fake_.Script({
      {.text = {"Ищу"}, .calls = {{"c1", "find", R"({"q":1})"}, {"c2", "broken", "{}"}}},
      {.calls = {{"c3", "missing", "{}"}}},
      {.text = {"Гото", "во"}},
  });
  auto find = std::make_shared<FuncTool>("find", [](const ToolCallPart& c) {
    return base::Result<ToolResponse>(ToolResponse{.content = "found " + c.input});
  });
  auto broken = std::make_shared<FuncTool>("broken", [](const ToolCallPart&) {
    return base::Result<ToolResponse>(base::Fail("no connection"));
  });
  Agent agent({.system = "sys", .tools = {find, broken}, .model = model()});
  std::vector<std::string> order;
  AgentCall call{.prompt = "найди", .max_retries = 0};
  call.on_text_delta = [&](std::string_view t) { order.push_back("text " + std::string(t)); };
  call.on_tool_call = [&](const ToolCallPart& c) { order.push_back("call " + c.id); };
  call.on_tool_result = [&](const ToolResultPart& r) {
    order.push_back("result " + r.call_id +
                    (r.output.kind == ToolResultOutput::Kind::kError ? " error: " : ": ") +
                    r.output.text);
  };
  call.on_stream_finish = [&](const Usage&, FinishReason r) {
    order.push_back("stream " + std::string(ToString(r)));
  };
  call.on_step_finish = [&](const StepResult&) { order.push_back("step"); };
  auto r = agent.Stream(Context::Background(), call);
  ASSERT_TRUE(r) << r.error().Message();

  std::vector<std::string> want = {"text Ищу",
                                   "call c1",
                                   "call c2",
                                   "stream tool-calls",
                                   R"(result c1: found {"q":1})",
                                   "result c2 error: no connection",
                                   "step",
                                   "call c3",
                                   "stream tool-calls",
                                   R"(result c3 error: нет инструмента "missing")",
                                   "step",
                                   "text Гото",
                                   "text во",
                                   "stream stop",
                                   "step"};
  EXPECT_EQ(order, want);
  EXPECT_EQ(r->steps.size(), 3u);
  EXPECT_EQ(r->total_usage.input, 30);
  EXPECT_EQ(r->messages.size(), 6u);  // user, (assistant, tool) x2, assistant

  // The third request carries both results of the first step and the one of the second.
  auto seen = fake_.Seen();
  ASSERT_EQ(seen.size(), 3u);
  std::string third = seen[2].body.dump();
  for (const char* s : {"found {\\\"q\\\":1}", "no connection", "нет инструмента"}) {
    EXPECT_NE(third.find(s), std::string::npos) << s << " in " << third;
  }
}

// A reasoning model's items (with their encrypted content) go back with the calls they led to,
// so the model keeps its chain across tool steps; Chat Completions has no such items.
TEST_P(AgentTest, ReasoningItemsGoBackWithTheirStep) {
  fake_.Script({{.calls = {{"c1", "find", "{}"}}, .reasoning_id = "rs_1"}, {.text = {"Готово"}}});
  auto find = std::make_shared<FuncTool>("find", [](const ToolCallPart&) {
    return base::Result<ToolResponse>(ToolResponse{.content = "ok"});
  });
  Agent agent({.tools = {find}, .model = model()});
  auto r = agent.Stream(Context::Background(), AgentCall{.prompt = "найди", .max_retries = 0});
  ASSERT_TRUE(r) << r.error().Message();
  auto seen = fake_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  if (!GetParam()) {
    EXPECT_EQ(seen[1].body.dump().find("rs_1"), std::string::npos);
    return;
  }
  const Json& input = seen[1].body["input"];
  ASSERT_EQ(input.size(), 4u) << input;  // the prompt, the reasoning, the call, its result
  EXPECT_EQ(input[1]["type"], "reasoning");
  EXPECT_EQ(input[1]["id"], "rs_1");
  EXPECT_EQ(input[1]["encrypted_content"], "enc-rs_1");
  EXPECT_EQ(input[2]["type"], "function_call");
}

TEST_P(AgentTest, StepLimitAndRetries) {
  fake_.Script({{.calls = {{"c", "loop", "{}"}}}});  // calls its tool forever
  auto tool = std::make_shared<FuncTool>("loop", [](const ToolCallPart&) {
    return base::Result<ToolResponse>(ToolResponse{.content = "again"});
  });
  Agent agent({.tools = {tool}, .model = model()});
  auto r = agent.Stream(Context::Background(), {.prompt = "go", .stop_when = StepCountIs(3)});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->steps.size(), 3u);
  EXPECT_EQ(fake_.Seen().size(), 3u);

  // One 500, then an answer: repeated once when retries are allowed, not at all with none.
  ScriptStep fail{.status = 500}, ok{.text = {"ok"}};
  fake_.Script({fail, ok});
  r = agent.Stream(Context::Background(),
                   {.prompt = "go", .max_retries = 1, .retry_delay = std::chrono::milliseconds(1)});
  ASSERT_TRUE(r) << r.error().Message();
  fake_.Script({fail, ok});
  size_t before = fake_.Seen().size();
  r = agent.Stream(Context::Background(), {.prompt = "go", .max_retries = 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(base::As<APIError>(r.error())->status, 500);
  EXPECT_EQ(fake_.Seen().size(), before + 1);
}

INSTANTIATE_TEST_SUITE_P(Api, AgentTest, ::testing::Values(false, true), [](const auto& info) {
  return info.param ? "Responses" : "ChatCompletions";
});

}  // namespace
}  // namespace kelpwing::llm
