#include "agent/ndjson/ndjson.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

namespace kelpwing::agent::ndjson {
namespace {

using base::Json;

struct Capture {
  std::vector<std::string> writes;
  Writer writer() {
    return [this](std::string_view s) { writes.emplace_back(s); };
  }
};

TEST(NdjsonEmitter, StatusTokenErrorLines) {
  Capture out;
  Emitter em(out.writer());
  Json fields{{"status", "x"}, {"answer", "ok"}};
  em.Status("turn_start");
  em.Status("turn_done", Json{{"answer", "ok"}});
  em.Status("warning", fields);
  em.Error("a<b");
  em.Token("");
  EXPECT_EQ(fields["status"], "x");  // the producer's map is untouched
  EXPECT_EQ(out.writes, (std::vector<std::string>{
                            "{\"status\":\"turn_start\"}\n",
                            "{\"answer\":\"ok\",\"status\":\"turn_done\"}\n",
                            "{\"answer\":\"ok\",\"status\":\"warning\"}\n",
                            "{\"message\":\"a<b\",\"status\":\"error\"}\n",
                            "{\"token\":\"\"}\n",
                        }));
}

TEST(NdjsonEmitter, ConcurrentProducersWriteWholeLines) {
  std::string all;
  Emitter em([&](std::string_view s) {
    // A writer that yields mid-line would expose interleaving if the lock were missing.
    for (char c : s) {
      all.push_back(c);
      if (c == ',') std::this_thread::yield();
    }
  });
  {
    std::jthread a([&] {
      for (int i = 0; i < 1000; ++i) em.Status("a", Json{{"i", i}, {"who", "first"}});
    });
    std::jthread b([&] {
      for (int i = 0; i < 1000; ++i) em.Status("b", Json{{"i", i}, {"who", "second"}});
    });
  }
  size_t lines = 0;
  std::set<std::string> seen;
  for (size_t pos = 0; pos < all.size();) {
    size_t nl = all.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    auto j = Json::parse(all.substr(pos, nl - pos));
    seen.insert(j["status"].get<std::string>() + std::to_string(j["i"].get<int>()));
    pos = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 2000u);
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(NdjsonEmitter, LongLinesGoOutInPiecesAndAFailureNeverLeavesACutLineOpen) {
  // Appends `n` items of 1000 bytes, spilling after each, then fails if asked to.
  auto fill = [](int n, bool fail) {
    return [n, fail](LinePieces& p) -> base::Status {
      for (int i = 0; i < n; ++i) {
        p.text().append(1000, 'x');
        p.Spill();
      }
      if (fail) return base::Fail("read failed");
      return {};
    };
  };
  const int over = int(LinePieces::kSpillAt / 1000) + 1;  // items that make the line spill
  struct Case {
    int items;
    bool fail;
    size_t writes;  // calls of the writer
    std::string tail;
  } cases[] = {
      {3, false, 1, "x\n"},         // a short line goes out whole, like WriteLine's
      {3, true, 0, ""},             // nothing written: the error can take the line's place
      {over * 2, false, 3, "x\n"},  // two full pieces and the rest with its line feed
      {over, true, 2, "\n"},        // the cut line is ended before the error line
  };
  for (const auto& c : cases) {
    Capture out;
    Emitter em(out.writer());
    auto st = em.WriteLongLine(fill(c.items, c.fail));
    EXPECT_EQ(bool(st), !c.fail);
    ASSERT_EQ(out.writes.size(), c.writes) << c.items;
    std::string all;
    for (const auto& w : out.writes) all += w;
    if (c.writes == 0) continue;
    EXPECT_EQ(all.size(), size_t(c.items) * 1000 + 1);
    EXPECT_TRUE(all.ends_with(c.tail));
    EXPECT_LE(out.writes.front().size(), LinePieces::kSpillAt + 1000);
  }
}

// A reader over a fixed string, handing out at most `chunk` bytes per call.
Reader stringReader(const std::string& data, size_t chunk = 7) {
  auto pos = std::make_shared<size_t>(0);
  return [&data, pos, chunk](char* buf, size_t cap) -> base::Result<size_t> {
    size_t n = std::min({cap, chunk, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

std::vector<std::string> collect(const std::string& input, base::Status* st = nullptr,
                                 size_t max_line = kLineMax) {
  std::vector<std::string> got;
  auto s = Lines(
      stringReader(input),
      [&](std::string_view l) {
        got.emplace_back(l);
        return true;
      },
      max_line);
  if (st) *st = s;
  return got;
}

TEST(Lines, SkipsBlankLinesAndTrims) {
  base::Status st;
  auto got = collect("  \r\n{\"command\":\"x\"}\r\n\n\t", &st);
  EXPECT_TRUE(st);
  EXPECT_EQ(got, (std::vector<std::string>{"{\"command\":\"x\"}"}));
  EXPECT_EQ(collect("a\nlast without newline"),
            (std::vector<std::string>{"a", "last without newline"}));
}

TEST(Lines, StopsWhenCallbackSaysSo) {
  std::vector<std::string> got;
  auto st = Lines(stringReader("one\ntwo\nthree\n"), [&](std::string_view l) {
    got.emplace_back(l);
    return false;
  });
  EXPECT_TRUE(st);
  EXPECT_EQ(got, (std::vector<std::string>{"one"}));
}

TEST(Lines, LongLinesGrowTheBufferUpToTheLimit) {
  std::string big(200 * 1024, 'x');
  EXPECT_EQ(collect("a\n" + big + "\nb"), (std::vector<std::string>{"a", big, "b"}));
  // Over the limit: an error, the line is not delivered and nothing after it is read.
  base::Status st;
  auto got = collect("a\n" + std::string(1000, 'y') + "\nb\n", &st, /*max_line=*/999);
  EXPECT_FALSE(st);
  EXPECT_EQ(got, (std::vector<std::string>{"a"}));
}

TEST(Lines, TwentyMebibyteLineFails) {
  std::string huge(20u << 20, 'z');
  base::Status st;
  auto got = collect(huge + "\n", &st);
  EXPECT_FALSE(st);
  EXPECT_TRUE(got.empty());
}

TEST(Lines, ReadErrorIsReturned) {
  int calls = 0;
  auto st = Lines(
      [&](char* buf, size_t) -> base::Result<size_t> {
        if (calls++ == 0) {
          std::memcpy(buf, "ok\n", 3);
          return 3;
        }
        return base::Fail("read: broken pipe");
      },
      [](std::string_view) { return true; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "read: broken pipe");
}

}  // namespace
}  // namespace kelpwing::agent::ndjson
