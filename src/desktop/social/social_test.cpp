#include "desktop/social/social.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>

#include "grelkin/cdp/connect.h"
#include "grelkin/ig/ig.h"
#include "grelkin/names/names.h"
#include "grelkin/standin/standin.h"
#include "grelkin/vk/vk_fake.h"
#include "mcp/devserver.h"

namespace kelpwing::social {
namespace {

using base::Context;
using namespace std::chrono_literals;
namespace standin = grelkin::standin;

// The events of a fill; a hook may act on one as it arrives (cancel, kill Chrome).
class Events : public agent::events::StatusSink {
 public:
  std::function<void(std::string_view, const Json&)> hook;
  void Status(std::string_view name, const Json& fields) override {
    {
      std::lock_guard lock(mu_);
      list_.emplace_back(std::string(name), fields);
    }
    if (hook) hook(name, fields);
  }
  std::vector<Json> Named(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (auto& [n, f] : list_) {
      if (n == name) out.push_back(f);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> list_;
};

// 20 companies: row 3 already has a value, row 5 an invitation link, row 7 a bot link, rows 8
// and 9 the same channel, row 19 no Telegram link, row 12 no INN (keyed by its id).
Json telegramBoard() {
  Json rows = Json::array();
  for (int i = 0; i < 20; i++) {
    Json cells = {{"company_name", fmt::format("Компания {}", i)}};
    if (i != 12) cells["inn"] = fmt::format("77000000{:02}", i);
    std::string tg = fmt::format("https://t.me/company_{:02}", i);
    if (i == 5) tg = "https://t.me/+AbCdEfGh";
    if (i == 7) tg = "https://t.me/acme_helper_bot";
    if (i == 9) tg = "https://t.me/company_08";
    if (i != 19) cells["telegram"] = tg;
    rows.push_back({{"cells", cells}});
  }
  return rows;
}

Json telegramFixture() {
  Json peers = Json::object(), groups = Json::object();
  for (int i = 0; i < 20; i++) {
    peers[fmt::format("company_{:02}", i)] = {
        {"_", "channel"}, {"id", 1000 + i}, {"megagroup", true}};
    groups[std::to_string(1000 + i)] = {{"generate", 10 + i}};
  }
  return {{"peers", peers}, {"groups", groups}};
}

// A company of the stand-in server's demo board: its INN, links and decision makers.
struct Company {
  std::string inn;
  std::string instagram;
  std::string vk;
  std::vector<std::string> people;  // executives, then founders
  // The person as a follower or member would show: first name, then surname.
  std::pair<std::string, std::string> Person(size_t i) const {
    auto n = grelkin::names::Split(people.at(i), true);
    return {n.first, n.last};
  }
  // How many of the company's people are someone in `present` (first name, surname).
  int64_t Among(const std::set<std::pair<std::string, std::string>>& present) const {
    int64_t n = 0;
    for (size_t i = 0; i < people.size(); i++) n += present.contains(Person(i)) ? 1 : 0;
    return n;
  }
};

// The filler against the stand-in server (boards and decision makers), the stand-in Telegram
// Web and Instagram pages in a real headless Chromium, and a stand-in of the VK API.
class FillerTest : public ::testing::Test {
 protected:
  using cdp_testing_Chromium = grelkin::cdp::testing::Chromium;
  static void SetUpTestSuite() {
    server_ = mcp::nodepeer::DevServer::Start(KW_SOURCE_DIR, {"--job-step-ms", "5"});
    sites_ = std::make_unique<standin::Sites>();
    auto c = sites_->StartChromium();
    ASSERT_TRUE(c) << c.error().Message();
    chromium_ = std::move(*c);
  }
  static void TearDownTestSuite() {
    chromium_.reset();
    sites_.reset();
    server_.reset();
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "devserver is not installed (run scripts/setup)";
    ASSERT_NE(chromium_, nullptr);
    sites_->SetTelegram(telegramFixture());
    api_ = api::Client::New(server_->URL(), server_->Token());
    api::Limits fast;
    fast.poll_interval = 20ms;
    api_->SetLimits(fast);
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("kw-social-{}-{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    auto s = localstore::Store::Open(dir_ / "rizizided.db");
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
  }
  void TearDown() override {
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A call to the server's loopback-only admin paths.
  Json admin(std::string_view path, const Json& body) {
    Json out;
    auto st = api::Client(server_->URL(), "").Do(ctx_, "POST", path, &body, &out);
    EXPECT_TRUE(st) << st.error().Message();
    return out;
  }
  // A new board on the server with these rows ({"cells": {column: value}}).
  Json seed(const Json& rows) {
    return admin("/admin/datasets", Json{{"name", "Лиды"}, {"rows", rows}});
  }
  // The first n companies of the server's demo board.
  std::vector<Company> demo(size_t n) {
    auto ds = api_->GetDataset(ctx_, "ds_1");
    EXPECT_TRUE(ds) << ds.error().Message();
    std::vector<Company> out;
    for (size_t i = 0; ds && i < n && i < ds->rows.size(); i++) {
      auto cell = [&](const char* key) -> const Json& { return ds->rows[i].cells.at(key).value; };
      Company c{cell("inn"), cell("instagram"), cell("vk"), {}};
      for (const char* list : {"executives", "founders"}) {
        for (const Json& p : cell("decision_makers")[list]) c.people.push_back(p);
      }
      out.push_back(std::move(c));
    }
    EXPECT_EQ(out.size(), n);
    return out;
  }

  std::shared_ptr<chrome::Chrome> holder(const cdp_testing_Chromium& c) {
    grelkin::cdp::Options o;
    o.user_data_dir = c.ProfileDir().string();
    return std::make_shared<chrome::Chrome>(o);
  }
  Filler filler(std::shared_ptr<chrome::Chrome> c, std::string vk_token = "") {
    Filler::Deps d{api_,  store_, c ? ChromeBrowser(c) : nullptr, events_, std::move(vk_token),
                   clock_};
    d.vk = vk_;
    return Filler(std::move(d));
  }
  std::map<std::string, Json> values(const std::string& board,
                                     std::string_view column = "telegram_members") {
    std::map<std::string, Json> out;
    auto cells = store_->Cells(board);
    EXPECT_TRUE(cells);
    for (auto& c : *cells) {
      if (c.column_key == column) out[c.row_key] = c.value;
    }
    return out;
  }

  static inline std::unique_ptr<mcp::nodepeer::DevServer> server_;
  static inline std::unique_ptr<standin::Sites> sites_;
  static inline std::unique_ptr<cdp_testing_Chromium> chromium_;
  std::shared_ptr<api::Client> api_;
  std::filesystem::path dir_;
  std::shared_ptr<localstore::Store> store_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  grelkin::vk::Config vk_;
  standin::FastClock fast_clock_;
  // Instagram's dialogs need some real time to open: its tests let a tenth of each wait pass.
  standin::FastClock slow_clock_{0.1};
  const grelkin::browser::Clock* clock_ = &fast_clock_;
  Context ctx_ = Context::Background().WithTimeout(180s);
};

TEST_F(FillerTest, FillsTelegramMembersAcrossACancellationAndASecondRun) {
  const Json seeded = seed(telegramBoard());
  const std::string board = seeded.value("id", "");
  ASSERT_TRUE(store_->UpsertCell(board, "7700000003", "telegram_members", Json(99)));
  auto chrome = holder(*chromium_);
  Filler f = filler(chrome);

  // First run: cancelled as the sixth channel starts.
  auto ctx = ctx_.WithCancel();
  events_->hook = [&](std::string_view name, const Json& fields) {
    if (name == "tg_collecting" && fields.value("index", 0) == 6) ctx.Cancel();
  };
  auto first = f.Fill(ctx, board, "telegram_members");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ((*first)["status"], "cancelled");
  EXPECT_EQ((*first)["already_done"], 1);
  EXPECT_EQ((*first)["note"], "остановлено; скажи «продолжай», чтобы дособрать остальные строки");
  // Channels of rows 0, 1, 2 and 4 were collected; the fifth, the invitation, gave nothing; the
  // sixth (row 6) was cut before it resolved.
  std::map<std::string, Json> want = {{"7700000000", 10},
                                      {"7700000001", 11},
                                      {"7700000002", 12},
                                      {"7700000003", 99},
                                      {"7700000004", 14}};
  EXPECT_EQ(values(board), want);
  EXPECT_EQ((*first)["rows_filled"], 4);
  auto start = events_->Named("social_start");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0], (Json{{"operation", "telegram_members"}, {"rows", 19}}));
  auto tg_start = events_->Named("tg_members_start");
  ASSERT_EQ(tg_start.size(), 1u);
  // 20 rows less: the filled one, the invitation, the bot, the one without link, one repeat.
  EXPECT_EQ(tg_start[0], (Json{{"channels", 16}, {"local_only", true}}));

  // Second run: only the rest.
  events_ = std::make_shared<Events>();
  Filler again = filler(chrome);
  auto second = again.Fill(ctx_, board, "telegram_members");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ((*second)["status"], "done");
  EXPECT_EQ((*second)["already_done"], 5);
  EXPECT_EQ((*second)["rows_filled"], 12);  // 11 channels, one of them on two rows
  std::vector<std::string> asked;
  for (const Json& e : events_->Named("tg_collecting")) {
    if (e.contains("index")) asked.push_back(e["channel"]);
  }
  ASSERT_EQ(asked.size(), 12u);
  EXPECT_EQ(asked[0], "https://t.me/+AbCdEfGh");
  EXPECT_EQ(asked[1], "https://t.me/company_06");
  auto done = events_->Named("tg_done");
  ASSERT_EQ(done.size(), 11u);  // the invitation link fails with a status
  auto errors = events_->Named("tg_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (Json{{"channel", "https://t.me/+AbCdEfGh"},
                             {"error",
                              "нет публичного @username (пригласительные ссылки не "
                              "поддерживаются)"}}));
  auto v = values(board);
  EXPECT_EQ(v.size(), 17u);
  EXPECT_EQ(v["7700000008"], 18);
  EXPECT_EQ(v["7700000009"], 18);
  EXPECT_EQ(v[seeded["rows"][12]["id"]], 22);
  EXPECT_FALSE(v.contains("7700000005"));
  EXPECT_FALSE(v.contains("7700000007"));

  // Third run: the invitation is tried again and still gives nothing.
  events_ = std::make_shared<Events>();
  Filler third = filler(chrome);
  auto rest = third.Fill(ctx_, board, "telegram_members");
  ASSERT_TRUE(rest) << rest.error().Message();
  EXPECT_EQ(*rest, (Json{{"status", "done"},
                         {"column", "telegram_members"},
                         {"local_only", true},
                         {"rows_filled", 0},
                         {"already_done", 17}}));
  EXPECT_EQ(events_->Named("tg_error").size(), 1u);
}

TEST_F(FillerTest, ChromeKilledMidFillKeepsTheRowsWritten) {
  const Json seeded = seed(telegramBoard());
  const std::string board = seeded.value("id", "");
  auto own = sites_->StartChromium();
  ASSERT_TRUE(own) << own.error().Message();
  auto chrome = holder(**own);
  Filler f = filler(chrome);
  events_->hook = [&](std::string_view name, const Json& fields) {
    if (name == "tg_collecting" && fields.value("index", 0) == 4) (*own)->Kill();
  };
  auto r = f.Fill(ctx_, board, "telegram_members");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["status"], "error");
  EXPECT_EQ((*r)["message"],
            "Связь с Chrome потеряна: Chrome закрыт или удалённая отладка выключена. Откройте "
            "Chrome, проверьте chrome://inspect/#remote-debugging и повторите; уже собранное "
            "сохранено.");
  EXPECT_EQ((*r)["rows_filled"], 3);
  EXPECT_EQ(values(board).size(), 3u);
  EXPECT_EQ(values(board)["7700000002"], 12);
}

TEST_F(FillerTest, FailuresBeforeCollecting) {
  const Json seeded = seed(telegramBoard());
  const std::string board = seeded.value("id", "");
  Filler f = filler(nullptr);
  auto unknown = f.Fill(ctx_, board, "site");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "операция \"site\" собирается не здесь");
  auto no_chrome = f.Fill(ctx_, board, "telegram_members");
  ASSERT_FALSE(no_chrome);
  EXPECT_EQ(no_chrome.error().Message(), "сбор через Chrome в этом режиме недоступен");
  auto no_board = f.Fill(ctx_, "ds_missing", "telegram_members");
  ASSERT_FALSE(no_board);
  ASSERT_NE(base::As<api::Error>(no_board.error()), nullptr) << no_board.error().Message();
  EXPECT_EQ(base::As<api::Error>(no_board.error())->status, 404);
  Filler storeless(Filler::Deps{api_, nullptr, nullptr, events_, "", clock_});
  auto no_store = storeless.Fill(ctx_, board, "telegram_members");
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error().Message(), "локальное хранилище недоступно");

  // A board whose every row has a value: "done" without Chrome.
  for (int i = 0; i < 20; i++) {
    std::string key =
        i == 12 ? seeded["rows"][12].value("id", "") : fmt::format("77000000{:02}", i);
    ASSERT_TRUE(store_->UpsertCell(board, key, "telegram_members", Json(i)));
  }
  auto all = f.Fill(ctx_, board, "telegram_members");
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(*all, (Json{{"status", "done"},
                        {"column", "telegram_members"},
                        {"local_only", true},
                        {"rows_filled", 0},
                        {"already_done", 20},
                        {"note", "всё уже собрано раньше"}}));
  // An empty string is no value: that row is pending again, and collecting it needs Chrome.
  ASSERT_TRUE(store_->UpsertCell(board, "7700000000", "telegram_members", Json("")));
  auto one = f.Fill(ctx_, board, "telegram_members");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Message(), "сбор через Chrome в этом режиме недоступен");
  EXPECT_EQ(events_->Named("social_start").back(),
            (Json{{"operation", "telegram_members"}, {"rows", 1}}));
}

// Five demo companies and a row without a company: A (a decision maker among the followers or
// members), B (nobody), C (blocked), D (no link), E (filled before); the row without an INN
// points at A's profile or community and has no decision makers to look for. The VK stand-in
// lists the same members in every community, so B is a company none of whose people shares
// the name of A's.
struct SocialBoard {
  std::vector<Company> c;
  Json rows = Json::array();
  SocialBoard(const std::vector<Company>& demo, const std::string& link_key) {
    auto link = [&](const Company& x) { return link_key == "instagram" ? x.instagram : x.vk; };
    c.push_back(demo.at(0));
    for (size_t i = 1; i < demo.size() && c.size() < 5; i++) {
      if (c.size() > 1 || demo[i].Among({demo[0].Person(0)}) == 0) c.push_back(demo[i]);
    }
    for (size_t i = 0; i < c.size(); i++) {
      Json cells = {{"inn", c[i].inn}};
      if (i != 3) cells[link_key] = link(c[i]);
      rows.push_back({{"cells", cells}});
    }
    rows.push_back({{"cells", {{"company_name", "Без ИНН"}, {link_key, link(c[0])}}}});
  }
};

// The account name in a demo company's link ("https://instagram.com/a.b.demo" → "a.b.demo").
std::string lastSegment(const std::string& link) { return link.substr(link.rfind('/') + 1); }

TEST_F(FillerTest, FillsInstagramDecisionMakersAndLeavesBlockedProfilesForLater) {
  clock_ = &slow_clock_;
  SocialBoard b(demo(12), "instagram");
  const std::string board = seed(b.rows).value("id", "");
  ASSERT_TRUE(store_->UpsertCell(board, b.c[4].inn, "instagram_lpr", Json(7)));
  Json crowd = Json::array();
  for (int i = 0; i < 12; i++) {
    crowd.push_back({{"username", fmt::format("user_{}", i)}, {"full_name", "Someone Else"}});
  }
  auto [first, last] = b.c[0].Person(0);
  Json with_a = crowd;
  with_a.push_back({{"username", "boss_a"}, {"full_name", first + " " + last}});
  Json profiles = {{lastSegment(b.c[0].instagram), {{"followers", with_a}}},
                   {lastSegment(b.c[1].instagram), {{"followers", crowd}}},
                   {lastSegment(b.c[2].instagram), {{"state", "challenge"}}},
                   {lastSegment(b.c[4].instagram), {{"followers", with_a}}}};
  sites_->SetInstagram(Json{{"profiles", profiles}});
  const std::string e_path = "/" + lastSegment(b.c[4].instagram) + "/";
  const int e_hits = sites_->Hits(e_path);

  // Not enough enrichments on the server: nothing starts.
  admin("/admin/quotas", Json{{"enrichments", 0}});
  auto chrome = holder(*chromium_);
  auto refused = filler(chrome).Fill(ctx_, board, "instagram_lpr");
  admin("/admin/quotas", Json{{"enrichments", 100000}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "недостаточно обогащений для поиска ЛПР");
  EXPECT_TRUE(events_->Named("social_start").empty());
  // A, B and C have an INN and a profile; D has no link, E a value, the last row no INN.
  ASSERT_EQ(events_->Named("quota_estimate").size(), 1u);
  EXPECT_EQ(events_->Named("quota_estimate")[0],
            (Json{{"platform_upper_bound", 3}, {"can_reserve", false}}));

  events_ = std::make_shared<Events>();
  auto r = filler(chrome).Fill(ctx_, board, "instagram_lpr");
  ASSERT_TRUE(r) << r.error().Message();
  // C's check page is the account's: the fill stops there and says why.
  EXPECT_EQ(*r, (Json{{"status", "error"},
                      {"column", "instagram_lpr"},
                      {"local_only", true},
                      {"rows_filled", 2},
                      {"already_done", 1},
                      {"blocked", 1},
                      {"message",
                       "Instagram просит подтвердить, что это вы (страница проверки Instagram) — "
                       "сбор остановлен, чтобы не рисковать аккаунтом. Пройдите проверку во "
                       "вкладке Instagram в Chrome и потом скажите «продолжай»; уже собранное "
                       "сохранено."}}));
  const int64_t a_found = b.c[0].Among({{first, last}});
  ASSERT_GE(a_found, 1);
  EXPECT_EQ(values(board, "instagram_lpr"),
            (std::map<std::string, Json>{{b.c[0].inn, a_found}, {b.c[1].inn, 0}, {b.c[4].inn, 7}}));
  EXPECT_EQ(events_->Named("ig_lpr_start")[0], (Json{{"rows", 3}, {"local_only", true}}));
  ASSERT_EQ(events_->Named("ig_blocked").size(), 1u);
  EXPECT_EQ(events_->Named("ig_blocked")[0],
            (Json{{"profile", "https://www.instagram.com/" + lastSegment(b.c[2].instagram) + "/"},
                  {"kind", "captcha_or_challenge"},
                  {"detail", "страница проверки Instagram"}}));
  EXPECT_EQ(sites_->Hits(e_path), e_hits);  // the row with a value was not searched

  // The second run tries only the blocked profile.
  events_ = std::make_shared<Events>();
  auto again = filler(chrome).Fill(ctx_, board, "instagram_lpr");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)["rows_filled"], 0);
  EXPECT_EQ((*again)["already_done"], 3);
  EXPECT_EQ((*again)["blocked"], 1);
  std::vector<std::string> searched;
  for (const Json& e : events_->Named("ig_searching")) {
    if (e.contains("index")) searched.push_back(e["profile"]);
  }
  EXPECT_EQ(searched, std::vector<std::string>{"https://www.instagram.com/" +
                                               lastSegment(b.c[2].instagram) + "/"});
}

// A rate limit or a check stops the fill at that profile; a profile that is only unavailable
// is left for later and the fill goes on.
TEST_F(FillerTest, InstagramAccountBlocksStopTheFill) {
  clock_ = &slow_clock_;
  std::vector<Company> demo12 = demo(12);
  std::vector<Company> c;
  for (const Company& x : demo12) {
    if (grelkin::ig::NormalizeProfileURL(x.instagram).empty() || x.people.empty()) continue;
    c.push_back(x);
  }
  ASSERT_GE(c.size(), 3u);
  Json rows = Json::array();
  for (size_t i = 0; i < 3; i++)
    rows.push_back({{"cells", {{"inn", c[i].inn}, {"instagram", c[i].instagram}}}});
  const std::string board = seed(rows).value("id", "");
  Json crowd = Json::array({{{"username", "user_1"}, {"full_name", "Someone Else"}}});
  struct Case {
    const char* state;
    bool stops;
  } cases[] = {{"rate_limited", true}, {"challenge", true}, {"unavailable", false}};
  auto chrome = holder(*chromium_);
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.state);
    Json profiles = {{lastSegment(c[0].instagram), {{"followers", crowd}}},
                     {lastSegment(c[1].instagram), {{"state", cs.state}}},
                     {lastSegment(c[2].instagram), {{"followers", crowd}}}};
    sites_->SetInstagram(Json{{"profiles", profiles}});
    ASSERT_TRUE(store_->DeleteColumn(board, "instagram_lpr"));
    const std::string third = "/" + lastSegment(c[2].instagram) + "/";
    const int third_hits = sites_->Hits(third);
    events_ = std::make_shared<Events>();
    auto r = filler(chrome).Fill(ctx_, board, "instagram_lpr");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)["status"], cs.stops ? "error" : "done");
    EXPECT_EQ((*r)["blocked"], 1);
    EXPECT_EQ((*r)["rows_filled"], cs.stops ? 1 : 2);
    EXPECT_EQ(sites_->Hits(third) > third_hits, !cs.stops);
    EXPECT_EQ(values(board, "instagram_lpr").size(), cs.stops ? 1u : 2u);
  }
}

TEST_F(FillerTest, FillsVKDecisionMakersThroughTheAPI) {
  SocialBoard b(demo(12), "vk");
  const std::string board = seed(b.rows).value("id", "");
  ASSERT_TRUE(store_->UpsertCell(board, b.c[4].inn, "vk_members", Json(7)));
  grelkin::vk::testing::FakeVK vk("vk-token");
  ASSERT_TRUE(vk.Start());
  for (size_t i : {0, 1}) {
    const std::string name = lastSegment(b.c[i].vk);
    Json group = {{"id", 100 + i}, {"name", "Сообщество"}, {"screen_name", name}};
    vk.SetGroup(name, Json{{"groups", Json::array({group})}});
  }
  auto [first, last] = b.c[0].Person(0);
  vk.SetMembers({grelkin::vk::testing::FakeVK::Member(1, "Ирина", "Посторонняя"),
                 grelkin::vk::testing::FakeVK::Member(2, first, last)});
  vk_.base = vk.Base();
  vk_.delay = 1ms;
  vk_.retry_delay = 1ms;

  // Without a token the rows are matched, and the fill stops there.
  auto no_token = filler(nullptr).Fill(ctx_, board, "vk_members");
  ASSERT_TRUE(no_token) << no_token.error().Message();
  EXPECT_EQ(*no_token,
            (Json{{"status", "error"},
                  {"column", "vk_members"},
                  {"local_only", true},
                  {"message", "Нет токена VK — откройте настройки и войдите во ВКонтакте."}}));
  EXPECT_EQ(events_->Named("quota_estimate")[0],
            (Json{{"platform_upper_bound", 3}, {"can_reserve", true}}));
  EXPECT_TRUE(vk.Calls().empty());

  events_ = std::make_shared<Events>();
  auto r = filler(nullptr, " vk-token ").Fill(ctx_, board, "vk_members");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (Json{{"status", "done"},
                      {"column", "vk_members"},
                      {"local_only", true},
                      {"rows_filled", 2},
                      {"already_done", 1},
                      {"blocked", 1},
                      {"note",
                       "часть сообществ VK не открылась (закрытая группа, лимит или протухший "
                       "токен) — повтори позже командой «продолжай»"}}));
  const int64_t a_found = b.c[0].Among({{first, last}});
  ASSERT_GE(a_found, 1);
  EXPECT_EQ(values(board, "vk_members"),
            (std::map<std::string, Json>{{b.c[0].inn, a_found}, {b.c[1].inn, 0}, {b.c[4].inn, 7}}));
  auto searching = events_->Named("vk_searching");
  ASSERT_EQ(searching.size(), 3u);
  EXPECT_EQ(searching[0],
            (Json{{"group", b.c[0].vk}, {"index", 1}, {"total", 3}, {"people", b.c[0].people}}));
  ASSERT_EQ(events_->Named("vk_blocked").size(), 1u);
  EXPECT_EQ(events_->Named("vk_blocked")[0]["group"], b.c[2].vk);
  EXPECT_EQ(events_->Named("vk_done")[1], (Json{{"group", b.c[1].vk}, {"matches", 0}}));
  for (const auto& call : vk.Calls()) {
    EXPECT_EQ(call.params.at("access_token"), "vk-token");
    EXPECT_NE(call.params.at("group_id"), lastSegment(b.c[4].vk));
  }

  // The blocked community is tried again; its decision makers were kept, so nothing is paid.
  const Json left = admin("/admin/quotas", Json::object())["enrichments"];
  events_ = std::make_shared<Events>();
  auto again = filler(nullptr, "vk-token").Fill(ctx_, board, "vk_members");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)["blocked"], 1);
  EXPECT_EQ(events_->Named("vk_searching").size(), 1u);
  EXPECT_EQ(events_->Named("quota_estimate")[0]["platform_upper_bound"], 0);
  EXPECT_EQ(admin("/admin/quotas", Json::object())["enrichments"], left);
}

// An agent that gives a tool call little time: a board of 200 communities is filled by a run of
// budgeted calls, each answering what it did; every row ends filled and every company's
// decision makers are paid for once (the stand-in server's enrichment quota counts them).
TEST_F(FillerTest, ABudgetedVKFillOfTwoHundredRowsPaysEachLookupOnce) {
  constexpr int kRows = 200;
  grelkin::vk::testing::FakeVK vk("vk-token");
  ASSERT_TRUE(vk.Start());
  Json rows = Json::array();
  for (int i = 0; i < kRows; i++) {
    const std::string name = fmt::format("community_{}", i);
    vk.SetGroup(
        name,
        Json{{"groups", Json::array({Json{
                            {"id", 5000 + i}, {"name", "Сообщество"}, {"screen_name", name}}})}});
    Json cells = {{"inn", fmt::format("7702{:06}", i)}, {"vk", "https://vk.com/" + name}};
    rows.push_back(Json{{"cells", cells}});
  }
  vk.SetMembers({grelkin::vk::testing::FakeVK::Member(1, "Ирина", "Посторонняя")});
  vk_.base = vk.Base();
  vk_.delay = 1ms;
  vk_.retry_delay = 1ms;
  const std::string board = seed(rows).value("id", "");
  const int64_t before = admin("/admin/quotas", Json::object())["enrichments"];

  int calls = 0;
  int64_t filled = 0;
  for (; calls < 200; calls++) {
    Filler::Deps d{api_, store_, nullptr, events_, "vk-token", clock_};
    d.vk = vk_;
    d.budget = 300ms;
    auto r = Filler(std::move(d)).Fill(ctx_, board, "vk_members");
    ASSERT_TRUE(r) << r.error().Message();
    filled += (*r)["rows_filled"].get<int64_t>();
    if ((*r)["status"] == "done") break;
    ASSERT_EQ((*r)["status"], "cancelled") << r->dump();
    ASSERT_EQ((*r)["time_budget_reached"], true);
    EXPECT_EQ((*r)["rows_left"], kRows - filled) << r->dump();
  }
  EXPECT_GE(calls, 1) << "one call did it all: the budget was never reached";
  EXPECT_EQ(filled, kRows);
  EXPECT_EQ(values(board, "vk_members").size(), size_t(kRows));
  EXPECT_EQ(before - admin("/admin/quotas", Json::object())["enrichments"].get<int64_t>(), kRows);
}

// A listing cut short (here by the call's time budget) is kept as partial, not as done: the
// next call collects it again, and only a finished listing is done.
TEST_F(FillerTest, ACutShortListingIsPartialAndCollectedAgain) {
  clock_ = &slow_clock_;  // the flood wait below really lasts 3.1 s
  Json fixture = telegramFixture();
  fixture["groups"]["1000"] = {{"generate", 250}};
  fixture["floods"] = Json::array({{{"chat_id", 1000}, {"offset", 200}, {"seconds", 30}}});
  sites_->SetTelegram(fixture);
  Json rows = Json::array();
  for (int i : {0, 1}) {
    Json cells = {{"inn", fmt::format("77000000{:02}", i)},
                  {"telegram", fmt::format("https://t.me/company_{:02}", i)}};
    rows.push_back(Json{{"cells", cells}});
  }
  const std::string board = seed(rows).value("id", "");
  auto chrome = holder(*chromium_);
  auto budgeted = [&] {
    Filler::Deps d{api_, store_, ChromeBrowser(chrome), events_, "", clock_};
    d.budget = 1500ms;
    return Filler(std::move(d));
  };
  auto statusOf = [&](const std::string& row) {
    auto cells = store_->Cells(board);
    EXPECT_TRUE(cells);
    for (const auto& c : *cells) {
      if (c.row_key == row) return c.status;
    }
    return std::string("none");
  };

  auto first = budgeted().Fill(ctx_, board, "telegram_members");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ((*first)["status"], "cancelled");
  EXPECT_EQ((*first)["time_budget_reached"], true);
  EXPECT_EQ((*first)["rows_left"], 1);
  EXPECT_EQ((*first)["note"], "остановлено; скажи «продолжай», чтобы дособрать остальные строки");
  EXPECT_EQ(values(board), (std::map<std::string, Json>{{"7700000000", 200}}));
  EXPECT_EQ(statusOf("7700000000"), "partial");
  EXPECT_EQ(events_->Named("tg_done").at(0),
            (Json{{"channel", "https://t.me/company_00"}, {"members", 200}, {"partial", true}}));

  // The flood wait was once only: the next call lists the channel to its end.
  events_ = std::make_shared<Events>();
  auto second = budgeted().Fill(ctx_, board, "telegram_members");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ((*second)["status"], "done");
  EXPECT_EQ((*second)["already_done"], 0);  // a partial value is not done
  EXPECT_EQ(values(board), (std::map<std::string, Json>{{"7700000000", 250}, {"7700000001", 11}}));
  EXPECT_EQ(statusOf("7700000000"), "done");
  EXPECT_EQ(statusOf("7700000001"), "done");
}

TEST_F(FillerTest, CheckLogin) {
  // A browser of its own: the shared one keeps the cookies of the Instagram fills.
  auto own = sites_->StartChromium();
  ASSERT_TRUE(own) << own.error().Message();
  auto chrome = holder(**own);
  Filler f = filler(chrome);
  auto vk = f.CheckLogin(ctx_, "vk");
  ASSERT_TRUE(vk);
  EXPECT_EQ(*vk, (Json{{"status", "error"},
                       {"network", "vk"},
                       {"message", "network должен быть telegram или instagram"}}));
  auto tg = f.CheckLogin(ctx_, "telegram");
  ASSERT_TRUE(tg);
  EXPECT_EQ(*tg, (Json{{"status", "ready"},
                       {"network", "telegram"},
                       {"message", "Chrome подключён, вход выполнен — можно собирать"}}));
  sites_->SetInstagram(Json{{"logged_in", false}});
  auto ig = f.CheckLogin(ctx_, "instagram");
  ASSERT_TRUE(ig);
  EXPECT_EQ((*ig)["status"], "login_required");
  EXPECT_EQ((*ig)["message"],
            "в Instagram не выполнен вход — откройте instagram.com в браузере и войдите (требуется "
            "вход) (вкладка Instagram открыта в Chrome)");

  // No Chrome running at all.
  auto nowhere = std::make_shared<chrome::Chrome>(
      grelkin::cdp::Options{.url = "http://127.0.0.1:1", .approval_timeout = 5s});
  Filler g = filler(nowhere);
  auto down = g.CheckLogin(ctx_, "telegram");
  ASSERT_TRUE(down);
  EXPECT_EQ((*down)["status"], "browser_unavailable");
  EXPECT_TRUE((*down)["message"].get<std::string>().starts_with("Не удалось подключиться к Chrome"))
      << (*down)["message"];
  Filler none = filler(nullptr);
  EXPECT_EQ((*none.CheckLogin(ctx_, "telegram"))["message"],
            "сбор через Chrome в этом режиме недоступен");
  EXPECT_TRUE(IsLocal("instagram_lpr"));
  EXPECT_FALSE(IsLocal("social_lpr"));
}

}  // namespace
}  // namespace kelpwing::social
