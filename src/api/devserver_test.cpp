// End-to-end tests of the client against the stand-in server of devserver/ (a real Node
// process on a loopback port).
#include "mcp/devserver.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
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
  // A server of its own whose job step is long enough that the first poll always finds the cell
  // pending, even on a loaded machine (the suite's server finishes a step in 20 ms).
  auto slow = DevServer::Start(KW_SOURCE_DIR, {"--job-step-ms", "1500"});
  ASSERT_TRUE(slow);
  auto c = Client::New(slow->URL(), slow->Token());
  Json created;
  Json body = {{"name", "site"},
               {"source", {{"kind", "enrichment"}, {"operation", "site"}}},
               {"rows", {{{"inn", "7701000001"}, {"site", ""}, {"company_name", ""}}}},
               {"columns", {"site"}},
               {"column_params", {{"site", Json::object()}}}};
  ASSERT_TRUE(c->Do(Context::Background(), "POST", "/datasets", &body, &created));
  std::string id = created["id"];
  auto first = c->EnrichmentResult(Context::Background(), id);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ((*first)["status"], "pending");
  Json done;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < deadline;) {
    auto r = c->EnrichmentResult(Context::Background(), id);
    ASSERT_TRUE(r) << r.error().Message();
    if ((*r)["status"] != "pending") {
      done = *r;
      break;
    }
    std::this_thread::sleep_for(50ms);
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

// One byok turn through every turn and attempt operation, in the order a host meets them, with
// the server's answer to each: success, or the error status and code.
TEST_F(DevServerTest, TurnAndAttemptOperations) {
  const auto ctx = Context::Background();
  Json none = Json::object(), chat;
  ASSERT_TRUE(client_->Do(ctx, "POST", "/chats", &none, &chat));
  const std::string c = chat["id"];
  auto started = client_->StartTurn(ctx, c,
                                    {.prompt = "найди пекарни",
                                     .mode = "byok",
                                     .model = "kelpwing-script",
                                     .instructions = "кратко"});
  ASSERT_TRUE(started) << started.error().Message();
  EXPECT_EQ(started->session_id, c);
  EXPECT_EQ(started->status, "running");
  EXPECT_EQ(started->mode, "byok");
  const std::string t = started->id;
  const std::string a = "desktop-aaaaaaaaaaaa", b = "desktop-bbbbbbbbbbbb";

  using Op = std::function<base::Status()>;
  auto status = [](const auto& r) -> base::Status {
    if (!r) return base::Fail(r.error());
    return {};
  };
  auto lease = [&](std::string owner) -> Op {
    return [&, owner] { return status(client_->LeaseTurn(ctx, c, t, owner, 5)); };
  };
  auto checkpoint = [&](std::string owner, int64_t step) -> Op {
    return [&, owner, step] {
      Json call = {{"id", "call_1"}, {"name", "read_board"}, {"args", Json::object()}};
      Json result = {{"call_id", "call_1"}, {"output", "доска пуста"}, {"is_error", false}};
      return status(
          client_->CheckpointTurn(ctx, c, t, owner, step,
                                  {{"assistant", "", Json{{"tool_calls", {call}}}},
                                   {"tool", "доска пуста", Json{{"tool_results", {result}}}}}));
    };
  };
  auto finish = [&](std::string owner, std::string st, std::string code) -> Op {
    return [&, owner, st, code] { return status(client_->FinishTurn(ctx, c, t, owner, st, code)); };
  };
  std::string byok_attempt, server_attempt;
  auto beginByok = [&](std::string model) -> Op {
    return [&, model] {
      auto id = client_->BeginByokAttempt(
          ctx, c, t,
          {.model = model, .api = "chat_completions", .input_bytes = 10, .max_output_tokens = 100});
      if (id) byok_attempt = *id;
      return status(id);
    };
  };
  AttemptFinish done{.usage = {{"input_tokens", 10}, {"output_tokens", 3}},
                     .outcome = "success",
                     .completed = true,
                     .sent = true,
                     .http_status = 200};
  auto admin = [&](std::string path, Json body) -> Op {
    return [&, path, body] { return status(Admin("POST", path, &body)); };
  };

  struct Step {
    const char* what;
    Op op;
    int status;  // 0: success
    const char* code;
  };
  const Step steps[] = {
      {"a second turn in the chat",
       [&] {
         auto r = client_->StartTurn(ctx, c, {.prompt = "ещё", .mode = "byok"});
         if (!r && ApiErr(r.error()).Detail()) {
           EXPECT_EQ((*ApiErr(r.error()).Detail())["turn_id"], t);
         }
         return status(r);
       },
       409, "turn_in_progress"},
      {"the lease taken",
       [&] {
         auto r = client_->LeaseTurn(ctx, c, t, a, 5);
         if (r) {
           EXPECT_EQ(r->id, t);
           EXPECT_EQ(r->lease_owner, a);
           EXPECT_FALSE(r->cancel_requested);
           EXPECT_EQ(r->step, 0);
           EXPECT_EQ(r->mode, "byok");
           EXPECT_EQ(r->model, "kelpwing-script");
           EXPECT_EQ(r->instructions, "кратко");
           EXPECT_EQ(r->reasoning_effort, std::nullopt);
         }
         return status(r);
       },
       0, ""},
      {"the lease renewed", lease(a), 0, ""},
      {"the lease asked by another host", lease(b), 409, "lease_held"},
      {"checkpoint of step 1", checkpoint(a, 1), 0, ""},
      {"step 1 again", checkpoint(a, 1), 409, "step_conflict"},
      {"a step skipped", checkpoint(a, 3), 409, "step_conflict"},
      {"checkpoint by a host without the lease", checkpoint(b, 2), 409, "lease_lost"},
      {"the model catalogue",
       [&] {
         auto m = client_->ByokModels(ctx, c, t);
         if (m) {
           EXPECT_EQ(m->default_model, "kelpwing-script");
           EXPECT_FALSE(m->models.empty());
         }
         return status(m);
       },
       0, ""},
      {"a byok attempt of a catalogue model", beginByok("kelpwing-script"), 0, ""},
      {"a byok attempt of another model", beginByok("gpt-elsewhere"), 422, "model_not_allowed"},
      {"byok attempts used up", admin("/admin/quotas", {{"byok_attempts", 0}}), 0, ""},
      {"a byok attempt beyond the quota", beginByok("kelpwing-script"), 429, "llm_quota_exhausted"},
      {"byok attempts back", admin("/admin/quotas", {{"byok_attempts", 10000}}), 0, ""},
      {"the byok attempt finished",
       [&] { return client_->FinishByokAttempt(ctx, c, t, byok_attempt, done); }, 0, ""},
      {"the byok attempt finished twice",
       [&] { return client_->FinishByokAttempt(ctx, c, t, byok_attempt, {.outcome = "error"}); },
       409, "attempt_finished"},
      {"the server's route",
       [&] {
         auto r = client_->LLMRoute(ctx, c);
         if (r) {
           EXPECT_EQ(r->base_url, srv_->URL() + "/llm/v1");
         }
         return status(r);
       },
       0, ""},
      {"a server attempt",
       [&] {
         auto id = client_->BeginAttempt(
             ctx, c, {.turn_id = t, .model = "kelpwing-script", .api = "chat_completions"});
         if (id) server_attempt = *id;
         return status(id);
       },
       0, ""},
      {"a server attempt of an unknown turn",
       [&] {
         return status(client_->BeginAttempt(
             ctx, c, {.turn_id = "turn_404", .model = "m", .api = "responses"}));
       },
       404, "turn_not_found"},
      {"the server attempt finished without usage",
       [&] { return client_->FinishAttempt(ctx, server_attempt, {.outcome = "cancel"}); }, 0, ""},
      {"an unknown attempt finished", [&] { return client_->FinishAttempt(ctx, "att_404", done); },
       404, "attempt_not_found"},
      {"cancel asked",
       [&] {
         auto r = client_->CancelTurn(ctx, c, t);
         if (r) {
           EXPECT_TRUE(r->cancel_requested);
         }
         return status(r);
       },
       0, ""},
      {"the renewal shows the cancel",
       [&] {
         auto r = client_->LeaseTurn(ctx, c, t, a, 5);
         if (r) {
           EXPECT_TRUE(r->cancel_requested);
         }
         return status(r);
       },
       0, ""},
      {"the lease runs out", admin("/admin/clock", {{"advance_seconds", 6}}), 0, ""},
      {"checkpoint on a lease that ran out", checkpoint(a, 2), 409, "lease_expired"},
      {"another host takes the lease", lease(b), 0, ""},
      {"the first host's renewal: the lease is lost", lease(a), 409, "lease_held"},
      {"finish by the host that lost the lease", finish(a, "done", ""), 409, "lease_lost"},
      {"finish with an error code", finish(b, "error", "quota_exhausted"), 0, ""},
      {"the lease of a finished turn", lease(b), 409, "turn_finished"},
      {"checkpoint of a finished turn", checkpoint(b, 2), 409, "turn_finished"},
      {"an unknown turn", [&] { return status(client_->GetTurn(ctx, c, "turn_404")); }, 404,
       "turn_not_found"},
      {"a turn of an unknown chat",
       [&] { return status(client_->LeaseTurn(ctx, "chat_404", t, a, 5)); }, 404, "chat_not_found"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    auto r = s.op();
    if (s.status == 0) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    const Error& e = ApiErr(r.error());
    EXPECT_EQ(e.status, s.status);
    ASSERT_TRUE(e.Detail()) << e.body;
    EXPECT_EQ((*e.Detail())["code"], s.code);
  }

  // What a later host reads back: the turn's end and the conversation with the saved step.
  auto turn = client_->GetTurn(ctx, c, t);
  ASSERT_TRUE(turn) << turn.error().Message();
  EXPECT_EQ(turn->status, "error");
  EXPECT_EQ(turn->error_code, "quota_exhausted");
  EXPECT_EQ(turn->step, 1);
  EXPECT_EQ(turn->lease_owner, std::nullopt);
  auto history = client_->ChatHistory(ctx, c);
  ASSERT_TRUE(history) << history.error().Message();
  ASSERT_EQ(history->size(), 3u);
  EXPECT_EQ((*history)[0].role, "user");
  EXPECT_EQ((*history)[0].content, "найди пекарни");
  EXPECT_EQ((*history)[1].parts["tool_calls"][0]["name"], "read_board");
  EXPECT_EQ((*history)[2].role, "tool");
  EXPECT_EQ((*history)[2].parts["tool_results"][0]["output"], "доска пуста");
  for (const ChatMessage& m : *history) EXPECT_EQ(m.turn_id, t);
  auto plain = client_->ListMessages(ctx, c);
  ASSERT_TRUE(plain) << plain.error().Message();
  ASSERT_EQ(plain->size(), 3u);
  EXPECT_EQ((*plain)[2].content, "доска пуста");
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
