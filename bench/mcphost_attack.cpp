// A chat's MCP host under attack by local processes without its secret: the median of an
// authenticated tool call (the local route's ping, a fresh connection each time, as an agent's
// new request) while the host is idle (the reference), then with IDLE idle connections and SLOW
// connections trickling a body without the secret one byte every 3 s, and the process's resident
// memory before and after. Prints: idle_us attacked_us rss_before_mib rss_after_mib.
// Usage: mcphost_attack [IDLE] [SLOW] [CALLS]   (default 10000 200 50)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/chat/mcphost.h"
#include "net/curl.h"

namespace {

using kelpwing::base::Json;
namespace chat = kelpwing::chat;
namespace mcp = kelpwing::mcp;
namespace net = kelpwing::net;

long residentMiB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE) / (1 << 20);
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  int idle = argc > 1 ? std::atoi(argv[1]) : 10000;
  int slow = argc > 2 ? std::atoi(argv[2]) : 200;
  int calls = argc > 3 ? std::atoi(argv[3]) : 50;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  auto tools = std::make_shared<mcp::Server>(mcp::ServerOptions{{"bench", "", "1"}});
  tools->AddTool({.name = "ping"}, [](const kelpwing::base::Context&, const Json&) {
    return kelpwing::base::Result<mcp::CallToolResult>(mcp::TextResult("pong"));
  });
  auto host = chat::McpHost::Start(mcp::HttpHandler(tools),
                                   kelpwing::api::Client::New("http://127.0.0.1:9", "t"), "chat");
  if (!host) {
    std::fprintf(stderr, "host: %s\n", host.error().Message().c_str());
    return 1;
  }
  Json local = (*host)->Servers()[1];
  std::string url = local["url"], auth = local["headers"][0]["value"];
  int port = std::stoi((*host)->URL().substr((*host)->URL().rfind(':') + 1));
  auto ctx = kelpwing::base::Context::Background();

  auto median = [&] {
    std::vector<double> us;
    for (int i = 0; i < calls; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto client = mcp::Client::Connect(
          ctx,
          mcp::HttpClientTransport(
              net::NewCurlTransport(), url,
              [auth](const kelpwing::base::Context&) -> kelpwing::base::Result<net::Headers> {
                net::Headers h;
                h.Set("Authorization", auth);
                return h;
              }),
          {"bench", "", "1"});
      if (!client || !(*client)->CallTool(ctx, "ping", Json::object())) return -1.0;
      us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::nth_element(us.begin(), us.begin() + long(us.size() / 2), us.end());
    return us[us.size() / 2];
  };

  double idle_us = median();
  long rss_before = residentMiB();
  std::vector<int> socks;
  for (int i = 0; i < idle; ++i) {
    if (int fd = connectTo(port); fd >= 0) socks.push_back(fd);
  }
  std::string head = "POST /local/mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Length: 16777215\r\n\r\n";
  std::vector<int> slow_socks;
  for (int i = 0; i < slow; ++i) {
    if (int fd = connectTo(port); fd >= 0) {
      (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      slow_socks.push_back(fd);
    }
  }
  std::atomic<bool> stop = false;
  std::thread trickle([&] {
    while (!stop) {
      for (int fd : slow_socks) (void)::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      for (int i = 0; i < 30 && !stop; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double attacked_us = median();
  long rss_after = residentMiB();
  stop = true;
  trickle.join();
  std::printf("%.0f %.0f %ld %ld %zu %zu\n", idle_us, attacked_us, rss_before, rss_after,
              socks.size(), slow_socks.size());
  for (int fd : socks) ::close(fd);
  for (int fd : slow_socks) ::close(fd);
  return idle_us < 0 || attacked_us < 0 ? 1 : 0;
}
