#include "grelkin/ig/ig.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "grelkin/cdp/cdp.h"
#include "grelkin/standin/site_test.h"
#include "grelkin/standin/standin.h"

namespace grelkin::ig {
namespace {

using kelpwing::base::Context;
using kelpwing::base::Is;
using kelpwing::base::Json;
using namespace std::chrono_literals;

TEST(NormalizeProfileURL, LinksOfEveryShape) {
  struct Case {
    const char* link;
    const char* want;
  } cases[] = {
      {"https://www.instagram.com/Acme.Shop/", "https://www.instagram.com/Acme.Shop/"},
      {"instagram.com/acme_shop?igshid=1", "https://www.instagram.com/acme_shop/"},
      {"http://instagr.am/@acme_shop", "https://www.instagram.com/acme_shop/"},
      {"https://instagram.com//acme_shop/reels/", "https://www.instagram.com/acme_shop/"},
      {"  https://WWW.INSTAGRAM.COM:443/acme  ", "https://www.instagram.com/acme/"},
      {"https://www.instagram.com/p/Cx1/", ""},
      {"https://www.instagram.com/reel/Cx1/", ""},
      {"https://www.instagram.com/reels/", ""},
      {"https://www.instagram.com/explore/", ""},
      {"https://www.instagram.com/", ""},
      {"https://instagram.com.evil.com/acme", ""},
      {"https://example.com/acme", ""},
      {"https://www.instagram.com/acme-shop/", ""},
      {"", ""},
      {"@acme", ""},
      {"https://www.instagram.com/ac me/", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeProfileURL(c.link), c.want) << c.link;
  EXPECT_EQ(NormalizeProfileURL("instagram.com/" + std::string(30, 'a')),
            "https://www.instagram.com/" + std::string(30, 'a') + "/");
  EXPECT_EQ(NormalizeProfileURL("instagram.com/" + std::string(31, 'a')), "");
}

TEST(ClassifyNavError, NetworkMarkersInAnyCase) {
  auto [s1, m1] = ClassifyNavError("NET::ERR_CONNECTION_RESET at https://www.instagram.com/x/");
  EXPECT_EQ(s1, kStatusNetworkError);
  EXPECT_EQ(m1,
            "страница не загрузилась (возможны VPN, прокси, регион или нет связи): "
            "NET::ERR_CONNECTION_RESET at https://www.instagram.com/x/");
  auto [s2, m2] = ClassifyNavError("страница не открылась: " + std::string(300, 'x'));
  EXPECT_EQ(s2, kStatusNavError);
  EXPECT_LE(m2.size(), 200u);
  auto [s3, m3] = ClassifyNavError("Navigation Timeout " + std::string(300, 'y'));
  EXPECT_EQ(s3, kStatusNetworkError);
  EXPECT_LE(m3.size(), std::string("страница не загрузилась (возможны VPN, прокси, регион или нет "
                                   "связи): ")
                               .size() +
                           160);
}

Json follower(const std::string& username, const std::string& full_name) {
  return Json{{"username", username}, {"full_name", full_name}};
}

Json fixture() {
  Json crowd = Json::array();
  for (int i = 0; i < 30; i++) crowd.push_back(follower("user_" + std::to_string(i), "Someone"));
  Json acme = crowd;
  acme.push_back(follower("ivan_petrov_ceo", "Иван Петров"));
  acme.push_back(follower("anna.smirnova", "Анна Смирнова"));
  Json namesakes = crowd;
  for (int i = 0; i < 10; i++) {
    namesakes.push_back(follower("kuznetsov_" + std::to_string(i), "Олег Кузнецов"));
  }
  return Json{{"profiles",
               {{"acme_shop", {{"followers", acme}}},
                {"by_text", {{"followers", acme}, {"counter", "text"}}},
                {"namesakes", {{"followers", namesakes}}},
                {"checked", {{"state", "challenge"}}},
                {"framed", {{"state", "captcha"}}},
                {"limited", {{"state", "rate_limited"}}},
                {"private_one", {{"state", "unavailable"}}},
                {"logged_out", {{"state", "login"}}},
                {"no_counter", {{"state", "no_counter"}}},
                {"hangs", {{"state", "hang"}, {"followers", acme}}},
                {"garbage", {{"state", "garbage"}, {"followers", acme}}},
                {"limit_dialog", {{"state", "limit_dialog"}, {"followers", acme}}}}},
              // The global search box beside every profile lists people who follow none of
              // them: a match from there is a false one.
              {"global_accounts", Json::array({follower("sidorov.alexey", "Алексей Сидоров"),
                                               follower("petrov.ivan.real", "Иван Петров")})}};
}

class InstagramTest : public standin::SiteTest<InstagramTest> {
 protected:
  InstagramTest() : SiteTest(240s) {}
  void LoadFixture(standin::Sites& sites) override { sites.SetInstagram(fixture()); }

  Options options() {
    Options o;
    o.surname_first = true;
    o.max_name_variants = 2;
    o.clock = &clock_;
    o.progress = [this](std::string_view name, const Json& fields) {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(name), fields);
    };
    return o;
  }
  Searcher open(Options o) {
    auto s = Open(ctx_, *page_, std::move(o));
    EXPECT_TRUE(s) << s.error().Message();
    return std::move(*s);
  }

  // Pauses really pass at a tenth of their length: the dialog's rows load as the page's own
  // events fire.
  standin::FastClock clock_{0.1};
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;
};

TEST_F(InstagramTest, FindsAPersonAmongTheFollowers) {
  Searcher s = open(options());
  EXPECT_EQ(page_->URL(ctx_).value_or(""), "https://www.instagram.com/");
  const std::string link = "instagr.am/@acme_shop";
  Result r = s.Search(ctx_, link, {"Петров Иван Сергеевич", "Сидоров Алексей", "X"});
  EXPECT_EQ(r.status, kStatusOK) << r.error;
  EXPECT_EQ(r.profile, link);
  ASSERT_EQ(r.matches.size(), 1u);
  const Match& m = r.matches[0];
  EXPECT_EQ(m.person, "Петров Иван Сергеевич");
  EXPECT_EQ(m.username, "ivan_petrov_ceo");
  EXPECT_EQ(m.full_name, "Иван Петров");
  EXPECT_EQ(m.profile_url, "https://www.instagram.com/ivan_petrov_ceo/");
  EXPECT_GT(m.score, 0);
  EXPECT_EQ(m.confidence, "high");
  EXPECT_NE(m.matched_text.find("ivan_petrov_ceo"), std::string::npos);
  std::lock_guard lock(mu_);
  // One event per person with queries; "X" has none.
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].second, (Json{{"profile", link}, {"person", "Петров Иван Сергеевич"}}));
  EXPECT_EQ(events_[1].second, (Json{{"profile", link}, {"person", "Сидоров Алексей"}}));
}

// A profile whose bio and footer use the words of Instagram's notices, beside the site's global
// search box, is searched like any other: no block is read into its own words and nothing found
// in the global search counts.
TEST_F(InstagramTest, AProfilesOwnWordsAndTheGlobalSearchBoxMisleadNothing) {
  Searcher s = open(options());
  Json state;
  ASSERT_TRUE(page_->Navigate(ctx_, "https://www.instagram.com/namesakes/"));
  ASSERT_TRUE(page_->EvalExpr(ctx_, "document.body.innerText", &state));
  ASSERT_NE(state.get<std::string>().find("Доставка недоступна"), std::string::npos);
  ASSERT_NE(state.get<std::string>().find("sidorov.alexey"), std::string::npos);
  Result r = s.Search(ctx_, "instagram.com/namesakes", {"Сидоров Алексей", "Кузнецов Олег"});
  EXPECT_EQ(r.status, kStatusOK) << r.error;
  EXPECT_FALSE(r.Blocked());
  ASSERT_FALSE(r.matches.empty());
  for (const Match& m : r.matches) {
    EXPECT_EQ(m.person, "Кузнецов Олег") << m.username;
    EXPECT_TRUE(m.username.starts_with("kuznetsov_")) << m.username;
  }
}

TEST_F(InstagramTest, ScrollsThroughLazilyLoadedRowsAndFindsTheCounterByText) {
  Searcher s = open(options());
  Result r = s.Search(ctx_, "https://www.instagram.com/namesakes/", {"Кузнецов Олег"});
  EXPECT_EQ(r.status, kStatusOK) << r.error;
  std::set<std::string> found;
  for (const Match& m : r.matches) found.insert(m.profile_url);
  EXPECT_EQ(found.size(), 10u) << "rows come four at a time; all ten need scrolling";
  EXPECT_EQ(r.matches.size(), 10u) << "one match per follower and person";

  Result by_text = s.Search(ctx_, "https://www.instagram.com/by_text/", {"Смирнова Анна"});
  EXPECT_EQ(by_text.status, kStatusOK) << by_text.error;
  ASSERT_EQ(by_text.matches.size(), 1u);
  EXPECT_EQ(by_text.matches[0].username, "anna.smirnova");

  Result none = s.Search(ctx_, "https://www.instagram.com/acme_shop/", {"Сидоров Алексей"});
  EXPECT_EQ(none.status, kStatusOK);
  EXPECT_TRUE(none.matches.empty());
}

TEST_F(InstagramTest, RecognisesCheckLimitLoginAndUnavailablePages) {
  Options o = options();
  o.call_timeout = 2s;
  Searcher s = open(o);
  struct Case {
    const char* profile;
    std::string_view status;
    const char* error;
  } cases[] = {
      {"instagram.com/checked", kStatusCaptcha, "страница проверки Instagram"},
      {"instagram.com/framed", kStatusCaptcha, "капча на странице"},
      {"instagram.com/limited", kStatusRateLimited, "на странице: «please wait a few minutes»"},
      {"instagram.com/limit_dialog", kStatusRateLimited, "на странице: «try again later»"},
      {"instagram.com/private_one", kStatusPageUnavailable,
       "на странице: «page isn't available» (закрытый профиль, блокировка или регион)"},
      {"instagram.com/logged_out", kStatusLoginRequired, "требуется вход"},
      {"instagram.com/no_counter", kStatusFollowersDialog, "не найден счётчик подписчиков"},
      {"instagram.com/hangs", kStatusFollowersDialog, "Instagram не ответил за 2 с"},
      {"instagram.com/p/Cx1", kStatusUnsupportedURL, "ссылка не похожа на профиль Instagram"},
  };
  for (const auto& c : cases) {
    Result r = s.Search(ctx_, c.profile, {"Петров Иван"});
    EXPECT_EQ(r.status, c.status) << c.profile;
    EXPECT_EQ(r.error, c.error) << c.profile;
    EXPECT_EQ(r.Blocked(), c.status != kStatusUnsupportedURL) << c.profile;
    EXPECT_TRUE(r.matches.empty());
  }
  // The page's own objects broken: the answers are of the wrong shape.
  Result garbage = s.Search(ctx_, "instagram.com/garbage", {"Петров Иван"});
  EXPECT_EQ(garbage.status, kStatusFollowersDialog);
  EXPECT_EQ(garbage.error, "не найден счётчик подписчиков");
}

TEST_F(InstagramTest, OpenFailsOnlyWithoutALogin) {
  Json f = fixture();
  f["logged_in"] = false;
  sites_->SetInstagram(f);
  auto s = Open(ctx_, *page_, options());
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kErrNotLoggedIn));
  EXPECT_EQ(s.error().Message(),
            "в Instagram не выполнен вход — откройте instagram.com в браузере и войдите "
            "(требуется вход)");

  // A check page does not stop Open.
  sites_->SetInstagram(fixture());
  ASSERT_TRUE(page_->Navigate(ctx_, "https://www.instagram.com/"));
  ASSERT_TRUE(page_->Navigate(ctx_, "https://www.instagram.com/challenge/"));
  EXPECT_TRUE(Open(ctx_, *page_, options()));
}

TEST_F(InstagramTest, CancellationEndsTheSearchWithTheMatchesSoFar) {
  auto ctx = ctx_.WithCancel();
  Options o = options();
  o.max_name_variants = 8;
  // Cancelled as the second person's search starts: the first person's match is kept.
  o.progress = [&](std::string_view, const Json& fields) {
    if (fields.value("person", "") == "Смирнова Анна") ctx.Cancel();
  };
  Searcher s = open(o);
  Result r = s.Search(ctx, "instagram.com/acme_shop", {"Петров Иван", "Смирнова Анна"});
  EXPECT_EQ(r.status, kStatusCancelled);
  EXPECT_TRUE(r.error.empty());
  ASSERT_EQ(r.matches.size(), 1u);
  EXPECT_EQ(r.matches[0].username, "ivan_petrov_ceo");
  EXPECT_FALSE(r.Blocked());
}

}  // namespace
}  // namespace grelkin::ig
