// The usage meter's cost per streamed token: one turn of TOKENS text deltas from a loopback model
// server read through the model loop, with the meter under the client (turn::NewRunner, begin
// and finish answered at once) and without it (the same runner over the bare transport), RUNS
// times each in turn, for both APIs. Prints the medians of the wall time and of the CPU time of
// the reading thread (where the meter watches the bytes), the meter's extra CPU per token, and
// the ratios.
//   meter_bench [TOKENS] [RUNS]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/egress/egress.h"
#include "agent/loop/modelloop/modelloop.h"
#include "agent/turn/route.h"
#include "llm/testing/fakemodel.h"
#include "net/curl.h"

using namespace kelpwing;

namespace {

class CountingEvents : public agent::events::StreamSink {
 public:
  void Status(std::string_view, const base::Json&) override {}
  void Token(std::string_view) override { ++tokens; }
  size_t tokens = 0;
};

double threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Timing {
  double wall = 0, cpu = 0;
};

// One turn; exits on failure (a benchmark that measured nothing must not print figures).
Timing turn(const std::shared_ptr<agent::loop::Runner>& runner, long tokens) {
  CountingEvents events;
  auto t0 = std::chrono::steady_clock::now();
  double c0 = threadCPU();
  auto [res, st] = runner->Run(base::Context::Background(), {.prompt = "пиши"}, events, {});
  double c1 = threadCPU();
  auto t1 = std::chrono::steady_clock::now();
  if (!st || events.tokens != static_cast<size_t>(tokens)) {
    std::fprintf(stderr, "turn failed: %s (%zu tokens)\n", st ? "" : st.error().Message().c_str(),
                 events.tokens);
    std::exit(1);
  }
  return {std::chrono::duration<double>(t1 - t0).count(), c1 - c0};
}

}  // namespace

int main(int argc, char** argv) {
  long tokens = argc > 1 ? std::stol(argv[1]) : 100000;
  int runs = argc > 2 ? std::stoi(argv[2]) : 7;
  llm::testing::FakeModel fake;
  if (!fake.Started()) return 1;
  llm::testing::ScriptStep step;
  for (long i = 0; i < tokens; ++i) step.text.push_back(i % 7 == 0 ? " компания" : " слово");
  step.output_tokens = tokens;
  fake.Script({step});

  auto http = net::NewCurlTransport(agent::egress::NoRedirect());
  for (std::string api : {"chat_completions", "responses"}) {
    std::string flavour = api == "responses" ? "responses" : "";
    auto bare = agent::loop::modelloop::New(base::Context::Background(), "openai", fake.URL(),
                                            "bench", flavour, nullptr, {}, http);
    api::LLMRoute route{.base_url = fake.URL(), .models = {{.id = "bench", .api = api}}};
    auto metered = agent::turn::NewRunner(
        base::Context::Background(), api::Turn{.model = "bench"}, route, "sk-bench", http,
        [](const base::Context&, const agent::meter::Request&) {
          return base::Result<std::string>("att");
        },
        [](const std::string&, const api::AttemptFinish& f) {
          if (f.outcome != "success") std::fprintf(stderr, "attempt ended %s\n", f.outcome.c_str());
        },
        0);
    if (!bare || !metered) return 1;
    turn(*bare, tokens);  // warm-up of both
    turn(metered->runner, tokens);
    std::vector<double> wall_bare, wall_meter, cpu_bare, cpu_meter;
    for (int i = 0; i < runs; ++i) {
      Timing b = turn(*bare, tokens);
      Timing m = turn(metered->runner, tokens);
      wall_bare.push_back(b.wall);
      cpu_bare.push_back(b.cpu);
      wall_meter.push_back(m.wall);
      cpu_meter.push_back(m.cpu);
    }
    double wb = median(wall_bare), wm = median(wall_meter);
    double cb = median(cpu_bare), cm = median(cpu_meter);
    std::printf(
        "%s, %ld tokens, median of %d: wall with meter %.3f s, without %.3f s (ratio %.3f); "
        "reading thread CPU with %.3f s, without %.3f s (ratio %.3f); meter %+.0f ns CPU per "
        "token\n",
        api.c_str(), tokens, runs, wm, wb, wm / wb, cm, cb, cm / cb, (cm - cb) / tokens * 1e9);
    std::printf(
        "row:\tstreamed turn with the usage meter (%s)\t%.3f s\twithout meter %.3f s\t%.2f\t-\n",
        api.c_str(), wm, wb, wm / wb);
  }
  return 0;
}
