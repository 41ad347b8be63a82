#include <gtest/gtest.h>

#include <atomic>

#include "api/client.h"
#include "api/recorder_test.h"

namespace kelpwing::api {
namespace {

using namespace std::chrono_literals;
using base::Context;

class DatasetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(srv_.Started());
    client_ = Client::New(srv_.URL(), "tok");
  }

  // Answers by method and path; unknown requests get 404.
  void Serve(std::function<std::optional<Json>(const Recorded&)> f) {
    srv_.Handle([f](const Recorded& r, httplib::Response& res) {
      auto answer = f(r);
      if (!answer) {
        res.status = 404;
        return;
      }
      res.set_content(answer->dump(), "application/json");
    });
  }

  std::vector<Recorded> Requests(std::string_view method, std::string_view target) {
    std::vector<Recorded> out;
    for (auto& r : srv_.Seen()) {
      if (r.method == method && r.target == target) out.push_back(r);
    }
    return out;
  }

  Recorder srv_;
  std::shared_ptr<Client> client_;
};

Json board(const Json& cell, int rows = 1) {
  Json row = {{"id", "r1"}, {"row_key", "7700000000"}, {"cells", {{"decision_makers", cell}}}};
  Json all = Json::array();
  for (int i = 0; i < rows; i++) all.push_back(row);
  return {{"id", "b1"},
          {"name", "decision_makers"},
          {"columns", {{{"id", "c1"}, {"key", "decision_makers"}, {"label", "ЛПР"}}}},
          {"rows", all}};
}

TEST_F(DatasetsTest, ReadDatasetHandsOverTheRowsInOrderWhateverTheMemberOrder) {
  const std::string columns = R"([{"id":"c1","key":"inn","label":"ИНН"}])";
  const std::string rows = R"([{"id":"r1","cells":{"inn":{"value":"7701","status":"done"}}},null,)"
                           R"({"id":"r3","cells":{"inn":{"value":{"a":[1,2]},"status":"done"}}}])";
  const std::string texts[] = {
      R"({"id":"b1","name":"Доска","columns":)" + columns + R"(,"rows":)" + rows + "}",
      R"({"rows":)" + rows + R"(,"name":"Доска","columns":)" + columns + R"(,"id":"b1"})",
      R"({"id":"b1","rows":)" + rows + R"(,"columns":)" + columns + R"(,"name":"Доска"})",
  };
  for (const auto& text : texts) {
    srv_.Handle([text](const Recorded&, httplib::Response& res) {
      res.set_content(text, "application/json");
    });
    auto whole = client_->GetDataset(Context::Background(), "b1");
    ASSERT_TRUE(whole) << whole.error().Message();
    std::vector<std::string> seen;
    auto st = client_->ReadDataset(
        Context::Background(), "b1",
        [&](const Dataset& head) {
          EXPECT_TRUE(head.rows.empty());
          EXPECT_EQ(head.id, whole->id);
          EXPECT_EQ(head.name, whole->name);
          EXPECT_EQ(Json(head.columns), Json(whole->columns));
          seen.push_back("head");
          return base::Status{};
        },
        [&](DatasetRow&& row) {
          EXPECT_EQ(Json(row), Json(whole->rows.at(seen.size() - 1))) << text;
          seen.push_back(row.id);
          return base::Status{};
        });
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(seen, (std::vector<std::string>{"head", "r1", "", "r3"})) << text;

    // A callback's error stops the read and comes back.
    int calls = 0;
    st = client_->ReadDataset(
        Context::Background(), "b1", [](const Dataset&) { return base::Status{}; },
        [&](DatasetRow&&) {
          ++calls;
          return base::Status(base::Fail("стоп"));
        });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "стоп");
    EXPECT_EQ(calls, 1);
  }

  srv_.Handle([](const Recorded&, httplib::Response& res) {
    res.set_content(R"({"id":"b1","columns":[],"rows":[{"id":5}]})", "application/json");
  });
  auto st = client_->ReadDataset(
      Context::Background(), "b1", [](const Dataset&) { return base::Status{}; },
      [](DatasetRow&&) { return base::Status{}; });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("ответ не разобрался"), std::string::npos)
      << st.error().Message();
}

// A board's answer is parsed as it arrives: what cannot be read is an error, never a board cut
// short; nesting and size are bounded without the whole answer in hand.
TEST_F(DatasetsTest, ReadDatasetRefusesWhatItCannotRead) {
  std::string rows;
  for (int i = 0; i < 100; i++)
    rows += std::string(i ? "," : "") + R"({"id":"r)" + std::to_string(i) + R"("})";
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  struct Case {
    std::string name, answer;
    size_t limit;
    std::string error;  // a part of the message
  } cases[] = {
      {"cut short", R"({"id":"b1","columns":[],"rows":[{"id":"r1"},)", kMaxDatasetAnswer,
       "ответ не разобрался"},
      {"text after the board", R"({"id":"b1","columns":[],"rows":[]} x)", kMaxDatasetAnswer,
       "ответ не разобрался"},
      {"too deep",
       R"({"id":"b1","columns":[],"rows":[{"id":"r1","cells":{"c":{"value":)" + deep + "}}}]}",
       kMaxDatasetAnswer, "512"},
      {"over the limit", R"({"id":"b1","columns":[],"rows":[)" + rows + "]}", 1000, "МиБ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Limits limits;
    limits.dataset_answer = c.limit;
    client_->SetLimits(limits);
    srv_.Handle([answer = c.answer](const Recorded&, httplib::Response& res) {
      res.set_content(answer, "application/json");
    });
    int got = 0;
    auto st = client_->ReadDataset(
        Context::Background(), "b1", [](const Dataset&) { return base::Status{}; },
        [&](DatasetRow&&) {
          ++got;
          return base::Status{};
        });
    ASSERT_FALSE(st) << got;
    EXPECT_NE(st.error().Message().find(c.error), std::string::npos) << st.error().Message();
    if (c.name == "over the limit") {
      EXPECT_TRUE(base::Is(st.error(), kErrAnswerTooLarge));
    }
    if (c.name == "too deep") {
      EXPECT_TRUE(base::Is(st.error(), base::kErrTooDeep));
    }
  }
}

TEST_F(DatasetsTest, ReadsBoardsAndEscapesTheSession) {
  Serve([](const Recorded& r) -> std::optional<Json> {
    if (r.target == "/datasets/b1") return board({{"value", 5}, {"status", "done"}});
    if (r.target.starts_with("/datasets?")) return Json::array({board(nullptr)});
    return std::nullopt;
  });
  auto ds = client_->GetDataset(Context::Background(), "b1");
  ASSERT_TRUE(ds) << ds.error().Message();
  EXPECT_EQ(ds->id, "b1");
  ASSERT_EQ(ds->columns.size(), 1u);
  EXPECT_EQ(ds->columns[0].label, "ЛПР");
  ASSERT_EQ(ds->rows.size(), 1u);
  EXPECT_EQ(ds->rows[0].cells.at("decision_makers").value, 5);
  EXPECT_EQ(ds->rows[0].cells.at("decision_makers").status, "done");

  auto list = client_->DatasetsForSession(Context::Background(), "s 1&x=ы");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->size(), 1u);
  EXPECT_EQ(Requests("GET", "/datasets?session_id=s+1%26x%3D%D1%8B").size(), 1u);
}

TEST(PathEscape, EverySegmentStaysOneSegment) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"b1", "b1"},
      {"a-b_c.d~e", "a-b_c.d~e"},
      {"b1/../../usage/estimate", "b1%2F..%2F..%2Fusage%2Festimate"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...x", "...x"},
      {"a?b#c&d=e", "a%3Fb%23c%26d%3De"},
      {"50% +", "50%25%20%2B"},
      {"ы", "%D1%8B"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(net::PathEscape(c.in), c.want) << c.in;
  EXPECT_EQ(Path({"datasets", "b/1", "columns", ".."}), "/datasets/b%2F1/columns/%2E%2E");
}

TEST_F(DatasetsTest, IdsNeverLeaveTheirPathSegment) {
  Serve([](const Recorded&) -> std::optional<Json> { return Json::object(); });
  const std::string id = "b1/../../usage/estimate?x=1#f";
  const std::string esc = "b1%2F..%2F..%2Fusage%2Festimate%3Fx%3D1%23f";
  auto ctx = Context::Background();
  (void)client_->GetDataset(ctx, id);
  (void)client_->GetDataset(ctx, "..");
  (void)client_->AddColumn(ctx, id, "op", Json::object(), "L", {});
  (void)client_->DeleteColumn(ctx, id, "../c");
  (void)client_->CancelJobs(ctx, id, "");
  std::vector<std::string> targets;
  for (const auto& r : srv_.Seen()) targets.push_back(r.method + " " + r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "GET /datasets/" + esc,
                         "GET /datasets/%2E%2E",
                         "POST /datasets/" + esc + "/columns",
                         "DELETE /datasets/" + esc + "/columns/..%2Fc",
                         "POST /datasets/" + esc + "/cancel",
                     }));
}

TEST_F(DatasetsTest, RequestBodies) {
  Serve([](const Recorded& r) -> std::optional<Json> {
    if (r.target == "/datasets/b1/columns")
      return Json{{"id", "c9"}, {"key", "site"}, {"queued", 3}};
    if (r.target == "/datasets/b1/cancel") return Json{{"cancelled", 2}};
    if (r.target == "/usage/estimate") return Json{{"platform_upper_bound", 40}};
    return std::nullopt;
  });
  auto ctx = Context::Background();
  auto col = client_->AddColumn(ctx, "b1", "site", Json{{"depth", 2}}, "Сайт", {});
  ASSERT_TRUE(col) << col.error().Message();
  EXPECT_EQ(col->id, "c9");
  EXPECT_EQ(col->queued, 3);
  ASSERT_TRUE(client_->AddColumn(ctx, "b1", "site", nullptr, "Сайт",
                                 {{.column_key = "inn", .op = "not_empty"},
                                  {.column_key = "city", .op = "eq", .value = Json("Москва")}}));
  auto with_column = client_->CancelJobs(ctx, "b1", "c9");
  ASSERT_TRUE(with_column);
  EXPECT_EQ((*with_column)["cancelled"], 2);
  ASSERT_TRUE(client_->CancelJobs(ctx, "b1", ""));
  auto est = client_->EstimateWork(ctx, {"site", "phone"}, 12);
  ASSERT_TRUE(est);
  EXPECT_EQ(est->platform_upper_bound, 40);
  EXPECT_FALSE(est->can_reserve.has_value());

  auto adds = Requests("POST", "/datasets/b1/columns");
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_EQ(Json::parse(adds[0].body),
            Json::parse(R"({"label":"Сайт","operation_key":"site","params":{"depth":2}})"));
  EXPECT_EQ(Json::parse(adds[1].body), Json::parse(R"({"label":"Сайт","operation_key":"site",
      "params":null,"filters":[{"column_key":"inn","op":"not_empty"},
      {"column_key":"city","op":"eq","value":"Москва"}]})"));
  auto cancels = Requests("POST", "/datasets/b1/cancel");
  ASSERT_EQ(cancels.size(), 2u);
  EXPECT_EQ(cancels[0].body, R"({"column_id":"c9"})");
  EXPECT_EQ(cancels[1].body, R"({"column_id":null})");
  EXPECT_FALSE(cancels[0].Has("idempotency-key"));
  EXPECT_EQ(Requests("POST", "/usage/estimate")[0].body,
            R"({"companies":12,"operation_keys":["site","phone"]})");

  // The board's column is gone: the server's 404 comes back as a status.
  auto del = client_->DeleteColumn(ctx, "b1", "c9");
  ASSERT_FALSE(del);
  ASSERT_NE(base::As<Error>(del.error()), nullptr);
  EXPECT_EQ(base::As<Error>(del.error())->status, 404);
  auto deletes = Requests("DELETE", "/datasets/b1/columns/c9");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_FALSE(deletes[0].Has("idempotency-key"));
}

TEST_F(DatasetsTest, OperationsHaveTheirOwnTimeLimits) {
  srv_.Handle([this](const Recorded&, httplib::Response& res) {
    srv_.Server().Context().WaitFor(30s);
    res.status = 204;
  });
  Limits limits;
  limits.get_dataset = limits.estimate_work = limits.cancel_jobs = 100ms;
  client_->SetLimits(limits);
  auto ctx = Context::Background();
  std::vector<base::Error> errors;
  errors.push_back(client_->GetDataset(ctx, "b1").error());
  errors.push_back(client_->EstimateWork(ctx, {"x"}, 1).error());
  errors.push_back(client_->CancelJobs(ctx, "b1", "").error());
  for (const auto& err : errors) {
    const Error* e = base::As<Error>(err);
    ASSERT_NE(e, nullptr) << err.Message();
    EXPECT_EQ(e->status, 0);
    EXPECT_TRUE(base::Is(err, base::kDeadlineExceeded)) << err.Message();
  }
}

TEST_F(DatasetsTest, EnrichmentResultByCellState) {
  struct Case {
    Json board;
    std::optional<Json> want;
    std::string want_error;
  };
  const Case cases[] = {
      {board({{"status", "empty"}}), Json{{"dataset_id", "b1"}, {"status", "empty"}}, ""},
      {board({{"status", "running"}}), Json{{"dataset_id", "b1"}, {"status", "pending"}}, ""},
      {board({{"status", "done"}, {"value", {{"executives", {"A"}}, {"status", "x"}}}}),
       Json{{"dataset_id", "b1"}, {"status", "x"}, {"executives", {"A"}}}, ""},
      {board({{"status", "done"}, {"value", 7}}),
       Json{{"dataset_id", "b1"}, {"status", "done"}, {"value", 7}}, ""},
      {board({{"status", "error"}}), std::nullopt, "обогащение завершилось ошибкой; результат b1"},
      {board({{"status", "weird"}}), std::nullopt, "неизвестное состояние результата"},
      {board(nullptr), std::nullopt, "неизвестное состояние результата"},
      {board({{"status", "done"}}, 2), std::nullopt, "это не отдельный результат обогащения"},
  };
  for (const auto& tc : cases) {
    Serve([&](const Recorded&) -> std::optional<Json> { return tc.board; });
    auto got = client_->EnrichmentResult(Context::Background(), "b1");
    if (tc.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, *tc.want);
    } else {
      ASSERT_FALSE(got) << got->dump();
      EXPECT_EQ(got.error().Message(), tc.want_error);
    }
  }
}

// A scripted enrichment server: the estimate, the new board, then the cell states in turn (the
// last one repeats).
class EnrichmentTest : public DatasetsTest {
 protected:
  void Script(Json estimate, Json created, std::vector<Json> cells,
              std::function<void(int)> on_poll = nullptr) {
    auto polls = std::make_shared<std::atomic<int>>(0);
    Serve([=](const Recorded& r) -> std::optional<Json> {
      if (r.target == "/usage/estimate") return estimate;
      if (r.method == "POST" && r.target == "/datasets") return created;
      if (r.target == "/datasets/b1/cancel") return Json::object();
      if (r.target == "/datasets/b1") {
        int n = (*polls)++;
        if (on_poll) on_poll(n);
        return board(cells[std::min<size_t>(n, cells.size() - 1)]);
      }
      return std::nullopt;
    });
  }
  void SetUp() override {
    DatasetsTest::SetUp();
    Limits limits;
    limits.decision_makers_wait = 2s;
    limits.poll_interval = 10ms;
    client_->SetLimits(limits);
  }
};

TEST_F(EnrichmentTest, PollsUntilDone) {
  Json done = {{"status", "done"},
               {"value", {{"executives", {"Иванов Иван", 5}}, {"founders", Json::array()}}}};
  Script({{"can_reserve", true}}, {{"id", "b1"}},
         {{{"status", "pending"}}, {{"status", "running"}}, done});
  auto got = client_->DecisionMakers(Context::Background(), "7700000000");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->executives, std::vector<std::string>{"Иванов Иван"});
  EXPECT_TRUE(got->founders.empty());

  EXPECT_EQ(Requests("POST", "/usage/estimate")[0].body,
            R"({"companies":1,"operation_keys":["decision_makers"]})");
  auto creates = Requests("POST", "/datasets");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_TRUE(creates[0].Has("idempotency-key"));
  EXPECT_EQ(Json::parse(creates[0].body), Json::parse(R"({
      "name": "decision_makers",
      "source": {"kind": "enrichment", "operation": "decision_makers"},
      "rows": [{"inn": "7700000000", "site": "", "company_name": ""}],
      "columns": ["decision_makers"],
      "column_params": {"decision_makers": {}}})"));
  EXPECT_EQ(Requests("GET", "/datasets/b1").size(), 3u);
  EXPECT_TRUE(Requests("POST", "/datasets/b1/cancel").empty());
}

TEST_F(EnrichmentTest, StopsEarlyOrFails) {
  struct Case {
    Json estimate;
    Json created;
    Json cell;
    std::string want_error;  // empty: success with no names
    size_t want_creates;
  };
  const Case cases[] = {
      {{{"can_reserve", false}},
       {{"id", "b1"}},
       {{"status", "done"}},
       "недостаточно обогащений или попыток для запуска",
       0},
      {{{"can_reserve", nullptr}}, {{"id", "b1"}}, {{"status", "empty"}}, "", 1},
      {Json::object(), {{"name", "x"}}, {{"status", "done"}}, "сервер не вернул ID результата", 1},
      {Json::object(),
       {{"id", "b1"}},
       {{"status", "error"}},
       "обогащение завершилось ошибкой; результат b1",
       1},
  };
  for (const auto& tc : cases) {
    srv_.Clear();
    Script(tc.estimate, tc.created, {tc.cell});
    auto got = client_->DecisionMakers(Context::Background(), "7700000000");
    if (tc.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_TRUE(got->executives.empty() && got->founders.empty());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), tc.want_error);
    }
    EXPECT_EQ(Requests("POST", "/datasets").size(), tc.want_creates) << tc.want_error;
  }
}

TEST_F(EnrichmentTest, WaitRunsOutWhilePending) {
  Limits limits = client_->GetLimits();
  limits.decision_makers_wait = 300ms;
  client_->SetLimits(limits);
  Script(Json::object(), {{"id", "b1"}}, {{{"status", "running"}}});
  auto got = client_->DecisionMakers(Context::Background(), "7700000000");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "поиск ЛПР ещё идёт; результат b1");
  EXPECT_GE(Requests("GET", "/datasets/b1").size(), 2u);
  EXPECT_TRUE(Requests("POST", "/datasets/b1/cancel").empty());
}

TEST_F(EnrichmentTest, GivingUpCancelsTheServerJobs) {
  auto ctx = Context::Background().WithCancel();
  Script(Json::object(), {{"id", "b1"}}, {{{"status", "pending"}}}, [ctx](int poll) {
    if (poll == 1) ctx.Cancel();  // the caller gives up during the second poll
  });
  auto got = client_->DecisionMakers(ctx, "7700000000");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kCanceled)) << got.error().Message();
  auto cancels = Requests("POST", "/datasets/b1/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].body, R"({"column_id":null})");
  EXPECT_EQ(cancels[0].Header("authorization"), "Bearer tok");
}

}  // namespace
}  // namespace kelpwing::api
