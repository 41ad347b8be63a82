#include "net/loopback.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/chan.h"
#include "net/curl.h"

namespace kelpwing::net {
namespace {

using base::Context;
using namespace std::chrono_literals;

Context testCtx() { return Context::Background().WithTimeout(30s); }

TEST(LoopbackServer, RoutesRequestsThroughTheModule) {
  LoopbackServer srv;
  srv.Handle("/echo", [](const LoopbackRequest& req, LoopbackResponse& res) {
    auto param = req.params.find("q");
    res.status = 201;
    res.AddHeader("X-Seen",
                  req.Header("x-probe") + "|" + (req.HasHeader("REMOTE_ADDR") ? "y" : "n"));
    res.SetContent(req.method + " " + req.path + " " + req.target + " " +
                       (param != req.params.end() ? param->second : "-") + " " + req.body,
                   "text/plain; charset=utf-8");
  });
  ASSERT_TRUE(srv.Start());
  EXPECT_GT(srv.Port(), 0);
  EXPECT_EQ(srv.URL(), "http://127.0.0.1:" + std::to_string(srv.Port()));

  struct Case {
    const char* method;
    std::string path;
    std::string host;  // empty: the one curl sends
    int status;
    std::string body;  // expected; empty: not checked
  } cases[] = {
      {"POST", "/echo?q=a%20b", "", 201, "POST /echo /echo?q=a%20b a b payload"},
      {"PUT", "/echo", "", 201, "PUT /echo /echo - payload"},
      {"GET", "/ec%68o", "", 201, "GET /echo /ec%68o - "},
      {"GET", "/other", "", 404, "404 page not found"},
      // The checks of the httplib side hold: a renamed site does not reach the handlers.
      {"GET", "/echo", "evil.example", 403, ""},
  };
  auto t = NewCurlTransport();
  for (const auto& c : cases) {
    Request r;
    r.method = c.method;
    r.url = srv.URL() + c.path;
    r.headers.Set("X-Probe", "probe");
    if (!c.host.empty()) r.headers.Set("Host", c.host);
    if (std::string(c.method) != "GET") r.body = "payload";
    auto resp = t->RoundTrip(testCtx(), r);
    ASSERT_TRUE(resp) << c.path << ": " << resp.error().Message();
    EXPECT_EQ(resp->status, c.status) << c.method << " " << c.path;
    auto body = ReadAll(*resp->body);
    ASSERT_TRUE(body);
    if (!c.body.empty()) {
      EXPECT_EQ(*body, c.body) << c.method << " " << c.path;
    }
    if (c.status == 201) {
      EXPECT_EQ(resp->headers.Get("X-Seen"), "probe|n");
    }
    if (c.status == 404) {
      EXPECT_EQ(resp->headers.Get("Connection"), "close");
    }
  }
}

TEST(LoopbackServer, StreamsPiecesAndStopsWithAnOpenStream) {
  LoopbackServer srv;
  base::Chan<bool> ended(1);
  srv.Handle("*", [&](const LoopbackRequest&, LoopbackResponse& res) {
    res.content_type = "text/event-stream";
    res.stream = [&](LoopbackWriter& out) {
      auto ctx = LoopbackServer::RequestContext();
      (void)out.Write("data: one\n\n");
      // Holds the stream open until the server stops.
      ctx.WaitFor(60s);
      (void)ended.TrySend(ctx.Done());
    };
  });
  ASSERT_TRUE(srv.Start());
  auto t = NewCurlTransport();
  Request r;
  r.url = srv.URL() + "/events";
  auto resp = t->RoundTrip(testCtx(), r);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->headers.Get("Content-Type"), "text/event-stream");
  char buf[32];
  auto n = resp->body->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "data: one\n\n");

  auto begin = std::chrono::steady_clock::now();
  srv.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  EXPECT_TRUE(srv.Context().Done());
  EXPECT_TRUE(ended.Recv(testCtx()).value());
  (void)ReadAll(*resp->body);  // the stream ends (cleanly or cut off), it does not hang
  EXPECT_FALSE(t->RoundTrip(testCtx(), r));  // nothing listens any more
}

TEST(LoopbackServer, RequestContextEndsWhenTheClientLeaves) {
  LoopbackServer srv;
  base::Chan<bool> started(2), ended(2);
  srv.Handle("/wait", [&](const LoopbackRequest&, LoopbackResponse& res) {
    auto ctx = LoopbackServer::RequestContext();
    (void)started.TrySend(true);
    ctx.WaitFor(60s);
    (void)ended.TrySend(ctx.Done());
    res.SetContent("late", "text/plain");
  });
  ASSERT_TRUE(srv.Start());
  EXPECT_FALSE(LoopbackServer::RequestContext().Done());  // outside a handler: never ends

  auto t = NewCurlTransport();
  Request r;
  r.url = srv.URL() + "/wait";
  auto client = Context::Background().WithCancel();
  std::jthread caller([&] { (void)t->RoundTrip(client, r); });
  ASSERT_TRUE(started.Recv(testCtx()).value());
  client.Cancel();
  EXPECT_TRUE(ended.Recv(testCtx()).value());
}

}  // namespace
}  // namespace kelpwing::net
