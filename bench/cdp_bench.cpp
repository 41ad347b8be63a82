// Round trip of one page evaluation over the DevTools connection to a real headless Chromium:
// Runtime.evaluate in an attached tab, the wrapped script, and the JSON value back. Google
// Benchmark reports the mean; the counter median_us is the median of the 1000 single round trips.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "grelkin/cdp/cdp.h"
#include "grelkin/cdp/connect.h"
#include "grelkin/cdp/testing/chromium.h"

namespace {

using grelkin::cdp::Context;
using grelkin::cdp::Json;

void BM_EvalRoundTrip(benchmark::State& state) {
  auto chromium = grelkin::cdp::testing::Chromium::Start();
  if (!chromium) {
    state.SkipWithError(chromium.error().Message().c_str());
    return;
  }
  auto ctx = Context::Background();
  grelkin::cdp::Options opts;
  opts.user_data_dir = (*chromium)->ProfileDir().string();
  auto browser = grelkin::cdp::Connect(ctx, opts);
  if (!browser) {
    state.SkipWithError(browser.error().Message().c_str());
    return;
  }
  auto page = browser->Open(ctx, "about:blank");
  if (!page) {
    state.SkipWithError(page.error().Message().c_str());
    return;
  }
  Json v;
  int64_t n = 0;
  std::vector<double> us;
  us.reserve(size_t(state.max_iterations));
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!(*page)->EvalExpr(ctx, "({n: " + std::to_string(++n) + "})", &v)) {
      state.SkipWithError("evaluation failed");
      break;
    }
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(v);
  }
  if (!us.empty()) {
    std::nth_element(us.begin(), us.begin() + long(us.size() / 2), us.end());
    state.counters["median_us"] = us[us.size() / 2];
  }
  (*page)->Close();
  (void)browser->Close();
}
BENCHMARK(BM_EvalRoundTrip)->Iterations(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
