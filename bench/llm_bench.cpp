// Driver for bench/llm.sh: the client side (the scripted model server is llm_serve, so this
// process loads only what the model loop needs, as curl loads only what it needs).
//   llm_bench run URL [responses] [TURNS]
//                            runs one turn (or TURNS, one after another, each with a runner of
//                            its own as the desktop program builds one a turn) through the model
//                            loop runner against URL and prints, for each, the number of tokens
//                            and answer bytes it received (and, for several, its time)
//   llm_bench layer URL LAYER [responses]
//                            reads the answer only up to one layer (body, lines, events, parts,
//                            agent, run) and prints that layer's count and the seconds from the
//                            request to the end of the answer, for a breakdown of the loop's cost
//   llm_bench decode URL [responses]
//                            receives the answer once, then reads it from memory up to each of
//                            the layers (lines, events, parts, agent, run) ROUNDS times (default 9)
//                            and prints the fastest nanoseconds a token of each: the decoding's
//                            own cost, without the network and its waits
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "agent/loop/modelloop/modelloop.h"
#include "base/memory.h"
#include "llm/stream.h"
#include "net/curl.h"
#include "net/sse.h"

using namespace kelpwing;

namespace {

class CountingEvents : public agent::events::StreamSink {
 public:
  void Status(std::string_view, const base::Json&) override {}
  void Token(std::string_view text) override {
    ++tokens;
    bytes += text.size();
  }
  size_t tokens = 0;
  size_t bytes = 0;
};

// The default transport, noting when the answer's head arrived.
class HeadClock : public net::Transport {
 public:
  base::Result<net::Response> RoundTrip(const base::Context& ctx,
                                        const net::Request& req) override {
    auto r = net::DefaultTransport()->RoundTrip(ctx, req);
    head = std::chrono::steady_clock::now();
    return r;
  }
  std::chrono::steady_clock::time_point head;
};

// One turn through the model loop runner, as the desktop program runs one.
struct TurnCount {
  size_t tokens = 0;
  size_t bytes = 0;
  int steps = 0;
};
base::Result<TurnCount> runTurn(const std::string& url, const std::string& api,
                                std::shared_ptr<net::Transport> http) {
  auto runner = agent::loop::modelloop::New(base::Context::Background(), "openai", url, "bench",
                                            api, nullptr, {}, std::move(http));
  if (!runner) return base::Fail(runner.error());
  CountingEvents events;
  auto [res, st] = (*runner)->Run(base::Context::Background(), {.prompt = "пиши"}, events, {});
  if (!st) return base::Fail(st.error());
  return TurnCount{.tokens = events.tokens, .bytes = res.answer.size(), .steps = res.steps};
}

// The request the runner sends, straight to the transport.
base::Result<net::Response> post(net::Transport& http, const std::string& url, bool responses) {
  net::Request req;
  req.method = "POST";
  llm::Call call{.messages = {{.role = llm::Role::kUser, .parts = {llm::TextPart{"пиши"}}}}};
  req.url = url + (responses ? "/responses" : "/chat/completions");
  req.body = base::Dump(responses ? llm::ResponsesRequestBody("bench", call)
                                  : llm::ChatRequestBody("bench", call));
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "text/event-stream");
  return http.RoundTrip(base::Context::Background(), req);
}

// Reads the answer to one request through `http` only up to one layer (body, lines, events,
// parts, agent, run) and gives the count of what that layer hands out (bytes, lines, events,
// parts, text deltas, tokens).
base::Result<size_t> readLayer(const std::shared_ptr<net::Transport>& http, const std::string& url,
                               std::string_view name, bool responses) {
  size_t count = 0;
  if (name == "run") {
    auto turn = runTurn(url, responses ? "responses" : "", http);
    if (!turn) return base::Fail(turn.error());
    return turn->tokens;
  }
  if (name == "agent" || name == "parts") {
    auto model = llm::NewOpenAI({.base_url = url, .http = http, .use_responses_api = responses})
                     ->LanguageModel("bench");
    if (!model) return base::Fail(model.error());
    if (name == "agent") {
      llm::Agent agent({.model = *model});
      auto r =
          agent.Stream(base::Context::Background(),
                       {.prompt = "пиши", .on_text_delta = [&](std::string_view) { ++count; }});
      if (!r) return base::Fail(r.error());
      return count;
    }
    auto s = (*model)->Stream(base::Context::Background(),
                              {.messages = {{.parts = {llm::TextPart{"пиши"}}}}});
    if (!s) return base::Fail(s.error());
    for (;; ++count) {
      auto p = (*s)->Next();
      if (!p) return base::Fail(p.error());
      if (!*p) return count;
    }
  }
  auto resp = post(*http, url, responses);
  if (!resp) return base::Fail(resp.error());
  net::Body& body = *resp->body;
  if (name == "body") {
    static char buf[1 << 16];
    for (;;) {
      auto n = body.Read(buf, sizeof buf);
      if (!n) return base::Fail(n.error());
      if (*n == 0) return count;
      count += *n;
    }
  }
  if (name == "lines") {
    net::LineReader lines(body);
    for (;; ++count) {
      auto l = lines.NextView();
      if (!l) return base::Fail(l.error());
      if (!*l) return count;
    }
  }
  if (name == "events") {
    net::SseReader sse(body, llm::internal::kMaxEventLine);
    if (responses) sse.SkipEvents(llm::internal::ResponsesRepeats);  // as the decoder does
    net::SseEventView ev;
    for (;; ++count) {
      auto more = sse.NextView(ev);
      if (!more) return base::Fail(more.error());
      if (!*more) return count;
    }
  }
  return base::Fail(fmt::format("unknown layer {}", name));
}

int layer(const std::string& url, const std::string& name, bool responses) {
  const auto t0 = std::chrono::steady_clock::now();
  auto clock = std::make_shared<HeadClock>();
  auto count = readLayer(clock, url, name, responses);
  const auto end = std::chrono::steady_clock::now();
  if (!count) {
    std::fprintf(stderr, "%s\n", count.error().Message().c_str());
    return 1;
  }
  auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
  std::printf("%s: %zu, %.4f s from the request, %.4f s after the head\n", name.c_str(), *count,
              seconds(end - t0), seconds(end - clock->head));
  return 0;
}

// The answer's bytes handed out in place, in pieces as the transport hands them out.
class MemoryBody : public net::Body {
 public:
  explicit MemoryBody(std::string_view bytes) : rest_(bytes) {}
  base::Result<size_t> Read(char* buf, size_t cap) override {
    const size_t n = std::min(cap, rest_.size());
    std::copy_n(rest_.data(), n, buf);
    rest_.remove_prefix(n);
    return n;
  }
  void Close() override { rest_ = {}; }
  bool CanView() const override { return true; }
  base::Result<std::string_view> ReadView() override {
    const std::string_view piece = rest_.substr(0, kPiece);
    rest_.remove_prefix(piece.size());
    return piece;
  }

 private:
  static constexpr size_t kPiece = 256u << 10;
  std::string_view rest_;
};

// Answers every request with the same bytes, as an event stream.
class MemoryTransport : public net::Transport {
 public:
  explicit MemoryTransport(std::string_view bytes) : bytes_(bytes) {}
  base::Result<net::Response> RoundTrip(const base::Context&, const net::Request&) override {
    net::Response r;
    r.status = 200;
    r.headers.Set("Content-Type", "text/event-stream");
    r.body = std::make_unique<MemoryBody>(bytes_);
    return r;
  }

 private:
  std::string_view bytes_;
};

int decode(const std::string& url, bool responses) {
  auto resp = post(*net::DefaultTransport(), url, responses);
  if (!resp) {
    std::fprintf(stderr, "%s\n", resp.error().Message().c_str());
    return 1;
  }
  auto bytes = net::ReadAll(*resp->body);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().Message().c_str());
    return 1;
  }
  std::shared_ptr<net::Transport> memory = std::make_shared<MemoryTransport>(*bytes);
  const char* rounds_env = std::getenv("ROUNDS");
  const int rounds = rounds_env != nullptr ? std::max(1, std::atoi(rounds_env)) : 9;
  // The parts of a text-only answer are its tokens and the finish.
  const auto tokens = readLayer(memory, url, "parts", responses);
  if (!tokens || *tokens < 2) {
    std::fprintf(stderr, "the answer could not be decoded\n");
    return 1;
  }
  // The layers take turns, round after round, and each keeps its fastest round: reading from
  // memory, nothing but the machine's busy moments makes a round slower.
  const char* names[] = {"lines", "events", "parts", "agent", "run"};
  double best[5] = {1e18, 1e18, 1e18, 1e18, 1e18};
  for (int i = 0; i < rounds; ++i) {
    for (int k = 0; k < 5; ++k) {
      const auto t0 = std::chrono::steady_clock::now();
      if (auto n = readLayer(memory, url, names[k], responses); !n) {
        std::fprintf(stderr, "%s\n", n.error().Message().c_str());
        return 1;
      }
      const std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - t0;
      best[k] = std::min(best[k], took.count() / double(*tokens - 1));
    }
  }
  std::printf("in memory, ns a token (the fastest of %d rounds):", rounds);
  for (int k = 0; k < 5; ++k) std::printf("  %s %.1f", names[k], best[k]);
  std::printf("\n");
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: llm_bench run URL [responses] [TURNS] | layer URL LAYER [responses] | "
               "decode URL [responses]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  base::KeepFreedMemory();  // as the desktop program does
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "run" && argc > 2) {
    std::string api;
    int turns = 1;
    for (int i = 3; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "responses") {
        api = a;
      } else {
        turns = std::atoi(a.c_str());
        if (turns < 1) return usage();
      }
    }
    for (int i = 0; i < turns; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      auto turn = runTurn(argv[2], api, nullptr);
      if (!turn) {
        std::fprintf(stderr, "%s\n", turn.error().Message().c_str());
        return 1;
      }
      std::printf("%zu tokens, %zu bytes, %d step(s)\n", turn->tokens, turn->bytes, turn->steps);
      if (turns > 1) {
        std::printf("turn %d: %.3f ms\n", i + 1,
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count());
      }
    }
    return 0;
  }
  if (mode == "layer" && argc > 3) {
    return layer(argv[2], argv[3], argc > 4 && std::string(argv[4]) == "responses");
  }
  if (mode == "decode" && argc > 2) {
    return decode(argv[2], argc > 3 && std::string(argv[3]) == "responses");
  }
  return usage();
}
