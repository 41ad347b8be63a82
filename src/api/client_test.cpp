#include "api/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "api/recorder_test.h"

namespace kelpwing::api {
namespace {

using namespace std::chrono_literals;
using base::Context;

const Error& apiError(const base::Error& err) {
  const Error* e = base::As<Error>(err);
  if (e == nullptr) throw std::runtime_error("not an api::Error: " + err.Message());
  return *e;
}

TEST(BaseURL, ExplicitThenEnvironmentThenLocalServer) {
  unsetenv("KELPWING_API_URL");
  EXPECT_EQ(BaseURL(""), "http://127.0.0.1:8001");
  setenv("KELPWING_API_URL", "https://api.example.test/v1/", 1);
  EXPECT_EQ(BaseURL(""), "https://api.example.test/v1/");  // unchanged: New trims
  EXPECT_EQ(BaseURL("http://other"), "http://other");
  EXPECT_EQ(Client("", "").BaseURL(), "https://api.example.test/v1");
  unsetenv("KELPWING_API_URL");
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(srv_.Started()); }
  Recorder srv_;
};

TEST_F(ClientTest, TrailingSlashesAndHeaders) {
  Client c(srv_.URL() + "///", "");
  EXPECT_EQ(c.BaseURL(), srv_.URL());
  ASSERT_TRUE(c.Do(Context::Background(), "GET", "/datasets/d1", nullptr, nullptr));
  c.SetToken("tok");
  c.BindChat("chat-7");
  ASSERT_TRUE(c.Do(Context::Background(), "GET", "/datasets/d1", nullptr, nullptr));

  auto seen = srv_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/datasets/d1");
  // An empty token sends no Authorization at all; an empty chat no chat header.
  EXPECT_FALSE(seen[0].Has("authorization"));
  EXPECT_FALSE(seen[0].Has("x-kelpwing-chat"));
  EXPECT_EQ(seen[0].Header("content-type"), "application/json");
  EXPECT_EQ(seen[1].Header("authorization"), "Bearer tok");
  EXPECT_EQ(seen[1].Header("x-kelpwing-chat"), "chat-7");
  EXPECT_EQ(c.Token(), "tok");
}

TEST_F(ClientTest, IdempotencyKeyOnlyOnCreatingPosts) {
  struct Case {
    const char* method;
    const char* path;
    bool key;
  };
  const Case cases[] = {
      {"POST", "/datasets", true},
      {"POST", "/datasets/discover", true},
      {"POST", "/datasets/d1/columns", true},
      {"POST", "/datasets/d1/discover", true},
      {"POST", "/datasets/d1/fill", true},
      {"POST", "/datasets/d1/heat", true},
      {"POST", "/chats/c1/turns", false},
      {"POST", "/chats/c1/messages", false},
      {"POST", "/datasets/d1/cancel", false},
      {"GET", "/datasets", false},
      {"DELETE", "/datasets/d1/columns/k", false},
  };
  Client c(srv_.URL(), "t");
  const std::regex hex32("[0-9a-f]{32}");
  std::set<std::string> keys;
  Json body = {{"a", 1}};
  for (const auto& tc : cases) {
    for (int i = 0; i < 2; i++) {
      srv_.Clear();
      bool post = std::string_view(tc.method) == "POST";
      ASSERT_TRUE(c.Do(Context::Background(), tc.method, tc.path, post ? &body : nullptr, nullptr));
      auto seen = srv_.Seen();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].method, tc.method);
      EXPECT_EQ(seen[0].body, post ? R"({"a":1})" : "");
      EXPECT_EQ(seen[0].Has("idempotency-key"), tc.key) << tc.method << " " << tc.path;
      if (tc.key) {
        std::string key = seen[0].Header("idempotency-key");
        EXPECT_TRUE(std::regex_match(key, hex32)) << key;
        EXPECT_TRUE(keys.insert(key).second) << "key reused: " << key;
      }
    }
  }
}

TEST_F(ClientTest, SuccessfulAnswers) {
  Client c(srv_.URL(), "");
  struct Case {
    int status;
    std::string body;
    Json want;
  };
  const Json untouched = {{"kept", true}};
  for (const auto& tc :
       {Case{204, "", untouched}, Case{200, " \n\t ", untouched},
        Case{200, R"({"id":"x"})", Json{{"id", "x"}}}, Case{302, R"([1])", Json{1}}}) {
    srv_.Handle([&](const Recorded&, httplib::Response& res) {
      res.status = tc.status;
      res.set_content(tc.body, "application/json");
    });
    Json out = untouched;
    auto st = c.Do(Context::Background(), "GET", "/x", nullptr, &out);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(out, tc.want) << tc.status << " " << tc.body;
  }
}

TEST_F(ClientTest, AnswerIsReadUpTo64MiB) {
  // 64 MiB of blanks are read whole; one byte more is an answer over the limit, an error that
  // names it (never an answer silently cut).
  for (size_t extra : {size_t(0), size_t(1)}) {
    srv_.Handle([extra](const Recorded&, httplib::Response& res) {
      static const std::string blanks(1u << 20, ' ');
      res.set_content_provider((64u << 20) + extra, "application/json",
                               [](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < (64u << 20))
                                   return sink.write(blanks.data(), blanks.size());
                                 return sink.write("x", 1);
                               });
    });
    Client c(srv_.URL(), "");
    Json out = "untouched";
    auto st = c.Do(Context::Background(), "GET", "/big", nullptr, &out);
    EXPECT_EQ(out, "untouched");
    if (extra == 0) {
      ASSERT_TRUE(st) << st.error().Message().substr(0, 200);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(base::Is(st.error(), kErrAnswerTooLarge));
      EXPECT_NE(st.error().Message().find("64 МиБ"), std::string::npos) << st.error().Message();
    }
  }
}

TEST_F(ClientTest, ErrorAnswers) {
  Client c(srv_.URL(), "");
  const std::string long_body(1000, 'e');
  struct Case {
    int status;
    std::string body;
    std::string want_body;
    std::optional<Json> want_detail;
  };
  std::string long_json = R"({"detail":{"code":")" + std::string(400, 'c') + R"("}})";
  const Case cases[] = {
      {500, long_body, std::string(300, 'e') + "…", std::nullopt},
      {422, R"({"detail":{"code":"model_not_allowed"}})",
       R"({"detail":{"code":"model_not_allowed"}})", Json{{"code", "model_not_allowed"}}},
      {400, "not json", "not json", std::nullopt},
      {409, R"({"detail":"text"})", R"({"detail":"text"})", std::nullopt},
      // The cut leaves invalid JSON: no detail.
      {401, long_json, long_json.substr(0, 300) + "…", std::nullopt},
  };
  for (const auto& tc : cases) {
    srv_.Handle([&](const Recorded&, httplib::Response& res) {
      res.status = tc.status;
      res.set_content(tc.body, "application/json");
    });
    Json out;
    auto st = c.Do(Context::Background(), "POST", "/datasets", nullptr, &out);
    ASSERT_FALSE(st);
    const Error& e = apiError(st.error());
    EXPECT_EQ(e.method, "POST");
    EXPECT_EQ(e.path, "/datasets");
    EXPECT_EQ(e.status, tc.status);
    EXPECT_EQ(e.body, tc.want_body);
    EXPECT_EQ(e.Unwrap(), nullptr);
    EXPECT_EQ(e.Detail(), tc.want_detail) << tc.body;
    EXPECT_EQ(st.error().Message(),
              "POST /datasets → " + std::to_string(tc.status) + ": " + tc.want_body);
  }
}

TEST_F(ClientTest, UndecodableAnswer) {
  srv_.Handle([](const Recorded&, httplib::Response& res) {
    res.set_content("{broken", "application/json");
  });
  Client c(srv_.URL(), "");
  Json out;
  auto st = c.Do(Context::Background(), "GET", "/datasets/d", nullptr, &out);
  ASSERT_FALSE(st);
  const Error& e = apiError(st.error());
  EXPECT_EQ(e.status, 0);
  ASSERT_NE(e.Unwrap(), nullptr);
  EXPECT_TRUE(st.error().Message().starts_with(
      "GET /datasets/d → бэкенд недоступен: ответ не разобрался: "))
      << st.error().Message();
  EXPECT_GT(st.error().Message().size(),
            std::string_view("GET /datasets/d → бэкенд недоступен: ответ не разобрался: ").size());
}

TEST_F(ClientTest, CancelledMidRequest) {
  auto ctx = Context::Background().WithCancel();
  // The handler keeps its own handle on the context: the test may end while it still runs.
  srv_.Handle([this, ctx](const Recorded&, httplib::Response& res) {
    ctx.Cancel();  // the caller gives up while the server is still answering
    srv_.Server().Context().WaitFor(30s);
    res.status = 200;
  });
  Client c(srv_.URL(), "");
  auto st = c.Do(ctx, "GET", "/slow", nullptr, nullptr);
  ASSERT_FALSE(st);
  const Error& e = apiError(st.error());
  EXPECT_EQ(e.status, 0);
  ASSERT_NE(e.Unwrap(), nullptr);
  EXPECT_TRUE(base::Is(*e.Unwrap(), base::kCanceled));
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled));
  EXPECT_EQ(st.error().Message(), "GET /slow → бэкенд недоступен: context canceled");
}

TEST_F(ClientTest, ManyThreadsWhileTheTokenChanges) {
  Client c(srv_.URL(), "tok-0");
  c.BindChat("chat");
  std::atomic<bool> stop = false;
  std::jthread changer([&] {
    for (int i = 1; !stop; i++) {
      c.SetToken("tok-" + std::to_string(i % 5));
      c.BindChat("chat");
      std::this_thread::yield();
    }
  });
  constexpr int kThreads = 6, kEach = 15;
  std::vector<std::jthread> workers;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kThreads; t++) {
    workers.emplace_back([&] {
      for (int i = 0; i < kEach; i++) {
        auto st = c.Do(Context::Background(), "POST", "/datasets", nullptr, nullptr);
        if (!st) {
          ADD_FAILURE() << st.error().Message();
          failures++;
        }
        (void)c.Token();
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  changer.join();
  EXPECT_EQ(failures, 0);
  const std::regex bearer("Bearer tok-[0-4]");
  auto seen = srv_.Seen();
  ASSERT_EQ(seen.size(), size_t{kThreads * kEach});
  for (const auto& r : seen) {
    EXPECT_TRUE(std::regex_match(r.Header("authorization"), bearer)) << r.Header("authorization");
    EXPECT_EQ(r.Header("x-kelpwing-chat"), "chat");
  }
}

TEST(Client, RefusedConnectionIsBackendUnavailableWithTheConnectKind) {
  // A port bound but not listening refuses every connection.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Client c("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "tok");
  auto ds = c.GetDataset(Context::Background(), "b1");
  ::close(fd);
  ASSERT_FALSE(ds);
  EXPECT_TRUE(base::Is(ds.error(), net::kErrConnect)) << ds.error().Message();
  EXPECT_TRUE(ds.error().Message().starts_with("GET /datasets/b1 → бэкенд недоступен: "))
      << ds.error().Message();
  EXPECT_EQ(apiError(ds.error()).status, 0);
}

}  // namespace
}  // namespace kelpwing::api
