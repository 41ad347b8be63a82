// Per-call latency of a local tool: called in process through the chat's built-in tools, and
// called by a server-hosted turn of the stand-in server through the local channel (the server
// sends the call on the event stream, this program runs it and posts the result back, and the
// server sends the next one).
//
// The channel figure is the mean time between the starts of consecutive calls of one step of
// the hosted turn: one whole round of the channel (delivery, the tool, the result post, the
// server's next call). The tool answers at once (an unknown network), so the figures compare the
// ways to it. Prints both figures in microseconds:
//   channel_us <TAB> in_process_us
//
//   localchan_latency [N]   (default 200)
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "api/client.h"
#include "base/chan.h"
#include "desktop/chat/builtintools.h"
#include "mcp/devserver.h"
#include "net/curl.h"
#include "net/sse.h"

using namespace kelpwing;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTool = "open_social_login";
constexpr const char* kArgs = R"({"network": "myspace"})";

// The built-in tools, noting when each call starts.
class Timed : public agent::localchan::Executor {
 public:
  explicit Timed(std::shared_ptr<chat::BuiltinTools> tools) : tools_(std::move(tools)) {}
  agent::localchan::Result Call(const base::Context& ctx, const std::string& turn,
                                const std::string& tool, const std::string& args) override {
    {
      std::lock_guard lk(mu_);
      starts_.push_back(Clock::now());
    }
    return tools_->Call(ctx, turn, tool, args);
  }
  void TurnCancelled(const std::string& turn) override { tools_->TurnCancelled(turn); }
  std::vector<Clock::time_point> Starts() {
    std::lock_guard lk(mu_);
    return starts_;
  }

 private:
  std::shared_ptr<chat::BuiltinTools> tools_;
  std::mutex mu_;
  std::vector<Clock::time_point> starts_;
};

// Runs a hosted turn with `calls` local calls in one step and follows it to its end.
void hostedTurn(api::Client& api, const std::string& url, const std::string& chat, int calls) {
  std::string prompt;
  for (int i = 0; i < calls; ++i) prompt += fmt::format("/call {} {}\n", kTool, kArgs);
  auto ctx = base::Context::Background().WithTimeout(std::chrono::minutes(5));
  auto turn = api.StartTurn(ctx, chat, {.prompt = prompt});
  if (!turn) {
    std::fprintf(stderr, "start turn: %s\n", turn.error().Message().c_str());
    exit(1);
  }
  net::Request req{.url = url + "/chats/" + chat + "/turns/" + turn->id + "/events"};
  req.headers.Set("Authorization", "Bearer " + api.Token());
  auto resp = net::DefaultTransport()->RoundTrip(ctx, req);
  if (!resp) exit(1);
  net::SseReader events(*resp->body);
  while (auto ev = events.Next()) {
    if (!*ev) break;
    auto data = base::ParseJson((*ev)->data);
    if (!data || !data->is_object()) continue;
    std::string status = data->value("status", "");
    if (status == "turn_done" || status == "error" || status == "turn_cancelled") break;
  }
  resp->body->Close();
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::max(2, atoi(argv[1])) : 200;
  auto home =
      std::filesystem::temp_directory_path() / ("kw-localchan-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  auto srv = mcp::nodepeer::DevServer::Start(KW_SOURCE_DIR);
  if (!srv) {
    std::fprintf(stderr, "devserver is not installed (run scripts/setup)\n");
    return 1;
  }
  api::Client api(srv->URL(), srv->Token());
  base::Json body = {{"title", "bench"}}, out;
  if (!api.Do(base::Context::Background(), "POST", "/chats", &body, &out)) return 1;
  std::string chat = out.value("id", "");

  auto tools =
      chat::BuiltinTools::Open({.chat_id = chat, .api_base = srv->URL(), .token = srv->Token()});
  if (!tools) return 1;
  auto described = (*tools)->Describe(base::Context::Background());
  if (!described) return 1;
  auto timed = std::make_shared<Timed>(*tools);
  base::Chan<int> ready(1);
  agent::localchan::Client client(
      {.url = srv->URL() + "/agent",
       .chat = chat,
       .token = [&] { return srv->Token(); },
       .attach = {.tools = described->first, .instructions = described->second},
       .exec = timed,
       .on_ready = [&] { ready.TrySend(1); }});
  auto run_ctx = base::Context::Background().WithCancel();
  std::jthread run([&] { (void)client.Run(run_ctx); });
  if (!ready.RecvFor(std::chrono::seconds(30))) {
    std::fprintf(stderr, "the local channel did not attach\n");
    return 1;
  }

  // In process, after one call to warm up.
  (void)(*tools)->Call(base::Context::Background(), "bench", kTool, kArgs);
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i)
    (void)(*tools)->Call(base::Context::Background(), "bench", kTool, kArgs);
  double in_process = std::chrono::duration<double>(Clock::now() - t0).count() / n;

  // Through the channel: one step of n calls.
  hostedTurn(api, srv->URL(), chat, n);
  auto starts = timed->Starts();
  if (starts.size() != static_cast<size_t>(n)) {
    std::fprintf(stderr, "expected %d calls, saw %zu\n", n, starts.size());
    return 1;
  }
  double channel = std::chrono::duration<double>(starts.back() - starts.front()).count() / (n - 1);

  run_ctx.Cancel();
  run.join();
  (*tools)->Close();
  srv->Stop();
  std::filesystem::remove_all(home);
  std::printf("%.1f\t%.1f\n", channel * 1e6, in_process * 1e6);
  return 0;
}
