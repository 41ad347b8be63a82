// Round trip of one page evaluation over the DevTools connection to a real headless Chromium:
// Runtime.evaluate in an attached tab, the wrapped script, and the JSON value back. Google
// Benchmark reports the mean; the counter median_us is the median of the 1000 single round trips.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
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

// The same round trip with a script of range(0) bytes: as an expression sent whole every time
// (range(1) 0), or as a function (range(1) 1), which the page keeps after its first call. The
// 200-byte expression runs first and is the reference: vs_200B is the median's ratio to its
// median. Before TCP_NODELAY a script of 4 KB or more waited ~44 ms for the peer's delayed
// acknowledgement.
double g_reference_us = 0;
void BM_EvalBySize(benchmark::State& state) {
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
  const size_t size = size_t(state.range(0));
  const bool function = state.range(1) == 1;
  const std::string pad(size > 40 ? size - 40 : 0, '.');
  const std::string expr = "({n: 1}) /*" + pad + "*/";
  const std::string fn = "(n) => ({n}) /*" + pad + "*/";
  Json v;
  std::vector<double> us;
  us.reserve(size_t(state.max_iterations));
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto st = function ? (*page)->Eval(ctx, fn, Json(++n), &v) : (*page)->EvalExpr(ctx, expr, &v);
    if (!st) {
      state.SkipWithError("evaluation failed");
      break;
    }
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(v);
  }
  if (!us.empty()) {
    std::nth_element(us.begin(), us.begin() + long(us.size() / 2), us.end());
    const double median = us[us.size() / 2];
    state.counters["median_us"] = median;
    if (size == 200 && !function) g_reference_us = median;
    if (g_reference_us > 0) state.counters["vs_200B"] = median / g_reference_us;
  }
  (*page)->Close();
  (void)browser->Close();
}
BENCHMARK(BM_EvalBySize)
    ->Args({200, 0})
    ->Args({4096, 0})
    ->Args({32768, 0})
    ->Args({32768, 1})
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
