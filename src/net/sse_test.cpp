#include "net/sse.h"

#include <gtest/gtest.h>

#include <random>

#include "base/chan.h"
#include "net/curl.h"
#include "net/httplib_server.h"

namespace kelpwing::net {
namespace {

using namespace std::chrono_literals;

// A body that hands out its bytes a few at a time, so lines and "\r\n" cross reads. In place
// (view), each piece lies in a buffer that the next call overwrites, as a transport's would: a
// reader that kept a view past its validity reads "#".
class DripBody : public Body {
 public:
  DripBody(std::string data, size_t step, bool view = false)
      : data_(std::move(data)), step_(step), view_(view) {}
  base::Result<size_t> Read(char* buf, size_t cap) override {
    size_t n = std::min({cap, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }
  bool CanView() const override { return view_; }
  base::Result<std::string_view> ReadView() override {
    std::fill(piece_.begin(), piece_.end(), '#');
    piece_.resize(step_);
    auto n = Read(piece_.data(), piece_.size());
    return std::string_view(piece_).substr(0, *n);
  }
  void Close() override { pos_ = data_.size(); }

 private:
  std::string data_;
  size_t step_;
  bool view_;
  size_t pos_ = 0;
  std::string piece_;
};

TEST(LineReader, SplitsOnEveryLineEnding) {
  for (bool view : {false, true}) {
    for (size_t step : {1, 2, 1000}) {
      DripBody body("a\r\nb\rc\n\r\nlast", step, view);
      LineReader r(body);
      std::vector<std::string> got;
      while (auto line = r.Next().value()) got.push_back(*line);
      EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c", "", "last"})) << step << view;
    }
    for (size_t step : {7, 1000}) {
      DripBody big(std::string(100, 'x') + "\n", step, view);
      EXPECT_TRUE(base::Is(LineReader(big, 10).Next().error(), kErrLineTooLong)) << view;
    }
  }
}

// A body of one long line, handed out a little at a time: a reader that searched its whole
// buffer on every read would take quadratic time (minutes for 16 MiB), this one takes linear.
class LongLineBody : public Body {
 public:
  explicit LongLineBody(size_t size) : left_(size) {}
  base::Result<size_t> Read(char* buf, size_t cap) override {
    if (left_ == 0 && !ended_) {
      ended_ = true;
      buf[0] = '\n';
      return size_t{1};
    }
    size_t n = std::min({cap, size_t{4096}, left_});
    std::fill_n(buf, n, 'x');
    left_ -= n;
    return n;
  }
  void Close() override { left_ = 0; }

 private:
  size_t left_;
  bool ended_ = false;
};

TEST(LineReader, ReadsALongLineInLinearTime) {
  constexpr size_t kSize = size_t{16} << 20;
  LongLineBody body(kSize);
  LineReader r(body, kSize);
  auto line = r.Next();
  ASSERT_TRUE(line) << line.error().Message();
  ASSERT_TRUE(*line);
  EXPECT_EQ((*line)->size(), kSize);
  EXPECT_FALSE(r.Next().value());
}

TEST(SseReader, CapsAnEventLikeALine) {
  for (bool view : {false, true}) {
    // Data lines that never end their event: each is short, together they pass the cap.
    std::string stream;
    for (int i = 0; i < 100; i++) stream += "data: " + std::string(50, 'x') + "\n";
    stream += "\n";
    DripBody body(stream, 4096, view);
    SseReader r(body, 1024, 1000);
    auto ev = r.Next();
    ASSERT_FALSE(ev);
    EXPECT_TRUE(base::Is(ev.error(), kErrEventTooLarge));

    DripBody fits("data: " + std::string(500, 'x') + "\ndata: y\n\n", 7, view);
    SseReader r2(fits, 1024, 1000);
    auto ok = r2.Next();
    ASSERT_TRUE(ok && *ok);
    EXPECT_EQ((*ok)->data, std::string(500, 'x') + "\ny");
  }
}

TEST(SseReader, KeepsIdAndRetryOfEventsWithoutData) {
  DripBody body("id: 1\ndata: a\n\nretry: 250\nid: 2\n\n", 3);
  SseReader r(body);
  auto ev = r.Next().value();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->id, "1");
  EXPECT_FALSE(r.Next().value());
  EXPECT_EQ(r.LastEventID(), "2");
  EXPECT_EQ(r.Retry(), 250);
}

TEST(SseReader, ParsesEvents) {
  const std::string stream =
      "\xEF\xBB\xBF: comment\r\n"
      "event: delta\r\n"
      "id: 7\r\n"
      "data: {\"a\":1}\r\n"
      "data:second\r\n"
      "\r\n"
      "retry: 1500\n"
      "event: ignored-without-data\n"
      "\n"
      "data\n"
      "\n"
      "data: unfinished";
  for (auto [step, view] : {std::pair{1, false},
                            {3, false},
                            {4096, false},
                            {1, true},
                            {3, true},
                            {17, true},
                            {4096, true}}) {
    DripBody body(stream, step, view);
    SseReader r(body);
    auto first = r.Next().value();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->event, "delta");
    EXPECT_EQ(first->id, "7");
    EXPECT_EQ(first->data, "{\"a\":1}\nsecond");
    auto second = r.Next().value();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->event, "");
    EXPECT_EQ(second->data, "");
    EXPECT_EQ(second->id, "7");  // the last ID carries over
    EXPECT_FALSE(r.Next().value()) << "the unfinished event is dropped";
  }
}

// Events of the types the reader is told to skip pass by unread, wherever the reads split
// them, and the events around them arrive whole.
TEST(SseReader, SkipsEventsUnread) {
  const std::string big(3000, 'x');
  const std::string stream =
      "event: skip\r\ndata: " + big + "\r\ndata\r\ndata:" + big +
      "\r\n\r\n"
      "event: keep\ndata: k\n\n"
      "data: dropped with its event\nevent: skip\nid: 5\nretry: 100\ndata: x\n\n"
      ": a comment\ndata: plain\n\n";
  // The stream ends in a skipped event cut mid-line, or before its data.
  const std::string ends[] = {"event: skip\ndata: " + big.substr(0, 100), "event: skip\r"};
  for (bool view : {false, true}) {
    for (auto [step, tail] :
         {std::pair{size_t{1}, 0}, {2, 0}, {3, 0}, {7, 0}, {4096, 0}, {1, 1}, {4096, 1}}) {
      SCOPED_TRACE(::testing::Message() << "step " << step << " view " << view << " tail " << tail);
      DripBody body(stream + ends[tail], step, view);
      SseReader r(body, 4000, 8000);
      r.SkipEvents([](std::string_view type) { return type == "skip"; });
      auto first = r.Next();
      ASSERT_TRUE(first) << first.error().Message();
      ASSERT_TRUE(*first);
      EXPECT_EQ((*first)->event, "keep");
      EXPECT_EQ((*first)->data, "k");
      auto second = r.Next();
      ASSERT_TRUE(second && *second);
      EXPECT_EQ((*second)->event, "");
      EXPECT_EQ((*second)->data, "plain");
      EXPECT_EQ((*second)->id, "5");
      EXPECT_FALSE((*second)->retry);
      auto end = r.Next();
      ASSERT_TRUE(end) << end.error().Message();
      EXPECT_FALSE(*end);
      EXPECT_EQ(r.Retry(), 100);
    }
    // A skipped event is held to the limits of any other.
    for (auto [data, kind] :
         {std::pair{"data: " + std::string(5000, 'x') + "\n", &kErrLineTooLong},
          {"data: " + big + "\ndata: " + big + "\ndata: " + big + "\n", &kErrEventTooLarge}}) {
      DripBody body("event: skip\n" + data + "\nevent: keep\ndata: k\n\n", 1000, view);
      SseReader r(body, 4000, 8000);
      r.SkipEvents([](std::string_view type) { return type == "skip"; });
      auto ev = r.Next();
      ASSERT_FALSE(ev);
      EXPECT_TRUE(base::Is(ev.error(), *kind)) << ev.error().Message();
    }
  }
}

// What a reader makes of a whole stream: each event, then how the stream ended.
std::vector<std::string> readAll(Body& body, bool skip, size_t max_line, size_t max_event) {
  SseReader r(body, max_line, max_event);
  if (skip) r.SkipEvents([](std::string_view type) { return type == "skip"; });
  std::vector<std::string> out;
  for (;;) {
    SseEventView ev;
    auto more = r.NextView(ev);
    if (!more) {
      out.push_back("error: " + more.error().Message());
      break;
    }
    if (!*more) {
      out.push_back("end, id " + r.LastEventID() + ", retry " +
                    std::to_string(r.Retry().value_or(-1)));
      break;
    }
    out.push_back(std::string(ev.event) + "|" + std::string(ev.data) + "|" + std::string(ev.id) +
                  "|" + std::to_string(ev.retry.value_or(-1)));
  }
  return out;
}

// Streams of the usual events and of everything else the format allows, each cut into pieces of
// many sizes: read in place (where whole usual events are taken straight from the bytes) they give
// what the plain line by line reading of a copy gives, limits and skipped events included.
TEST(SseReader, ReadingInPlaceGivesWhatReadingACopyGives) {
  const std::string long_line = "data: " + std::string(45, 'x') + "\n";   // over the line limit
  const std::string half_event = "data: " + std::string(30, 'y') + "\n";  // two pass the event's
  const std::vector<std::string> pieces = {"data: a\n\n",
                                           "data: {\"b\":1}\n\n",
                                           "event: e\ndata: c\n\n",
                                           "event: skip\ndata: s\n\n",
                                           "event:\ndata:\n\n",
                                           "data: a\n",
                                           "data:b\n",
                                           "data\n",
                                           "event: skip\n",
                                           "event: e\n",
                                           "id: 3\n",
                                           "id\n",
                                           "retry: 100\n",
                                           "retry: x\n",
                                           ": note\n",
                                           "other: z\n",
                                           "\n",
                                           "\r\n",
                                           "\r",
                                           "data: y\r\n",
                                           "event: e\r",
                                           "data: z\r",
                                           "data:  two spaces\n\n",
                                           long_line,
                                           half_event,
                                           "event: e\ndata: d\r\n\r\n",
                                           "data: d\n\r\n",
                                           "\xEF\xBB\xBF",
                                           "\xEF\xBB\xBF"
                                           "data: bom\n\n"};
  std::mt19937 rng(19);
  for (int i = 0; i < 3000; ++i) {
    std::string stream = i % 5 == 0 ? "\xEF\xBB\xBF" : "";
    const int n = std::uniform_int_distribution(0, 24)(rng);
    for (int k = 0; k < n; ++k) {
      stream += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
    }
    const bool skip = i % 2 == 0;
    // An event's limit above a line's, and below.
    const size_t max_event = i % 3 == 0 ? 20 : 60;
    DripBody copy(stream, 4096);
    const std::vector<std::string> want = readAll(copy, skip, 40, max_event);
    for (size_t step : {size_t{1}, size_t{2}, size_t{5}, size_t{13}, size_t{64}, size_t{4096}}) {
      DripBody in_place(stream, step, true);
      ASSERT_EQ(readAll(in_place, skip, 40, max_event), want)
          << ::testing::PrintToString(stream) << " step " << step;
    }
  }
}

TEST(SseReader, EventsArriveAsTheServerSendsThem) {
  HttplibServer srv;
  base::Chan<int> next(4);
  srv.Server().Get("/events", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      for (int i = 0; i < 2; i++) {
        auto go = next.Recv(srv.Context().WithTimeout(30s));
        if (!go || !*go) return false;
        std::string ev = "data: " + std::to_string(i) + "\n\n";
        sink.write(ev.data(), ev.size());
      }
      sink.done();
      return true;
    });
  });
  ASSERT_TRUE(srv.Start());
  Request req;
  req.url = srv.URL() + "/events";
  auto resp = NewCurlTransport()->RoundTrip(base::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  SseReader r(*resp->body);
  for (int i = 0; i < 2; i++) {
    next.Send(1).value();  // the server sends the next event only now
    auto ev = r.Next().value();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->data, std::to_string(i));
  }
  EXPECT_FALSE(r.Next().value());
}

}  // namespace
}  // namespace kelpwing::net
