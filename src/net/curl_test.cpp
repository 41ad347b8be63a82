#include "net/curl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/chan.h"
#include "net/httplib_server.h"

namespace kelpwing::net {
namespace {

using namespace std::chrono_literals;
using base::Context;

// A loopback server that records the last request and offers a few behaviours.
class CurlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = srv_.Server();
    s.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 201;
      res.set_header("X-Reply", "yes");
      res.set_content("got:" + req.body, "text/plain");
    });
    s.Get("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content("plain", "text/plain");
    });
    s.Delete("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = 204;
    });
    s.Get("/redirect",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo", 302); });
    // A redirect of the status in the path, with a body of its own.
    s.Get(R"(/moved/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_header("Location", "/echo");
      res.set_content("choices", "text/plain");
    });
    // Sends "first", then waits for the test's go-ahead before "second".
    s.Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         if (offset == 0) {
                                           sink.write("first", 5);
                                           return true;
                                         }
                                         if (!awaitGo()) return false;
                                         sink.write("second", 6);
                                         sink.done();
                                         return true;
                                       });
    });
    // 4 MiB of numbered lines, all at once.
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(bigBody(), "text/plain");
    });
    // Answers only when released (or after 30 s): the client must give up on its own.
    s.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      entered_.TrySend(1);
      awaitGo();
      res.set_content("late", "text/plain");
    });
    ASSERT_TRUE(srv_.Start());
  }

  void TearDown() override { srv_.Stop(); }

  // Waits for the test's go-ahead, giving up when the server stops or after 30 s.
  bool awaitGo() {
    auto got = go_.Recv(srv_.Context().WithTimeout(30s));
    return got && got->has_value();
  }

  void record(const httplib::Request& req) {
    std::lock_guard lk(mu_);
    last_ = req;
  }
  httplib::Request last() {
    std::lock_guard lk(mu_);
    return last_;
  }

  Request req(std::string method, std::string path, std::string body = "") {
    Request r;
    r.method = std::move(method);
    r.url = srv_.URL() + path;
    r.body = std::move(body);
    return r;
  }

  static const std::string& bigBody() {
    static const std::string body = [] {
      std::string b;
      for (int i = 0; b.size() < (4u << 20); ++i) b += "line " + std::to_string(i) + "\n";
      return b;
    }();
    return body;
  }

  HttplibServer srv_;
  base::Chan<int> go_{16};
  base::Chan<int> entered_{16};
  std::mutex mu_;
  httplib::Request last_;
};

TEST_F(CurlTest, SendsMethodHeadersAndBodyAndReadsAnswer) {
  auto t = NewCurlTransport();
  auto r = req("POST", "/echo", R"({"a":1})");
  r.headers.Set("Content-Type", "application/json");
  r.headers.Set("X-Custom", "v1");
  auto resp = t->RoundTrip(Context::Background(), r);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->headers.Get("x-reply"), "yes");
  EXPECT_EQ(ReadAll(*resp->body).value(), R"(got:{"a":1})");
  auto got = last();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.body, R"({"a":1})");
  EXPECT_EQ(got.get_header_value("X-Custom"), "v1");
  EXPECT_EQ(got.get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(got.has_header("Expect"));

  // A GET and a DELETE without body: nothing the caller did not set.
  for (const char* method : {"GET", "DELETE"}) {
    auto resp2 = t->RoundTrip(Context::Background(), req(method, "/echo"));
    ASSERT_TRUE(resp2) << resp2.error().Message();
    EXPECT_EQ(resp2->status, std::string(method) == "GET" ? 200 : 204);
    ReadAll(*resp2->body).value();
    EXPECT_EQ(last().method, method);
    EXPECT_FALSE(last().has_header("Content-Type")) << method;
    EXPECT_FALSE(last().has_header("Accept")) << method;
  }
}

// A header value with a control character is never sent: a CR or LF would end the line there and
// add a field of its own (the second line below), whoever built the value.
TEST_F(CurlTest, RefusesHeaderValuesWithControlCharacters) {
  auto t = NewCurlTransport();
  ASSERT_TRUE(t->RoundTrip(Context::Background(), req("GET", "/echo")));
  for (const std::string& value :
       std::vector<std::string>{"a\r\nX-Injected: yes", "a\nb", "a\rb", std::string("a\0b", 3),
                                "tab\there", "del\x7f"}) {
    SCOPED_TRACE(value);
    auto r = req("GET", "/echo");
    r.headers.Set("Authorization", "Bearer " + value);
    auto resp = t->RoundTrip(Context::Background(), r);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().Message(),
              "заголовок \"Authorization\" не отправлен: в нём управляющие символы (например, "
              "перевод строки)");
    EXPECT_FALSE(last().has_header("X-Injected"));
  }
}

TEST_F(CurlTest, BodyBytesArriveBeforeTheTransferEnds) {
  auto t = NewCurlTransport();
  auto resp = t->RoundTrip(Context::Background(), req("GET", "/stream"));
  ASSERT_TRUE(resp) << resp.error().Message();
  char buf[64];
  auto n = resp->body->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  // The server holds "second" back until told: "first" came while the transfer was open.
  EXPECT_EQ(std::string(buf, *n), "first");
  go_.Send(1).value();
  EXPECT_EQ(ReadAll(*resp->body).value(), "second");
}

TEST_F(CurlTest, RedirectPolicy) {
  struct Case {
    CurlOptions::Redirects policy;
    int status;
    std::string location;
  };
  for (const auto& c : {Case{CurlOptions::Redirects::kFollow, 200, ""},
                        Case{CurlOptions::Redirects::kStop, 302, "/echo"}}) {
    auto t = NewCurlTransport({.redirects = c.policy});
    auto resp = t->RoundTrip(Context::Background(), req("GET", "/redirect"));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->headers.Get("Location").value_or(""), c.location);
    ReadAll(*resp->body).value();
  }
}

TEST_F(CurlTest, CancelAbortsWaitingForTheHead) {
  auto t = NewCurlTransport();
  auto ctx = Context::Background().WithCancel();
  std::jthread canceller([&] {
    entered_.RecvFor(30s);
    ctx.Cancel();
  });
  auto resp = t->RoundTrip(ctx, req("GET", "/hang"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), base::kCanceled)) << resp.error().Message();
  go_.Send(1).value();
}

TEST_F(CurlTest, DeadlineAbortsTheRequest) {
  auto t = NewCurlTransport();
  auto resp = t->RoundTrip(Context::Background().WithTimeout(200ms), req("GET", "/hang"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), base::kDeadlineExceeded)) << resp.error().Message();
  go_.Send(1).value();
}

TEST_F(CurlTest, CancelAbortsAReadInProgress) {
  auto t = NewCurlTransport();
  auto ctx = Context::Background().WithCancel();
  auto resp = t->RoundTrip(ctx, req("GET", "/stream"));
  ASSERT_TRUE(resp);
  char buf[64];
  ASSERT_EQ(resp->body->Read(buf, sizeof buf).value(), 5u);
  std::jthread canceller([&] { ctx.Cancel(); });
  // Blocks until the cancellation: the server sends nothing more until released.
  auto n = resp->body->Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), base::kCanceled)) << n.error().Message();
  go_.Send(1).value();
}

TEST_F(CurlTest, ASlowReaderGetsABigBodyWholeThroughASmallBuffer) {
  // The transfer pauses whenever the unread bytes reach the limit and resumes as they are read.
  auto t = NewCurlTransport({.buffer_limit = 16 << 10});
  auto resp = t->RoundTrip(Context::Background(), req("GET", "/big"));
  ASSERT_TRUE(resp) << resp.error().Message();
  std::string got;
  char buf[1000];
  for (;;) {
    auto n = resp->body->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got.size(), bigBody().size());
  EXPECT_TRUE(got == bigBody());
}

TEST_F(CurlTest, CloseFromAnotherThreadEndsAReadInProgress) {
  auto t = NewCurlTransport();
  auto resp = t->RoundTrip(Context::Background(), req("GET", "/stream"));
  ASSERT_TRUE(resp);
  char buf[64];
  ASSERT_EQ(resp->body->Read(buf, sizeof buf).value(), 5u);
  std::jthread closer([&] { resp->body->Close(); });
  // Blocks until the close: the server sends nothing more until released.
  EXPECT_EQ(resp->body->Read(buf, sizeof buf).value(), 0u);
  closer.join();
  go_.Send(1).value();
}

TEST_F(CurlTest, CloseStopsTheTransfer) {
  auto t = NewCurlTransport();
  auto resp = t->RoundTrip(Context::Background(), req("GET", "/stream"));
  ASSERT_TRUE(resp);
  resp->body->Close();
  char buf[8];
  EXPECT_EQ(resp->body->Read(buf, sizeof buf).value(), 0u);
  resp->body->Close();
  go_.Send(1).value();
}

TEST_F(CurlTest, ConnectionFailureIsAnError) {
  auto t = NewCurlTransport();
  Request r;
  r.url = "http://127.0.0.1:1/";
  auto resp = t->RoundTrip(Context::Background(), r);
  ASSERT_FALSE(resp);
  EXPECT_FALSE(base::Is(resp.error(), base::kCanceled));
  EXPECT_NE(resp.error().Message().find("127.0.0.1:1"), std::string::npos);
}

// A server of one connection on 127.0.0.1 (a port of the system's choice), for stand-ins that
// must speak what a loopback server would refuse. A subclass calls Start() in its constructor
// and Join() in its destructor.
class OneConnectionStub {
 public:
  virtual ~OneConnectionStub() { close(fd_); }
  int Port() const { return port_; }
  // Waits for the one connection to be served.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 protected:
  void Start() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this] {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 30000) != 1) return;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      serve(c);
      close(c);
    });
  }
  virtual void serve(int c) = 0;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// A one-connection HTTP forward proxy: records the request head and answers it itself. (A
// loopback server cannot stand in: it serves only requests that name it in their Host.)
class HttpProxyStub : public OneConnectionStub {
 public:
  HttpProxyStub() { Start(); }
  ~HttpProxyStub() override { Join(); }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  std::string head;  // what the client sent, up to the empty line

 private:
  void serve(int c) override {
    char b;
    while (head.find("\r\n\r\n") == std::string::npos && read(c, &b, 1) == 1) head += b;
    std::string_view answer =
        "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia proxy";
    (void)!write(c, answer.data(), answer.size());
  }
};

TEST_F(CurlTest, HttpProxyWithCredentials) {
  // The proxy sees the absolute target.
  HttpProxyStub proxy;
  auto t = NewCurlTransport({.proxy = proxy.URL(), .proxy_user = "user", .proxy_password = "p@ss"});
  Request r;
  r.url = "http://kelpwing.invalid/path?q=1";
  auto resp = t->RoundTrip(Context::Background(), r);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(ReadAll(*resp->body).value(), "via proxy");
  resp->body->Close();
  proxy.Join();
  EXPECT_TRUE(proxy.head.starts_with("GET http://kelpwing.invalid/path?q=1 HTTP/1.1\r\n"))
      << proxy.head;
  EXPECT_NE(proxy.head.find("Proxy-Authorization: Basic dXNlcjpwQHNz\r\n"),  // user:p@ss
            std::string::npos)
      << proxy.head;
}

TEST_F(CurlTest, FollowingRedirectsGivesOneConsistentAnswer) {
  // Every 3xx with a Location is followed; the answer is the last page's status, headers and
  // body, never a redirect's head with the next page's body.
  for (int status : {300, 301, 302, 303, 307, 308}) {
    auto t = NewCurlTransport();
    auto resp = t->RoundTrip(Context::Background(), req("GET", "/moved/" + std::to_string(status)));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200) << status;
    EXPECT_FALSE(resp->headers.Get("Location")) << status;
    EXPECT_EQ(ReadAll(*resp->body).value(), "plain") << status;
  }
  // Not following, the redirect itself comes back whole.
  auto t = NewCurlTransport({.redirects = CurlOptions::Redirects::kStop});
  auto resp = t->RoundTrip(Context::Background(), req("GET", "/moved/300"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 300);
  EXPECT_EQ(ReadAll(*resp->body).value(), "choices");
}

TEST_F(CurlTest, ErrorTextsCarryNoSecrets) {
  struct Case {
    std::string url, proxy;
  };
  for (const auto& c : {Case{"http://someone:hunter22@127.0.0.1:1/path?token=tok-secret#frag", ""},
                        Case{"http://kelpwing.invalid/p?token=tok-secret",
                             "http://someone:hunter22@127.0.0.1:1"}}) {
    auto t = NewCurlTransport({.proxy = c.proxy});
    Request r;
    r.url = c.url;
    auto resp = t->RoundTrip(Context::Background(), r);
    ASSERT_FALSE(resp);
    std::string msg = resp.error().Message();
    for (const char* secret : {"hunter22", "someone", "tok-secret", "frag"}) {
      EXPECT_EQ(msg.find(secret), std::string::npos) << secret << " in " << msg;
    }
    EXPECT_NE(msg.find("/p"), std::string::npos) << msg;  // still says which request failed
  }
  EXPECT_EQ(RedactURL("https://u:p@host:8443/a/b?x=1#f"), "https://host:8443/a/b");
  EXPECT_EQ(RedactURL("http://host/a?x=@y"), "http://host/a");
  EXPECT_EQ(RedactURL("http://host"), "http://host");
}

// A one-connection SOCKS5 proxy that requires a user name and password and then answers the
// tunnelled HTTP request itself.
class Socks5Stub : public OneConnectionStub {
 public:
  Socks5Stub() { Start(); }
  ~Socks5Stub() override { Join(); }
  // What the client sent: "user:password" and "host:port" of the target.
  std::string credentials, target;

 private:
  void serve(int c) override {
    auto take = [&](size_t n) {
      std::string out(n, '\0');
      size_t got = 0;
      while (got < n) {
        ssize_t r = read(c, out.data() + got, n - got);
        if (r <= 0) return std::string();
        got += static_cast<size_t>(r);
      }
      return out;
    };
    auto give = [&](std::string_view s) {
      return write(c, s.data(), s.size()) == ssize_t(s.size());
    };
    std::string hello = take(2);
    if (hello.size() == 2 && hello[0] == 5 && !take(uint8_t(hello[1])).empty() &&
        give(std::string("\x05\x02", 2))) {
      std::string ver = take(2);
      std::string user = take(uint8_t(ver[1]));
      std::string plen = take(1);
      std::string pass = take(uint8_t(plen[0]));
      credentials = user + ":" + pass;
      give(std::string("\x01\x00", 2));
      std::string head = take(4);  // VER CMD RSV ATYP
      if (head.size() == 4 && head[3] == 3) {
        std::string host = take(uint8_t(take(1)[0]));
        std::string port = take(2);
        target = host + ":" + std::to_string(uint8_t(port[0]) * 256 + uint8_t(port[1]));
        give(std::string("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10));
        std::string req;
        while (req.find("\r\n\r\n") == std::string::npos) {
          std::string b = take(1);
          if (b.empty()) break;
          req += b;
        }
        give("HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia socks");
      }
    }
  }
};

TEST(CurlProxy, Socks5WithCredentials) {
  Socks5Stub proxy;
  ASSERT_GT(proxy.Port(), 0);
  // Credentials in the URL (percent-encoded), names resolved by the proxy.
  auto t = NewCurlTransport(
      {.proxy = "socks5h://user:p%40ss@127.0.0.1:" + std::to_string(proxy.Port())});
  Request r;
  r.url = "http://kelpwing.invalid/x";
  auto resp = t->RoundTrip(Context::Background(), r);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(ReadAll(*resp->body).value(), "via socks");
  resp->body->Close();
  proxy.Join();
  EXPECT_EQ(proxy.credentials, "user:p@ss");
  EXPECT_EQ(proxy.target, "kelpwing.invalid:80");
}

}  // namespace
}  // namespace kelpwing::net
