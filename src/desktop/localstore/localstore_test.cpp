#include "desktop/localstore/localstore.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace kelpwing::localstore {
namespace {

namespace fs = std::filesystem;

class LocalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kw-store-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "store.db";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Store> open() {
    auto s = Store::Open(path_);
    EXPECT_TRUE(s) << s.error().Message();
    return std::move(*s);
  }

  // Runs SQL straight on the file, as another program would.
  void rawExec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
  }

  fs::path dir_, path_;
};

TEST_F(LocalStoreTest, OpenWithEmptyPathCreatesOwnerOnlyDataFolderAndSchema) {
  std::string old = std::getenv("HOME");
  ::setenv("HOME", dir_.c_str(), 1);
  auto store = Store::Open();
  auto again = Store::Open();
  ::setenv("HOME", old.c_str(), 1);
  ASSERT_TRUE(store && again);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / ".kelpwing").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  path_ = dir_ / ".kelpwing" / "rizizided.db";
  ASSERT_TRUE(fs::exists(path_));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master "
                     "WHERE type='table' ORDER BY name)",
                     -1, &q, nullptr);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)),
               "agent_sessions,decision_makers,local_cells,local_columns,local_rows");
  sqlite3_finalize(q);
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &q, nullptr);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(q, 0)), "wal");
  sqlite3_finalize(q);
  sqlite3_close(db);
}

TEST_F(LocalStoreTest, UpsertCellDefaultsAndReplaces) {
  auto s = open();
  ASSERT_TRUE(s->UpsertCell("b1", "7701", "telegram_members", 3));
  auto cells = *s->Cells("b1");
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_EQ(cells[0].status, "done");
  EXPECT_EQ(cells[0].source, "local");
  EXPECT_TRUE(cells[0].value.is_number());
  EXPECT_EQ(cells[0].value.get<double>(), 3.0);
  ASSERT_TRUE(s->UpsertCell("b1", "7701", "telegram_members", 12, "pending", "grelkin"));
  cells = *s->Cells("b1");
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_EQ(cells[0].value.get<double>(), 12.0);
  EXPECT_EQ(cells[0].status, "pending");
  EXPECT_EQ(cells[0].source, "grelkin");
  EXPECT_TRUE(s->Cells("unknown")->empty());
}

// Decision makers are kept per board and INN: an empty list is an answer too (nobody to look
// for), distinct from never asked.
TEST_F(LocalStoreTest, DecisionMakersKeptPerBoardAndINN) {
  auto s = open();
  using People = std::vector<std::string>;
  EXPECT_EQ(*s->DecisionMakers("b1", "7701"), std::nullopt);
  ASSERT_TRUE(s->SetDecisionMakers("b1", "7701", {"Иванов Иван", "Петрова \"Анна\""}));
  ASSERT_TRUE(s->SetDecisionMakers("b1", "7702", {}));
  EXPECT_EQ(*s->DecisionMakers("b1", "7701"), (People{"Иванов Иван", "Петрова \"Анна\""}));
  EXPECT_EQ(*s->DecisionMakers("b1", "7702"), People{});
  EXPECT_EQ(*s->DecisionMakers("b2", "7701"), std::nullopt);
  ASSERT_TRUE(s->SetDecisionMakers("b1", "7701", {"Сидоров Пётр"}));
  EXPECT_EQ(*s->DecisionMakers("b1", "7701"), People{"Сидоров Пётр"});
}

TEST_F(LocalStoreTest, ValueConvention) {
  auto s = open();
  ASSERT_TRUE(s->UpsertCell("b", "r1", "c", "abc"));
  ASSERT_TRUE(s->UpsertCell("b", "r2", "c", nullptr));
  ASSERT_TRUE(s->UpsertCell("b", "r3", "c", Json{{"people", Json::array({"Иван"})}, {"n", 2}}));
  rawExec(
      "INSERT INTO local_cells (dataset_id, row_key, column_key, value_json) "
      "VALUES ('b', 'r4', 'c', 'abc'), ('b', 'r5', 'c', NULL)");
  auto m = *s->CellMap("b");
  EXPECT_EQ(m.at({"r1", "c"}).value, "abc");
  EXPECT_TRUE(m.at({"r2", "c"}).value.is_null());
  EXPECT_EQ(m.at({"r3", "c"}).value["people"][0], "Иван");
  EXPECT_EQ(m.at({"r3", "c"}).value["n"].get<double>(), 2.0);
  EXPECT_EQ(m.at({"r4", "c"}).value, "abc");  // not JSON: the raw text
  EXPECT_TRUE(m.at({"r5", "c"}).value.is_null());
  EXPECT_EQ(m.at({"r5", "c"}).status, "done");  // the column default
  EXPECT_EQ(m.at({"r5", "c"}).source, "");      // NULL read as empty text
}

TEST_F(LocalStoreTest, UpdatedAtMovesForward) {
  auto s = open();
  ASSERT_TRUE(s->UpsertCell("b", "r", "c", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(s->UpsertCell("b", "r", "c", 2));
  sqlite3* db = nullptr;
  sqlite3_open(path_.c_str(), &db);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*), max(updated_at) FROM local_cells", -1, &q, nullptr);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(q, 0), 1);
  double at = sqlite3_column_double(q, 1);
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(at, now, 5.0);
  EXPECT_NE(at, std::floor(at));  // keeps the sub-second part
  sqlite3_finalize(q);
  sqlite3_close(db);
}

TEST_F(LocalStoreTest, ColumnPositionsAndOrder) {
  auto s = open();
  ASSERT_TRUE(s->UpsertColumn("b", "telegram_members", "Участники Telegram", "number"));
  ASSERT_TRUE(s->UpsertColumn("b", "instagram_lpr", "ЛПР в Instagram", "number"));
  ASSERT_TRUE(s->UpsertColumn("other", "x", "X", "json"));
  ASSERT_TRUE(s->DeleteColumn("b", "instagram_lpr"));
  ASSERT_TRUE(s->UpsertColumn("b", "vk_members", "ЛПР в VK", "number"));      // gets position 2
  ASSERT_TRUE(s->UpsertColumn("b", "telegram_members", "Telegram", "json"));  // keeps position 1
  rawExec(
      "INSERT INTO local_columns (dataset_id, key, position, local_only) VALUES "
      "('b', 'aaa', 2, NULL)");  // equal position: key order decides
  auto cols = *s->Columns("b");
  ASSERT_EQ(cols.size(), 3u);
  EXPECT_EQ(cols[0].key, "telegram_members");
  EXPECT_EQ(cols[0].label, "Telegram");
  EXPECT_EQ(cols[0].value_type, "json");
  EXPECT_EQ(cols[1].key, "aaa");
  EXPECT_TRUE(cols[1].local_only);
  EXPECT_EQ(cols[1].label, "");
  EXPECT_EQ(cols[2].key, "vk_members");
  Json j = cols[2];
  EXPECT_EQ(
      j, Json::parse(
             R"({"key":"vk_members","label":"ЛПР в VK","value_type":"number","local_only":true})"));
}

TEST_F(LocalStoreTest, DeleteColumnRemovesOnlyItsCells) {
  auto s = open();
  ASSERT_TRUE(s->UpsertColumn("b", "c1", "C1", "number"));
  ASSERT_TRUE(s->UpsertCell("b", "r1", "c1", 1));
  ASSERT_TRUE(s->UpsertCell("b", "r2", "c1", 2));
  ASSERT_TRUE(s->UpsertCell("b", "r1", "c2", 3));
  ASSERT_TRUE(s->UpsertCell("other", "r1", "c1", 4));
  ASSERT_TRUE(s->DeleteColumn("b", "c1"));
  auto b = *s->Cells("b");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].column_key, "c2");
  EXPECT_EQ(s->Cells("other")->size(), 1u);
  EXPECT_TRUE(s->Columns("b")->empty());
}

TEST_F(LocalStoreTest, CellsOfSomeRowsOnly) {
  auto s = open();
  std::vector<Cell> cells;
  for (int i = 0; i < 1200; ++i) {
    cells.push_back({"r" + std::to_string(i), "c1", i, "", ""});
    cells.push_back({"r" + std::to_string(i), "c2", "x", "", ""});
  }
  ASSERT_TRUE(s->UpsertCells("b", cells));
  ASSERT_TRUE(s->UpsertCell("other", "r1", "c1", -1));
  auto read = [&](const std::vector<std::string_view>& keys) {
    std::map<std::string, std::string> got;
    auto st = s->EachCellOfRows("b", keys, [&](const StoredCellView& c) {
      got[std::string(c.row_key) + "/" + std::string(c.column_key)] =
          std::string(c.value_json.value_or("NULL"));
      return base::Status();
    });
    EXPECT_TRUE(st) << st.error().Message();
    return got;
  };
  // Rows asked for twice or absent, and another board's row of the same key.
  EXPECT_EQ(read({"r1", "r1199", "r1", "nope"}),
            (std::map<std::string, std::string>{
                {"r1/c1", "1"}, {"r1/c2", "\"x\""}, {"r1199/c1", "1199"}, {"r1199/c2", "\"x\""}}));
  EXPECT_TRUE(read({}).empty());
  // A full batch, and one row more than a batch is refused.
  std::vector<std::string> names;
  for (size_t i = 0; i <= Store::kRowsPerLookup; ++i) names.push_back("r" + std::to_string(i));
  std::vector<std::string_view> keys(names.begin(), names.end() - 1);
  EXPECT_EQ(read(keys).size(), 2 * Store::kRowsPerLookup);
  keys.push_back(names.back());
  EXPECT_FALSE(s->EachCellOfRows("b", keys, [](const StoredCellView&) { return base::Status(); }));
}

TEST_F(LocalStoreTest, SchemaFailureIsWrapped) {
  // An index holding the name of a table: CREATE TABLE IF NOT EXISTS fails on it.
  rawExec("CREATE TABLE t (x); CREATE INDEX local_cells ON t (x)");
  auto s = Store::Open(path_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message().rfind("схема локального хранилища: ", 0), 0u)
      << s.error().Message();
}

TEST_F(LocalStoreTest, ManyThreadsShareOneStore) {
  auto s = open();
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 6; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          ASSERT_TRUE(s->UpsertCell("b", std::to_string(t) + "-" + std::to_string(i), "c", i));
          if (i % 50 == 0) {
            ASSERT_TRUE(s->Cells("b"));
          }
        }
      });
    }
  }
  EXPECT_EQ(s->Cells("b")->size(), 1200u);
}

TEST_F(LocalStoreTest, TwoProcessesUpsertingAtOnceLoseNothing) {
  open();  // create the file and schema first
  // Each child commits back to back, waiting for the disk each time; SQLite's write lock is
  // polled, so one child may keep the other out for most of its run, which under a loaded
  // machine can outlast the usual 5 s wait. What is tested here is that no write is lost, so the
  // children wait as long as a whole run may take.
  StoreOptions patient{.busy_timeout = std::chrono::minutes(5)};
  std::vector<pid_t> kids;
  for (int p = 0; p < 2; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto fail = [](int code, const base::Error& e) {
        std::fprintf(stderr, "child: %s\n", e.Message().c_str());
        ::_exit(code);
      };
      auto s = Store::Open(path_, patient);
      if (!s) fail(3, s.error());
      for (int i = 0; i < 500; ++i) {
        auto st = (*s)->UpsertCell("b", std::to_string(p) + "-" + std::to_string(i), "c", i);
        if (!st) fail(4, st.error());
        if (st = (*s)->UpsertCell("b", "shared", "c", p); !st) fail(5, st.error());
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  auto cells = *open()->Cells("b");
  EXPECT_EQ(cells.size(), 1001u);
}

TEST_F(LocalStoreTest, OverDeepStoredValueReadsAsItsText) {
  auto s = open();
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  rawExec(
      "INSERT INTO local_cells (dataset_id, row_key, column_key, value_json) "
      "VALUES ('b', 'r1', 'c', '" +
      deep + "')");
  auto cells = s->Cells("b");
  ASSERT_TRUE(cells) << cells.error().Message();
  ASSERT_EQ(cells->size(), 1u);
  EXPECT_EQ((*cells)[0].value, deep);
  // The answer of get_local_cells can be written out.
  EXPECT_NE(base::Dump(CellsJson(std::move(*cells))).find(deep), std::string::npos);
}

TEST_F(LocalStoreTest, UseAfterCloseFailsEveryOperation) {
  auto s = open();
  s->Close();
  auto cells = s->Cells("b");
  ASSERT_FALSE(cells);
  EXPECT_EQ(cells.error().Message(), "локальное хранилище закрыто");
  EXPECT_FALSE(s->CellMap("b"));
  EXPECT_FALSE(s->Columns("b"));
  EXPECT_FALSE(s->UpsertCell("b", "r", "c", 1));
  EXPECT_FALSE(s->UpsertCells("b", {Cell{"r", "c", 1, "", ""}}));
  EXPECT_FALSE(s->UpsertColumn("b", "c", "C", "number"));
  EXPECT_FALSE(s->DeleteColumn("b", "c"));
}

TEST_F(LocalStoreTest, FolderRemovedUnderTheStoreGivesErrorsNotCrashes) {
  auto s = open();
  ASSERT_TRUE(s->UpsertCell("b", "r", "c", 1));
  fs::remove_all(dir_);
  // Calls at once need further connections, which cannot open now: each call either works on a
  // pooled connection or fails with the reason.
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          auto cells = s->Cells("b");
          if (!cells) {
            EXPECT_FALSE(cells.error().Message().empty());
            ++failed;
          }
          if (auto st = s->UpsertCell("b", "r", "c", i); !st) ++failed;
        }
      });
    }
  }
  // A store opened on the removed folder cannot open its connection.
  auto again = Store::Open(path_);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Message().find(path_.string()), std::string::npos);
}

TEST_F(LocalStoreTest, UpsertCellsWritesAllOrNothing) {
  auto s = open();
  std::vector<Cell> cells;
  for (int i = 0; i < 3000; ++i) cells.push_back({"r" + std::to_string(i), "c", i, "", ""});
  ASSERT_TRUE(s->UpsertCells("b", cells));
  EXPECT_EQ(s->Cells("b")->size(), 3000u);
  EXPECT_EQ(s->CellMap("b")->at({"r7", "c"}).source, "local");
  // A failure on the last cell (a trigger refuses it) leaves none of the batch written.
  rawExec(
      "CREATE TRIGGER refuse BEFORE INSERT ON local_cells WHEN NEW.row_key = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  std::vector<Cell> batch = {
      {"x1", "c", 1, "", ""}, {"x2", "c", 2, "", ""}, {"bad", "c", 3, "", ""}};
  auto st = s->UpsertCells("b", batch);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "refused");
  EXPECT_EQ(s->Cells("b")->size(), 3000u);
  // The connection is usable afterwards.
  EXPECT_TRUE(s->UpsertCells("b", {Cell{"x1", "c", 1, "", ""}}));
}

// Every connection opened in this process after registration, so a test can look at the
// store's own connections.
std::vector<sqlite3*> g_opened;
int recordConnection(sqlite3* db, char**, const sqlite3_api_routines*) {
  g_opened.push_back(db);
  return SQLITE_OK;
}

TEST_F(LocalStoreTest, KeepsSQLiteDefaultDurability) {
  g_opened.clear();
  ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(recordConnection)), SQLITE_OK);
  auto s = open();
  sqlite3_reset_auto_extension();
  ASSERT_TRUE(s->UpsertCell("b", "r", "c", 1));
  ASSERT_EQ(g_opened.size(), 1u);
  // The store's idle connection: synchronous is FULL (2), the journal WAL.
  for (auto [sql, want] : {std::pair{"PRAGMA synchronous", "2"}, {"PRAGMA journal_mode", "wal"}}) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(g_opened[0], sql, -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), want) << sql;
    sqlite3_finalize(st);
  }
}

}  // namespace

// The agent session kept for a chat: none at first, the one set, the latest after a second set,
// per chat and agent.
TEST(AgentSessions, KeptPerChatAndAgent) {
  auto dir = fs::temp_directory_path() / ("kw-agent-sessions-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto store = Store::Open(dir / "s.db");
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ((*store)->AgentSession("chat_1", "codex").value_or("x"), "");
  ASSERT_TRUE((*store)->SetAgentSession("chat_1", "codex", "s-1"));
  ASSERT_TRUE((*store)->SetAgentSession("chat_1", "claude", "c-1"));
  ASSERT_TRUE((*store)->SetAgentSession("chat_1", "codex", "s-2"));
  EXPECT_EQ((*store)->AgentSession("chat_1", "codex").value_or(""), "s-2");
  EXPECT_EQ((*store)->AgentSession("chat_1", "claude").value_or(""), "c-1");
  EXPECT_EQ((*store)->AgentSession("chat_2", "codex").value_or("x"), "");
  (*store)->Close();
  fs::remove_all(dir);
}

}  // namespace kelpwing::localstore
