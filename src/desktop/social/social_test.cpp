#include "desktop/social/social.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "grelkin/cdp/connect.h"
#include "grelkin/standin/standin.h"
#include "net/loopback.h"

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

// A stand-in of the server's board endpoint: GET /datasets/<id> answers the board set here.
class BoardServer {
 public:
  BoardServer() {
    srv_.Server().Get(R"(/datasets/([^/]+))",
                      [this](const httplib::Request& req, httplib::Response& res) {
                        std::lock_guard lock(mu_);
                        if (req.matches[1] != board_.value("id", "")) {
                          res.status = 404;
                          return;
                        }
                        res.set_content(board_.dump(), "application/json");
                      });
    if (auto st = srv_.Start(); !st) throw std::runtime_error(st.error().Message());
  }
  void Set(Json board) {
    std::lock_guard lock(mu_);
    board_ = std::move(board);
  }
  std::string URL() const { return srv_.URL(); }

 private:
  net::LoopbackServer srv_;
  std::mutex mu_;
  Json board_;
};

// 20 companies: row 3 already has a value, row 5 an invitation link, row 7 a bot link, rows 8
// and 9 the same channel, row 19 no Telegram link, row 12 no INN (keyed by its id).
Json board() {
  Json rows = Json::array();
  for (int i = 0; i < 20; i++) {
    Json cells = {{"company_name", {{"value", fmt::format("Компания {}", i)}}}};
    if (i != 12) cells["inn"] = {{"value", fmt::format("77000000{:02}", i)}};
    std::string tg = fmt::format("https://t.me/company_{:02}", i);
    if (i == 5) tg = "https://t.me/+AbCdEfGh";
    if (i == 7) tg = "https://t.me/acme_helper_bot";
    if (i == 9) tg = "https://t.me/company_08";
    if (i != 19) cells["telegram"] = {{"value", tg}};
    rows.push_back({{"id", fmt::format("row-{}", i)}, {"row_key", ""}, {"cells", cells}});
  }
  return {{"id", "board-1"}, {"name", "Лиды"}, {"columns", Json::array()}, {"rows", rows}};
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

class FillerTest : public ::testing::Test {
 protected:
  using cdp_testing_Chromium = grelkin::cdp::testing::Chromium;
  static void SetUpTestSuite() {
    sites_ = new standin::Sites();
    auto c = sites_->StartChromium();
    ASSERT_TRUE(c) << c.error().Message();
    chromium_ = std::move(*c).release();
  }
  static void TearDownTestSuite() {
    delete chromium_;
    delete sites_;
  }
  void SetUp() override {
    ASSERT_NE(chromium_, nullptr);
    sites_->SetTelegram(telegramFixture());
    boards_.Set(board());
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

  std::shared_ptr<chrome::Chrome> holder(const cdp_testing_Chromium& c) {
    grelkin::cdp::Options o;
    o.user_data_dir = c.ProfileDir().string();
    return std::make_shared<chrome::Chrome>(o);
  }
  Filler filler(std::shared_ptr<chrome::Chrome> c) {
    return Filler(Filler::Deps{std::make_shared<api::Client>(boards_.URL(), "token"), store_,
                               c ? ChromeBrowser(c) : nullptr, events_, "", &clock_});
  }
  std::map<std::string, Json> values() {
    std::map<std::string, Json> out;
    auto cells = store_->Cells("board-1");
    EXPECT_TRUE(cells);
    for (auto& c : *cells) {
      if (c.column_key == "telegram_members") out[c.row_key] = c.value;
    }
    return out;
  }

  static standin::Sites* sites_;
  static cdp_testing_Chromium* chromium_;
  BoardServer boards_;
  std::filesystem::path dir_;
  std::shared_ptr<localstore::Store> store_;
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  standin::FastClock clock_;
  Context ctx_ = Context::Background().WithTimeout(180s);
};
standin::Sites* FillerTest::sites_ = nullptr;
grelkin::cdp::testing::Chromium* FillerTest::chromium_ = nullptr;

TEST_F(FillerTest, FillsTelegramMembersAcrossACancellationAndASecondRun) {
  ASSERT_TRUE(store_->UpsertCell("board-1", "7700000003", "telegram_members", Json(99)));
  auto chrome = holder(*chromium_);
  Filler f = filler(chrome);

  // First run: cancelled as the sixth channel starts.
  auto ctx = ctx_.WithCancel();
  events_->hook = [&](std::string_view name, const Json& fields) {
    if (name == "tg_collecting" && fields.value("index", 0) == 6) ctx.Cancel();
  };
  auto first = f.Fill(ctx, "board-1", "telegram_members");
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
  EXPECT_EQ(values(), want);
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
  auto second = again.Fill(ctx_, "board-1", "telegram_members");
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
  auto v = values();
  EXPECT_EQ(v.size(), 17u);
  EXPECT_EQ(v["7700000008"], 18);
  EXPECT_EQ(v["7700000009"], 18);
  EXPECT_EQ(v["row-12"], 22);
  EXPECT_FALSE(v.contains("7700000005"));
  EXPECT_FALSE(v.contains("7700000007"));

  // Third run: the invitation is tried again and still gives nothing.
  events_ = std::make_shared<Events>();
  Filler third = filler(chrome);
  auto rest = third.Fill(ctx_, "board-1", "telegram_members");
  ASSERT_TRUE(rest) << rest.error().Message();
  EXPECT_EQ(*rest, (Json{{"status", "done"},
                         {"column", "telegram_members"},
                         {"local_only", true},
                         {"rows_filled", 0},
                         {"already_done", 17}}));
  EXPECT_EQ(events_->Named("tg_error").size(), 1u);
}

TEST_F(FillerTest, ChromeKilledMidFillKeepsTheRowsWritten) {
  auto own = sites_->StartChromium();
  ASSERT_TRUE(own) << own.error().Message();
  auto chrome = holder(**own);
  Filler f = filler(chrome);
  events_->hook = [&](std::string_view name, const Json& fields) {
    if (name == "tg_collecting" && fields.value("index", 0) == 4) (*own)->Kill();
  };
  auto r = f.Fill(ctx_, "board-1", "telegram_members");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["status"], "error");
  EXPECT_EQ((*r)["message"],
            "Связь с Chrome потеряна: Chrome закрыт или удалённая отладка выключена. Откройте "
            "Chrome, проверьте chrome://inspect/#remote-debugging и повторите; уже собранное "
            "сохранено.");
  EXPECT_EQ((*r)["rows_filled"], 3);
  EXPECT_EQ(values().size(), 3u);
  EXPECT_EQ(values()["7700000002"], 12);
}

TEST_F(FillerTest, FailuresBeforeCollecting) {
  Filler f = filler(nullptr);
  auto unknown = f.Fill(ctx_, "board-1", "site");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "операция \"site\" собирается не здесь");
  auto no_chrome = f.Fill(ctx_, "board-1", "telegram_members");
  ASSERT_FALSE(no_chrome);
  EXPECT_EQ(no_chrome.error().Message(), "сбор через Chrome в этом режиме недоступен");
  auto no_board = f.Fill(ctx_, "board-2", "telegram_members");
  ASSERT_FALSE(no_board);
  Filler storeless(Filler::Deps{std::make_shared<api::Client>(boards_.URL(), "t"), nullptr, nullptr,
                                events_, "", &clock_});
  auto no_store = storeless.Fill(ctx_, "board-1", "telegram_members");
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error().Message(), "локальное хранилище недоступно");

  // A board whose every row has a value: "done" without Chrome.
  for (int i = 0; i < 20; i++) {
    std::string key = i == 12 ? "row-12" : fmt::format("77000000{:02}", i);
    ASSERT_TRUE(store_->UpsertCell("board-1", key, "telegram_members", Json(i)));
  }
  auto all = f.Fill(ctx_, "board-1", "telegram_members");
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(*all, (Json{{"status", "done"},
                        {"column", "telegram_members"},
                        {"local_only", true},
                        {"rows_filled", 0},
                        {"already_done", 20},
                        {"note", "всё уже собрано раньше"}}));
  // An empty string is no value: that row is pending again, and collecting it needs Chrome.
  ASSERT_TRUE(store_->UpsertCell("board-1", "7700000000", "telegram_members", Json("")));
  auto one = f.Fill(ctx_, "board-1", "telegram_members");
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().Message(), "сбор через Chrome в этом режиме недоступен");
  EXPECT_EQ(events_->Named("social_start").back(),
            (Json{{"operation", "telegram_members"}, {"rows", 1}}));
}

TEST_F(FillerTest, CheckLogin) {
  auto chrome = holder(*chromium_);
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
