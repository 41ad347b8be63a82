#include "llm/testing/fakemodel.h"

#include <condition_variable>

namespace kelpwing::llm::testing {

namespace {

using base::Json;

std::string data(const Json& j) { return "data: " + j.dump() + "\n\n"; }

Json chatChunk(const std::string& model, Json delta, Json finish = nullptr) {
  return {
      {"id", "chatcmpl-1"},
      {"object", "chat.completion.chunk"},
      {"created", 1700000000},
      {"model", model},
      {"choices",
       Json::array(
           {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
}

std::string typed(const Json& j) {
  return "event: " + j["type"].get<std::string>() + "\n" + data(j);
}

// Half of a text, moved back to a UTF-8 character boundary.
size_t half(const std::string& s) {
  size_t h = s.size() / 2;
  while (h > 0 && (static_cast<unsigned char>(s[h]) & 0xC0) == 0x80) --h;
  return h;
}

const char* kErrorText = "The server had an error while processing your request.";

}  // namespace

std::vector<std::string> ChatEvents(const ScriptStep& s, const std::string& model) {
  using F = ScriptStep::Fault;
  std::vector<std::string> out;
  out.push_back(data(chatChunk(model, {{"role", "assistant"}, {"content", ""}})));
  size_t ntext = s.fault == F::kCutInText ? s.text.size() / 2 : s.text.size();
  for (size_t i = 0; i < ntext; ++i)
    out.push_back(data(chatChunk(model, {{"content", s.text[i]}})));
  if (s.fault == F::kCutInText || s.fault == F::kStall) return out;
  if (s.fault == F::kErrorEvent) {
    out.push_back(
        data({{"error",
               {{"message", kErrorText}, {"type", "server_error"}, {"code", "server_error"}}}}));
    return out;
  }
  if (s.fault == F::kMalformed) {
    out.push_back("data: {\"choices\": [{\"index\": 0, \"delta\": {\"content\": \"x\"\n\n");
    return out;
  }
  for (size_t i = 0; i < s.calls.size(); ++i) {
    const ScriptCall& c = s.calls[i];
    size_t half = testing::half(c.args);
    Json first = {{"index", i},
                  {"id", c.id},
                  {"type", "function"},
                  {"function", {{"name", c.name}, {"arguments", c.args.substr(0, half)}}}};
    out.push_back(data(chatChunk(model, {{"tool_calls", Json::array({first})}})));
    if (s.fault == F::kCutInCall && i + 1 == s.calls.size()) return out;
    Json rest = {{"index", i}, {"function", {{"arguments", c.args.substr(half)}}}};
    out.push_back(data(chatChunk(model, {{"tool_calls", Json::array({rest})}})));
  }
  out.push_back(data(chatChunk(model, Json::object(), s.calls.empty() ? "stop" : "tool_calls")));
  Json usage = {{"prompt_tokens", s.input_tokens},
                {"completion_tokens", s.output_tokens},
                {"total_tokens", s.input_tokens + s.output_tokens},
                {"prompt_tokens_details", {{"cached_tokens", s.cached_tokens}}},
                {"completion_tokens_details", {{"reasoning_tokens", s.reasoning_tokens}}}};
  out.push_back(data({{"id", "chatcmpl-1"},
                      {"object", "chat.completion.chunk"},
                      {"created", 1700000000},
                      {"model", model},
                      {"choices", Json::array()},
                      {"usage", usage}}));
  out.push_back("data: [DONE]\n\n");
  return out;
}

std::vector<std::string> ResponsesEvents(const ScriptStep& s, const std::string& model) {
  using F = ScriptStep::Fault;
  std::vector<std::string> out;
  int seq = 0;
  auto ev = [&](Json j) {
    j["sequence_number"] = seq++;
    out.push_back(typed(j));
  };
  Json resp = {{"id", "resp_1"},
               {"object", "response"},
               {"status", "in_progress"},
               {"model", model},
               {"output", Json::array()}};
  ev({{"type", "response.created"}, {"response", resp}});
  int index = 0;
  std::string all;
  Json output = Json::array();  // the finished items
  if (!s.reasoning_id.empty()) {
    Json item = {{"type", "reasoning"}, {"id", s.reasoning_id}, {"summary", Json::array()}};
    ev({{"type", "response.output_item.added"}, {"output_index", index}, {"item", item}});
    item["summary"] = Json::array({{{"type", "summary_text"}, {"text", "думаю"}}});
    item["encrypted_content"] = "enc-" + s.reasoning_id;
    ev({{"type", "response.output_item.done"}, {"output_index", index}, {"item", item}});
    output.push_back(std::move(item));
    ++index;
  }
  if (!s.text.empty() || s.fault != F::kNone) {
    Json item = {{"type", "message"},
                 {"id", "msg_1"},
                 {"role", "assistant"},
                 {"status", "in_progress"},
                 {"content", Json::array()}};
    ev({{"type", "response.output_item.added"}, {"output_index", index}, {"item", item}});
    size_t ntext = s.fault == F::kCutInText ? s.text.size() / 2 : s.text.size();
    for (size_t i = 0; i < ntext; ++i) {
      all += s.text[i];
      ev({{"type", "response.output_text.delta"},
          {"item_id", "msg_1"},
          {"output_index", index},
          {"content_index", 0},
          {"delta", s.text[i]}});
    }
    if (s.fault == F::kCutInText || s.fault == F::kStall) return out;
    if (s.fault == F::kErrorEvent) {
      ev({{"type", "error"},
          {"code", "server_error"},
          {"message", kErrorText},
          {"param", nullptr}});
      return out;
    }
    if (s.fault == F::kMalformed) {
      out.push_back("event: response.output_text.delta\ndata: {\"type\": \"response.out\n\n");
      return out;
    }
    item["status"] = "completed";
    item["content"] =
        Json::array({{{"type", "output_text"}, {"text", all}, {"annotations", Json::array()}}});
    ev({{"type", "response.output_text.done"},
        {"item_id", "msg_1"},
        {"output_index", index},
        {"content_index", 0},
        {"text", all}});
    ev({{"type", "response.output_item.done"}, {"output_index", index}, {"item", item}});
    output.push_back(std::move(item));
    ++index;
  }
  for (size_t i = 0; i < s.calls.size(); ++i, ++index) {
    const ScriptCall& c = s.calls[i];
    std::string fid = "fc_" + std::to_string(i);
    Json item = {{"type", "function_call"}, {"id", fid},       {"call_id", c.id},
                 {"name", c.name},          {"arguments", ""}, {"status", "in_progress"}};
    ev({{"type", "response.output_item.added"}, {"output_index", index}, {"item", item}});
    size_t half = testing::half(c.args);
    ev({{"type", "response.function_call_arguments.delta"},
        {"item_id", fid},
        {"output_index", index},
        {"delta", c.args.substr(0, half)}});
    if (s.fault == F::kCutInCall && i + 1 == s.calls.size()) return out;
    ev({{"type", "response.function_call_arguments.delta"},
        {"item_id", fid},
        {"output_index", index},
        {"delta", c.args.substr(half)}});
    ev({{"type", "response.function_call_arguments.done"},
        {"item_id", fid},
        {"output_index", index},
        {"arguments", c.args}});
    item["arguments"] = c.args;
    item["status"] = "completed";
    ev({{"type", "response.output_item.done"}, {"output_index", index}, {"item", item}});
    output.push_back(std::move(item));
  }
  // As the real API does, the closing event repeats the whole answer.
  resp["output"] = std::move(output);
  resp["status"] = "completed";
  resp["usage"] = {{"input_tokens", s.input_tokens},
                   {"input_tokens_details", {{"cached_tokens", s.cached_tokens}}},
                   {"output_tokens", s.output_tokens},
                   {"output_tokens_details", {{"reasoning_tokens", s.reasoning_tokens}}},
                   {"total_tokens", s.input_tokens + s.output_tokens}};
  ev({{"type", "response.completed"}, {"response", resp}});
  return out;
}

FakeModel::FakeModel() {
  srv_.Server().Post(
      "/chat/completions",
      [this](const httplib::Request& req, httplib::Response& res) { serve(req, res, false); });
  srv_.Server().Post("/responses", [this](const httplib::Request& req, httplib::Response& res) {
    serve(req, res, true);
  });
  started_ = static_cast<bool>(srv_.Start());
}

void FakeModel::Script(std::vector<ScriptStep> steps) {
  std::lock_guard lk(mu_);
  steps_ = std::move(steps);
  next_ = 0;
  stalled_ = false;
  streams_.clear();
}

std::vector<SeenRequest> FakeModel::Seen() {
  std::lock_guard lk(mu_);
  return seen_;
}

void FakeModel::WaitStalled() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return stalled_; });
}

std::shared_ptr<const std::vector<std::string>> FakeModel::stream(size_t step, bool responses,
                                                                  const std::string& model) {
  auto key = std::make_tuple(step, responses, model);
  if (auto it = streams_.find(key); it != streams_.end()) return it->second;
  // Events go out in batches of about 16 KiB: one write per event would measure the server's
  // system calls, not the client.
  auto batches = std::make_shared<std::vector<std::string>>(1);
  for (const std::string& e :
       responses ? ResponsesEvents(steps_[step], model) : ChatEvents(steps_[step], model)) {
    if (batches->back().size() >= 16384) batches->emplace_back();
    batches->back() += e;
  }
  streams_[key] = batches;
  return batches;
}

void FakeModel::serve(const httplib::Request& req, httplib::Response& res, bool responses) {
  auto parsed = base::ParseJson(req.body);
  Json body = parsed ? std::move(*parsed) : Json(Json::value_t::discarded);
  std::string model = body.is_object() && body.contains("model") && body["model"].is_string()
                          ? body["model"].get<std::string>()
                          : "model";
  int status = 500;
  auto fault = ScriptStep::Fault::kNone;
  std::shared_ptr<const std::vector<std::string>> batches;
  {
    std::lock_guard lk(mu_);
    seen_.push_back({req.path, req.get_header_value("Authorization"), body});
    if (!steps_.empty()) {
      const size_t at = std::min(next_, steps_.size() - 1);
      ++next_;
      status = steps_[at].status;
      fault = steps_[at].fault;
      if (status == 200) batches = stream(at, responses, model);
    }
  }
  if (status != 200) {
    Json err = {{"error",
                 {{"message", status == 429 ? "Rate limit reached for requests" : kErrorText},
                  {"type", status == 429 ? "requests" : "server_error"},
                  {"code", status == 429 ? "rate_limit_exceeded" : "server_error"}}}};
    res.status = status;
    res.set_content(err.dump(), "application/json");
    return;
  }
  base::Context stop = srv_.Context();
  res.set_chunked_content_provider(
      "text/event-stream", [this, batches, fault, stop](size_t, httplib::DataSink& sink) {
        for (const std::string& b : *batches) {
          if (!b.empty() && !sink.write(b.data(), b.size())) return false;
        }
        using F = ScriptStep::Fault;
        if (fault == F::kStall) {
          {
            std::lock_guard lk(mu_);
            stalled_ = true;
          }
          cv_.notify_all();
          while (sink.is_writable() && !stop.WaitFor(std::chrono::milliseconds(20))) {
          }
          return false;
        }
        if (fault == F::kCutInText || fault == F::kCutInCall) return false;  // no final chunk
        sink.done();
        return true;
      });
}

}  // namespace kelpwing::llm::testing
