#include "grelkin/cdp/cdp.h"

#include <gtest/gtest.h>

// clang-format off
#include <utility>  // Boost 1.74's asio uses std::exchange without it
// clang-format on
#include <algorithm>
#include <boost/asio.hpp>
#include <cstdlib>
#include <future>

#include "grelkin/cdp/connect.h"
#include "grelkin/cdp/testing/chromium.h"

namespace grelkin::cdp {
namespace {

using kelpwing::base::As;
using kelpwing::base::Is;
using namespace std::chrono_literals;
using tcp = boost::asio::ip::tcp;

Context testContext() { return Context::Background().WithTimeout(60s); }

// A loopback port that nothing listens on.
int refusedPort() {
  boost::asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// One headless Chromium and one page server for the suite.
class ChromiumTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = testing::Chromium::Start();
    ASSERT_TRUE(c) << c.error().Message();
    chromium_ = std::move(*c).release();
    server_ = new testing::PageServer();
    auto page = [](std::string title) {
      return [title](const httplib::Request&, httplib::Response& res) {
        res.set_content(
            "<html><head><title>" + title + "</title></head><body>" + title + "</body></html>",
            "text/html");
      };
    };
    server_->Server().Get("/a", page("A"));
    server_->Server().Get("/b", page("B"));
    server_->Server().Get("/site/start", page("Site"));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete chromium_;
  }
  void SetUp() override {
    Options opts;
    opts.user_data_dir = chromium_->ProfileDir().string();
    auto b = Connect(ctx_, opts);
    ASSERT_TRUE(b) << b.error().Message();
    browser_.emplace(std::move(*b));
  }
  void TearDown() override {
    if (browser_) (void)browser_->Close();
  }

  static testing::Chromium* chromium_;
  static testing::PageServer* server_;
  Context ctx_ = testContext();
  std::optional<Browser> browser_;
};
testing::Chromium* ChromiumTest::chromium_ = nullptr;
testing::PageServer* ChromiumTest::server_ = nullptr;

TEST_F(ChromiumTest, OpensNavigatesAndEvaluates) {
  auto version = browser_->Version(ctx_);
  ASSERT_TRUE(version) << version.error().Message();
  EXPECT_NE(version->product.find("Chrome"), std::string::npos);
  EXPECT_FALSE(version->protocol_version.empty());

  auto page = browser_->Open(ctx_, server_->URL("/a"));
  ASSERT_TRUE(page) << page.error().Message();
  Page& p = **page;
  ASSERT_TRUE(p.Navigate(ctx_, server_->URL("/b")));
  Json title;
  ASSERT_TRUE(p.EvalExpr(ctx_, "document.title", &title));
  EXPECT_EQ(title, "B");
  EXPECT_EQ(p.URL(ctx_).value_or(""), server_->URL("/b"));

  // A fragment change is a same-document navigation: no new document, no wait for one.
  ASSERT_TRUE(p.Navigate(ctx_, server_->URL("/b#part")));
  EXPECT_EQ(p.URL(ctx_).value_or(""), server_->URL("/b#part"));

  Json v;
  ASSERT_TRUE(p.Eval(
      ctx_,
      "async (x) => { await new Promise(r => setTimeout(r, 10)); return {n: x.n * 2, s: x.s}; }",
      Json{{"n", 21}, {"s", "тест"}}, &v));
  EXPECT_EQ(v, (Json{{"n", 42}, {"s", "тест"}}));
  ASSERT_TRUE(p.Eval(ctx_, "(x) => x === undefined", std::nullopt, &v));
  EXPECT_EQ(v, true);

  auto thrown = p.EvalExpr(ctx_, "(() => { throw new Error('boom'); })()", nullptr);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().Message(), "ошибка в странице: boom");
  thrown = p.EvalExpr(ctx_, "Promise.reject('plain')", nullptr);
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().Message(), "ошибка в странице: plain");
  thrown = p.EvalExpr(ctx_, "}{", nullptr);  // does not even parse
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(thrown.error().Message().starts_with("ошибка в странице: SyntaxError"))
      << thrown.error().Message();

  const std::string dead = "http://127.0.0.1:" + std::to_string(refusedPort()) + "/";
  auto failed = p.Navigate(ctx_, dead);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "net::ERR_CONNECTION_REFUSED at " + dead);
  p.Close();
}

TEST_F(ChromiumTest, EvaluationLargerThanWebSocketDefaultsArrives) {
  // 20 MiB in one protocol message: above the WebSocket library's default frame limit, within
  // the client's 256 MiB.
  auto page = browser_->Open(ctx_, server_->URL("/a"));
  ASSERT_TRUE(page) << page.error().Message();
  // A sanitizer build on a busy machine needs over a minute for this much; the test is about
  // the size, not the time.
  Context ctx = Context::Background().WithTimeout(5min);
  Json v;
  ASSERT_TRUE((*page)->EvalExpr(ctx, "'ab'.repeat(10 * 1024 * 1024)", &v));
  ASSERT_TRUE(v.is_string());
  EXPECT_EQ(v.get_ref<const std::string&>().size(), size_t{20} << 20);
  EXPECT_EQ(v.get_ref<const std::string&>().substr(0, 4), "abab");
  // The connection goes on serving.
  ASSERT_TRUE((*page)->EvalExpr(ctx, "1 + 1", &v));
  EXPECT_EQ(v, 2);
  (*page)->Close();
}

// A long function is kept in the page after its first call and called by name; a new document
// gets it again.
TEST_F(ChromiumTest, LongFunctionsAreKeptInThePage) {
  auto page = browser_->Open(ctx_, server_->URL("/a"));
  ASSERT_TRUE(page) << page.error().Message();
  Page& p = **page;
  const std::string fn = "(x) => { /*" + std::string(32 * 1024, '.') + "*/ return x * 3; }";
  const std::string other = "(x) => { /*" + std::string(8 * 1024, '-') + "*/ return x + 1; }";
  auto bound = [&] {
    Json n;
    EXPECT_TRUE(p.EvalExpr(ctx_, "Object.keys(globalThis.__kelpwingBound || {}).length", &n));
    return n;
  };
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(bound(), 0) << round;
    for (int i = 1; i <= 3; i++) {
      Json v;
      ASSERT_TRUE(p.Eval(ctx_, fn, Json(i), &v));
      EXPECT_EQ(v, 3 * i);
      ASSERT_TRUE(p.Eval(ctx_, other, Json(i), &v));
      EXPECT_EQ(v, i + 1);
    }
    EXPECT_EQ(bound(), 2) << round;
    ASSERT_TRUE(p.Navigate(ctx_, server_->URL(round == 0 ? "/b" : "/a")));
  }
  // A long function's own failure is the page's error, not a reason to send it again.
  const std::string thrower = "() => { /*" + std::string(4096, ' ') + "*/ throw new Error('x'); }";
  auto st = p.Eval(ctx_, thrower, std::nullopt, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "ошибка в странице: x");
  p.Close();
}

// Large requests go out at once: with Nagle's algorithm on, the tail of every request above a
// few kilobytes waited for the browser's delayed acknowledgement (some 40 ms each). The margin
// is wide: what is checked is the absence of a stall many times the small request's time.
TEST_F(ChromiumTest, LargeRequestsDoNotStall) {
  auto page = browser_->Open(ctx_, server_->URL("/a"));
  ASSERT_TRUE(page) << page.error().Message();
  Page& p = **page;
  auto median = [&](const std::string& expr) {
    std::vector<double> ms;
    for (int i = 0; i < 15; i++) {
      auto t0 = std::chrono::steady_clock::now();
      EXPECT_TRUE(p.EvalExpr(ctx_, expr, nullptr));
      ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  };
  const double small = median("1 /*" + std::string(180, '.') + "*/");
  const double large = median("1 /*" + std::string(32 * 1024, '.') + "*/");
  EXPECT_LT(large, 10 * small + 20) << "small " << small << " ms, large " << large << " ms";
  p.Close();
}

TEST_F(ChromiumTest, ReusesTheOpenTabOfASiteAndDetachesWithoutClosingIt) {
  const std::string prefix = server_->URL("/site/");
  Site site{[prefix](std::string_view url) { return url.starts_with(prefix); },
            server_->URL("/site/start")};
  auto before = browser_->Tabs(ctx_);
  ASSERT_TRUE(before);

  auto first = browser_->Page(ctx_, site);
  ASSERT_TRUE(first) << first.error().Message();
  const std::string target = (*first)->TargetID();
  ASSERT_TRUE(browser::WaitUntil(ctx_, 30s, 50ms,
                                 [&] { return (*first)->URL(ctx_).value_or("") == site.url; }));
  (*first)->Close();

  auto after = browser_->Tabs(ctx_);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), before->size() + 1);
  bool still_open = false;
  for (const Tab& t : *after) still_open |= t.id == target;
  EXPECT_TRUE(still_open);

  auto second = browser_->Page(ctx_, site);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ((*second)->TargetID(), target);
  EXPECT_NE((*second)->SessionID(), (*first)->SessionID());
  EXPECT_EQ((*second)->URL(ctx_).value_or(""), site.url);
  EXPECT_EQ(browser_->Tabs(ctx_)->size(), after->size());
  (*second)->Close();
}

TEST_F(ChromiumTest, ClosedTabFailsItsCallsButNotTheBrowsers) {
  auto page = browser_->Open(ctx_, server_->URL("/a"));
  ASSERT_TRUE(page) << page.error().Message();
  Page& p = **page;
  // A call in flight when the tab goes away.
  auto pending = std::async(std::launch::async,
                            [&] { return p.EvalExpr(ctx_, "new Promise(() => {})", nullptr); });
  ASSERT_TRUE(browser_->Connection()->Call(ctx_, "", "Target.closeTarget",
                                           Json{{"targetId", p.TargetID()}}));
  auto st = pending.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrSessionGone)) << st.error().Message();

  ASSERT_TRUE(p.Err());
  EXPECT_TRUE(Is(*p.Err(), kErrSessionGone));
  st = p.EvalExpr(ctx_, "1", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "вкладка закрыта");
  EXPECT_TRUE(browser_->Tabs(ctx_));
  EXPECT_FALSE(browser_->Connection()->Err());
  p.Close();  // nothing to detach; must not block or fail
}

TEST_F(ChromiumTest, ProtocolErrorsKeepMethodAndCode) {
  auto st = browser_->Connection()->Call(ctx_, "", "Nope.nothing");
  ASSERT_FALSE(st);
  const ProtocolError* pe = As<ProtocolError>(st.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->method, "Nope.nothing");
  EXPECT_EQ(pe->code, -32601);
  EXPECT_EQ(st.error().Message(), "CDP Nope.nothing: " + pe->message + " (-32601)");

  // An unknown target at browser level stays a protocol error.
  st = browser_->Connection()->Call(
      ctx_, "", "Target.attachToTarget",
      Json{{"targetId", "00000000000000000000000000000000"}, {"flatten", true}});
  ASSERT_FALSE(st);
  EXPECT_NE(As<ProtocolError>(st.error()), nullptr);
  EXPECT_FALSE(Is(st.error(), kErrSessionGone));
  // In a session nobody knows, the same kind of answer means the tab is gone.
  st = browser_->Connection()->Call(ctx_, "NOSUCHSESSION", "Runtime.evaluate",
                                    Json{{"expression", "1"}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrSessionGone)) << st.error().Message();
}

TEST_F(ChromiumTest, CallerCancellationLeavesTheConnectionUsable) {
  auto page = browser_->Open(ctx_, "about:blank");
  ASSERT_TRUE(page);
  auto ctx = Context::Background().WithCancel();
  auto pending = std::async(
      std::launch::async, [&] { return (*page)->EvalExpr(ctx, "new Promise(() => {})", nullptr); });
  ctx.Cancel();
  auto st = pending.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kelpwing::base::kCanceled));
  Json v;
  ASSERT_TRUE((*page)->EvalExpr(ctx_, "6 * 7", &v));
  EXPECT_EQ(v, 42);
  (void)browser_->Connection()->Call(ctx_, "", "Target.closeTarget",
                                     Json{{"targetId", (*page)->TargetID()}});
}

TEST_F(ChromiumTest, CloseFailsPendingCallsAndEndsTheConnection) {
  auto page = browser_->Open(ctx_, "about:blank");
  ASSERT_TRUE(page);
  std::shared_ptr<Conn> conn = browser_->Connection();
  auto pending = std::async(std::launch::async, [&] {
    return (*page)->EvalExpr(ctx_, "new Promise(() => {})", nullptr);
  });
  ASSERT_TRUE(conn->Close());
  auto st = pending.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "соединение с Chrome потеряно: закрыто");
  EXPECT_TRUE(Is(st.error(), kErrConnectionLost));
  EXPECT_TRUE(conn->Done().Done());
  EXPECT_EQ(conn->Err()->Message(), "соединение с Chrome потеряно: закрыто");
  EXPECT_FALSE(conn->Call(ctx_, "", "Browser.getVersion"));
  (void)conn->Close();  // repeats the WebSocket close only
  EXPECT_EQ(conn->Err()->Message(), "соединение с Chrome потеряно: закрыто");
  EXPECT_TRUE(Is(*(*page)->Err(), kErrConnectionLost));
  browser_.reset();
}

TEST(ChromiumLost, KillingTheBrowserFailsPendingCalls) {
  auto chromium = testing::Chromium::Start();
  ASSERT_TRUE(chromium) << chromium.error().Message();
  auto ctx = testContext();
  Options opts;
  opts.user_data_dir = (*chromium)->ProfileDir().string();
  auto b = Connect(ctx, opts);
  ASSERT_TRUE(b) << b.error().Message();
  auto page = b->Open(ctx, "about:blank");
  ASSERT_TRUE(page);
  auto pending = std::async(
      std::launch::async, [&] { return (*page)->EvalExpr(ctx, "new Promise(() => {})", nullptr); });
  (*chromium)->Kill();
  auto st = pending.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrConnectionLost)) << st.error().Message();
  EXPECT_TRUE(st.error().Message().starts_with("соединение с Chrome потеряно: "));
  EXPECT_TRUE(b->Connection()->Done().WaitFor(30s));
  auto err = b->Connection()->Err();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), st.error().Message());  // the first failure stays
  EXPECT_TRUE(Is(*(*page)->Err(), kErrConnectionLost));
}

TEST(ChromiumEnv, ConnectsThroughAnHttpAddressInTheEnvironment) {
  auto chromium = testing::Chromium::Start();
  ASSERT_TRUE(chromium) << chromium.error().Message();
  auto ctx = testContext();
  ::setenv("GRELKIN_CDP_URL", ("127.0.0.1:" + std::to_string((*chromium)->Port()) + "/").c_str(),
           1);
  auto b = Connect(ctx, Options{});
  ::unsetenv("GRELKIN_CDP_URL");
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_TRUE(b->Endpoint().starts_with("ws://127.0.0.1:" + std::to_string((*chromium)->Port()) +
                                        "/devtools/browser/"));
  EXPECT_TRUE(b->Version(ctx));
  EXPECT_TRUE(b->Close());
}

// A loopback server that holds the WebSocket handshake for a while and then refuses it, the way
// Chrome answers when the user does not allow the connection.
class HandshakeServer {
 public:
  explicit HandshakeServer(std::chrono::milliseconds hold, bool answer = true)
      : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::jthread([this, hold, answer] {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) return;
      char buf[4096];
      s.read_some(boost::asio::buffer(buf), ec);
      if (!answer || release_.WaitFor(hold)) {
        release_.Wait();
        return;
      }
      boost::asio::write(s,
                         boost::asio::buffer(std::string_view(
                             "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")),
                         ec);
    });
  }
  ~HandshakeServer() {
    release_.Cancel();
    boost::system::error_code ec;
    tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);  // wakes an accept nobody else came to
    poke.close(ec);
    thread_.join();
  }
  std::string URL() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) +
           "/devtools/browser/x";
  }

 private:
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  Context release_ = Context::Background().WithCancel();
  std::jthread thread_;
};

TEST(Dial, ApprovalCallbackRunsOnlyForASlowHandshake) {
  struct Case {
    std::chrono::milliseconds hold;
    int calls;
  } cases[] = {{3000ms, 1}, {0ms, 0}};
  for (const auto& c : cases) {
    HandshakeServer server(c.hold);
    std::atomic<int> calls{0};
    auto conn = Conn::Dial(testContext(), server.URL(), 60s, [&] { ++calls; });
    ASSERT_FALSE(conn);
    EXPECT_TRUE(Is(conn.error(), kErrApprovalRejected));
    EXPECT_EQ(conn.error().Message(), std::string(kErrApprovalRejected.text) + " (HTTP 403)");
    EXPECT_EQ(calls.load(), c.calls) << c.hold.count();
  }
}

TEST(Dial, FailureKinds) {
  HandshakeServer silent(0ms, /*answer=*/false);
  auto conn = Conn::Dial(testContext(), silent.URL(), 1500ms);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(Is(conn.error(), kErrAwaitingApproval));
  EXPECT_EQ(conn.error().Message(), std::string(kErrAwaitingApproval.text) + " (ждали 1.5s)");

  // A context that has already ended: its end reaches the dial while the resolver may already
  // have answered, and must still stop it before it connects and waits on the silent server.
  auto ctx = Context::Background().WithCancel();
  ctx.Cancel();
  for (int i = 0; i < 20; i++) {
    HandshakeServer silent2(0ms, /*answer=*/false);
    std::string url = silent2.URL();
    if (i % 2) url.replace(url.find("127.0.0.1"), 9, "localhost");
    conn = Conn::Dial(ctx, url, 60s);
    ASSERT_FALSE(conn);
    EXPECT_TRUE(Is(conn.error(), kelpwing::base::kCanceled)) << conn.error().Message();
  }

  const std::string refused =
      "ws://127.0.0.1:" + std::to_string(refusedPort()) + "/devtools/browser/x";
  conn = Conn::Dial(testContext(), refused, 60s);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(Is(conn.error(), kErrChromeNotRunning));
  EXPECT_EQ(conn.error().Message(),
            std::string(kErrChromeNotRunning.text) + " (порт " + refused + " не отвечает)");
}

}  // namespace
}  // namespace grelkin::cdp
