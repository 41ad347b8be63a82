#include "agent/meter/meter.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/memory.h"
#include "base/text.h"

namespace kelpwing::agent::meter {

using base::Json;

namespace {

// From this length on, an unfinished event-stream line takes a large room (see Observed::keep).
constexpr size_t kLongLine = 64u << 10;

// The shape of the last event that told the meter nothing (a text delta): its bytes with the
// numbers and the one text value cut out. Another event made of the same bytes around other
// numbers and another text tells nothing either, and is passed over without being read: nearly
// every event of a streamed answer is such a delta, and reading each one cost more than the
// rest of the turn.
class Frame {
 public:
  // Builds the frame of a delta event whose text is the value of `text_key` (`"content"` of
  // Chat Completions, `"delta"` of Responses); false when the event holds no such text.
  bool Build(std::string_view line, std::string_view text_key) {
    pieces_.clear();
    holes_.clear();
    size_t from = 0;
    bool in_string = false, has_text = false;
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        if (!has_text && line.substr(i).starts_with(text_key) &&
            line.substr(i + text_key.size()).starts_with(":\"")) {
          size_t body = i + text_key.size() + 2;
          size_t end = stringEnd(line, body);
          if (end == std::string_view::npos) return false;
          cut(line, from, body, 's');
          from = end;
          i = end;  // the closing quote
          has_text = true;
          continue;
        }
        in_string = true;
      } else if (c == ':' && i + 1 < line.size() && isDigit(line[i + 1])) {
        size_t end = i + 1;
        while (end < line.size() && isDigit(line[end])) ++end;
        cut(line, from, i + 1, 'i');
        from = end;
        i = end - 1;
      }
    }
    if (!has_text || in_string) return false;
    pieces_.emplace_back(line.substr(from));
    return true;
  }

  // Whether a line is made of the frame's bytes around other numbers and another text.
  bool Matches(std::string_view line) const {
    if (pieces_.empty()) return false;
    size_t at = 0;
    for (size_t k = 0; k < holes_.size(); ++k) {
      if (line.substr(at, pieces_[k].size()) != pieces_[k]) return false;
      at += pieces_[k].size();
      if (holes_[k] == 'i') {
        size_t end = at;
        while (end < line.size() && isDigit(line[end])) ++end;
        if (end == at) return false;
        at = end;
      } else {
        size_t end = stringEnd(line, at);
        if (end == std::string_view::npos) return false;
        at = end;
      }
    }
    return line.substr(at) == pieces_.back();
  }

  void Clear() { pieces_.clear(); }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  // The position of the quote that ends a string whose body starts at `body`.
  static size_t stringEnd(std::string_view s, size_t body) {
    for (size_t i = body; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i;
      }
    }
    return std::string_view::npos;
  }
  void cut(std::string_view line, size_t from, size_t to, char hole) {
    pieces_.emplace_back(line.substr(from, to - from));
    holes_.push_back(hole);
  }
  std::vector<std::string> pieces_;  // the bytes between the holes: holes_.size() + 1 of them
  std::vector<char> holes_;          // 'i' a number, 's' the text
};

// Walks a JSON object's members without building them: `member` gets each key (its raw text
// between the quotes) and the raw text of its value. Strings, nesting and the separators are
// checked; scalar values are only delimited. False when the text is not one object.
class Members {
 public:
  explicit Members(std::string_view s) : s_(s) {}

  template <class F>
  bool Each(F&& member) {
    space();
    if (!take('{')) return false;
    space();
    if (!take('}')) {
      for (;;) {
        space();
        size_t key_at = i_;
        if (!string()) return false;
        std::string_view key = s_.substr(key_at + 1, i_ - key_at - 2);
        space();
        if (!take(':')) return false;
        space();
        size_t value_at = i_;
        if (!value(1)) return false;
        member(key, s_.substr(value_at, i_ - value_at));
        space();
        if (take(',')) continue;
        if (take('}')) break;
        return false;
      }
    }
    space();
    return i_ == s_.size();
  }

 private:
  void space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool string() {
    if (!take('"')) return false;
    const size_t from = i_;
    for (;;) {
      const void* q = std::memchr(s_.data() + i_, '"', s_.size() - i_);
      if (q == nullptr) return false;
      size_t at = static_cast<size_t>(static_cast<const char*>(q) - s_.data());
      size_t slashes = 0;
      while (at - slashes > from && s_[at - slashes - 1] == '\\') ++slashes;
      i_ = at + 1;
      if (slashes % 2 == 0) return true;  // not escaped
    }
  }
  bool value(int depth) {
    if (depth > base::kMaxJsonDepth || i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '"') return string();
    if (c == '{' || c == '[') {
      char close = c == '{' ? '}' : ']';
      ++i_;
      space();
      if (take(close)) return true;
      for (;;) {
        space();
        if (c == '{') {
          if (!string()) return false;
          space();
          if (!take(':')) return false;
          space();
        }
        if (!value(depth + 1)) return false;
        space();
        if (take(',')) continue;
        return take(close);
      }
    }
    size_t from = i_;
    while (i_ < s_.size()) {
      char d = s_[i_];
      bool scalar = (d >= '0' && d <= '9') || (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') ||
                    d == '.' || d == '+' || d == '-';
      if (!scalar) break;
      ++i_;
    }
    return i_ > from;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// A raw JSON string value as text, without a copy when it has no escapes (else decoded into
// scratch); nothing when it is not a string.
std::optional<std::string_view> stringValue(std::string_view raw, std::string& scratch) {
  if (raw.size() < 2 || raw.front() != '"') return std::nullopt;
  if (raw.find('\\') == std::string_view::npos) return raw.substr(1, raw.size() - 2);
  auto parsed = base::ParseJson(raw);
  if (!parsed || !parsed->is_string()) return std::nullopt;
  scratch = parsed->get<std::string>();
  return std::string_view(scratch);
}

// The first positive integer among the given members.
int64_t positive(const Json& j, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = j.find(k);
    if (it == j.end() || !it->is_number()) continue;
    if (int64_t v = base::ClampedInteger(*it); v > 0) return v;
  }
  return 0;
}

std::string_view urlPath(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    auto slash = url.find('/');
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  return url.substr(0, url.find_first_of("?#"));
}

// The answer body as the model client reads it, copied or in place: every byte read is watched
// for the model, the usage and the completion signal; the attempt ends once, whichever way
// reading stops.
class Observed : public net::Body {
 public:
  using Done = std::function<void(const api::AttemptFinish&)>;
  Observed(std::unique_ptr<net::Body> body, bool sse, int status, std::string request_id, Done done)
      : body_(std::move(body)),
        sse_(sse),
        status_(status),
        request_id_(std::move(request_id)),
        done_(std::move(done)) {}
  ~Observed() override { finish(false); }

  base::Result<size_t> Read(char* buf, size_t cap) override {
    auto n = body_->Read(buf, cap);
    if (!n) {
      finish(false);
    } else if (*n == 0) {
      if (cap > 0) finish(true);
    } else {
      feed(std::string_view(buf, *n));
    }
    return n;
  }

  // In place when the body underneath can, so the readers above read the received bytes where
  // they lie (the usual events straight from them) instead of copies.
  bool CanView() const override { return body_->CanView(); }
  base::Result<std::string_view> ReadView() override {
    auto v = body_->ReadView();
    if (!v) {
      finish(false);
    } else if (v->empty()) {
      finish(true);
    } else {
      feed(*v);
    }
    return v;
  }

  void Close() override {
    body_->Close();
    finish(false);
  }

 private:
  void feed(std::string_view in) {
    std::lock_guard lk(mu_);
    if (!sse_) {
      if (raw_too_big_ || raw_.size() + in.size() > kMaxWatched) {
        raw_too_big_ = true;
        raw_.clear();
      } else {
        raw_.append(in);
      }
      return;
    }
    while (!in.empty()) {
      size_t nl = in.find('\n');
      if (nl == std::string_view::npos) {
        if (pending_.size() + in.size() > kMaxWatchedLine) {
          pending_.clear();
          skip_line_ = true;  // the rest of this line is not watched either
        } else if (!skip_line_) {
          keep(in);
        }
        return;
      }
      if (!skip_line_) {
        if (pending_.empty()) {
          line(in.substr(0, nl));
        } else if (pending_.size() + nl <= kMaxWatchedLine) {
          keep(in.substr(0, nl));
          line(pending_);
        }
      }
      pending_.clear();
      skip_line_ = false;
      in.remove_prefix(nl + 1);
    }
  }

  // Adds a piece of an unfinished line. A long line gets room for the longest one at once, in
  // huge pages where the system has them: growing it step by step would copy it again and again,
  // and each fresh small page costs a fault.
  void keep(std::string_view piece) {
    if (pending_.size() + piece.size() > pending_.capacity() && pending_.size() >= kLongLine) {
      base::ReserveLarge(pending_, kMaxWatchedLine);
    }
    pending_.append(piece);
  }

  void line(std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (!l.starts_with("data:")) return;
    event(base::text::TrimSpace(l.substr(5)));
  }

  void event(std::string_view data) {
    if (data == "[DONE]") {
      completed_ = true;
      return;
    }
    if (frame_.Matches(data)) return;  // another text delta: nothing to note
    std::string_view type, model, usage, response, error, choices;
    bool ok = Members(data).Each([&](std::string_view key, std::string_view value) {
      if (key == "type") type = value;
      if (key == "model") model = value;
      if (key == "usage") usage = value;
      if (key == "response") response = value;
      if (key == "error") error = value;
      if (key == "choices") choices = value;
    });
    if (!ok) return;
    auto isNull = [](std::string_view v) { return v == "null"; };
    // An error object on its own (some gateways send one without a "type") fails the answer, as
    // it fails the model loop.
    if (!error.empty() && !isNull(error)) failed_ = true;
    // A Chat Completions answer whose first choice finished is whole even when the stream then
    // ends without "[DONE]", as the model loop takes it.
    if (!choices.empty() && !finish_seen_ && finishes(choices)) finish_seen_ = true;
    // Members of the wrong type make the event unreadable as a whole.
    std::string type_scratch, model_scratch;
    std::optional<std::string_view> type_text, model_text;
    if (!type.empty() && !isNull(type) && !(type_text = stringValue(type, type_scratch))) return;
    // Chat Completions repeat the model in every chunk: the same raw text is not read again.
    bool same_model = !model.empty() && model == model_raw_;
    if (!same_model && !model.empty() && !isNull(model) &&
        !(model_text = stringValue(model, model_scratch)))
      return;
    std::optional<Json> usage_value, response_usage;
    if (!usage.empty() && !isNull(usage)) {
      auto u = base::ParseJson(usage);
      if (!u) return;
      usage_value = std::move(*u);
    }
    // Of "response" only its model and usage are read: a closing event repeats the whole answer
    // there, which is not built.
    std::string response_model_scratch;
    std::optional<std::string_view> response_model;
    if (!response.empty() && !isNull(response)) {
      std::string_view r_model, r_usage;
      if (!Members(response).Each([&](std::string_view key, std::string_view value) {
            if (key == "model") r_model = value;
            if (key == "usage") r_usage = value;
          }))
        return;
      if (!r_model.empty()) response_model = stringValue(r_model, response_model_scratch);
      if (!r_usage.empty() && !isNull(r_usage)) {
        auto u = base::ParseJson(r_usage);
        if (!u) return;
        response_usage = std::move(*u);
      }
    }

    if (type_text) {
      if (*type_text == "response.completed") completed_ = true;
      if (*type_text == "error" || *type_text == "response.failed" ||
          *type_text == "response.incomplete")
        failed_ = true;
    }
    if (same_model) {
      model_ = model_raw_model_;
    } else if (model_text && !model_text->empty()) {
      model_ = *model_text;
      model_raw_ = model;
      model_raw_model_ = model_;
    }
    if (usage_value) usage_ = std::move(*usage_value);
    if (response_model && !response_model->empty()) model_ = *response_model;
    if (response_usage) usage_ = std::move(*response_usage);

    // An event that told nothing new (a text delta: no usage, error, finish or answer, the model
    // already known) is the frame the next ones are compared with.
    const bool plain = !usage_value && (error.empty() || isNull(error)) && response.empty() &&
                       (!type_text || *type_text == "response.output_text.delta") &&
                       (model.empty() || same_model || model_raw_ == model) &&
                       (choices.empty() || !finishes(choices));
    if (!plain || !frame_.Build(data, type_text ? "\"delta\"" : "\"content\"")) frame_.Clear();
  }

  // Whether a chunk's "choices" finish the first choice. Nearly every chunk says
  // "finish_reason": null, which is told without a parse.
  static bool finishes(std::string_view choices) {
    constexpr std::string_view kKey = "\"finish_reason\"";
    for (size_t at = choices.find(kKey); at != std::string_view::npos;
         at = choices.find(kKey, at + kKey.size())) {
      std::string_view rest = base::text::TrimSpace(choices.substr(at + kKey.size()));
      if (!rest.starts_with(':')) continue;  // the text as a value, not the member
      rest = base::text::TrimSpace(rest.substr(1));
      if (rest.starts_with("null")) continue;
      auto parsed = base::ParseJson(choices);
      if (!parsed || !parsed->is_array()) return false;
      for (const Json& c : *parsed) {
        if (!c.is_object()) continue;
        auto index = c.find("index");
        if (index != c.end() && !(index->is_number() && base::ClampedInteger(*index) == 0))
          continue;
        auto reason = c.find("finish_reason");
        if (reason != c.end() && reason->is_string() &&
            !reason->get_ref<const std::string&>().empty())
          return true;
      }
      return false;
    }
    return false;
  }

  void finish(bool end_reached) {
    if (finished_.exchange(true)) return;
    api::AttemptFinish f;
    {
      std::lock_guard lk(mu_);
      if (!sse_ && end_reached) {
        if (!raw_too_big_) event(raw_);
        completed_ = status_ < 300;
      }
      if (sse_ && end_reached && finish_seen_) completed_ = true;
      f.usage = std::move(usage_);
      f.outcome = status_ >= 300 || failed_ ? "error" : completed_ ? "success" : "cancel";
      f.completed = completed_;
      f.model = model_;
    }
    f.sent = true;
    f.http_status = status_;
    f.request_id = request_id_;
    done_(f);
  }

  std::unique_ptr<net::Body> body_;
  const bool sse_;
  const int status_;
  const std::string request_id_;
  const Done done_;
  std::atomic<bool> finished_{false};

  std::mutex mu_;             // guards what was watched (below)
  std::string pending_;       // an unfinished event-stream line
  bool finish_seen_ = false;  // a Chat Completions chunk finished the first choice
  Frame frame_;               // of the last event that told nothing
  bool skip_line_ = false;
  std::string raw_;  // a plain answer so far
  bool raw_too_big_ = false;
  Json usage_;
  std::string model_;
  std::string model_raw_;  // the raw "model" member last read, and its text
  std::string model_raw_model_;
  bool completed_ = false;
  bool failed_ = false;
};

}  // namespace

Request Describe(std::string_view url, std::string_view body) {
  Request r{.api = urlPath(url).ends_with("/responses") ? "responses" : "chat_completions",
            .input_bytes = static_cast<int64_t>(body.size())};
  auto j = base::ParseJson(body);
  if (!j || !j->is_object()) return r;
  if (auto m = j->find("model"); m != j->end() && m->is_string()) r.model = m->get<std::string>();
  r.max_output_tokens = positive(*j, {"max_output_tokens", "max_completion_tokens", "max_tokens"});
  if (auto e = j->find("reasoning_effort"); e != j->end() && e->is_string()) {
    r.reasoning_effort = e->get<std::string>();
  }
  if (auto rs = j->find("reasoning"); rs != j->end() && rs->is_object()) {
    if (auto e = rs->find("effort"); e != rs->end() && e->is_string()) {
      if (auto s = e->get<std::string>(); !s.empty()) r.reasoning_effort = std::move(s);
    }
  }
  return r;
}

base::Result<net::Response> Meter::RoundTrip(const base::Context& ctx, const net::Request& req) {
  auto attempt = begin_(ctx, Describe(req.url, req.body));
  if (!attempt) {
    base::Error refused =
        base::Error::WithDetail(attempt.error().Message(), Refused{}, &kErrRefused);
    return base::Fail(refused.WithCause(attempt.error()));
  }
  std::string id = *attempt;
  auto resp = base_->RoundTrip(ctx, req);
  if (!resp) {
    finish_(id, {.usage = nullptr, .outcome = ctx.Done() ? "cancel" : "error"});
    return resp;
  }
  std::string type = base::text::ToLower(resp->headers.Get("Content-Type").value_or(""));
  resp->body = std::make_unique<Observed>(
      std::move(resp->body), type.starts_with("text/event-stream"), resp->status,
      resp->headers.Get("x-request-id").value_or(""),
      [finish = finish_, id](const api::AttemptFinish& f) { finish(id, f); });
  return resp;
}

}  // namespace kelpwing::agent::meter
