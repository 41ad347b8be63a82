#include "desktop/localtools/localtools.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include "base/random.h"
#include "mcp/nodepeer.h"
#include "net/httplib_server.h"
#include "net/loopback.h"
#include "platform/files.h"

namespace kelpwing::localtools {
namespace {

using base::Context;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

Context testCtx() { return Context::Background().WithTimeout(60s); }

// The backend's dataset endpoints on loopback: boards by id and the boards of each chat.
class Backend {
 public:
  Backend() {
    http_.Server().Get(R"(/datasets/([^/]+))",
                       [this](const httplib::Request& req, httplib::Response& res) {
                         std::lock_guard lock(mu_);
                         auto it = boards_.find(req.matches[1]);
                         if (it == boards_.end()) {
                           res.status = 404;
                           res.set_content(R"({"detail":"not found"})", "application/json");
                           return;
                         }
                         res.set_content(it->second.dump(), "application/json");
                       });
    http_.Server().Get("/datasets", [this](const httplib::Request& req, httplib::Response& res) {
      ++session_calls;
      std::lock_guard lock(mu_);
      Json list = Json::array();
      for (const auto& id : sessions_[req.get_param_value("session_id")])
        list.push_back(boards_[id]);
      res.set_content(list.dump(), "application/json");
    });
    EXPECT_TRUE(http_.Start());
  }
  void Put(const Json& board, const std::string& session = "") {
    std::lock_guard lock(mu_);
    boards_[board["id"].get<std::string>()] = board;
    if (!session.empty()) sessions_[session].push_back(board["id"].get<std::string>());
  }
  std::string URL() const { return http_.URL(); }
  std::atomic<int> session_calls{0};

 private:
  std::mutex mu_;
  std::map<std::string, Json> boards_;
  std::map<std::string, std::vector<std::string>> sessions_;
  net::HttplibServer http_;  // last: stopped first, while the handlers' state is still alive
};

// Collects by writing one value per row that has the network's link column.
class FakeFiller : public LocalFiller {
 public:
  explicit FakeFiller(std::shared_ptr<localstore::Store> store) : store_(std::move(store)) {}
  base::Result<Json> Fill(const Context& ctx, const std::string& dataset_id,
                          const std::string& key) override {
    ++calls;
    if (fail) return base::Fail("сбор сломался");
    if (until_cancelled) {
      // A long fill: one value after another until its call is cancelled, then the row in
      // progress, cut short, like the real filler.
      for (int i = 0; !ctx.Done(); i++) {
        (void)store_->UpsertCell(dataset_id, fmt::format("77010000{:02}", i % 100), key, i);
        ++written;
        ctx.WaitFor(std::chrono::milliseconds(5));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      (void)store_->UpsertCell(dataset_id, "7701009999", key, 1);
      ++written;
      returned = true;
      return Json{{"status", "cancelled"}};
    }
    if (write) (void)store_->UpsertCell(dataset_id, "7701000001", key, 12);
    return reply;
  }
  std::atomic<int> calls{0};
  std::atomic<int> written{0};
  std::atomic<bool> returned{false};
  bool fail = false;
  bool write = true;             // the fill writes one value
  bool until_cancelled = false;  // the fill runs until its call is cancelled
  Json reply = Json{{"status", "done"}, {"message", "собрано 1"}, {"filled", 1}};

 private:
  std::shared_ptr<localstore::Store> store_;
};

class FakeLogin : public SocialLogin {
 public:
  base::Result<Json> CheckLogin(const Context&, const std::string& network) override {
    return Json{{"status", "login_required"}, {"message", "войдите в " + network}};
  }
};

Json board(const std::string& id, const std::string& name, int rows) {
  Json b = {{"id", id},
            {"name", name},
            {"columns",
             {{{"id", "c1"}, {"key", "company_name"}, {"label", "Компания"}},
              {{"id", "c2"}, {"key", "inn"}, {"label", "ИНН"}},
              {{"id", "c3"}, {"key", "site"}, {"label", "Сайт"}}}},
            {"rows", Json::array()}};
  for (int i = 0; i < rows; ++i) {
    b["rows"].push_back(
        {{"id", "r" + std::to_string(i)},
         {"cells",
          {{"company_name", {{"value", "Фирма " + std::to_string(i)}, {"status", "done"}}},
           {"inn", {{"value", std::to_string(7701000001 + i)}, {"status", "done"}}},
           {"site",
            {{"value", i < 7 ? Json("s" + std::to_string(i) + ".ru") : Json()},
             {"status", i < 7 ? "done" : "empty"}}}}}});
  }
  return b;
}

struct Envelope {
  Json body;
  bool is_error = false;
};

class LocalTools : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = stdfs::temp_directory_path() / ("localtools-" + base::RandomHex(6));
    stdfs::create_directories(dir / "home");
    old_home = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", (dir / "home").c_str(), 1);
    store = std::shared_ptr<localstore::Store>(*localstore::Store::Open(dir / "store.db"));
    filler = std::make_shared<FakeFiller>(store);
    emit = std::make_shared<agent::events::Recorder>();
  }
  void TearDown() override {
    client.reset();
    serve_ctx.Cancel();
    serving = {};
    setenv("HOME", old_home.c_str(), 1);
    store.reset();
    stdfs::remove_all(dir);
  }
  // The backend client's limits when set (before start).
  std::optional<api::Limits> api_limits;
  // Starts the tools of a chat and connects an MCP client to them in memory.
  void start(std::string session, std::string board_id, bool with_store = true,
             bool with_filler = true, bool with_login = true, bool with_api = true) {
    std::shared_ptr<api::Client> api_client;
    if (with_api) {
      api_client = api::Client::New(backend.URL(), "token");
      if (api_limits) api_client->SetLimits(*api_limits);
    }
    state = std::make_shared<State>(
        State::Deps{api_client, with_store ? store : nullptr, emit, with_filler ? filler : nullptr,
                    with_login ? std::make_shared<FakeLogin>() : nullptr, std::move(session),
                    std::move(board_id), column_step});
    auto [a, b] = jsonrpc::Pipe();
    serving = std::jthread([this, b = std::move(b), server = NewServer(state)]() mutable {
      (void)server->Serve(serve_ctx, std::move(b));
    });
    auto c = mcp::Client::Connect(testCtx(), mcp::StreamClientTransport(std::move(a)),
                                  {"kelpwing-builtin", "", "1"});
    ASSERT_TRUE(c) << c.error().Message();
    client = std::move(*c);
  }
  Envelope call(const std::string& tool, const Json& args = Json::object(),
                const Context& ctx = testCtx()) {
    auto r = client->CallTool(ctx, tool, args);
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    EXPECT_EQ(r->content.size(), 1u);
    auto j = base::ParseJson(r->content[0]["text"].get<std::string>());
    EXPECT_TRUE(j);
    return {j ? *j : Json(), r->is_error};
  }
  std::function<void(std::string_view)> column_step;  // given to the State by start()
  std::vector<std::string> localKeys(const std::string& ds) {
    std::vector<std::string> out;
    auto cols = store->Columns(ds);
    for (const auto& c : *cols) out.push_back(c.key);
    return out;
  }

  stdfs::path dir;
  std::string old_home;
  Backend backend;
  std::shared_ptr<localstore::Store> store;
  std::shared_ptr<FakeFiller> filler;
  std::shared_ptr<agent::events::Recorder> emit;
  std::shared_ptr<State> state;
  Context serve_ctx = Context::Background().WithCancel();
  std::jthread serving;
  std::unique_ptr<mcp::Client> client;
};

TEST_F(LocalTools, BoardGivenAtStartNeverAsksForTheChatsBoards) {
  backend.Put(board("b1", "Доска", 2));
  start("chat-1", "b1");
  auto e = call("read_local_cells");
  EXPECT_FALSE(e.is_error) << e.body;
  EXPECT_EQ(e.body["status"], "ok");
  EXPECT_EQ(state->DatasetID(testCtx()), "b1");
  EXPECT_EQ(backend.session_calls.load(), 0);
}

TEST_F(LocalTools, BoardCreatedLaterInTheChatIsFound) {
  start("chat-2", "");
  for (const char* tool : {"read_local_cells", "import_social_findings"}) {
    Json args =
        std::string(tool) == "read_local_cells" ? Json::object() : Json{{"files", {"x.jsonl"}}};
    auto e = call(tool, args);
    EXPECT_TRUE(e.is_error);
    EXPECT_EQ(e.body, (Json{{"status", "error"}, {"message", "у чата ещё нет доски"}}));
  }
  EXPECT_EQ(call("collect_social_column", {{"operation_key", "vk_members"}}).body["message"],
            "у чата ещё нет доски — сначала найди компании");
  EXPECT_EQ(call("export_local_table").body["message"], "таблицы ещё нет");
  EXPECT_EQ(state->StateSummary(testCtx()), "");

  backend.Put(board("b2", "Поздняя", 1), "chat-2");
  backend.Put(board("b3", "Третья", 1), "chat-2");
  auto e = call("read_local_cells");
  EXPECT_FALSE(e.is_error) << e.body;
  EXPECT_EQ(state->DatasetID(testCtx()), "b2");
  int calls = backend.session_calls.load();
  EXPECT_EQ(state->DatasetID(testCtx()), "b2");
  EXPECT_EQ(backend.session_calls.load(), calls);  // cached from now on
}

TEST_F(LocalTools, CollectRecordsNewColumnsAndRollbackRemovesOnlyThisTurns) {
  backend.Put(board("b1", "Доска", 3));
  start("chat", "b1");
  // A column from an earlier turn.
  auto first = call("collect_social_column", {{"operation_key", "telegram_members"}});
  EXPECT_FALSE(first.is_error);
  EXPECT_EQ(first.body, (Json{{"status", "done"}, {"message", "собрано 1"}, {"filled", 1}}));
  state->ResetTurn();

  // This turn's column gets no value: the rollback removes it.
  filler->write = false;
  for (int i = 0; i < 2; ++i) {
    auto e = call("collect_social_column", {{"operation_key", "vk_members"}});
    EXPECT_FALSE(e.is_error) << e.body;
  }
  filler->write = true;
  EXPECT_EQ(localKeys("b1"), (std::vector<std::string>{"telegram_members", "vk_members"}));
  EXPECT_EQ(store->Columns("b1")->at(1).label, "ЛПР в VK");
  EXPECT_EQ(store->Columns("b1")->at(1).value_type, "number");
  EXPECT_EQ(state->UndoTurn(testCtx()), 1);
  EXPECT_EQ(localKeys("b1"), (std::vector<std::string>{"telegram_members"}));
  auto cells = store->Cells("b1");
  ASSERT_TRUE(cells);
  for (const auto& c : *cells) EXPECT_NE(c.column_key, "vk_members");
  EXPECT_EQ(state->UndoTurn(testCtx()), 0);

  // A failing collection keeps the column it created, and it stays recorded.
  filler->fail = true;
  auto failed = call("collect_social_column", {{"operation_key", "instagram_lpr"}});
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.body["message"], "сбор сломался");
  EXPECT_EQ(localKeys("b1").size(), 2u);
  state->ResetTurn();
  EXPECT_EQ(state->UndoTurn(testCtx()), 0);
  EXPECT_EQ(localKeys("b1").size(), 2u);

  // A column created in a turn that collected values into it is the user's data: it stays.
  filler->fail = false;
  state->ResetTurn();
  EXPECT_TRUE(call("collect_social_column", {{"operation_key", "vk_members"}}).body.is_object());
  EXPECT_EQ(state->UndoTurn(testCtx()), 0);
  EXPECT_EQ(localKeys("b1"),
            (std::vector<std::string>{"telegram_members", "instagram_lpr", "vk_members"}));

  // The filler's own "error" status is an answer, not a tool failure.
  filler->fail = false;
  filler->reply = Json{{"status", "error"}, {"message", "нет ссылок"}};
  auto own = call("collect_social_column", {{"operation_key", "vk_members"}});
  EXPECT_FALSE(own.is_error);
  EXPECT_EQ(own.body["status"], "error");
}

// A cancelled turn first stops its running fill and waits for it: nothing is written after the
// stop, and what the fill collected stays with its column.
TEST_F(LocalTools, StopCallsCancelsARunningFillAndWaitsForIt) {
  backend.Put(board("b1", "Доска", 3));
  start("chat", "b1");
  filler->until_cancelled = true;
  std::jthread running([&] { call("collect_social_column", {{"operation_key", "vk_members"}}); });
  for (int i = 0; i < 400 && filler->written.load() < 5; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(filler->written.load(), 5);
  EXPECT_TRUE(state->StopCalls(testCtx()));
  EXPECT_TRUE(filler->returned.load());  // StopCalls waited for the fill's last write
  const int written = filler->written.load();
  EXPECT_EQ(state->UndoTurn(testCtx()), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(filler->written.load(), written);
  EXPECT_EQ(localKeys("b1"), (std::vector<std::string>{"vk_members"}));
  running.join();
  // Calls after the stop run as usual.
  filler->until_cancelled = false;
  EXPECT_EQ(call("collect_social_column", {{"operation_key", "vk_members"}}).body["status"],
            "done");
  EXPECT_TRUE(state->StopCalls(testCtx()));  // nothing running
}

TEST_F(LocalTools, ArgumentAndModeErrors) {
  backend.Put(board("b1", "Доска", 1));
  start("chat", "b1", /*with_store=*/false, /*with_filler=*/false, /*with_login=*/false);
  struct Case {
    const char* tool;
    Json args;
    const char* message;
  } cases[] = {
      {"open_social_login", {{"network", "vk"}}, "network должен быть telegram или instagram"},
      {"open_social_login",
       {{"network", "telegram"}},
       "сбор через Chrome в этом режиме недоступен"},
      {"collect_social_column",
       {{"operation_key", "social_lpr"}},
       "здесь собираются только telegram_members, instagram_lpr и vk_members; остальные колонки "
       "добавляет серверный инструмент"},
      {"collect_social_column",
       {{"operation_key", "vk_members"}},
       "локальный сбор в этом режиме недоступен"},
      {"import_social_findings",
       {{"files", Json::array()}},
       "передай files — пути к JSONL-файлам скилла"},
      {"import_social_findings", {{"files", {"a.jsonl"}}}, "локальная база недоступна"},
  };
  for (const auto& c : cases) {
    auto e = call(c.tool, c.args);
    EXPECT_TRUE(e.is_error) << c.tool;
    EXPECT_EQ(e.body, (Json{{"status", "error"}, {"message", c.message}})) << c.tool;
  }
  // Without a store the tools still read the server's board.
  EXPECT_FALSE(call("read_local_cells").is_error);
}

TEST_F(LocalTools, LoginFieldsAreTheAnswer) {
  backend.Put(board("b1", "Доска", 1));
  start("chat", "b1");
  auto e = call("open_social_login", {{"network", "instagram"}});
  EXPECT_FALSE(e.is_error);
  EXPECT_EQ(e.body, (Json{{"status", "login_required"}, {"message", "войдите в instagram"}}));
}

TEST_F(LocalTools, ReadLocalCellsRowKeysAndPaging) {
  Json b = board("b1", "Доска", 260);
  b["rows"][0]["cells"]["inn"]["value"] = "7700000001 ";
  b["rows"][1]["cells"]["inn"]["value"] = "  ";
  b["rows"][2]["cells"].erase("inn");
  // The server calls this column local-only; its values still come from the server.
  b["columns"].push_back(
      {{"id", "c4"}, {"key", "vk_members"}, {"label", "x"}, {"local_only", true}});
  b["rows"][3]["cells"]["vk_members"] = {{"value", 5}, {"status", "done"}};
  backend.Put(b);
  start("chat", "b1");
  ASSERT_TRUE(store->UpsertColumn("b1", "telegram_members", "Участники Telegram", "number"));
  ASSERT_TRUE(store->UpsertColumn("b1", "social_lpr", "ЛПР в соцсетях", "json"));
  ASSERT_TRUE(store->UpsertCell("b1", "7700000001", "telegram_members", 10));
  ASSERT_TRUE(store->UpsertCell("b1", "r1", "telegram_members", 11));
  ASSERT_TRUE(store->UpsertCell("b1", "r2", "social_lpr", Json{{"people", Json::array()}}));
  ASSERT_TRUE(store->UpsertCell("b1", "7701000004", "vk_members", 99));  // not a local column
  for (int i = 10; i < 260; ++i) {
    ASSERT_TRUE(store->UpsertCell("b1", std::to_string(7701000001 + i), "telegram_members", i));
  }

  auto table = state->merge(testCtx(), "b1");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->rows[0].row_key, "7700000001");
  EXPECT_EQ(table->rows[1].row_key, "r1");
  EXPECT_EQ(table->rows[2].row_key, "r2");
  EXPECT_EQ(table->RowMap(table->rows[3])["vk_members"], 5);
  EXPECT_EQ(table->RowMap(table->rows[4])["vk_members"], nullptr);
  EXPECT_FALSE(table->columns[3].local_only);

  auto first = call("read_local_cells", {{"limit", 2}});
  EXPECT_EQ(first.body["columns"], (Json{"telegram_members", "social_lpr"}));
  EXPECT_EQ(first.body["total"], 253);
  EXPECT_EQ(first.body["rows"][0], (Json{{"row_key", "7700000001"},
                                         {"company_name", "Фирма 0"},
                                         {"values", {{"telegram_members", 10}}}}));
  EXPECT_EQ(first.body["rows"][1]["row_key"], "r1");

  struct Case {
    Json args;
    size_t rows;
    int total;
    int offset;
  } cases[] = {
      {Json::object(), 50, 253, 0},
      {{{"limit", 500}}, 200, 253, 0},
      {{{"limit", 0}, {"offset", -3}}, 50, 253, 0},
      {{{"columns", {"social_lpr"}}}, 1, 1, 0},
      {{{"columns", {"social_lpr"}}, {"offset", 10}}, 0, 1, 1},
      {{{"columns", {"nope"}}}, 0, 0, 0},
      {{{"offset", 250}}, 3, 253, 250},
      // Numbers beyond any integer are clamped, not converted blindly.
      {{{"limit", 1e300}}, 200, 253, 0},
      {{{"limit", -1e300}, {"offset", 1e300}}, 0, 253, 253},
      {{{"offset", -1e300}, {"limit", 2.0}}, 2, 253, 0},
  };
  for (const auto& c : cases) {
    auto e = call("read_local_cells", c.args);
    EXPECT_EQ(e.body["rows"].size(), c.rows) << c.args;
    EXPECT_EQ(e.body["total"], c.total) << c.args;
    EXPECT_EQ(e.body["offset"], c.offset) << c.args;
  }
  EXPECT_EQ(call("read_local_cells", {{"columns", {"nope"}}}).body["columns"], Json::array());
}

TEST_F(LocalTools, RowsSharingARowKeyShowTheSameLocalValue) {
  Json b = board("b1", "Доска", 3);
  // Rows 0 and 2 have one INN.
  b["rows"][2]["cells"]["inn"]["value"] = "7701000001";
  backend.Put(b);
  start("chat", "b1");
  ASSERT_TRUE(store->UpsertColumn("b1", "telegram_members", "Участники Telegram", "number"));
  ASSERT_TRUE(store->UpsertCell("b1", "7701000001", "telegram_members", 42));
  auto table = state->merge(testCtx(), "b1");
  ASSERT_TRUE(table);
  int col = table->ColumnIndex("telegram_members");
  ASSERT_GE(col, 0);
  EXPECT_EQ(table->rows[0].values[size_t(col)], 42);
  EXPECT_EQ(table->rows[2].values[size_t(col)], 42);
  auto read = call("read_local_cells");
  ASSERT_EQ(read.body["rows"].size(), 2u);
  EXPECT_EQ(read.body["rows"][0]["values"]["telegram_members"], 42);
  EXPECT_EQ(read.body["rows"][1]["values"]["telegram_members"], 42);
  auto out = call("export_local_table", {{"path", (dir / "dup.csv").string()}});
  ASSERT_FALSE(out.is_error) << out.body;
  std::ifstream f(dir / "dup.csv");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(";42", pos)) != std::string::npos; ++pos) ++n;
  EXPECT_EQ(n, 2u) << text;
}

TEST_F(LocalTools, ConcurrentCollectsCreateAndRecordAColumnOnce) {
  backend.Put(board("b1", "Доска", 3));
  // The first call stops between its check and the column's creation until the second call has
  // either checked too (both would create and record it) or is waiting for the first.
  std::mutex mu;
  std::condition_variable cv;
  int checked = 0;
  bool waited = false;
  column_step = [&](std::string_view step) {
    std::unique_lock lock(mu);
    if (step == "waiting") waited = true;
    if (step == "checked") ++checked;
    cv.notify_all();
    if (step == "checked" && checked == 1) cv.wait(lock, [&] { return waited || checked > 1; });
  };
  start("chat", "b1");
  filler->write = false;  // an empty column, so that the rollback may remove it
  {
    std::vector<std::jthread> calls;
    for (int i = 0; i < 2; ++i) {
      calls.emplace_back([this] {
        auto r =
            client->CallTool(testCtx(), "collect_social_column", {{"operation_key", "vk_members"}});
        EXPECT_TRUE(r && !r->is_error);
      });
    }
  }
  EXPECT_TRUE(waited);
  EXPECT_EQ(checked, 2);
  EXPECT_EQ(localKeys("b1"), std::vector<std::string>{"vk_members"});
  EXPECT_EQ(state->UndoTurn(testCtx()), 1);
  EXPECT_TRUE(localKeys("b1").empty());
}

TEST_F(LocalTools, ImportWithoutAServerClientIsAnError) {
  backend.Put(board("b1", "Доска", 1));
  start("chat", "b1", true, true, true, /*with_api=*/false);
  auto e = call("import_social_findings", {{"files", {"a.jsonl"}}});
  EXPECT_TRUE(e.is_error);
  EXPECT_EQ(e.body, (Json{{"status", "error"}, {"message", "нет клиента сервера"}}));
}

TEST_F(LocalTools, StateSummary) {
  Json b = board("b1", "Доска", 10);
  b["columns"] = Json::array({{{"id", "c3"}, {"key", "site"}, {"label", "Сайт"}}});
  backend.Put(b);
  start("chat", "b1");
  ASSERT_TRUE(store->UpsertColumn("b1", "vk_members", "ЛПР в VK", "number"));
  EXPECT_EQ(state->StateSummary(testCtx()),
            "СОСТОЯНИЕ ДОСКИ ЧАТА: 10 строк; колонки: site(7/10), vk_members(local). Доска уже "
            "есть — не создавай её заново, добавляй только недостающие колонки.");
}

std::string readFile(const stdfs::path& p) {
  auto r = platform::ReadFile(p);
  return r ? *r : "<missing " + p.string() + ">";
}

TEST_F(LocalTools, ExportFilesByteForByte) {
  Json b = {{"id", "b1"},
            {"name", "Кофейни / Москва"},
            {"columns",
             {{{"key", "site"}, {"label", "Сайт"}},
              {{"key", "company_name"}, {"label", "Компания"}},
              {{"key", "revenue_year"}, {"label", " "}},
              {{"key", "note"}, {"label", "Заметка"}}}},
            {"rows",
             {{{"id", "r1"},
               {"cells",
                {{"inn", {{"value", "7701000001"}}},
                 {"site", {{"value", " a.ru"}}},
                 {"company_name", {{"value", "ООО \"Ромашка\"; филиал"}}},
                 {"revenue_year", {{"value", 0.5}}},
                 {"note", {{"value", "два,\nстроки"}}}}}},
              {{"id", "r2"},
               {"cells",
                {{"site", {{"value", "b.ru"}}},
                 {"company_name", {{"value", "Кафе, и всё"}}},
                 {"revenue_year", {{"value", 1e21}}},
                 {"note", {{"value", "\\."}}}}}}}}};
  backend.Put(b);
  start("chat", "b1");
  stdfs::create_directories(dir / "home/Downloads");
  ASSERT_TRUE(store->UpsertColumn("b1", "telegram_members", "Участники Telegram", "number"));
  ASSERT_TRUE(store->UpsertColumn("b1", "social_lpr", "ЛПР в соцсетях", "json"));
  ASSERT_TRUE(store->UpsertCell("b1", "7701000001", "telegram_members", 12));
  ASSERT_TRUE(store->UpsertCell("b1", "7701000001", "social_lpr",
                                Json{{"people",
                                      {{{"name", "Иван"}, {"emails", {"a@x.ru", "b@x.ru"}}},
                                       {{"name", "Пётр"}, {"emails", Json::array()}},
                                       {{"url", "https://vk.com/p"}, {"sources", {"vk"}}}}}}));

  auto plain = call("export_local_table");
  ASSERT_FALSE(plain.is_error) << plain.body;
  auto expected_path = (dir / "home/Downloads/Кофейни___Москва.csv").string();
  EXPECT_EQ(plain.body["status"], "done");
  EXPECT_EQ(plain.body["out_file"], expected_path);
  EXPECT_EQ(plain.body["rows"], 2);
  EXPECT_EQ(plain.body["columns"], (Json{"Сайт", "Компания", "revenue_year", "Заметка",
                                         "Участники Telegram", "ЛПР в соцсетях"}));
  EXPECT_EQ(readFile(expected_path),
            "\xEF\xBB\xBF"
            "Сайт;Компания;revenue_year;Заметка;Участники Telegram;ЛПР в соцсетях\n"
            "\" a.ru\";\"ООО \"\"Ромашка\"\"; филиал\";0.5;\"два,\nстроки\";12;"
            "\"Иван: a@x.ru, b@x.ru; Пётр; https://vk.com/p\"\n"
            "b.ru;Кафе, и всё;1000000000000000000000;\"\\.\";;\n");
  auto events = emit->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (Json{{"status", "saved"}, {"out_file", expected_path}, {"rows", 2}}));

  auto amo = call("export_local_table", {{"amocrm", true}});
  ASSERT_FALSE(amo.is_error);
  EXPECT_EQ(amo.body["out_file"], (dir / "home/Downloads/Кофейни___Москва-amocrm.csv").string());
  EXPECT_EQ(amo.body["columns"], (Json{"Компания", "Web", "Выручка за год", "Заметка",
                                       "Участники Telegram", "ЛПР в соцсетях"}));
  std::string amo_text = readFile(amo.body["out_file"].get<std::string>());
  EXPECT_EQ(amo_text.substr(0, amo_text.find('\n') + 1),
            "\xEF\xBB\xBFКомпания;Web;Выручка за год;Заметка;Участники Telegram;ЛПР в соцсетях\n");
  EXPECT_NE(amo_text.find("\n\"ООО \"\"Ромашка\"\"; филиал\";\" a.ru\";0.5;"), std::string::npos);

  struct PathCase {
    std::string given;
    stdfs::path written;
  } paths[] = {
      {(dir / "out/report.xlsx").string(), dir / "out/report.csv"},
      {(dir / "out/report.CSV").string(), dir / "out/report.CSV"},
      {(dir / "out/noext").string(), dir / "out/noext.csv"},
      {(dir / "out/data.old/report").string(), dir / "out/data.old/report.csv"},
      {"~/nested/deeper/mine.csv", dir / "home/nested/deeper/mine.csv"},
  };
  for (const auto& p : paths) {
    auto e = call("export_local_table", {{"path", p.given}});
    ASSERT_FALSE(e.is_error) << e.body;
    EXPECT_EQ(e.body["out_file"], p.written.string());
    EXPECT_EQ(readFile(p.written), readFile(expected_path)) << p.given;
  }
}

TEST_F(LocalTools, ExportFindsLocalValuesAcrossBatchesOfRows) {
  // More rows than one lookup of local values takes; every third row has a local value, and
  // the last row shares its INN with the first.
  constexpr int kRows = 1201;
  Json b = board("b1", "", kRows);
  b["rows"][kRows - 1]["cells"]["inn"]["value"] = "7701000001";
  backend.Put(b);
  ASSERT_TRUE(store->UpsertColumn("b1", "telegram_members", "Участники Telegram", "number"));
  std::vector<localstore::Cell> cells;
  for (int i = 0; i < kRows; i += 3) {
    cells.push_back({std::to_string(7701000001 + i), "telegram_members", i, "", ""});
  }
  ASSERT_TRUE(store->UpsertCells("b1", cells));
  start("chat", "b1");
  auto r = call("export_local_table", {{"path", (dir / "t.csv").string()}});
  ASSERT_FALSE(r.is_error) << r.body;
  EXPECT_EQ(r.body["rows"], kRows);
  std::istringstream lines(readFile(dir / "t.csv"));
  std::string line;
  std::getline(lines, line);  // the header
  for (int i = 0; i < kRows; ++i) {
    ASSERT_TRUE(std::getline(lines, line)) << i;
    int value_of = i == kRows - 1 ? 0 : i;
    std::string want = value_of % 3 == 0 ? std::to_string(value_of) : "";
    EXPECT_EQ(line.substr(line.rfind(';') + 1), want) << i << ": " << line;
  }
}

TEST_F(LocalTools, ExportDefaultNamesWithoutDownloads) {
  Json b = board("b1", "   ", 1);
  backend.Put(b);
  start("chat", "b1");
  EXPECT_EQ(call("export_local_table").body["out_file"], (dir / "home/leads.csv").string());
  EXPECT_EQ(call("export_local_table", {{"amocrm", true}}).body["out_file"],
            (dir / "home/leads-amocrm.csv").string());
}

TEST_F(LocalTools, ExportOfABoardOverTheAnswerLimitWritesNothing) {
  // The board's answer is one byte over the client's limit for a board (1 MiB here).
  api_limits.emplace();
  api_limits->dataset_answer = size_t{1} << 20;
  Json b = board("b1", "", 1);
  b["name"] = "";
  size_t bare = b.dump().size();
  b["name"] = std::string(api_limits->dataset_answer + 1 - bare, 'x');
  ASSERT_EQ(b.dump().size(), api_limits->dataset_answer + 1);
  backend.Put(b);
  start("chat", "b1");
  stdfs::create_directories(dir / "out");
  { std::ofstream(dir / "out/old.csv") << "older file"; }
  auto e = call("export_local_table", {{"path", (dir / "out/old.csv").string()}});
  ASSERT_TRUE(e.is_error) << e.body;
  EXPECT_NE(e.body.dump().find("1 МиБ"), std::string::npos) << e.body;
  EXPECT_EQ(readFile(dir / "out/old.csv"), "older file");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir / "out"), stdfs::directory_iterator()), 1);

  // At exactly the limit the board is read and written.
  b["name"] = std::string(api_limits->dataset_answer - bare, 'x');
  backend.Put(b);
  auto ok = call("export_local_table", {{"path", (dir / "out/old.csv").string()}});
  ASSERT_FALSE(ok.is_error) << ok.body.dump().substr(0, 300);
  EXPECT_EQ(ok.body["rows"], 1);
  EXPECT_NE(readFile(dir / "out/old.csv"), "older file");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir / "out"), stdfs::directory_iterator()), 1);
}

TEST_F(LocalTools, ExportOfABoardPastTheGeneralAnswerLimit) {
  // A board's answer is read as it arrives: one byte past the limit of every other answer
  // (64 MiB) is exported. 64 MiB read, parsed and written takes more than a minute under
  // ThreadSanitizer on a busy machine.
  Json b = board("b1", "", 1);
  b["name"] = "";
  size_t bare = b.dump().size();
  b["name"] = std::string(api::kMaxAnswer + 1 - bare, 'x');
  ASSERT_EQ(b.dump().size(), api::kMaxAnswer + 1);
  backend.Put(b);
  start("chat", "b1");
  auto ok = call("export_local_table", {{"path", (dir / "big.csv").string()}},
                 Context::Background().WithTimeout(std::chrono::minutes(5)));
  ASSERT_FALSE(ok.is_error) << ok.body.dump().substr(0, 300);
  EXPECT_EQ(ok.body["rows"], 1);
  EXPECT_TRUE(stdfs::exists(dir / "big.csv"));
}

TEST(Export, SafeFilenameAndCellText) {
  std::string long_name(79, 'a');
  long_name += "ж";  // two bytes across the 80-byte limit
  struct Name {
    std::string in, out;
  } names[] = {{"Кофейни / Москва", "Кофейни___Москва"},
               {"  ?!;.  ", "leads"},
               {"", "leads"},
               {"Отчёт (2024)-итог_v2", "Отчёт_(2024)-итог_v2"},
               {"__a b__", "a_b"},
               {"١٢٣ data", "١٢٣_data"},
               {long_name, std::string(79, 'a')},
               {std::string(79, 'b') + " c", std::string(79, 'b')}};
  for (const auto& n : names) EXPECT_EQ(safeFilename(n.in), n.out) << n.in;

  struct Cell {
    Json in;
    std::string out;
  } cells[] = {{nullptr, ""},
               {42, "42"},
               {12.0, "12"},
               {0.5, "0.5"},
               {-1.5e-7, "-0.00000015"},
               {true, "true"},
               {Json{"a", nullptr, "", 3}, "a, 3"},
               {Json{{"name", "Анна"}, {"emails", {"a@x.ru", "b@x.ru"}}}, "Анна: a@x.ru, b@x.ru"},
               {Json{{"name", "Анна"}, {"emails", ""}, {"email", "c@x.ru"}}, "Анна: c@x.ru"},
               {Json{{"name", "Анна"}}, "Анна"},
               {Json{{"url", "https://t.me/x"}, {"sources", {"tg"}}}, "https://t.me/x"},
               {Json{{"b", 2}, {"a", "x"}, {"c", ""}}, "x; 2"},
               {Json{{"people", {{{"name", "A"}}, {{"name", "B"}}}}}, "A; B"}};
  for (const auto& c : cells) EXPECT_EQ(cellText(c.in), c.out) << c.in;

  struct Field {
    std::string in, out;
  } fields[] = {{"plain", "plain"},
                {"a,b", "a,b"},
                {"a;b", "\"a;b\""},
                {" lead", "\" lead\""},
                {"\tx", "\"\tx\""},
                {"\xC2\xA0x", "\"\xC2\xA0x\""},
                {"q\"", "\"q\"\"\""},
                {"r\rn", "\"r\rn\""},
                {"\\.", "\"\\.\""},
                {"\\.x", "\\.x"},
                {"", ""}};
  for (const auto& f : fields) {
    std::string out;
    appendField(out, f.in);
    EXPECT_EQ(out, f.out) << f.in;
  }
}

TEST_F(LocalTools, ImportOpensEveryFileFirst) {
  backend.Put(board("b1", "Доска", 2));
  start("chat", "b1");
  auto good = dir / "good.jsonl";
  std::ofstream(good) << "{\"unrelated\":1}\n";
  auto missing =
      call("import_social_findings", {{"files", {good.string(), (dir / "nope.jsonl").string()}}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.body["message"].get<std::string>().rfind("не удалось открыть nope.jsonl: ", 0),
            0u)
      << missing.body;
  auto ok = call("import_social_findings", {{"files", {good.string()}}});
  ASSERT_FALSE(ok.is_error) << ok.body;
  EXPECT_EQ(ok.body["status"], "imported");
  EXPECT_EQ(ok.body["summary"]["lines"], 1);
  EXPECT_EQ(ok.body["summary"]["skipped"], 1);
}

// A FIFO, a device or a folder given as a findings file is refused at once: opening a FIFO that
// no one writes would hold the call in the kernel, where no cancel reaches it.
TEST_F(LocalTools, ImportRefusesWhatIsNotARegularFile) {
  backend.Put(board("b1", "Доска", 2));
  start("chat", "b1");
  auto fifo = dir / "findings.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo.string(), std::string("/dev/zero"), dir.string()}) {
    SCOPED_TRACE(path);
    auto started = std::chrono::steady_clock::now();
    auto refused = call("import_social_findings", {{"files", {path}}});
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(refused.body["message"].get<std::string>(),
              "не удалось открыть " + std::filesystem::path(path).filename().string() + ": open " +
                  path + ": это не обычный файл (канал, устройство или папка)")
        << refused.body;
  }
}

TEST_F(LocalTools, SdkClientListsAndCallsTheFiveToolsOverHttp) {
  auto interop = mcp::nodepeer::InteropDir(KW_SOURCE_DIR);
  if (interop.empty()) GTEST_SKIP() << "interop/node_modules is not installed";
  backend.Put(board("b1", "Доска", 2));
  start("chat", "b1");
  // Node's fetch reuses connections; one request per connection races with its reuse.
  net::LoopbackServer http(net::LoopbackOptions{.requests_per_connection = 100});
  mcp::Mount(http, "/local/mcp", Handler(state));
  ASSERT_TRUE(http.Start());
  mcp::nodepeer::Process node;
  Json calls = Json::array(
      {{{"name", "open_social_login"}, {"arguments", {{"network", "telegram"}}}},
       {{"name", "collect_social_column"}, {"arguments", {{"operation_key", "vk_members"}}}},
       {{"name", "import_social_findings"}, {"arguments", {{"files", Json::array()}}}},
       {{"name", "read_local_cells"}, {"arguments", {{"limit", 5}}}},
       {{"name", "export_local_table"}, {"arguments", {{"path", (dir / "sdk.csv").string()}}}}});
  ASSERT_TRUE(node.Start(interop, "mcp_client.mjs", {http.URL() + "/local/mcp", calls.dump()}));
  auto out = node.ReadAll(120s);
  ASSERT_TRUE(out);
  ASSERT_EQ(node.Wait(), 0) << *out;
  auto j = base::ParseJson(*out);
  ASSERT_TRUE(j) << *out;
  EXPECT_EQ((*j)["serverVersion"], (Json{{"name", "kelpwing_local"},
                                         {"title", "Kelpwing on this machine"},
                                         {"version", "0.2.0"}}));
  EXPECT_NE(
      (*j)["instructions"].get<std::string>().find("здесь только то, что живёт на этой машине"),
      std::string::npos);
  std::vector<std::string> names;
  for (const auto& t : (*j)["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"open_social_login", "collect_social_column",
                                             "import_social_findings", "read_local_cells",
                                             "export_local_table"}));
  auto& tools = (*j)["tools"];
  EXPECT_EQ(tools[0]["title"], "Проверить вход в соцсеть");
  EXPECT_EQ(tools[0]["inputSchema"]["required"], Json{"network"});
  EXPECT_EQ(tools[2]["inputSchema"]["properties"]["files"]["items"]["type"], "string");
  EXPECT_EQ(tools[3]["inputSchema"]["properties"]["limit"]["type"], "integer");
  EXPECT_FALSE(tools[3]["inputSchema"].contains("required"));
  EXPECT_EQ(tools[4]["inputSchema"]["properties"]["amocrm"]["type"], "boolean");

  auto text = [&](int i) {
    return Json::parse((*j)["results"][i]["content"][0]["text"].get<std::string>());
  };
  EXPECT_EQ(text(0)["status"], "login_required");
  EXPECT_EQ(text(1)["status"], "done");
  EXPECT_EQ((*j)["results"][2]["isError"], true);
  EXPECT_EQ(text(3)["total"], 1);
  EXPECT_EQ(text(4)["out_file"], (dir / "sdk.csv").string());
  EXPECT_TRUE(stdfs::exists(dir / "sdk.csv"));
}

}  // namespace
}  // namespace kelpwing::localtools
