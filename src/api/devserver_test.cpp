// End-to-end tests of the client against the stand-in server of devserver/ (a real Node
// process on a loopback port).
#include "mcp/devserver.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "api/client.h"

namespace kelpwing::api {
namespace {

using namespace std::chrono_literals;
using base::Context;
using mcp::nodepeer::DevServer;

class DevServerTest : public ::testing::Test {
 protected:
  // One server for the suite: starting Node takes a while on a loaded machine. Every test makes
  // its own boards and chats, so they do not disturb each other.
  static void SetUpTestSuite() { srv_ = DevServer::Start(KW_SOURCE_DIR, {"--job-step-ms", "20"}); }
  static void TearDownTestSuite() { srv_.reset(); }

  void SetUp() override {
    if (!srv_) GTEST_SKIP() << "devserver is not installed (run scripts/setup)";
    client_ = Client::New(srv_->URL(), srv_->Token());
    Limits fast;
    fast.poll_interval = 20ms;
    client_->SetLimits(fast);
    ASSERT_TRUE(Admin("DELETE", "/admin/faults", nullptr));
  }

  // A call to the server's loopback-only admin paths.
  base::Result<Json> Admin(std::string_view method, std::string_view path, const Json* body) {
    Json out;
    auto st = Client(srv_->URL(), "").Do(Context::Background(), method, path, body, &out);
    if (!st) return base::Fail(st.error());
    return out;
  }

  // A raw POST with a chosen idempotency key (the client draws a fresh key itself).
  httplib::Result RawPost(const std::string& path, const std::string& key, const Json& body) {
    httplib::Client http(srv_->URL());
    httplib::Headers headers = {{"Authorization", "Bearer " + srv_->Token()},
                                {"Idempotency-Key", key}};
    return http.Post(path, headers, body.dump(), "application/json");
  }

  static const Error& ApiErr(const base::Error& err) {
    const Error* e = base::As<Error>(err);
    if (e == nullptr) throw std::runtime_error("not an api::Error: " + err.Message());
    return *e;
  }

  static inline std::unique_ptr<DevServer> srv_;
  std::shared_ptr<Client> client_;
};

TEST_F(DevServerTest, DecisionMakersRunAndPollAOneRowBoard) {
  // The demo board knows the company's decision makers; the enrichment must find the same ones.
  auto demo = client_->GetDataset(Context::Background(), "ds_1");
  ASSERT_TRUE(demo) << demo.error().Message();
  ASSERT_FALSE(demo->rows.empty());
  const DatasetRow& row = demo->rows.front();
  const Json& known = row.cells.at("decision_makers").value;

  client_->BindChat("");
  auto names = client_->DecisionMakers(Context::Background(), row.row_key);
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(Json(names->executives), known["executives"]);
  EXPECT_EQ(Json(names->founders), known["founders"]);
  ASSERT_FALSE(names->executives.empty());
}

TEST_F(DevServerTest, EnrichmentIsPendingWhilePollingThenDone) {
  Json created;
  Json body = {{"name", "site"},
               {"source", {{"kind", "enrichment"}, {"operation", "site"}}},
               {"rows", {{{"inn", "7701000001"}, {"site", ""}, {"company_name", ""}}}},
               {"columns", {"site"}},
               {"column_params", {{"site", Json::object()}}}};
  ASSERT_TRUE(client_->Do(Context::Background(), "POST", "/datasets", &body, &created));
  std::string id = created["id"];
  auto first = client_->EnrichmentResult(Context::Background(), id);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ((*first)["status"], "pending");
  Json done;
  for (int i = 0; i < 500; i++) {
    auto r = client_->EnrichmentResult(Context::Background(), id);
    ASSERT_TRUE(r) << r.error().Message();
    if ((*r)["status"] != "pending") {
      done = *r;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(done["status"], "done");
  EXPECT_TRUE(done["value"].is_string());
  EXPECT_EQ(done["dataset_id"], id);
}

TEST_F(DevServerTest, GivingUpCancelsTheBoardsJobs) {
  // A server whose jobs take a minute a step: the caller gives up while the cell is pending.
  auto slow = DevServer::Start(KW_SOURCE_DIR, {"--job-step-ms", "60000"});
  ASSERT_TRUE(slow);
  auto c = Client::New(slow->URL(), slow->Token());
  Limits fast;
  fast.poll_interval = 20ms;
  c->SetLimits(fast);
  auto ctx = Context::Background().WithTimeout(300ms);
  auto names = c->DecisionMakers(ctx, "7701000001");
  ASSERT_FALSE(names);
  EXPECT_TRUE(base::Is(names.error(), base::kDeadlineExceeded)) << names.error().Message();

  Json jobs;
  Json list;
  ASSERT_TRUE(c->Do(Context::Background(), "GET", "/datasets", nullptr, &list));
  std::string id = list.back()["id"];
  ASSERT_TRUE(c->Do(Context::Background(), "GET", "/datasets/" + id + "/jobs", nullptr, &jobs));
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["status"], "cancelled");
}

TEST_F(DevServerTest, RefusedTokens) {
  Json past = {{"ttl_seconds", -1}}, future = {{"ttl_seconds", 60}};
  auto expired = Admin("POST", "/admin/tokens", &past);
  ASSERT_TRUE(expired) << expired.error().Message();
  for (const std::string& token : std::vector<std::string>{"", "wrong", (*expired)["token"]}) {
    SCOPED_TRACE(token);
    auto c = Client::New(srv_->URL(), token);
    auto ds = c->GetDataset(Context::Background(), "ds_1");
    ASSERT_FALSE(ds);
    const Error& e = ApiErr(ds.error());
    EXPECT_EQ(e.status, 401);
    auto detail = e.Detail();
    ASSERT_TRUE(detail);
    EXPECT_EQ((*detail)["code"], "session_expired");
    EXPECT_TRUE((*detail)["message"].is_string());
  }
  auto fresh = Admin("POST", "/admin/tokens", &future);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(
      Client::New(srv_->URL(), (*fresh)["token"])->GetDataset(Context::Background(), "ds_1"));
}

TEST_F(DevServerTest, RepeatedIdempotencyKeyGivesTheFirstAnswer) {
  Json body = {
      {"name", "Идемпотентная доска"}, {"rows", Json::array()}, {"columns", Json::array()}};
  auto first = RawPost("/datasets", "k-0123456789abcdef", body);
  auto second = RawPost("/datasets", "k-0123456789abcdef", body);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 201);
  EXPECT_EQ(second->status, 201);
  EXPECT_EQ(Json::parse(first->body)["id"], Json::parse(second->body)["id"]);

  Json list;
  ASSERT_TRUE(client_->Do(Context::Background(), "GET", "/datasets", nullptr, &list));
  int named = 0;
  for (const auto& d : list) named += d["name"] == "Идемпотентная доска";
  EXPECT_EQ(named, 1);

  // The same key with another body is refused; the client's own calls draw fresh keys.
  body["name"] = "Другая";
  auto third = RawPost("/datasets", "k-0123456789abcdef", body);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 422);
  EXPECT_EQ(Json::parse(third->body)["detail"]["code"], "idempotency_key_reused");
  auto a = client_->AddColumn(Context::Background(), "ds_2", "email", Json::object(), "", {});
  auto b = client_->AddColumn(Context::Background(), "ds_2", "email", Json::object(), "", {});
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->id, b->id);
}

TEST_F(DevServerTest, BadInputGetsStatusAndDetail) {
  httplib::Client http(srv_->URL());
  httplib::Headers auth = {{"Authorization", "Bearer " + srv_->Token()}};
  auto malformed = http.Post("/datasets", auth, "{\"name\":", "application/json");
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->status, 400);
  EXPECT_EQ(Json::parse(malformed->body)["detail"]["code"], "invalid_json");

  auto missing = client_->GetDataset(Context::Background(), "ds_404");
  ASSERT_FALSE(missing);
  EXPECT_EQ(ApiErr(missing.error()).status, 404);
  EXPECT_EQ((*ApiErr(missing.error()).Detail())["code"], "dataset_not_found");

  auto unknown = client_->AddColumn(Context::Background(), "ds_1", "horoscope", nullptr, "", {});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(ApiErr(unknown.error()).status, 422);
  EXPECT_EQ((*ApiErr(unknown.error()).Detail())["code"], "unknown_operation");
}

TEST_F(DevServerTest, LeaseTakenTwice) {
  Json chat;
  Json none = Json::object();
  ASSERT_TRUE(client_->Do(Context::Background(), "POST", "/chats", &none, &chat));
  std::string chat_path = "/chats/" + std::string(chat["id"]);
  Json start = {{"prompt", "привет"}, {"mode", "byok"}};
  Json started;
  ASSERT_TRUE(client_->Do(Context::Background(), "POST", chat_path + "/turns", &start, &started));
  std::string turn_path = chat_path + "/turns/" + std::string(started["turn"]["id"]);

  Json first = {{"owner", "desktop-aaaaaaaaaaaa"}, {"seconds", 60}};
  Json leased;
  ASSERT_TRUE(client_->Do(Context::Background(), "POST", turn_path + "/lease", &first, &leased));
  EXPECT_EQ(leased["lease_owner"], "desktop-aaaaaaaaaaaa");
  EXPECT_EQ(leased["cancel_requested"], false);
  EXPECT_EQ(leased["mode"], "byok");
  // Renewal by the same owner succeeds; another owner gets 409 naming the holder.
  ASSERT_TRUE(client_->Do(Context::Background(), "POST", turn_path + "/lease", &first, nullptr));
  Json second = {{"owner", "desktop-bbbbbbbbbbbb"}, {"seconds", 60}};
  auto taken = client_->Do(Context::Background(), "POST", turn_path + "/lease", &second, nullptr);
  ASSERT_FALSE(taken);
  const Error& e = ApiErr(taken.error());
  EXPECT_EQ(e.status, 409);
  EXPECT_EQ((*e.Detail())["code"], "lease_held");
  EXPECT_EQ((*e.Detail())["lease_owner"], "desktop-aaaaaaaaaaaa");

  // After the finish nobody can lease it.
  Json finish = {{"owner", "desktop-aaaaaaaaaaaa"}, {"status", "done"}};
  ASSERT_TRUE(client_->Do(Context::Background(), "POST", turn_path + "/finish", &finish, nullptr));
  auto late = client_->Do(Context::Background(), "POST", turn_path + "/lease", &second, nullptr);
  ASSERT_FALSE(late);
  EXPECT_EQ(ApiErr(late.error()).status, 409);
  EXPECT_EQ((*ApiErr(late.error()).Detail())["code"], "turn_finished");
}

TEST_F(DevServerTest, InjectedFaultAnswersTheNextRequests) {
  Json rule = {{"path", "/usage/estimate"}, {"count", 1}, {"action", "status"}, {"status", 503}};
  ASSERT_TRUE(Admin("POST", "/admin/faults", &rule));
  auto failed = client_->EstimateWork(Context::Background(), {"site"}, 3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(ApiErr(failed.error()).status, 503);
  auto ok = client_->EstimateWork(Context::Background(), {"site", "inn"}, 3);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->platform_upper_bound, 3);
  EXPECT_EQ(ok->can_reserve, true);
}

}  // namespace
}  // namespace kelpwing::api
