// An own-key turn's first answer token on a slow link: the stand-in server started with every
// answer delayed by DELAY ms (a round trip), the turn started through chat::LocalAgent with the
// stand-in's model route behind a TLS front, timed from Start to the first token; beside it, a
// bare streamed request of the same model API through the same delay (curl, to the first byte).
// From the stand-in's journal: how many round trips of the turn came before its model request
// (the time from the turn's start request to the model request, in delays). Medians of RUNS,
// for a chat's first turn and for its next one (which finds the chat's MCP session kept).
// Run: scripts/build firsttoken_bench && [JOURNAL=1] build/bench/firsttoken_bench [DELAY] [RUNS]
// (JOURNAL prints the last run's requests with when each came and how long it took).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "desktop/chat/localagent.h"
#include "grelkin/standin/standin.h"
#include "mcp/devserver.h"

namespace {

using kelpwing::base::Context;
using kelpwing::base::Json;
using Clock = std::chrono::steady_clock;
namespace chat = kelpwing::chat;
namespace fs = std::filesystem;

constexpr const char* kProviderKey = "sk-dev-provider";

// Remembers when the first token came and when the turn ended.
class FirstToken : public kelpwing::agent::events::Emitter {
 public:
  void Emit(const Json& value) override {
    std::lock_guard lk(mu_);
    if (value.contains("token") && !first_) first_ = Clock::now();
    if (value.value("status", "") == "local_turn_end") ended_ = true;
    if (value.value("status", "") == "error") error_ = value.dump();
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard lk(mu_);
    first_.reset();
    ended_ = false;
    error_.clear();
  }
  // The first token's time (nullopt when the turn ended without one) once the turn has ended.
  std::optional<Clock::time_point> Wait(std::string* error) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(60), [&] { return ended_; });
    *error = error_;
    return first_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> first_;
  bool ended_ = false;
  std::string error_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int delay = argc > 1 ? std::atoi(argv[1]) : 50;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
  auto srv = kelpwing::mcp::nodepeer::DevServer::Start(
      KW_SOURCE_DIR, {"--token-delay-ms", "0", "--answer-delay-ms", std::to_string(delay)});
  if (!srv) return fail("the stand-in server did not start (scripts/setup)");
  int port = std::stoi(srv->URL().substr(srv->URL().rfind(':') + 1));
  grelkin::standin::TlsFront front(port);
  fs::path home = fs::temp_directory_path() / fmt::format("kw-firsttoken-{}", ::getpid());
  fs::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  fs::path ca = home / "ca.pem";
  std::ofstream(ca) << front.CertificatePEM();
  auto ctx = Context::Background().WithTimeout(std::chrono::minutes(5));
  auto api = kelpwing::api::Client::New(srv->URL(), srv->Token());
  const std::string gateway = fmt::format("https://localhost:{}/provider/v1", front.Port());

  // [0]: a chat's first turn, [1]: its next one (the chat's MCP session kept).
  std::vector<double> ours[2], trips[2], reference;
  for (int run = 0; run < runs; ++run) {
    Json body = {{"title", "первый ответ"}}, made;
    if (auto st = api->Do(ctx, "POST", "/chats", &body, &made); !st) {
      return fail(st.error().Message());
    }
    auto events = std::make_shared<FirstToken>();
    auto agent = chat::OpenLocalAgent({.thread = made.value("id", ""),
                                       .api_base = srv->URL() + "/",
                                       .token = srv->Token(),
                                       .events = events,
                                       .model_http = {.ca_file = ca.string()}});
    if (!agent) return fail(agent.error().Message());
    for (int turn = 0; turn < 2; ++turn) {
      events->Reset();
      Json none;
      (void)api->Do(ctx, "POST", "/admin/journal", nullptr, &none);
      auto t0 = Clock::now();
      auto st = (*agent)->Start("text 1", srv->Token(), {.key = kProviderKey, .gateway = gateway});
      if (!st) return fail(st.error().Message());
      std::string error;
      auto first = events->Wait(&error);
      if (!first) return fail("no answer token: " + error);
      ours[turn].push_back(std::chrono::duration<double, std::milli>(*first - t0).count());
      Json journal;
      (void)api->Do(ctx, "GET", "/admin/journal", nullptr, &journal);
      double start_at = -1, model_at = -1;
      for (const auto& r : journal.value("requests", Json::array())) {
        std::string url = r.value("url", "");
        if (start_at < 0 && url.ends_with("/turns")) start_at = r.value("at", 0.0);
        if (model_at < 0 && url.find("/provider/v1/chat/completions") != std::string::npos) {
          model_at = r.value("at", 0.0);
        }
      }
      if (start_at >= 0 && model_at >= 0) trips[turn].push_back((model_at - start_at) / delay);
      if (run == runs - 1 && std::getenv("JOURNAL")) {  // the last run's requests
        std::printf("turn %d:\n", turn + 1);
        for (const auto& r : journal.value("requests", Json::array())) {
          std::printf("  %7.1f ms  %6.1f ms  %s %s %s\n", r.value("at", 0.0) - start_at,
                      r.value("ms", 0.0), r.value("method", "").c_str(), r.value("url", "").c_str(),
                      r.value("body", "").substr(0, 60).c_str());
        }
      }
    }
    (*agent)->Close();

    // Reference: the same model API asked directly, through the same delay.
    std::string cmd = fmt::format(
        "curl -s -o /dev/null -w '%{{time_starttransfer}}' --cacert {} "
        "-H 'Authorization: Bearer {}' -H 'Content-Type: application/json' "
        "-d '{{\"model\":\"kelpwing-script\",\"stream\":true,"
        "\"messages\":[{{\"role\":\"user\",\"content\":\"text 1\"}}]}}' {}/chat/completions",
        ca.string(), kProviderKey, gateway);
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return fail("curl did not run");
    double secs = 0;
    if (std::fscanf(p, "%lf", &secs) != 1) secs = 0;
    ::pclose(p);
    reference.push_back(secs * 1000);
  }
  fs::remove_all(home);
  const double r = median(reference);
  const char* what[2] = {"a chat's first turn", "the chat's next turn"};
  for (int turn = 0; turn < 2; ++turn) {
    double o = median(ours[turn]), t = median(trips[turn]);
    std::printf(
        "own-key turn (%s), every answer %d ms late, %d runs: first token after %.0f ms "
        "(median), %.1f round trips from the turn's start to the model request; curl to the "
        "model API's first byte %.0f ms; ratio %.2f\n",
        what[turn], delay, runs, o, t, r, o / r);
    std::printf(
        "row:\town-key turn to the first token, %s, %d ms round trips (%.1f before "
        "the model)\t%.0f ms\tcurl of the model API %.0f ms\t%.2f\t-\n",
        what[turn], delay, t, o, r, o / r);
  }
  return 0;
}
