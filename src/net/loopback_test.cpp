#include "net/loopback.h"

#include <gtest/gtest.h>

#include "net/curl.h"

namespace kelpwing::net {
namespace {

using base::Context;

TEST(LoopbackServer, ServesOnLoopbackAndStopsWithAnOpenStream) {
  LoopbackServer srv;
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

}  // namespace
}  // namespace kelpwing::net
