// The chat service's opening and first token, per turn mode, against the stand-in server
// (devserver/), with a window-less shell that wakes the driver on every event:
//
//   agent    OpenChat to "chat_ready", and SendTurn("text 1") to the first token; the reference
//            is the official ACP SDK's client (interop/acp_client.mjs) started as a process and
//            driving the same scripted agent through the same prompt (no MCP servers, history or
//            board), process start to its end.
//   own key  OpenLocalAgent (returns once open), and StartLocalTurn to the first token (the
//            server's turn, its lease, the tools, the attempt, the model request through a TLS
//            front); the reference is the same model request sent straight to the provider
//            endpoint through the same front, to its first event.
//   server   OpenLocalTools to attached, and a server turn started with the tools attached to
//            its first token on the server's event stream; the reference is the same turn on a
//            chat without local tools.
//
// Each is run ROUNDS times in turn with its reference; the medians and the ratio (ours /
// reference) are printed, and one "row:" line per measurement.
// Usage: chat_service_bench [ROUNDS]   (run by bench/chat_service.sh)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "api/client.h"
#include "app/chat_service.h"
#include "grelkin/standin/standin.h"
#include "mcp/devserver.h"
#include "net/curl.h"
#include "net/sse.h"

namespace {

namespace fs = std::filesystem;
using kelpwing::base::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A shell with no window: every event wakes the waiting driver.
class EventShell final : public kelpwing::shell::Shell {
 public:
  void Emit(std::string_view name, const Json& data) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), data});
    cv_.notify_all();
  }
  // Waits for the first event on `topic` after `from` that `match` accepts; its index.
  template <class F>
  size_t Wait(const std::string& topic, size_t from, F match) {
    std::unique_lock lock(mu_);
    size_t found = SIZE_MAX;
    bool ok = cv_.wait_for(lock, 60s, [&] {
      for (size_t i = from; i < events_.size(); ++i) {
        if (events_[i].first == topic && match(events_[i].second)) {
          found = i;
          return true;
        }
      }
      return false;
    });
    if (!ok) {
      std::fprintf(stderr, "no expected event on %s\n", topic.c_str());
      std::exit(1);
    }
    return found;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  std::optional<kelpwing::shell::Screen> PrimaryScreen() override { return std::nullopt; }
  kelpwing::base::Result<kelpwing::shell::WindowID> NewWindow(
      const kelpwing::shell::WindowOptions&) override {
    return kelpwing::base::Fail("no windows");
  }
  kelpwing::base::Status ShowWindow(kelpwing::shell::WindowID) override { return {}; }
  kelpwing::base::Status FocusWindow(kelpwing::shell::WindowID) override { return {}; }
  kelpwing::base::Status CloseWindow(kelpwing::shell::WindowID) override { return {}; }
  kelpwing::base::Status RunScript(kelpwing::shell::WindowID, std::string_view) override {
    return {};
  }
  kelpwing::base::Result<std::string> OpenFileDialog(
      const kelpwing::shell::DialogOptions&) override {
    return std::string();
  }
  kelpwing::base::Result<std::string> SaveFileDialog(
      const kelpwing::shell::DialogOptions&) override {
    return std::string();
  }
  kelpwing::base::Result<std::vector<std::string>> OpenFilesDialog(
      const kelpwing::shell::DialogOptions&) override {
    return std::vector<std::string>{};
  }
  kelpwing::base::Status OpenURL(std::string_view) override { return {}; }
  void Quit() override {}

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, Json>> events_;
};

bool isToken(const Json& e) { return e.contains("token"); }
auto status(std::string s) {
  return [s = std::move(s)](const Json& e) { return e.value("status", "") == s; };
}
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Time from starting a server turn to the first token on its event stream.
double serverTurnToToken(kelpwing::api::Client& api, const std::string& url,
                         const std::string& chat) {
  auto ctx = kelpwing::base::Context::Background().WithTimeout(60s);
  auto t0 = Clock::now();
  auto turn = api.StartTurn(ctx, chat, {.prompt = "привет"});
  if (!turn) fail("server turn: " + turn.error().Message());
  kelpwing::net::Request req{.url = url + "/chats/" + chat + "/turns/" + turn->id + "/events"};
  req.headers.Set("Authorization", "Bearer dev-token");
  auto resp = kelpwing::net::DefaultTransport()->RoundTrip(ctx, req);
  if (!resp || resp->status != 200) fail("server turn events");
  kelpwing::net::SseReader events(*resp->body);
  double took = -1;
  while (auto ev = events.Next()) {
    if (!*ev) break;
    auto data = kelpwing::base::ParseJson((*ev)->data);
    if (data && data->contains("token")) {
      took = ms(Clock::now() - t0);
      break;
    }
  }
  resp->body->Close();
  if (took < 0) fail("server turn without a token");
  return took;
}

// Time from sending a streamed request straight to the provider to its first event.
double providerToFirstEvent(const std::string& gateway, const std::string& ca_file) {
  auto transport = kelpwing::net::NewCurlTransport({.ca_file = ca_file});
  auto ctx = kelpwing::base::Context::Background().WithTimeout(60s);
  Json body = {{"model", "kelpwing-script"},
               {"stream", true},
               {"messages", {{{"role", "user"}, {"content", "привет"}}}}};
  kelpwing::net::Request req{.method = "POST", .url = gateway + "/chat/completions"};
  req.headers.Set("Authorization", "Bearer sk-dev-provider");
  req.headers.Set("Content-Type", "application/json");
  req.body = body.dump();
  auto t0 = Clock::now();
  auto resp = transport->RoundTrip(ctx, req);
  if (!resp || resp->status != 200) fail("provider request");
  kelpwing::net::SseReader events(*resp->body);
  auto ev = events.Next();
  double took = ms(Clock::now() - t0);
  if (!ev || !*ev) fail("provider answer without an event");
  resp->body->Close();
  return took;
}

// The reference ACP client: process start to its end after the prompt's answer.
double sdkClient(const fs::path& source) {
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::string script = (source / "interop/acp_client.mjs").string();
    execlp("node", "node", script.c_str(), "text 1", static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) fail("reference ACP client failed");
  return ms(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  fs::path source = KW_SOURCE_DIR;
  auto srv = kelpwing::mcp::nodepeer::DevServer::Start(source, {"--token-delay-ms", "0"});
  if (!srv) fail("the stand-in server did not start (scripts/setup installs it)");
  int port = std::stoi(srv->URL().substr(srv->URL().rfind(':') + 1));
  grelkin::standin::TlsFront front(port);

  fs::path work = fs::temp_directory_path() / ("kw-chatsvc-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "bin");
  fs::create_directories(work / "home");
  for (const char* name : {"claude-agent-acp", "codex-acp"}) {
    std::ofstream(work / "bin" / name)
        << "#!/bin/sh\nexec node '" << (source / "interop/acp_agent.mjs").string() << "' \"$@\"\n";
    fs::permissions(work / "bin" / name, fs::perms::owner_all);
  }
  std::string ca_file = (work / "ca.pem").string();
  std::ofstream(ca_file) << front.CertificatePEM();
  const char* path = std::getenv("PATH");
  setenv("PATH", ((work / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  setenv("HOME", (work / "home").c_str(), 1);
  std::string gateway = "https://localhost:" + std::to_string(front.Port()) + "/provider/v1";

  auto api = kelpwing::api::Client::New(srv->URL(), srv->Token());
  auto newChat = [&] {
    Json body = {{"title", "bench"}}, out;
    auto st = api->Do(kelpwing::base::Context::Background().WithTimeout(60s), "POST", "/chats",
                      &body, &out);
    if (!st) fail("chat: " + st.error().Message());
    return out.value("id", "");
  };

  EventShell shell;
  kelpwing::app::ChatService svc(kelpwing::app::ChatServiceOptions{
      .browser = nullptr, .model_http = {.ca_file = ca_file}, .channel_backoff = 50ms});
  svc.SetApplication(&shell);
  kelpwing::chat::Choice choice{.key = "sk-dev-provider", .gateway = gateway};

  std::vector<double> agent_open, agent_token, agent_ref;
  std::vector<double> own_open, own_token, own_ref;
  std::vector<double> server_open, server_token, server_ref;
  for (int round = -1; round < rounds; ++round) {  // round -1 warms the caches
    bool keep = round >= 0;
    {
      std::string chat = newChat(), topic = "chat:" + chat;
      size_t from = shell.Count();
      auto t0 = Clock::now();
      if (!svc.OpenChat(chat, "", "claude", srv->Token(), srv->URL(), "", "")) fail("OpenChat");
      from = shell.Wait(topic, from, status("chat_ready"));
      auto t1 = Clock::now();
      if (!svc.SendTurn(chat, "text 1", srv->Token())) fail("SendTurn");
      shell.Wait(topic, from, isToken);
      auto t2 = Clock::now();
      svc.CloseChat(chat);
      double ref = sdkClient(source);
      if (keep) {
        agent_open.push_back(ms(t1 - t0));
        agent_token.push_back(ms(t2 - t1));
        agent_ref.push_back(ref);
      }
    }
    {
      std::string chat = newChat(), topic = "chat:" + chat;
      size_t from = shell.Count();
      auto t0 = Clock::now();
      if (!svc.OpenLocalAgent(chat, "", srv->URL(), srv->Token(), "")) fail("OpenLocalAgent");
      auto t1 = Clock::now();
      if (auto st = svc.StartLocalTurn(chat, "привет", srv->Token(), choice); !st) {
        fail("StartLocalTurn: " + st.error().Message());
      }
      from = shell.Wait(topic, from, isToken);
      auto t2 = Clock::now();
      shell.Wait(topic, from, status("local_turn_end"));
      svc.CloseLocalAgent(chat);
      double ref = providerToFirstEvent(gateway, ca_file);
      if (keep) {
        own_open.push_back(ms(t1 - t0));
        own_token.push_back(ms(t2 - t1));
        own_ref.push_back(ref);
      }
    }
    {
      std::string chat = newChat();
      auto t0 = Clock::now();
      auto attached =
          svc.OpenLocalTools(chat, "", srv->URL(), srv->URL() + "/agent", srv->Token(), "");
      if (!attached || !*attached) fail("OpenLocalTools");
      auto t1 = Clock::now();
      double token = serverTurnToToken(*api, srv->URL(), chat);
      svc.CloseLocalTools(chat);
      double ref = serverTurnToToken(*api, srv->URL(), newChat());
      if (keep) {
        server_open.push_back(ms(t1 - t0));
        server_token.push_back(token);
        server_ref.push_back(ref);
      }
    }
  }
  svc.Shutdown();
  fs::remove_all(work);

  auto report = [](const char* mode, const char* open_what, const std::vector<double>& open,
                   const char* token_what, const std::vector<double>& token, const char* ref_what,
                   const std::vector<double>& ref, bool sum) {
    double o = median(open), t = median(token), r = median(ref);
    double ours = sum ? o + t : t;
    std::printf("%s: %s %.1f ms, %s %.1f ms; %s %.1f ms; ratio %.2f\n", mode, open_what, o,
                token_what, t, ref_what, r, ours / r);
    std::printf("row:\t%s: %s\t%.1f ms\t-\t-\t-\n", mode, open_what, o);
    std::printf("row:\t%s: %s\t%.1f ms\t%s %.1f ms\t%.2f\t-\n", mode,
                sum ? "open and first token" : token_what, ours, ref_what, r, ours / r);
  };
  std::printf("medians of %d rounds\n", rounds);
  report("agent", "OpenChat to chat_ready", agent_open, "SendTurn to first token", agent_token,
         "ACP SDK client start to answer", agent_ref, true);
  report("own key", "OpenLocalAgent", own_open, "StartLocalTurn to first token", own_token,
         "provider request to first event", own_ref, false);
  report("server", "OpenLocalTools to attached", server_open, "server turn to first token",
         server_token, "same turn without local tools", server_ref, false);
  return 0;
}
