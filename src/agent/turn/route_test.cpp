// Routing a turn to its model: the model chosen and its output limit, the API flavour, the
// meter under the client (one begun and one finished attempt per request), redirects handed
// back, and the own-key route on the stand-in server (mode check, catalogue, attempts).
#include "agent/turn/route.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "agent/egress/egress.h"
#include "llm/llm.h"
#include "llm/testing/fakemodel.h"
#include "mcp/devserver.h"
#include "net/curl.h"
#include "net/httplib_server.h"

namespace kelpwing::agent::turn {
namespace {

using base::Context;
using base::Json;
using llm::testing::FakeModel;
using llm::testing::ScriptStep;

Context testCtx() { return Context::Background().WithTimeout(std::chrono::seconds(60)); }

// Begin and finish operations that keep what they were told.
struct Attempts {
  std::mutex mu;
  std::vector<meter::Request> begun;
  std::vector<api::AttemptFinish> finished;
  meter::BeginFunc Begin() {
    return [this](const Context&, const meter::Request& r) -> base::Result<std::string> {
      std::lock_guard lk(mu);
      begun.push_back(r);
      return "att_" + std::to_string(begun.size());
    };
  }
  meter::FinishFunc Finish() {
    return [this](const std::string&, const api::AttemptFinish& f) {
      std::lock_guard lk(mu);
      finished.push_back(f);
    };
  }
};

api::LLMRoute route(std::string base_url) {
  return {.base_url = std::move(base_url),
          .models = {{.id = "chat-2000", .max_output_tokens = 2000},
                     {.id = "chat-free"},
                     {.id = "chat-8000", .max_output_tokens = 8000},
                     {.id = "resp", .api = "responses"},
                     {.id = "chat-free", .api = "responses"}},  // the last entry of an id counts
          .default_model = "chat-2000"};
}

std::string codeOf(const base::Error& e) {
  const auto* c = base::As<base::CodedError>(e);
  return c ? c->code : "";
}

TEST(NewRunner, ModelAndOutputLimit) {
  struct C {
    std::optional<std::string> model;
    std::string key;
    int64_t limit;
    std::string code;
    int64_t want_limit;
  } cases[] = {
      {std::nullopt, "sk", 0, "", 2000},  // the route's default
      {"", "sk", 0, "", 2000},
      {"chat-free", "sk", 0, "", 4096},
      {"chat-8000", "sk", 0, "", 4096},
      {"chat-8000", "sk", 6000, "", 6000},
      {"chat-2000", "sk", 6000, "", 2000},
      {"gpt-unknown", "sk", 0, "model_not_allowed", 0},
      {"chat-free", "", 0, "byok_key_required", 0},
  };
  for (const auto& c : cases) {
    Attempts a;
    auto m = NewRunner(Context::Background(), api::Turn{.model = c.model}, route("http://x/v1"),
                       c.key, net::DefaultTransport(), a.Begin(), a.Finish(), c.limit);
    SCOPED_TRACE(c.model.value_or("<none>"));
    if (!c.code.empty()) {
      ASSERT_FALSE(m);
      EXPECT_EQ(codeOf(m.error()), c.code);
      EXPECT_EQ(m.error().Message(), c.code);
      continue;
    }
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->max_output_tokens, c.want_limit);
  }
}

// A turn through the runner on the scripted model: every request is one begun and one finished
// attempt with the usage that its stream reported; the key is the bearer token; the flavour
// picks the path.
TEST(NewRunner, MeteredRequests) {
  for (std::string model : {"chat-free", "resp", "chat-2000"}) {
    SCOPED_TRACE(model);
    FakeModel fake;
    ASSERT_TRUE(fake.Started());
    fake.Script({{.text = {"ищу"},
                  .calls = {{"c1", "echo", R"({"a":1})"}},
                  .input_tokens = 11,
                  .output_tokens = 2},
                 {.text = {"готово"}, .input_tokens = 20, .output_tokens = 3}});
    Attempts a;
    auto m = NewRunner(testCtx(), api::Turn{.model = model}, route(fake.URL()), "sk-user",
                       net::NewCurlTransport(egress::NoRedirect()), a.Begin(), a.Finish(), 0);
    ASSERT_TRUE(m) << m.error().Message();
    loop::Turn t{.prompt = "найди",
                 .tools = {{.name = "echo",
                            .run =
                                [](const Context&, std::string_view args) {
                                  return base::Result<std::pair<std::string, bool>>(
                                      std::pair(std::string(args), false));
                                }}},
                 .max_output_tokens = m->max_output_tokens,
                 .reasoning_effort = "low"};
    events::Recorder rec;
    auto [res, st] = m->runner->Run(testCtx(), t, rec, {});
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(res.answer, "ищуготово");

    auto seen = fake.Seen();
    ASSERT_EQ(seen.size(), 2u);
    bool responses = model == "resp" || model == "chat-free";
    for (const auto& s : seen) {
      EXPECT_EQ(s.path, responses ? "/responses" : "/chat/completions");
      EXPECT_EQ(s.authorization, "Bearer sk-user");
    }
    ASSERT_EQ(a.begun.size(), 2u);
    ASSERT_EQ(a.finished.size(), 2u);
    EXPECT_EQ(a.begun[0].model, model);
    EXPECT_EQ(a.begun[0].api, responses ? "responses" : "chat_completions");
    EXPECT_EQ(a.begun[0].max_output_tokens, m->max_output_tokens);
    EXPECT_EQ(a.begun[0].reasoning_effort, "low");
    EXPECT_GT(a.begun[1].input_bytes, a.begun[0].input_bytes);  // the second carries the result
    for (size_t i = 0; i < 2; ++i) {
      const auto& f = a.finished[i];
      EXPECT_EQ(f.outcome, "success");
      EXPECT_TRUE(f.completed);
      EXPECT_EQ(f.http_status, 200);
      int64_t in = i == 0 ? 11 : 20, out = i == 0 ? 2 : 3;
      if (responses) {
        EXPECT_EQ(f.usage.value("input_tokens", 0), in) << f.usage.dump();
        EXPECT_EQ(f.usage.value("output_tokens", 0), out);
      } else {
        EXPECT_EQ(f.usage.value("prompt_tokens", 0), in) << f.usage.dump();
        EXPECT_EQ(f.usage.value("completion_tokens", 0), out);
      }
    }
  }
}

// A model API that answers with a redirect: the loop gets that answer, the target gets nothing.
TEST(NewRunner, RedirectIsHandedBack) {
  std::atomic<int> target_hits = 0;
  net::HttplibServer target;
  target.Server().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++target_hits;
    res.set_content("{}", "application/json");
  });
  ASSERT_TRUE(target.Start());
  net::HttplibServer api;
  api.Server().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", target.URL() + "/v1/chat/completions");
  });
  ASSERT_TRUE(api.Start());
  Attempts a;
  auto m = NewRunner(testCtx(), api::Turn{.model = "chat-2000"}, route(api.URL() + "/v1"), "sk",
                     net::NewCurlTransport(egress::NoRedirect()), a.Begin(), a.Finish(), 0);
  ASSERT_TRUE(m);
  events::Recorder rec;
  auto [res, st] = m->runner->Run(testCtx(), loop::Turn{.prompt = "привет"}, rec, {});
  ASSERT_FALSE(st);
  const auto* e = base::As<llm::APIError>(st.error());
  ASSERT_NE(e, nullptr) << st.error().Message();
  EXPECT_EQ(e->status, 307);
  EXPECT_EQ(target_hits.load(), 0);
  ASSERT_EQ(a.finished.size(), 1u);
  EXPECT_EQ(a.finished[0].outcome, "error");
  EXPECT_EQ(a.finished[0].http_status, 307);
}

// Counts the requests an api::Client sends.
class Counting : public net::Transport {
 public:
  base::Result<net::Response> RoundTrip(const Context& ctx, const net::Request& req) override {
    ++requests;
    return net::DefaultTransport()->RoundTrip(ctx, req);
  }
  std::atomic<int> requests = 0;
};

TEST(Byok, OtherModesAreRefusedWithoutARequest) {
  auto counting = std::make_shared<Counting>();
  auto client = api::Client::New("http://127.0.0.1:9", "token", counting);
  bool asked = false;
  TransportFunc transport = [&]() -> base::Result<std::shared_ptr<net::Transport>> {
    asked = true;
    return net::DefaultTransport();
  };
  for (std::string mode : {"", "server", "BYOK"}) {
    auto m = Byok(Context::Background(), client, "chat", api::Turn{.id = "t", .mode = mode}, "sk",
                  transport, "");
    ASSERT_FALSE(m);
    EXPECT_EQ(codeOf(m.error()), "mode_mismatch");
  }
  EXPECT_EQ(counting->requests.load(), 0);
  EXPECT_FALSE(asked);
}

class ByokOnServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { srv_ = mcp::nodepeer::DevServer::Start(KW_SOURCE_DIR); }
  static void TearDownTestSuite() { srv_.reset(); }
  void SetUp() override {
    if (!srv_) GTEST_SKIP() << "devserver is not installed (run scripts/setup)";
    api_ = api::Client::New(srv_->URL(), srv_->Token());
  }
  api::Turn startTurn(std::string model) {
    Json body = {{"title", "byok"}}, out;
    EXPECT_TRUE(api_->Do(testCtx(), "POST", "/chats", &body, &out));
    chat_ = out.value("id", "");
    auto t =
        api_->StartTurn(testCtx(), chat_, {.prompt = "привет", .mode = "byok", .model = model});
    EXPECT_TRUE(t) << t.error().Message();
    return t.value_or(api::Turn{});
  }
  static inline std::unique_ptr<mcp::nodepeer::DevServer> srv_;
  std::shared_ptr<api::Client> api_;
  std::string chat_;
};

TEST_F(ByokOnServer, CatalogueDecidesTheModel) {
  TransportFunc transport = [] {
    return base::Result<std::shared_ptr<net::Transport>>(
        net::NewCurlTransport(egress::NoRedirect()));
  };
  struct C {
    std::string model;
    std::string code;
    int64_t limit;
  } cases[] = {{"", "", 4096},                           // the default, 8000 of its own
               {"kelpwing-script-responses", "", 2000},  // its own limit is lower
               {"gpt-4o", "model_not_allowed", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    api::Turn t = startTurn(c.model);
    auto m =
        Byok(testCtx(), api_, chat_, t, "sk-dev-provider", transport, srv_->URL() + "/provider/v1");
    if (!c.code.empty()) {
      ASSERT_FALSE(m);
      EXPECT_EQ(codeOf(m.error()), c.code);
      continue;
    }
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->max_output_tokens, c.limit);
  }
  // A transport that cannot be made ends it with that error, unchanged.
  api::Turn t = startTurn("");
  auto m = Byok(
      testCtx(), api_, chat_, t, "sk",
      [] {
        return base::Result<std::shared_ptr<net::Transport>>(
            base::Fail(base::NewCoded("invalid_route", "invalid_route")));
      },
      "");
  ASSERT_FALSE(m);
  EXPECT_EQ(codeOf(m.error()), "invalid_route");
}

}  // namespace
}  // namespace kelpwing::agent::turn
