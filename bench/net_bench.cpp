// Throughput and per-request cost of the libcurl transport against a loopback server.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string_view>

#include "net/curl.h"
#include "net/httplib_server.h"

namespace {

using kelpwing::base::Context;
using namespace kelpwing::net;

HttplibServer& server() {
  static HttplibServer* srv = [] {
    auto* s = new HttplibServer();
    static const std::string big(64u << 20, 'x');
    s->Server().Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(big, "application/octet-stream");
    });
    s->Server().Get("/small", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok":true})", "application/json");
    });
    if (!s->Start()) std::abort();
    return s;
  }();
  return *srv;
}

void BM_Download64MiB(benchmark::State& state) {
  auto t = NewCurlTransport();
  Request req;
  req.url = server().URL() + "/big";
  size_t total = 0;
  for (auto _ : state) {
    auto resp = t->RoundTrip(Context::Background(), req);
    if (!resp) std::abort();
    char buf[65536];
    for (;;) {
      auto n = resp->body->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      total += *n;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_Download64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SmallGet(benchmark::State& state) {
  auto t = NewCurlTransport();
  Request req;
  req.url = server().URL() + "/small";
  for (auto _ : state) {
    auto resp = t->RoundTrip(Context::Background(), req);
    if (!resp) std::abort();
    benchmark::DoNotOptimize(ReadAll(*resp->body));
  }
}
BENCHMARK(BM_SmallGet)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

// "net_bench serve": serves /big and /small until standard input closes (prints the URL).
// "net_bench fetch URL": downloads URL through the transport and prints the byte count.
// Anything else runs the benchmarks.
int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "serve") {
    std::printf("%s\n", server().URL().c_str());
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    server().Stop();
    return 0;
  }
  if (argc >= 3 && std::string_view(argv[1]) == "fetch") {
    Request req;
    req.url = argv[2];
    auto resp = NewCurlTransport()->RoundTrip(Context::Background(), req);
    if (!resp) return 1;
    size_t total = 0;
    char buf[65536];
    for (;;) {
      auto n = resp->body->Read(buf, sizeof buf);
      if (!n) return 1;
      if (*n == 0) break;
      total += *n;
    }
    std::printf("%zu\n", total);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
