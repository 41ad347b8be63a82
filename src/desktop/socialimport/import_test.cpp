#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>

#include "desktop/socialimport/socialimport.h"

namespace kelpwing::socialimport {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_days;
using namespace std::chrono_literals;

constexpr char kDataset[] = "ds1";
const auto kT1 = sys_days{std::chrono::year{2026} / 12 / 14} + 13h + 10min + 29s;
const auto kT2 = kT1 + 1h;

BoardRow row(const std::string& key, const char* cells_json) {
  BoardRow r;
  r.row_key = key;
  Json cells = Json::parse(cells_json);
  for (const auto& [k, v] : cells.items()) r.cells.emplace(k, v);
  return r;
}

// Two companies: one with all three links and decision makers, one known by INN only.
std::vector<BoardRow> board() {
  return {
      row("7707083893", R"({
        "inn": "7707083893", "company_name": "Ромашка",
        "instagram": "https://www.instagram.com/romashka/", "telegram": "@romashka_chat",
        "vk": "https://vk.com/romashka",
        "decision_makers": {"executives": ["Иванов Иван (генеральный директор) "],
                            "founders": [{"name": "Петрова Алёна"}]}})"),
      row("row-2", R"({"inn": 500100732259, "company_name": "Лютик", "vk": "vk.ru/lutik"})"),
  };
}

const char kFindings[] =
    R"({"source":"https://instagram.com/Romashka","profile":"https://www.instagram.com/romashka/","matches":[{"person":"Иванов Иван","query":"ivan ivanov","username":"ivan.ivanov","full_name":"Ivan Ivanov","profile_url":"https://www.instagram.com/ivan.ivanov/","matched_text":"Ivan Ivanov","score":90,"confidence":"high"}],"status":"ok"})"
    "\n"
    R"({"source":"","channel":"https://t.me/s/Romashka_Chat","members":[{"user_id":"1","name":"Иван Иванов","username":"ivanov"},{"user_id":"2","name":"Иван Иванов","username":"ivanov_bot","is_bot":true},{"user_id":"","name":"Алёна Петрова","username":""}],"total":3,"status":"ok"})"
    "\n"
    R"({"source_vk_url":"https://vk.com/romashka","resolved_group_id":"77","target_person":"Петрова Алёна","found_user_id":"5","found_first_name":"Алёна","found_last_name":"Петрова","found_profile_url":"https://vk.com/id5","status":"ok","confidence":"high","error":""})"
    "\n"
    R"({"source":"500100732259","inn":"","company":"Лютик","target_person":"сидоров пётр","candidates":[{"profile_url":"https://vk.com/id8","name":"Пётр Сидоров","snippet":"","confidence":"low"},{"profile_url":"https://vk.com/id9","name":"Петр Сидоров","confidence":"low","reason":"тёзка"},{"profile_url":"","confidence":"low"}],"status":"ok"})"
    "\n"
    R"({"channel":"@someone_else","members":[{"user_id":"3","name":"Олег Кузнецов"}],"status":"ok"})"
    "\n"
    R"({"note":"a line of no known kind"})"
    "\n";

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("socialimport_" + std::to_string(rd()));
    fs::create_directories(dir_);
    auto s = localstore::Store::Open(dir_ / "test.db");
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }

  base::Result<Summary> run(const std::vector<BoardRow>& rows,
                            const std::vector<std::string>& files,
                            std::chrono::system_clock::time_point at = kT1) {
    std::vector<Input> inputs;
    for (const auto& f : files) inputs.push_back(BytesInput(f));
    return Import(*store_, kDataset, rows, inputs, at);
  }

  // The stored value of a cell, null when there is none.
  Json cell(const std::string& row_key, const std::string& column = "social_lpr") {
    auto m = store_->CellMap(kDataset);
    EXPECT_TRUE(m.has_value());
    auto it = m->find({row_key, column});
    return it == m->end() ? Json() : it->second.value;
  }

  size_t cellCount() {
    auto cells = store_->Cells(kDataset);
    EXPECT_TRUE(cells.has_value());
    return cells->size();
  }

  fs::path dir_;
  std::unique_ptr<localstore::Store> store_;
};

TEST_F(ImportTest, FilesFindingsIntoRows) {
  auto sum = run(board(), {kFindings});
  ASSERT_TRUE(sum.has_value()) << sum.error().Message();
  EXPECT_EQ(sum->lines, 6);
  EXPECT_EQ(sum->skipped, 1);
  EXPECT_EQ(sum->unmatched, 1);  // the channel that is on no row
  EXPECT_EQ(sum->rows, 2);
  EXPECT_EQ(Json(*sum).at("networks"), Json::parse(R"({
      "instagram": {"people": 1, "checked": 1, "blocked": 0},
      "vk": {"people": 1, "checked": 2, "blocked": 0},
      "telegram": {"people": 1, "checked": 1, "blocked": 0}})"));

  Json a = cell("7707083893");
  EXPECT_EQ(a.at("imported_at"), "2026-12-14T13:10:29Z");
  EXPECT_FALSE(a.contains("contacts"));
  // Иванов Иван: found on Instagram by the searcher, and in the Telegram channel as "Иван
  // Иванов" (the bot of the same name is passed over); Петрова Алёна is in the channel too but
  // without a username or id, so only her VK profile counts.
  EXPECT_EQ(a.at("people"), Json::parse(R"([
    {"full_name": "Иванов Иван", "profiles": [
      {"network": "instagram", "url": "https://www.instagram.com/ivan.ivanov/",
       "username": "ivan.ivanov", "display_name": "Ivan Ivanov", "confidence": "high",
       "source": "ig-find", "matched_text": "Ivan Ivanov",
       "source_url": "https://instagram.com/Romashka"},
      {"network": "telegram", "url": "https://t.me/ivanov", "username": "ivanov",
       "display_name": "Иван Иванов", "confidence": "high", "source": "tg-members",
       "matched_text": "Иван Иванов", "source_url": "https://t.me/s/Romashka_Chat"}]},
    {"full_name": "Петрова Алёна", "profiles": [
      {"network": "vk", "url": "https://vk.com/id5", "username": null,
       "display_name": "Алёна Петрова", "confidence": "high", "source": "vk-find",
       "matched_text": null, "source_url": "https://vk.com/romashka"}]}])"));
  EXPECT_EQ(a.at("checks"), Json::parse(R"([
    {"network": "instagram", "source_url": "https://instagram.com/Romashka", "status": "ok",
     "error": null, "source": "ig-find"},
    {"network": "telegram", "source_url": "https://t.me/s/Romashka_Chat", "status": "ok",
     "error": null, "source": "tg-members"},
    {"network": "vk", "source_url": "https://vk.com/romashka", "status": "ok", "error": null,
     "person": "Петрова Алёна", "source": "vk-find"}])"));
  EXPECT_EQ(cell("7707083893", "instagram_lpr"), 1);

  // Only low-confidence namesakes: nothing found, the reason says how many.
  Json b = cell("row-2");
  EXPECT_EQ(b.at("people"), Json::array());
  EXPECT_EQ(b.at("checks"), Json::parse(R"([
    {"network": "vk", "source_url": "500100732259", "status": "not_found",
     "error": "только тёзки с низкой уверенностью: 2", "person": "Сидоров Пётр",
     "source": "vk-search", "inn": "500100732259"}])"));
  EXPECT_TRUE(cell("row-2", "instagram_lpr").is_null());  // only VK was looked at

  auto cols = store_->Columns(kDataset);
  ASSERT_TRUE(cols.has_value());
  ASSERT_EQ(cols->size(), 1u);
  EXPECT_EQ((*cols)[0].key, "social_lpr");
  EXPECT_EQ((*cols)[0].label, "ЛПР в соцсетях");
  EXPECT_EQ((*cols)[0].value_type, "json");
}

TEST_F(ImportTest, ReimportChangesOnlyTheTime) {
  ASSERT_TRUE(run(board(), {kFindings}, kT1).has_value());
  Json first_a = cell("7707083893"), first_b = cell("row-2");
  auto again = run(board(), {kFindings}, kT2);
  ASSERT_TRUE(again.has_value());
  Json a = cell("7707083893"), b = cell("row-2");
  EXPECT_EQ(a.at("imported_at"), "2026-12-14T14:10:29Z");
  a.erase("imported_at");
  first_a.erase("imported_at");
  b.erase("imported_at");
  first_b.erase("imported_at");
  EXPECT_EQ(a, first_a);
  EXPECT_EQ(b, first_b);
}

TEST_F(ImportTest, ByteOrderMarkAndBlankLinesChangeNothing) {
  std::string with = "\xEF\xBB\xBF" + std::string(kFindings);
  with.insert(with.find('\n') + 1, "\n   \r\n\t\n");
  with += "\n\n";
  auto plain = run(board(), {kFindings});
  ASSERT_TRUE(plain.has_value());
  Json before = cell("7707083893");
  auto bom = run(board(), {with});
  ASSERT_TRUE(bom.has_value()) << bom.error().Message();
  EXPECT_EQ(bom->lines, plain->lines);
  EXPECT_EQ(bom->skipped, plain->skipped);
  EXPECT_EQ(cell("7707083893"), before);
}

TEST_F(ImportTest, BlockedNeverReplacesAGoodResult) {
  const std::string ok =
      R"({"source_vk_url":"https://vk.com/romashka","target_person":"Петрова Алёна","found_first_name":"Алёна","found_last_name":"Петрова","found_profile_url":"https://vk.com/id5","status":"ok","confidence":"high"})";
  const std::string limited =
      R"({"source_vk_url":"https://m.vk.com/romashka/","target_person":"петрова алёна","status":"rate_limited","error":"VK API error 29: Rate limit reached"})";
  // Within one run, the later blocked line does not replace the earlier good one ...
  ASSERT_TRUE(run(board(), {ok + "\n" + limited + "\n"}).has_value());
  Json v = cell("7707083893");
  ASSERT_EQ(v.at("checks").size(), 1u);
  EXPECT_EQ(v.at("checks")[0].at("status"), "ok");
  EXPECT_EQ(v.at("people")[0].at("profiles")[0].at("url"), "https://vk.com/id5");
  // ... nor does a later run's; the other order leaves the good one too.
  ASSERT_TRUE(run(board(), {limited, limited + "\n" + ok}).has_value());
  EXPECT_EQ(cell("7707083893").at("checks"), v.at("checks"));
  EXPECT_EQ(cell("7707083893").at("people"), v.at("people"));

  // A blocked result where nothing good was known is recorded as such.
  ASSERT_TRUE(
      run(board(),
          {R"({"profile":"instagram.com/romashka","status":"captcha_or_challenge","error":"  капча на странице "})"})
          .has_value());
  Json checks = cell("7707083893").at("checks");
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[1], Json::parse(R"({"network":"instagram","source_url":"instagram.com/romashka",
      "status":"blocked","error":"капча на странице","source":"ig-find"})"));
  EXPECT_TRUE(cell("7707083893", "instagram_lpr").is_null());
}

// More rows than the import holds decoded at once, each reached by two files: every row keeps
// what both files found, and a later finding still replaces an earlier one of its source.
TEST_F(ImportTest, ManyRowsReachedByEveryFileKeepAllFindings) {
  constexpr int kRows = 300;
  std::vector<BoardRow> rows;
  std::string ig, vk;
  for (int i = 0; i < kRows; ++i) {
    std::string n = std::to_string(i);
    rows.push_back(
        row("r" + n,
            ("{\"instagram\":\"instagram.com/c" + n + "\",\"vk\":\"vk.com/c" + n + "\"}").c_str()));
    ig += R"({"profile":"instagram.com/c)" + n +
          R"(","matches":[{"person":"Иванов Иван","profile_url":"https://www.instagram.com/i)" + n +
          R"(/","confidence":"high"}],"status":"ok"})" + "\n";
    vk += R"({"source_vk_url":"https://vk.com/c)" + n +
          R"(","target_person":"Иванов Иван","found_profile_url":"https://vk.com/id)" + n +
          R"(","status":"ok","confidence":"high"})" + "\n";
  }
  // Row 0's Instagram page looked at again at the end of the second file: nobody there now.
  vk += R"({"profile":"https://www.instagram.com/c0/","status":"ok"})";
  auto sum = run(rows, {ig, vk});
  ASSERT_TRUE(sum.has_value()) << sum.error().Message();
  EXPECT_EQ(sum->rows, kRows);
  EXPECT_EQ(sum->unmatched, 0);
  EXPECT_EQ(Json(*sum).at("networks"), Json::parse(R"({
      "instagram": {"people": 299, "checked": 300, "blocked": 0},
      "vk": {"people": 300, "checked": 300, "blocked": 0},
      "telegram": {"people": 0, "checked": 0, "blocked": 0}})"));
  for (int i : {0, 1, 150, kRows - 1}) {
    SCOPED_TRACE(i);
    std::string n = std::to_string(i);
    Json v = cell("r" + n);
    ASSERT_EQ(v.at("people").size(), 1u);
    std::vector<std::string> urls;
    for (const auto& p : v.at("people")[0].at("profiles")) urls.push_back(p.at("url"));
    std::vector<std::string> want = {"https://vk.com/id" + n};
    if (i != 0) want.insert(want.begin(), "https://www.instagram.com/i" + n + "/");
    EXPECT_EQ(urls, want);
    ASSERT_EQ(v.at("checks").size(), 2u);
    std::map<std::string, std::string> status;
    for (const auto& c : v.at("checks")) status[c.at("network")] = c.at("status");
    EXPECT_EQ(status, (std::map<std::string, std::string>{
                          {"instagram", i == 0 ? "not_found" : "ok"}, {"vk", "ok"}}));
  }
}

TEST_F(ImportTest, InstagramFindingsKeptOnBlockAndReplacedOnNewResult) {
  const std::string found =
      R"({"profile":"https://www.instagram.com/romashka/","matches":[{"person":"Иванов Иван","profile_url":"https://www.instagram.com/ivan.ivanov/","score":90,"confidence":"high"}],"status":"ok"})";
  const std::string blocked =
      R"({"profile":"https://instagram.com/Romashka","status":"rate_limited","error":""})";
  const std::string empty = R"({"profile":"instagr.am/romashka/","status":"ok"})";
  ASSERT_TRUE(run(board(), {found}).has_value());
  EXPECT_EQ(cell("7707083893", "instagram_lpr"), 1);
  ASSERT_TRUE(run(board(), {blocked}).has_value());
  Json v = cell("7707083893");
  EXPECT_EQ(v.at("people").size(), 1u);
  EXPECT_EQ(v.at("checks")[0].at("status"), "ok");
  EXPECT_EQ(cell("7707083893", "instagram_lpr"), 1);
  // A new good result that finds nobody replaces the earlier findings: 0 people.
  ASSERT_TRUE(run(board(), {empty}).has_value());
  v = cell("7707083893");
  EXPECT_EQ(v.at("people"), Json::array());
  EXPECT_EQ(v.at("checks"), Json::parse(R"([{"network":"instagram",
      "source_url":"instagr.am/romashka/","status":"not_found","error":null,"source":"ig-find"}])"));
  EXPECT_EQ(cell("7707083893", "instagram_lpr"), 0);
}

TEST_F(ImportTest, TelegramChannelWithoutMatchesAndCommunityContacts) {
  const std::string channel =
      R"({"channel":"https://telegram.me/romashka_chat","members":[{"user_id":"9","name":"Ivan Ivanov","is_bot":true},{"user_id":"10","name":"Пётр Сидоров"}],"total":2,"status":"ok"})";
  const std::string contacts =
      R"({"group":"lutik","contacts":[{"name":"Петров Пётр","profile_url":"https://vk.com/id1","matched_person":"Петров Пётр"},{"name":" Приёмная ","phone":"+7 900 000-00-00","desc":"секретарь"},{"desc":"only a description"}],"status":"ok"})";
  auto sum = run(board(), {channel + "\n" + contacts});
  ASSERT_TRUE(sum.has_value()) << sum.error().Message();
  Json a = cell("7707083893");
  EXPECT_EQ(a.at("people"), Json::array());
  EXPECT_EQ(a.at("checks")[0].at("status"), "not_found");
  EXPECT_EQ(a.at("checks")[0].at("error"), nullptr);
  Json b = cell("row-2");
  EXPECT_EQ(b.at("contacts"), Json::parse(R"([{"network":"vk","name":"Приёмная",
      "phone":"+7 900 000-00-00","description":"секретарь","source":"vk-contacts",
      "source_url":"vk.com/lutik"}])"));
  EXPECT_EQ(b.at("people")[0].at("profiles")[0].at("confidence"), "high");
  EXPECT_EQ(b.at("checks")[0].at("status"), "ok");
  EXPECT_EQ(sum->networks.at("telegram"), (NetworkSummary{0, 1, 0}));
  EXPECT_EQ(sum->networks.at("vk"), (NetworkSummary{1, 1, 0}));
}

TEST_F(ImportTest, SearchByINNNeedsDigitsOnlySource) {
  const std::string letters =
      R"({"source":"ИНН500100732259","target_person":"Сидоров Пётр","candidates":[{"profile_url":"https://vk.com/id8","confidence":"high"}],"status":"ok"})";
  auto sum = run(board(), {letters});
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(sum->skipped, 1);
  EXPECT_EQ(sum->rows, 0);
  EXPECT_EQ(cellCount(), 0u);
}

TEST_F(ImportTest, MalformedLineFailsTheWholeImport) {
  struct Case {
    std::string second_file;
    const char* want;
  };
  const Case cases[] = {
      {"{\"channel\":\"@romashka_chat\",\"status\":\"ok\"}\n\n{not json\n",
       "файл 2, строка 3: не JSON-строка результата grelkin"},
      {"[1,2]\n", "файл 2, строка 1: не JSON-строка результата grelkin"},
      {"\n{\"channel\":\"@romashka_chat\",\"total\":\"many\"}",
       "файл 2, строка 2: не JSON-строка результата grelkin"},
      {"{\"profile\":\"x\",\"matches\":[{\"score\":9.5}]}",
       "файл 2, строка 1: не JSON-строка результата grelkin"},
      {"{\"candidates\":[\"text\"]}", "файл 2, строка 1: не JSON-строка результата grelkin"},
      {"{\"target_person\":\"Иванов Иван\",\"found_user_id\":5}",
       "файл 2, строка 1: не JSON-строка результата grelkin"},
      {std::string(20000, '[') + std::string(20000, ']'),
       "файл 2, строка 1: не JSON-строка результата grelkin"},
  };
  for (const auto& c : cases) {
    auto sum = run(board(), {kFindings, c.second_file});
    ASSERT_FALSE(sum.has_value());
    EXPECT_EQ(sum.error().Message(), c.want);
  }
  EXPECT_EQ(cellCount(), 0u);
  auto cols = store_->Columns(kDataset);
  ASSERT_TRUE(cols.has_value());
  EXPECT_TRUE(cols->empty());
}

TEST_F(ImportTest, UnreadableInputFailsTheWholeImport) {
  std::vector<Input> inputs = {BytesInput(kFindings),
                               [n = 0](char* buf, size_t cap) mutable -> base::Result<size_t> {
                                 if (n++ == 0 && cap > 2) {
                                   buf[0] = '{';
                                   return size_t(1);
                                 }
                                 return base::Fail("disk gone");
                               }};
  auto sum = Import(*store_, kDataset, board(), inputs, kT1);
  ASSERT_FALSE(sum.has_value());
  EXPECT_EQ(sum.error().Message(), "файл 2 не читается: disk gone");

  // A line longer than 64 MiB, produced piece by piece without a line feed.
  size_t left = (64u << 20) + 10;
  inputs = {[&left](char* buf, size_t cap) -> base::Result<size_t> {
    size_t n = std::min(cap, left);
    std::memset(buf, ' ', n);
    left -= n;
    return n;
  }};
  sum = Import(*store_, kDataset, board(), inputs, kT1);
  ASSERT_FALSE(sum.has_value());
  EXPECT_TRUE(sum.error().Message().starts_with("файл 1 не читается: ")) << sum.error().Message();
  EXPECT_EQ(cellCount(), 0u);
}

TEST_F(ImportTest, StoreFailureMidWriteKeepsEarlierRows) {
  std::vector<BoardRow> rows = {row("r1", R"({"telegram":"@one"})"),
                                row("r2", R"({"telegram":"@two"})"),
                                row("r3", R"({"telegram":"@three"})")};
  std::string lines;
  for (const char* ch : {"one", "two", "three"}) {
    lines += R"({"channel":"https://t.me/)" + std::string(ch) +
             R"(","status":"members_not_found"})" + "\n";
  }
  // Make the store refuse the second row's value, the way a full disk or a locked file would.
  ASSERT_TRUE(store_->Columns(kDataset).has_value());  // schema exists
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ / "test.db").c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TRIGGER refuse_r2 BEFORE INSERT ON local_cells "
                         "WHEN NEW.row_key = 'r2' BEGIN SELECT RAISE(ABORT, 'disk full'); END;",
                         nullptr, nullptr, &err),
            SQLITE_OK)
      << (err ? err : "");
  sqlite3_close(db);

  auto sum = run(rows, {lines});
  ASSERT_FALSE(sum.has_value());
  EXPECT_NE(sum.error().Message().find("disk full"), std::string::npos) << sum.error().Message();
  EXPECT_EQ(cell("r1").at("checks")[0].at("status"), "not_found");
  EXPECT_TRUE(cell("r2").is_null());
  EXPECT_TRUE(cell("r3").is_null());
}

// Two processes import two files into the same board at the same moment, each with its own
// store: every row ends up holding both files' findings, whichever came first.
TEST_F(ImportTest, TwoProcessesImportingAtOnceKeepBothFiles) {
  constexpr int kRows = 1500, kRounds = 3;
  std::vector<BoardRow> rows;
  std::string vk, ig;
  for (int i = 0; i < kRows; ++i) {
    std::string n = std::to_string(i);
    rows.push_back(row("r" + n, ("{\"vk\":\"https://vk.com/club" + n +
                                 "\",\"instagram\":\"https://www.instagram.com/co" + n + "/\"}")
                                    .c_str()));
    vk += R"({"source_vk_url":"https://vk.com/club)" + n +
          R"(","target_person":"Петрова Алёна","found_user_id":"5","found_first_name":"Алёна",)"
          R"("found_last_name":"Петрова","found_profile_url":"https://vk.com/id)" +
          n + R"(","status":"ok","confidence":"high","error":""})" + "\n";
    ig += R"({"source":"https://instagram.com/co)" + n +
          R"(","profile":"https://www.instagram.com/co)" + n +
          R"(/","matches":[{"person":"Иванов Иван","profile_url":"https://www.instagram.com/ivan)" +
          n + R"(/","score":90,"confidence":"high"}],"status":"ok"})" + "\n";
  }
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string dataset = "both-" + std::to_string(round);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (const std::string* file : {&vk, &ig}) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(go[1]);
        char c;
        if (::read(go[0], &c, 1) != 0) ::_exit(3);  // both start when the pipe closes
        auto store = localstore::Store::Open(dir_ / "test.db");
        if (!store) ::_exit(4);
        auto sum = Import(**store, dataset, rows, {BytesInput(*file)}, kT1);
        ::_exit(sum && sum->rows == kRows ? 0 : 5);
      }
      children.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    auto cells = store_->CellMap(dataset);
    ASSERT_TRUE(cells) << cells.error().Message();
    int both = 0;
    for (int i = 0; i < kRows; ++i) {
      auto it = cells->find({"r" + std::to_string(i), "social_lpr"});
      if (it == cells->end()) continue;
      std::set<std::string> networks;
      for (const auto& c : it->second.value.value("checks", Json::array())) {
        networks.insert(c.value("network", ""));
      }
      both += networks.count("vk") && networks.count("instagram");
    }
    EXPECT_EQ(both, kRows) << "rows that lost one of the files: " << kRows - both;
  }
}

TEST_F(ImportTest, StoredValueOfAnotherShapeIsReadAsFarAsItFits) {
  ASSERT_TRUE(store_
                  ->UpsertCell(kDataset, "7707083893", "social_lpr",
                               Json::parse(R"({"people":"nobody","checks":[{"network":"vk",
                                  "source_url":"https://vk.com/other","status":"ok","error":5}],
                                  "extra":true})"))
                  .has_value());
  auto sum = run(board(), {R"({"channel":"@romashka_chat","status":"members_not_found"})"});
  ASSERT_TRUE(sum.has_value()) << sum.error().Message();
  Json v = cell("7707083893");
  EXPECT_EQ(v.at("people"), Json::array());
  ASSERT_EQ(v.at("checks").size(), 2u);
  EXPECT_EQ(v.at("checks")[0].at("source_url"), "https://vk.com/other");
  EXPECT_EQ(v.at("checks")[0].at("error"), nullptr);
  EXPECT_EQ(sum->networks.at("vk").checked, 1);
}

}  // namespace
}  // namespace kelpwing::socialimport
