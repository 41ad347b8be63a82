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
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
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

int run(const std::string& url, const std::string& api,
        std::shared_ptr<net::Transport> http = nullptr, bool quiet = false) {
  auto runner = agent::loop::modelloop::New(base::Context::Background(), "openai", url, "bench",
                                            api, nullptr, {}, std::move(http));
  if (!runner) {
    std::fprintf(stderr, "%s\n", runner.error().Message().c_str());
    return 1;
  }
  CountingEvents events;
  auto [res, st] = (*runner)->Run(base::Context::Background(), {.prompt = "пиши"}, events, {});
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  if (!quiet) {
    std::printf("%zu tokens, %zu bytes, %d step(s)\n", events.tokens, res.answer.size(), res.steps);
  }
  return 0;
}

// The request the runner sends, straight to the transport.
base::Result<net::Response> post(HeadClock& clock, const std::string& url, bool responses) {
  net::Request req;
  req.method = "POST";
  llm::Call call{.messages = {{.role = llm::Role::kUser, .parts = {llm::TextPart{"пиши"}}}}};
  req.url = url + (responses ? "/responses" : "/chat/completions");
  req.body = base::Dump(responses ? llm::ResponsesRequestBody("bench", call)
                                  : llm::ChatRequestBody("bench", call));
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "text/event-stream");
  return clock.RoundTrip(base::Context::Background(), req);
}

int layer(const std::string& url, const std::string& name, bool responses) {
  const auto t0 = std::chrono::steady_clock::now();
  auto clock = std::make_shared<HeadClock>();
  size_t count = 0;
  base::Status st;
  if (name == "run") {
    if (int rc = run(url, responses ? "responses" : "", clock); rc != 0) return rc;
  } else if (name == "agent" || name == "parts") {
    auto provider =
        llm::NewOpenAI({.base_url = url, .http = clock, .use_responses_api = responses});
    auto model = provider->LanguageModel("bench");
    if (!model) return 1;
    if (name == "agent") {
      llm::Agent agent({.model = *model});
      auto r =
          agent.Stream(base::Context::Background(),
                       {.prompt = "пиши", .on_text_delta = [&](std::string_view) { ++count; }});
      if (!r) st = base::Fail(r.error());
    } else {
      auto s = (*model)->Stream(base::Context::Background(),
                                {.messages = {{.parts = {llm::TextPart{"пиши"}}}}});
      if (!s) return 1;
      for (;;) {
        auto p = (*s)->Next();
        if (!p) {
          st = base::Fail(p.error());
          break;
        }
        if (!*p) break;
        ++count;
      }
    }
  } else {
    auto resp = post(*clock, url, responses);
    if (!resp) {
      std::fprintf(stderr, "%s\n", resp.error().Message().c_str());
      return 1;
    }
    net::Body& body = *resp->body;
    if (name == "body") {
      static char buf[1 << 16];
      for (;;) {
        auto n = body.Read(buf, sizeof buf);
        if (!n) st = base::Fail(n.error());
        if (!n || *n == 0) break;
        count += *n;
      }
    } else if (name == "lines") {
      net::LineReader lines(body);
      for (;;) {
        auto l = lines.NextView();
        if (!l) st = base::Fail(l.error());
        if (!l || !*l) break;
        ++count;
      }
    } else if (name == "events") {
      net::SseReader sse(body, llm::internal::kMaxEventLine);
      net::SseEventView ev;
      for (;;) {
        auto more = sse.NextView(ev);
        if (!more) st = base::Fail(more.error());
        if (!more || !*more) break;
        ++count;
      }
    } else {
      std::fprintf(stderr, "unknown layer %s\n", name.c_str());
      return 2;
    }
  }
  const auto end = std::chrono::steady_clock::now();
  auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
  if (!st) std::fprintf(stderr, "%s\n", st.error().Message().c_str());
  std::printf("%s: %zu, %.4f s from the request, %.4f s after the head\n", name.c_str(), count,
              seconds(end - t0), seconds(end - clock->head));
  return st ? 0 : 1;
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

// Reads `bytes` up to one layer (lines, events, parts, agent, run) and returns the count of what
// that layer gives (1 for the whole runner), or nothing when the reading failed.
std::optional<size_t> readLayer(std::string_view bytes, const std::string& name, bool responses) {
  size_t count = 0;
  if (name == "run") {
    if (run("http://127.0.0.1:1", responses ? "responses" : "",
            std::make_shared<MemoryTransport>(bytes), true) != 0) {
      return std::nullopt;
    }
    return 1;
  }
  if (name == "agent") {
    auto provider = llm::NewOpenAI({.base_url = "http://127.0.0.1:1",
                                    .http = std::make_shared<MemoryTransport>(bytes),
                                    .use_responses_api = responses});
    auto model = provider->LanguageModel("bench");
    if (!model) return std::nullopt;
    llm::Agent agent({.model = *model});
    auto r = agent.Stream(base::Context::Background(),
                          {.prompt = "пиши", .on_text_delta = [&](std::string_view) { ++count; }});
    if (!r) return std::nullopt;
    return count;
  }
  if (name == "parts") {
    auto body = std::make_unique<MemoryBody>(bytes);
    std::unique_ptr<llm::ModelStream> stream;
    if (responses) {
      stream = std::make_unique<llm::internal::ResponsesDecoder>(std::move(body));
    } else {
      stream = std::make_unique<llm::internal::ChatDecoder>(std::move(body));
    }
    for (;;) {
      auto p = stream->Next();
      if (!p) return std::nullopt;
      if (!*p) return count;
      ++count;
    }
  }
  MemoryBody body(bytes);
  if (name == "lines") {
    net::LineReader lines(body);
    for (;;) {
      auto l = lines.NextView();
      if (!l) return std::nullopt;
      if (!*l) return count;
      ++count;
    }
  }
  net::SseReader sse(body, llm::internal::kMaxEventLine);
  if (responses) sse.SkipEvents(llm::internal::ResponsesRepeats);  // as the decoder does
  net::SseEventView ev;
  for (;;) {
    auto more = sse.NextView(ev);
    if (!more) return std::nullopt;
    if (!*more) return count;
    ++count;
  }
}

int decode(const std::string& url, bool responses) {
  auto clock = std::make_shared<HeadClock>();
  auto resp = post(*clock, url, responses);
  if (!resp) {
    std::fprintf(stderr, "%s\n", resp.error().Message().c_str());
    return 1;
  }
  auto bytes = net::ReadAll(*resp->body);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().Message().c_str());
    return 1;
  }
  const char* rounds_env = std::getenv("ROUNDS");
  const int rounds = rounds_env != nullptr ? std::max(1, std::atoi(rounds_env)) : 9;
  // The parts of a text-only answer are its tokens and the finish.
  const auto tokens = readLayer(*bytes, "parts", responses);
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
      if (!readLayer(*bytes, names[k], responses)) {
        std::fprintf(stderr, "the answer could not be read up to its %s\n", names[k]);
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
      if (int rc = run(argv[2], api); rc != 0) return rc;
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
