// The headless frame, end to end: the real executable with a temporary home folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "app/headless_internal.h"
#include "app/run_program_test.h"
#include "base/chan.h"
#include "base/json.h"
#include "desktop/localstore/localstore.h"
#include "platform/signals.h"

namespace kelpwing::app {
namespace {

namespace fs = std::filesystem;
using base::Json;

using testing::RunKelpwing;

class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("kw-home-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path home_;
};

TEST_F(HeadlessTest, GetLocalCellsOnEmptyHome) {
  auto r = RunKelpwing({R"({"command":"get_local_cells","dataset_id":"b1"})"}, home_);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"cells\":[],\"dataset_id\":\"b1\",\"status\":\"local_cells\"}\n");
  EXPECT_EQ(r.err, "");
  struct stat st {};
  ASSERT_EQ(::stat((home_ / ".kelpwing").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::exists(home_ / ".kelpwing" / "rizizided.db"));
}

// An unknown member holding a number beyond a double's range is ignored like any other.
TEST_F(HeadlessTest, UnknownMemberBeyondADoublesRangeIsIgnored) {
  auto r = RunKelpwing(
      {R"({"command":"get_local_cells","dataset_id":"b1","extra":1e400,"more":[-1E999]})"}, home_);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "{\"cells\":[],\"dataset_id\":\"b1\",\"status\":\"local_cells\"}\n");
}

// With HOME naming a folder that is not there, the command fails with the reason and the path is
// not made.
TEST_F(HeadlessTest, MissingHomeFolderIsAnErrorNotAPathToMake) {
  fs::path missing = home_ / "nonexistent" / "x";
  auto r = RunKelpwing({R"({"command":"get_local_cells","dataset_id":"b1"})"}, missing);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("не найдена — папку данных .kelpwing негде создать"), std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(home_ / "nonexistent"));
}

TEST_F(HeadlessTest, ClosedStandardOutputMeansTheControllerIsGone) {
  // The command would succeed, but nobody reads its events: exit 1, not death by SIGPIPE.
  auto r = RunKelpwing({R"({"command":"get_local_cells","dataset_id":"b1"})"}, home_,
                       {.stdout_closed = true});
  EXPECT_EQ(r.exit_code, 1) << r.err;
}

// The libraries the dynamic loader opened in a run, from its own trace (LD_DEBUG=files).
std::vector<std::string> loadedLibraries(const std::string& trace) {
  std::vector<std::string> out;
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    auto at = line.find("file=");
    if (at == std::string::npos || line.find("generating link map") == std::string::npos) continue;
    auto end = line.find_first_of(" \t[", at + 5);
    out.push_back(line.substr(at + 5, end == std::string::npos ? end : end - at - 5));
  }
  return out;
}

bool isWindowLibrary(const std::string& lib) {
  for (const char* part : {"kelpwing-window", "libgtk", "libgdk", "libwebkit", "libjavascriptcore",
                           "libsoup", "libcairo", "libpango", "libX11"}) {
    if (lib.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST_F(HeadlessTest, HeadlessRunLoadsNoWindowLibrary) {
  auto headless = RunKelpwing({R"({"command":"get_local_cells","dataset_id":"b1"})"}, home_,
                              {.extra_env = {"LD_DEBUG=files"}});
  ASSERT_EQ(headless.exit_code, 0) << headless.err;
  auto libs = loadedLibraries(headless.err);
  EXPECT_FALSE(libs.empty()) << "no loader trace:\n" << headless.err;
  for (const auto& lib : libs) EXPECT_FALSE(isWindowLibrary(lib)) << lib;
  // Nor libcurl and its thirty dependencies: a command that stays on this machine never opens
  // the network library (commands that go online open it on their first request).
  for (const auto& lib : libs) EXPECT_EQ(lib.find("libcurl"), std::string::npos) << lib;
  // Nor the loopback module with cpp-httplib and the TLS libraries it is built with: only a
  // command that starts a local server opens them.
  for (const auto& lib : libs) {
    for (const char* name : {"kelpwing-loopback", "libcpp-httplib", "libssl", "libcrypto"}) {
      EXPECT_EQ(lib.find(name), std::string::npos) << lib;
    }
  }

  // The window mode (here without a display, so it stops at once) does load them: the check
  // above sees what it looks for.
  auto window = RunKelpwing({}, home_, {.extra_env = {"LD_DEBUG=files"}});
  EXPECT_EQ(window.exit_code, 1);
  auto window_libs = loadedLibraries(window.err);
  EXPECT_TRUE(std::any_of(window_libs.begin(), window_libs.end(), [](const std::string& l) {
    return l.find("kelpwing-window") != std::string::npos;
  }));
  EXPECT_TRUE(std::any_of(window_libs.begin(), window_libs.end(), [](const std::string& l) {
    return l.find("libwebkit") != std::string::npos;
  }));
}

TEST_F(HeadlessTest, FailureTable) {
  struct Case {
    std::string arg;
    int exit_code;
    std::string line;
  };
  const Case cases[] = {
      {"{", 2, R"({"message":"Команда не разобралась: )"},
      {R"({"command":5})", 2,
       R"({"message":"Команда не разобралась: command должна быть текстом, а не 5","status":"error"})"},
      {R"({"COMMAND":["get_local_cells"]})", 2,
       R"({"message":"Команда не разобралась: command должна быть текстом, а не [\"get_local_cells\"]","status":"error"})"},
      {R"({"command":null})", 1, R"({"message":"Неизвестная команда \"\".","status":"error"})"},
      {R"({"a":)" + std::string(10000, '[') + std::string(10000, ']') + "}", 2,
       R"({"message":"Команда не разобралась: JSON nests deeper than 512 levels","status":"error"})"},
      {R"({"command":"GET_LOCAL_CELLS"})", 1,
       R"({"message":"Неизвестная команда \"GET_LOCAL_CELLS\".","status":"error"})"},
      {R"({"dataset_id":"b1"})", 1, R"({"message":"Неизвестная команда \"\".","status":"error"})"},
      {R"({"command":"get_local_cells","dataset_id":5})", 1,
       R"({"message":"Не передан dataset_id.","status":"error"})"},
      {R"({"command":"get_local_cells","dataset_id":""})", 1,
       R"({"message":"Не передан dataset_id.","status":"error"})"},
      {R"({"Command":"get_local_cells","DATASET_ID":"b2"})", 0,
       R"({"cells":[],"dataset_id":"b2","status":"local_cells"})"},
      {"  "
       R"({"command":"get_local_cells","dataset_id":"b3"})",
       0, R"({"cells":[],"dataset_id":"b3","status":"local_cells"})"},
  };
  for (const auto& c : cases) {
    auto r = RunKelpwing({c.arg}, home_);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.arg;
    EXPECT_EQ(r.out.rfind(c.line, 0), 0u) << c.arg << " -> " << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << c.arg;
    EXPECT_EQ(r.err, "") << c.arg;
  }
}

TEST_F(HeadlessTest, StoreThatCannotBeOpened) {
  // The data folder's place is taken by a file.
  { std::ofstream(home_ / ".kelpwing") << "x"; }
  auto r = RunKelpwing({R"({"command":"get_local_cells","dataset_id":"b1"})"}, home_);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.rfind(R"({"message":"Локальное хранилище недоступно: )", 0), 0u) << r.out;
}

TEST_F(HeadlessTest, CellsWrittenByAnotherProgramReadBack) {
  {
    fs::create_directories(home_ / ".kelpwing");
    auto s = localstore::Store::Open(home_ / ".kelpwing" / "rizizided.db");
    ASSERT_TRUE(s);
  }
  std::string db = (home_ / ".kelpwing" / "rizizided.db").string();
  std::string sql =
      "INSERT INTO local_cells (dataset_id,row_key,column_key,value_json,status,source,updated_at) "
      "VALUES ('b1','7701234567','telegram_members','5','done','local',1.5),"
      "('b1','r2','social_lpr','{\"people\":[],\"checks\":[]}','done','grelkin',2),"
      "('b1','r3','note','not json',NULL,NULL,3);";
  { std::ofstream(home_ / "cells.sql") << sql; }
  ASSERT_EQ(
      std::system(("sqlite3 '" + db + "' < '" + (home_ / "cells.sql").string() + "'").c_str()), 0);
  auto r = RunKelpwing({R"({"command":"get_local_cells","dataset_id":"b1"})"}, home_);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  auto j = Json::parse(r.out);
  ASSERT_EQ(j["cells"].size(), 3u);
  std::map<std::string, Json> by_row;
  for (auto& c : j["cells"]) by_row[c["row_key"]] = c;
  EXPECT_EQ(by_row["7701234567"]["value"], 5);
  EXPECT_EQ(by_row["r2"]["value"], Json::parse(R"({"people":[],"checks":[]})"));
  EXPECT_EQ(by_row["r2"]["source"], "grelkin");
  EXPECT_EQ(by_row["r3"]["value"], "not json");
  EXPECT_EQ(by_row["r3"]["status"], "");
}

TEST_F(HeadlessTest, LocalCellsLineIsTheOneTheWholeTreeGave) {
  // Values another program may have stored: texts to escape, invalid UTF-8, JSON to re-encode,
  // text that is not JSON, JSON nested too deeply to keep as JSON, NULLs.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const std::vector<std::array<std::optional<std::string>, 5>> rows = {
      {"7701234567", "telegram_members", "5", "done", "local"},
      {"ООО «Ромашка»", "note", "\"строка\u2028 и \xe2\x80\xa9\"", "done", "grelkin"},
      {"r\"q\\b\x01", "a<b>&c", "\"<script>&\"", std::nullopt, std::nullopt},
      {"bad\xff\xfeutf8", "v", "\"\xff\xc3\"", "done", "local"},
      {"r4", "floats", "[3.0,-0.0,1e2,0.5,12345678901234567890,1e300]", "done", "local"},
      {"r5", "obj", "{\"b\":1,\"a\":[{\"z\":null,\"y\":\"\\u2029\"}],\"c\":true}", "done", "x"},
      {"r6", "raw", "not json \xe2\x80\xa8 \xff", "done", "local"},
      {"r7", "null", std::nullopt, "pending", "local"},
      {"r8", "deep", deep, "done", "local"},
      {"r9", "deep_in_text", "\"" + deep + "\"", "done", "local"},
      // Values already in the line's form, copied as they stand, and near misses that are not.
      {"r10", "as_written", R"({"a":[1,0.5,1e+300,"\u2028\n"],"b":{},"c":"Привет"})", "done", "l"},
      {"r11", "near", R"({"b":1,"a":2})", "done", "local"},
      {"r12", "near", R"({"a":1,"a":2})", "done", "local"},
      {"r13", "near", "-0", "done", "local"},
      {"r14", "near", R"("\u00e9\/")", "done", "local"},
      {"r15", "near", R"({"\u0062":1,"a":2})", "done", "local"},
      {"r16", "near", " 5", "done", "local"},
      {"r17", "near", "", "done", "local"},
  };
  auto path = home_ / "cells.db";
  auto store = localstore::Store::Open(path);
  ASSERT_TRUE(store);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO local_cells (dataset_id, row_key, column_key, "
                                 "value_json, status, source) VALUES ('b1', ?, ?, ?, ?, ?)",
                                 -1, &st, nullptr),
              SQLITE_OK);
    for (const auto& r : rows) {
      for (int i = 0; i < 5; ++i) {
        if (r[size_t(i)]) {
          sqlite3_bind_text(st, i + 1, r[size_t(i)]->data(), int(r[size_t(i)]->size()),
                            SQLITE_TRANSIENT);
        } else {
          sqlite3_bind_null(st, i + 1);
        }
      }
      ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  // A board whose line goes out in several pieces.
  std::vector<localstore::Cell> many;
  for (int i = 0; i < 30000; ++i) {
    many.push_back({"77" + std::to_string(10000000 + i / 4), "col" + std::to_string(i % 4),
                    i % 3 == 0 ? Json(i) : Json{{"n", i}, {"t", "строка"}}, "", ""});
  }
  ASSERT_TRUE((*store)->UpsertCells("big", many));
  for (const std::string id : {"b1", "none", "ид\u2028", "big"}) {
    auto cells = (*store)->Cells(id);
    ASSERT_TRUE(cells);
    Json whole = Json::object();
    whole["dataset_id"] = id;
    whole["cells"] = localstore::CellsJson(std::move(*cells));
    std::string want = base::ToLine(agent::events::Emitter::StatusObject("local_cells", whole));

    std::vector<std::string> lines;
    agent::ndjson::Emitter em([&](std::string_view l) { lines.emplace_back(l); });
    ASSERT_TRUE(writeLocalCells(base::Context::Background(), **store, id, em));
    if (id == "big") {
      ASSERT_GT(lines.size(), 1u);
    } else {
      ASSERT_EQ(lines.size(), 1u);
    }
    std::string line;
    for (const auto& piece : lines) line += piece;
    EXPECT_EQ(line, want + "\n");
    size_t count = id == "b1" ? rows.size() : id == "big" ? many.size() : 0;
    EXPECT_EQ(Json::parse(line)["cells"].size(), count);
  }
}

TEST(HeadlessDispatch, InProcessTableAndCancellation) {
  std::vector<std::string> lines;
  agent::ndjson::Emitter em([&](std::string_view l) { lines.emplace_back(l); });
  CommandTable table{
      {"wait", [](const base::Context& ctx, const base::Json&, agent::ndjson::Emitter& e) {
         ctx.Wait();
         e.Status("stopped");
         return base::Status{};
       }}};
  auto ctx = base::Context::Background().WithCancel();
  std::jthread t([&] { ctx.Cancel(); });
  EXPECT_TRUE(dispatchHeadless(ctx, "wait", base::Json::object(), em, table));
  EXPECT_FALSE(dispatchHeadless(ctx, "nope", base::Json::object(), em, table));
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "{\"status\":\"stopped\"}\n",
                "{\"message\":\"Неизвестная команда \\\"nope\\\".\",\"status\":\"error\"}\n"}));
}

TEST(HeadlessRun, InterruptSignalCancelsTheRunningCommand) {
  // A child process with one thread, as main sets it up: the signals blocked before any other
  // thread starts, a watcher that takes them, and a command that waits until it is cancelled.
  int started[2], out[2];
  ASSERT_EQ(::pipe(started), 0);
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    platform::PrepareSignals();
    CommandTable table{
        {"wait", [&](const base::Context& ctx, const base::Json&, agent::ndjson::Emitter& e) {
           char b = 1;
           (void)!::write(started[1], &b, 1);
           ctx.Wait();
           e.Error("остановлено");
           return base::Status(base::Fail(*ctx.Err()));
         }}};
    int code = RunHeadless(R"({"command":"wait"})", out[1], table);
    ::_exit(code);
  }
  ::close(started[1]);
  ::close(out[1]);
  char b = 0;
  ASSERT_EQ(::read(started[0], &b, 1), 1);
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  std::string lines;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) lines.append(buf, size_t(n));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(started[0]);
  ::close(out[0]);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), kExitFailed);
  EXPECT_EQ(lines, "{\"message\":\"остановлено\",\"status\":\"error\"}\n");
}

TEST(HeadlessMode, ArgumentSelection) {
  EXPECT_TRUE(IsHeadlessArgument("{}"));
  EXPECT_TRUE(IsHeadlessArgument("  \t{\"command\":1}"));
  EXPECT_FALSE(IsHeadlessArgument(""));
  EXPECT_FALSE(IsHeadlessArgument("   "));
  EXPECT_FALSE(IsHeadlessArgument("C:\\Users\\file.csv"));
  EXPECT_FALSE(IsHeadlessArgument("[1]"));
}

}  // namespace
}  // namespace kelpwing::app
