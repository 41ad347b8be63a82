#include "net/httplib_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "net/curl.h"

namespace kelpwing::net {
namespace {

using base::Context;
using namespace std::chrono_literals;

// A client that speaks raw bytes, to send what a well-behaved client never would.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // Sends what it can; the server may hang up half-way, which is not an error here.
  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until the server closes (or 30 s pass, so a broken server fails the test instead of
  // hanging it).
  std::string ReadToEnd() {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return out;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Reads until `until` has arrived.
  std::string ReadUntil(std::string_view until) {
    std::string out;
    char buf[4096];
    while (out.find(until) == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return out;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string statusOf(const std::string& response) { return response.substr(0, 12); }

void addEcho(HttplibServer& srv) {
  srv.Server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.body.size()), "text/plain");
  });
  srv.Server().Get("/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("pong", "text/plain");
  });
}

TEST(HttplibServer, ServesOnLoopbackAndStopsWithAnOpenStream) {
  HttplibServer srv;
  srv.Server().Get("/events", [&srv](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream",
                                     [&srv](size_t offset, httplib::DataSink& sink) {
                                       if (offset == 0) sink.write("data: hi\n\n", 10);
                                       // Holds the stream open until the server stops.
                                       srv.Context().Wait();
                                       return false;
                                     });
  });
  ASSERT_TRUE(srv.Start());
  EXPECT_GT(srv.Port(), 0);
  EXPECT_EQ(srv.URL(), "http://127.0.0.1:" + std::to_string(srv.Port()));

  auto t = NewCurlTransport();
  Request r;
  r.url = srv.URL() + "/events";
  auto resp = t->RoundTrip(Context::Background(), r);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->headers.Get("Content-Type"), "text/event-stream");
  char buf[32];
  auto n = resp->body->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "data: hi\n\n");

  // Stopping ends the open stream instead of waiting for it.
  srv.Stop();
  EXPECT_TRUE(srv.Context().Done());
  auto rest = ReadAll(*resp->body);  // the stream ends (cleanly or cut off), it does not hang
  (void)rest;
  auto again = t->RoundTrip(Context::Background(), r);
  EXPECT_FALSE(again);  // nothing listens any more
  srv.Stop();
}

TEST(HttplibServer, RefusesBodiesOverTheLimit) {
  HttplibServer big;  // the default limit
  HttplibServer small(LoopbackOptions{.max_body = 1024});
  for (auto* srv : {&big, &small}) {
    addEcho(*srv);
    ASSERT_TRUE(srv->Start());
  }
  auto post = [](HttplibServer& srv, std::string headers, std::string_view body) {
    RawClient c(srv.Port());
    EXPECT_TRUE(c.connected());
    c.Send("POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.Port()) + "\r\n" +
           headers + "\r\n");
    c.Send(body);
    return c.ReadToEnd();
  };
  std::string chunked_2k = "800\r\n" + std::string(2048, 'x') + "\r\n0\r\n\r\n";
  std::string chunked_1k = "3e8\r\n" + std::string(1000, 'x') + "\r\n0\r\n\r\n";
  // A declared gigabyte is refused before a byte of it is read.
  EXPECT_EQ(statusOf(post(big, "Content-Length: 1073741824\r\n", "")), "HTTP/1.1 413");
  EXPECT_EQ(statusOf(post(small, "Content-Length: 2048\r\n", std::string(2048, 'x'))),
            "HTTP/1.1 413");
  // A chunked body declares nothing: it is cut off as it passes the limit.
  EXPECT_EQ(statusOf(post(small, "Transfer-Encoding: chunked\r\n", chunked_2k)), "HTTP/1.1 413");
  // Under the limit, both forms reach the handler.
  auto ok = post(small, "Content-Length: 1000\r\n", std::string(1000, 'x'));
  EXPECT_EQ(statusOf(ok), "HTTP/1.1 200");
  EXPECT_TRUE(ok.ends_with("\r\n\r\n1000")) << ok;
  ok = post(small, "Transfer-Encoding: chunked\r\n", chunked_1k);
  EXPECT_EQ(statusOf(ok), "HTTP/1.1 200");
  EXPECT_TRUE(ok.ends_with("\r\n\r\n1000")) << ok;
}

TEST(HttplibServer, BoundsTheRequestHead) {
  HttplibServer srv(LoopbackOptions{.head_timeout = 300ms});
  addEcho(srv);
  ASSERT_TRUE(srv.Start());
  std::string host = "Host: 127.0.0.1:" + std::to_string(srv.Port()) + "\r\n";
  {
    // Endless header lines: refused once the head passes its cap.
    RawClient c(srv.Port());
    std::string many;
    for (int i = 0; i < 20000; i++) many += "X-Line-" + std::to_string(i) + ": v\r\n";
    // Sent while the answer is read: the server answers before the client is done.
    std::jthread sender([&] { c.Send("GET /ping HTTP/1.1\r\n" + host + many + "\r\n"); });
    EXPECT_EQ(statusOf(c.ReadToEnd()), "HTTP/1.1 431");
  }
  {
    // A head that never ends: the server answers when its time is up.
    RawClient c(srv.Port());
    c.Send("GET /ping HTTP/1.1\r\n" + host);
    EXPECT_EQ(statusOf(c.ReadToEnd()), "HTTP/1.1 408");
  }
  {
    // A connection that sends nothing is closed without an answer.
    RawClient c(srv.Port());
    EXPECT_EQ(c.ReadToEnd(), "");
  }
  RawClient c(srv.Port());
  c.Send("GET /ping HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_TRUE(c.ReadToEnd().ends_with("pong"));
}

TEST(HttplibServer, RefusesForeignHosts) {
  HttplibServer srv;
  addEcho(srv);
  ASSERT_TRUE(srv.Start());
  std::string port = std::to_string(srv.Port());
  std::string other_port = std::to_string(srv.Port() == 65535 ? 1 : srv.Port() + 1);
  struct Case {
    std::string host_lines;
    bool served;
  };
  std::vector<Case> cases = {
      {"Host: 127.0.0.1:" + port + "\r\n", true},
      {"Host: localhost:" + port + "\r\n", true},
      {"host:  LocalHost:" + port + " \r\n", true},
      {"Host: attacker.example:" + port + "\r\n", false},  // DNS rebinding
      {"Host: attacker.example\r\n", false},
      {"Host: 127.0.0.1\r\n", false},
      {"Host: 127.0.0.1:" + other_port + "\r\n", false},
      {"Host: localhost.:" + port + "\r\n", false},
      {"", false},
      {"Host: 127.0.0.1:" + port + "\r\nHost: attacker.example\r\n", false},
  };
  for (const auto& tc : cases) {
    RawClient c(srv.Port());
    c.Send("GET /ping HTTP/1.1\r\n" + tc.host_lines + "\r\n");
    std::string got = c.ReadToEnd();
    EXPECT_EQ(statusOf(got), tc.served ? "HTTP/1.1 200" : "HTTP/1.1 403") << tc.host_lines;
  }
  // The program's own client names the server by its URL and is served.
  Request r;
  r.url = srv.URL() + "/ping";
  auto resp = NewCurlTransport()->RoundTrip(Context::Background(), r);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
}

TEST(HttplibServer, SlowAndIdleClientsNeitherStarveOthersNorHoldStop) {
  // Keep-alive on, as for Node peers, so an idle kept-alive connection is part of the test.
  HttplibServer srv;
  srv.Server().set_keep_alive_max_count(100);
  addEcho(srv);
  ASSERT_TRUE(srv.Start());
  std::string host = "Host: 127.0.0.1:" + std::to_string(srv.Port()) + "\r\n";
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 20; i++) {  // more than a fixed pool of threads would have
    clients.push_back(std::make_unique<RawClient>(srv.Port()));
    clients.back()->Send("GET /ping HTTP/1.1\r\nX-Slow: ");  // and then nothing for a while
  }
  for (int i = 0; i < 5; i++) clients.push_back(std::make_unique<RawClient>(srv.Port()));
  auto kept = std::make_unique<RawClient>(srv.Port());
  kept->Send("GET /ping HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_TRUE(kept->ReadUntil("pong").ends_with("pong"));  // answered; the connection stays open

  // A normal request is served while they all hold their connections.
  Request r;
  r.url = srv.URL() + "/ping";
  auto resp = NewCurlTransport()->RoundTrip(Context::Background().WithTimeout(30s), r);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(ReadAll(*resp->body).value_or(""), "pong");

  // Stop cuts them all off instead of waiting for heads that do not come (seconds each).
  auto start = std::chrono::steady_clock::now();
  srv.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(kept->ReadToEnd(), "");
}

TEST(HttplibServer, RequestContextEndsWhenTheClientLeavesOrTheServerStops) {
  HttplibServer srv;
  base::Chan<bool> started(4), ended(4);
  srv.Server().Get("/wait", [&](const httplib::Request&, httplib::Response& res) {
    auto ctx = HttplibServer::RequestContext();
    (void)started.TrySend(true);
    ctx.WaitFor(60s);
    (void)ended.TrySend(ctx.Done());
    res.set_content("late", "text/plain");
  });
  ASSERT_TRUE(srv.Start());
  EXPECT_FALSE(HttplibServer::RequestContext().Done());  // outside a handler: never ends

  // The client gives up: the handler's context ends.
  auto t = NewCurlTransport();
  Request r;
  r.url = srv.URL() + "/wait";
  auto client = Context::Background().WithCancel();
  std::jthread caller([&] { (void)t->RoundTrip(client, r); });
  ASSERT_TRUE(started.Recv(Context::Background().WithTimeout(30s)).value());
  client.Cancel();
  EXPECT_TRUE(ended.Recv(Context::Background().WithTimeout(30s)).value());
  caller.join();

  // The server stops with a handler waiting: the handler's context ends, Stop returns.
  std::jthread waiter([&] { (void)t->RoundTrip(Context::Background().WithTimeout(60s), r); });
  ASSERT_TRUE(started.Recv(Context::Background().WithTimeout(30s)).value());
  auto begin = std::chrono::steady_clock::now();
  srv.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  EXPECT_TRUE(ended.Recv(Context::Background().WithTimeout(30s)).value());
}

}  // namespace
}  // namespace kelpwing::net
