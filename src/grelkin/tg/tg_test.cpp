#include "grelkin/tg/tg.h"

#include <gtest/gtest.h>

#include <mutex>

#include "grelkin/cdp/cdp.h"
#include "grelkin/standin/site_test.h"
#include "grelkin/standin/standin.h"

namespace grelkin::tg {
namespace {

using kelpwing::base::Context;
using kelpwing::base::Is;
using kelpwing::base::Json;
using namespace std::chrono_literals;

TEST(UsernameFromURL, LinksOfEveryShape) {
  struct Case {
    const char* link;
    const char* want;
  } cases[] = {
      {"@Acme_News", "Acme_News"},
      {"https://t.me/s/Acme_News/123", "Acme_News"},
      {"t.me/acme_news", "acme_news"},
      {"http://www.T.ME/acme_news/", "acme_news"},
      {"https://telegram.me/acme_news?start=1", "acme_news"},
      {"https://t.me:443/acme_news#x", "acme_news"},
      {"https://t.me/+AbCdEf123", ""},
      {"https://t.me/joinchat/AbCdEf123", ""},
      {"https://t.me/", ""},
      {"https://t.me/s/", ""},
      {"https://web.telegram.org/k/#@Acme_News", "Acme_News"},
      {"https://web.telegram.org/k/#/acme_news", "acme_news"},
      {"https://web.telegram.org/k/#-1001234567", ""},
      {"https://web.telegram.org/k/", ""},
      {"https://t.me/abc", ""},        // 3 characters
      {"https://t.me/acme-news", ""},  // hyphen
      {"@acme-news", ""},
      {"https://example.com/acme_news", ""},
      {"https://t.me.evil.com/acme_news", ""},
      {"https://t.me/acme news", ""},
      {"", ""},
      {"   ", ""},
      {"@", ""},
      {"://", ""},
      {"https://[::1]/acme_news", ""},
      {"https://t.me:x/acme_news", ""},
      {"ftp://t.me/acme_news", "acme_news"},
      {"https://user@t.me/acme_news", "acme_news"},
      {"https://t.me/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", ""},  // 33 characters
  };
  for (const auto& c : cases) EXPECT_EQ(UsernameFromURL(c.link), c.want) << c.link;
  EXPECT_EQ(UsernameFromURL("  @acme  "), "acme");
}

TEST(Collectable, SkipsEmptyAndBotLinks) {
  EXPECT_TRUE(Collectable("https://t.me/acme_news"));
  EXPECT_TRUE(Collectable("https://t.me/robotics_club"));
  EXPECT_FALSE(Collectable(""));
  EXPECT_FALSE(Collectable("https://t.me/acme_bot"));
  EXPECT_FALSE(Collectable("https://t.me/Acme_BOT"));
  EXPECT_FALSE(Collectable("https://t.me/BotFather/bot"));
  EXPECT_FALSE(Collectable("https://t.me/botfather"));
  // Whole path segments decide, not a substring of the link.
  struct Case {
    const char* link;
    bool want;
  } cases[] = {
      {"https://t.me/botanika_shop", true},
      {"t.me/Botanika_Shop/15", true},
      {"https://t.me/s/botany_club/7", true},
      {"@botanika", true},
      {"https://botanika.ru/t", true},
      {"https://t.me/ShopHelperBot", false},
      {"t.me/acme_bot?start=12", false},
      {"https://t.me/bot/acme", false},
      {"@acme_bot", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Collectable(c.link), c.want) << c.link;
}

// One event recorder shared by the collector's progress function.
struct Events {
  std::mutex mu;
  std::vector<std::pair<std::string, Json>> list;
  Progress Fn() {
    return [this](std::string_view name, const Json& fields) {
      std::lock_guard lock(mu);
      list.emplace_back(std::string(name), fields);
    };
  }
  std::vector<Json> Named(std::string_view name) {
    std::lock_guard lock(mu);
    std::vector<Json> out;
    for (auto& [n, f] : list) {
      if (n == name) out.push_back(f);
    }
    return out;
  }
};

Json user(int64_t id, const char* first, const char* last, const char* username) {
  Json u{{"id", id}, {"first_name", first}, {"last_name", last}};
  if (*username) u["username"] = username;
  return u;
}

Json fixture() {
  Json members = Json::array();
  members.push_back(user(11, "Анна", "Смирнова", "anna_s"));
  members.push_back(user(12, "Пётр", "", ""));
  members.back()["role"] = "channelParticipantAdmin";
  members.push_back(user(13, "", "", ""));  // neither name nor username: dropped
  members.push_back(user(14, "Bot", "Helper", "acme_helper_bot"));
  members.back()["bot"] = true;
  members.push_back(user(15, "Ivan", "Petrov", ""));
  members.back()["usernames"] =
      Json::array({Json{{"username", "old_ivan"}}, Json{{"username", "ivan_p"}, {"active", true}}});
  members.back()["premium"] = true;
  members.back()["phone"] = "79001234567";
  members.back()["about"] = "  CEO at Acme  ";
  members.push_back(user(16, "Мария", "Кузнецова", "maria_k"));
  members.back()["role"] = "channelParticipantCreator";
  return Json{
      {"me", 777},
      {"peers",
       {{"acme_news",
         {{"_", "channel"},
          {"id", 100},
          {"title", "Acme"},
          {"username", "Acme_News"},
          {"broadcast", true}}},
        {"hidden_chan", {{"_", "channel"}, {"id", 300}, {"title", "Hidden"}, {"broadcast", true}}},
        {"open_chan", {{"_", "channel"}, {"id", 310}, {"title", "Open"}, {"broadcast", true}}},
        {"ivan_petrov", {{"_", "user"}, {"id", 15}, {"first_name", "Ivan"}}},
        {"big_group", {{"_", "channel"}, {"id", 400}, {"megagroup", true}}},
        {"exact_page", {{"_", "channel"}, {"id", 410}, {"megagroup", true}}},
        {"zero_total", {{"_", "channel"}, {"id", 420}, {"megagroup", true}}},
        {"flood_group", {{"_", "channel"}, {"id", 500}, {"megagroup", true}}},
        {"slow_group", {{"_", "channel"}, {"id", 600}, {"megagroup", true}}},
        {"nameless", {{"_", "channel"}, {"id", 700}, {"megagroup", true}}},
        {"closed_group", {{"_", "channel"}, {"id", 710}, {"megagroup", true}}}}},
      {"full",
       {{"100", {{"linked_chat_id", 200}, {"can_view_participants", false}}},
        {"300", {{"can_view_participants", false}}},
        {"310", {{"can_view_participants", true}}}}},
      {"groups",
       {{"200", {{"members", members}, {"uncached", {15}}}},
        {"310", {{"members", Json::array({user(31, "Олег", "Иванов", "oleg")})}}},
        {"400", {{"generate", 450}}},
        {"410", {{"generate", 200}, {"count", 200}}},
        {"420", {{"generate", 450}, {"count", 0}}},
        {"500", {{"generate", 250}}},
        {"600", {{"generate", 250}}},
        {"700", {{"members", Json::array({user(71, "", "", ""), user(72, " ", "", "")})}}}}},
      {"floods",
       {{{"chat_id", 500}, {"offset", 200}, {"seconds", 30}, {"hint", true}},
        {{"chat_id", 600}, {"offset", 0}, {"seconds", 300}}}},
  };
}

class TelegramTest : public standin::SiteTest<TelegramTest> {
 protected:
  TelegramTest() : SiteTest(120s) {}
  void LoadFixture(standin::Sites& sites) override { sites.SetTelegram(fixture()); }

  Options options() {
    Options o;
    o.progress = events_.Fn();
    o.clock = &clock_;
    return o;
  }
  Collector open(Options o) {
    auto c = Open(ctx_, *page_, std::move(o));
    EXPECT_TRUE(c) << c.error().Message();
    return std::move(*c);
  }
  Json eval(std::string_view expr) {
    Json v;
    auto st = page_->EvalExpr(ctx_, expr, &v);
    EXPECT_TRUE(st) << st.error().Message();
    return v;
  }

  standin::FastClock clock_;
  Events events_;
};

TEST_F(TelegramTest, ListsABroadcastChannelThroughItsDiscussionGroup) {
  Options o = options();
  o.collect_bios = true;
  Collector c = open(o);
  EXPECT_EQ(page_->URL(ctx_).value_or(""), "https://web.telegram.org/k/");
  EXPECT_EQ(sites_->Hits("/k/"), 1);

  const std::string link = "https://t.me/s/Acme_News/123";
  Result r = c.Collect(ctx_, link);
  EXPECT_EQ(r.status, kStatusOK) << r.error;
  EXPECT_EQ(r.channel, link);
  EXPECT_EQ(r.total, 6);
  ASSERT_EQ(r.members.size(), 5u);
  EXPECT_EQ(r.members[0], (Member{"11", "Анна Смирнова", "anna_s", "", false, false, false,
                                  "channelParticipant", ""}));
  EXPECT_EQ(r.members[1].name, "Пётр");
  EXPECT_TRUE(r.members[1].is_admin);
  EXPECT_EQ(r.members[1].role, "channelParticipantAdmin");
  EXPECT_TRUE(r.members[2].is_bot);
  // Not in the page's users: read through getUser; the active one of its usernames.
  EXPECT_EQ(r.members[3], (Member{"15", "Ivan Petrov", "ivan_p", "79001234567", false, true, false,
                                  "channelParticipant", "CEO at Acme"}));
  EXPECT_EQ(r.members[3].PublicURL(), "https://t.me/ivan_p");
  EXPECT_TRUE(r.members[4].is_admin);
  EXPECT_EQ(eval("window.__pages"), Json::array({Json::array({"200", 0, 200, nullptr})}));

  EXPECT_EQ(events_.Named("tg_collecting"), (std::vector<Json>{Json{{"channel", link}}}));
  EXPECT_EQ(clock_.Sleeps(), std::vector<std::chrono::steady_clock::duration>{1s})
      << "only the pause after navigating";
  c.Close();
}

TEST_F(TelegramTest, PagesUntilTheTotalOrAShortPage) {
  Collector c = open(options());
  struct Case {
    const char* link;
    size_t members;
    std::vector<int> offsets;
  } cases[] = {
      {"@big_group", 450, {0, 200, 400}},
      {"@exact_page", 200, {0}},            // a full page that reaches the total ends the listing
      {"@zero_total", 450, {0, 200, 400}},  // no total: full pages keep the listing going
  };
  for (const auto& cs : cases) {
    eval("window.__pages = []");
    Result r = c.Collect(ctx_, cs.link);
    EXPECT_EQ(r.status, kStatusOK) << cs.link << r.error;
    EXPECT_EQ(r.members.size(), cs.members) << cs.link;
    std::vector<int> offsets;
    for (const Json& p : eval("window.__pages")) offsets.push_back(p[1].get<int>());
    EXPECT_EQ(offsets, cs.offsets) << cs.link;
  }
  Options o = options();
  o.max_members = 230;
  o.page_limit = 100;
  Collector limited = open(o);
  Result r = limited.Collect(ctx_, "@big_group");
  EXPECT_EQ(r.members.size(), 230u);
  EXPECT_EQ(r.members.back().user_id, "9000229");
}

TEST_F(TelegramTest, HonoursShortFloodWaitsAndAbandonsLongOnes) {
  Collector c = open(options());
  Result r = c.Collect(ctx_, "https://t.me/flood_group");
  EXPECT_EQ(r.status, kStatusOK) << r.error;
  EXPECT_EQ(r.members.size(), 250u);
  std::vector<int> offsets;
  for (const Json& p : eval("window.__pages")) offsets.push_back(p[1].get<int>());
  EXPECT_EQ(offsets, (std::vector<int>{0, 200, 200}));  // the same offset asked again
  auto sleeps = clock_.Sleeps();
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), std::chrono::steady_clock::duration(31s)),
            sleeps.end());

  Result slow = c.Collect(ctx_, "https://t.me/slow_group");
  EXPECT_EQ(slow.status, kStatusMembersNotFound);
  EXPECT_EQ(slow.error, "participants_failed: FLOOD_WAIT");
  EXPECT_EQ(events_.Named("tg_flood_wait"),
            (std::vector<Json>{{{"channel", "flood_group"}, {"seconds", 30}, {"honored", true}},
                               {{"channel", "slow_group"}, {"seconds", 300}, {"honored", false}}}));
  EXPECT_EQ(clock_.Sleeps().size(), sleeps.size()) << "a long wait is not slept";
}

TEST_F(TelegramTest, EveryFailureIsAStatus) {
  Collector c = open(options());
  struct Case {
    const char* link;
    std::string_view status;
    const char* error;
  } cases[] = {
      {"https://t.me/hidden_chan", kStatusNoLinkedDiscussion,
       "у канала нет группы обсуждения, а подписчики скрыты"},
      {"https://t.me/ivan_petrov", kStatusIsUser,
       "ссылка ведёт на пользователя, а не на канал или группу"},
      {"https://t.me/nobody_here", kStatusResolveFailed, "resolve_failed: USERNAME_NOT_OCCUPIED"},
      {"https://t.me/+AbCdEf", kStatusUnsupportedURL,
       "нет публичного @username (пригласительные ссылки не поддерживаются)"},
      {"https://web.telegram.org/k/#-100123", kStatusUnsupportedURL,
       "нет публичного @username (пригласительные ссылки не поддерживаются)"},
      {"https://t.me/nameless", kStatusMembersNotFound, ""},
      {"https://t.me/closed_group", kStatusMembersNotFound, "participants_failed: CHANNEL_PRIVATE"},
  };
  for (const auto& cs : cases) {
    Result r = c.Collect(ctx_, cs.link);
    EXPECT_EQ(r.status, cs.status) << cs.link;
    EXPECT_EQ(r.error, cs.error) << cs.link;
    EXPECT_EQ(r.channel, cs.link);
  }
  // A channel whose subscribers can be viewed is listed itself.
  Result open_chan = c.Collect(ctx_, "t.me/open_chan");
  EXPECT_EQ(open_chan.status, kStatusOK);
  ASSERT_EQ(open_chan.members.size(), 1u);
  EXPECT_EQ(open_chan.members[0].username, "oleg");
}

TEST_F(TelegramTest, OpenFailsWithoutLoginOrApplication) {
  Json f = fixture();
  f["logged_in"] = false;
  sites_->SetTelegram(f);
  auto c = Open(ctx_, *page_, options());
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), kErrNotLoggedIn));
  EXPECT_EQ(c.error().Message(),
            "в Telegram Web не выполнен вход — откройте web.telegram.org/k в браузере и войдите");

  f["logged_in"] = true;
  f["ready"] = false;
  sites_->SetTelegram(f);
  ASSERT_TRUE(page_->Navigate(ctx_, "https://web.telegram.org/k/"));
  c = Open(ctx_, *page_, options());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(),
            "Telegram Web ещё не готов — подождите, пока прогрузится, и повторите");

  // A page without the application object at all says so, once.
  f["ready"] = "no_root_scope";
  sites_->SetTelegram(f);
  ASSERT_TRUE(page_->Navigate(ctx_, "https://web.telegram.org/k/"));
  c = Open(ctx_, *page_, options());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(),
            "Telegram Web открыт, но сборщику не видно его приложения (нет window.rootScope) — "
            "обновите вкладку; если не поможет, эта версия Telegram Web не поддерживается");

  // Navigation failures are wrapped.
  auto other = browser_->NewTab(ctx_);
  ASSERT_TRUE(other);
  auto cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  c = Open(cancelled, **other, options());
  ASSERT_FALSE(c);
  browser_->CloseTab(ctx_, **other);
}

TEST_F(TelegramTest, GarbageAndSilenceFromThePageEndInAStatus) {
  Options o = options();
  o.call_timeout = 1s;
  Collector c = open(o);
  // A page whose manager never answers.
  eval("rootScope.managers.appUsersManager.resolveUsername = () => new Promise(() => {}), 1");
  Result r = c.Collect(ctx_, "@big_group");
  EXPECT_EQ(r.status, kStatusResolveFailed);
  EXPECT_EQ(r.error, "Telegram Web не ответил за 1 с");

  // Participants of the wrong shape: nothing to list, no crash.
  eval(R"((rootScope.managers.appUsersManager.resolveUsername = async () =>
            ({_: 'channel', id: 400, pFlags: {megagroup: true}}),
          rootScope.managers.appProfileManager.getParticipants = async () =>
            ({participants: 'x', count: {a: 1}, users: 7}), 1))");
  r = c.Collect(ctx_, "@big_group");
  EXPECT_EQ(r.status, kStatusMembersNotFound);

  // Managers gone.
  eval("window.__saved = window.rootScope, window.rootScope = undefined, 1");
  r = c.Collect(ctx_, "@big_group");
  EXPECT_EQ(r.status, kStatusResolveFailed);
  EXPECT_EQ(r.error, "managers_not_ready");
  eval("window.rootScope = window.__saved, 1");

  // An answer that is not what the bridge returns.
  eval(R"(JSON.stringify = () => '{"ok":true,"value":{"ok":"yes","members":7}}', 1)");
  r = c.Collect(ctx_, "@big_group");
  EXPECT_EQ(r.status, kStatusResolveFailed);
  EXPECT_EQ(r.error, "Telegram Web ответил не так, как ожидалось");
  (void)page_->EvalExpr(ctx_, "JSON.stringify = 5", nullptr);  // its own answer breaks too
  r = c.Collect(ctx_, "@big_group");
  EXPECT_EQ(r.status, kStatusResolveFailed);
  EXPECT_FALSE(r.error.empty());
}

TEST_F(TelegramTest, DeepSearchAsksTheEmptyQueryThenEveryCharacter) {
  Options o = options();
  o.deep_search = true;
  Collector c = open(o);
  Result r = c.Collect(ctx_, "https://t.me/acme_news");
  EXPECT_EQ(r.status, kStatusOK);
  EXPECT_EQ(r.members.size(), 5u);
  Json pages = eval("window.__pages");
  ASSERT_EQ(pages.size(), 67u);
  EXPECT_EQ(pages[0][3], "");
  EXPECT_EQ(pages[1][3], "a");
  EXPECT_EQ(pages[26][3], "z");
  EXPECT_EQ(pages[27][3], "а");
  EXPECT_EQ(pages[33][3], "ё");
  EXPECT_EQ(pages[66][3], "9");
}

}  // namespace
}  // namespace grelkin::tg
