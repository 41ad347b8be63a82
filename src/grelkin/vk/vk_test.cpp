#include "grelkin/vk/vk.h"

#include <gtest/gtest.h>

#include "grelkin/vk/vk_fake.h"
#include "net/curl.h"

namespace grelkin::vk {
namespace {

namespace base = kelpwing::base;
using base::Json;
using testing::FakeVK;
using namespace std::chrono_literals;

constexpr const char* kToken = "vk1.a.SECRET-token+/=";

class VKTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    fake_.SetGroup("acme",
                   Json{{"groups", {{{"id", 77}, {"name", "Acme"}, {"screen_name", "acme"}}}}});
  }

  Config config(std::vector<std::string> people = {}) {
    Config c;
    c.group_url = "https://vk.com/acme";
    c.people = std::move(people);
    c.token = kToken;
    c.base = fake_.Base();
    c.delay = 1ms;
    c.retry_delay = 1ms;
    return c;
  }

  // n members with distinct names, ids from 1.
  static std::vector<Json> crowd(int n) {
    std::vector<Json> out;
    for (int i = 0; i < n; ++i) out.push_back(FakeVK::Member(i + 1, "Петр", "Tester"));
    return out;
  }

  std::vector<FakeVK::Call> calls(const std::string& method) {
    std::vector<FakeVK::Call> out;
    for (auto& c : fake_.Calls()) {
      if (c.method == method) out.push_back(c);
    }
    return out;
  }

  FakeVK fake_{kToken};
  base::Context ctx_ = base::Context::Background();
};

TEST(VKNamesTest, NormalizeGroupURL) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://vk.com/acme", "acme"},
      {"  m.vk.com/@acme_shop/  ", "acme_shop"},
      {"http://www.VK.com:443/club123?w=wall-123_1", "club123"},
      {"https://vkontakte.ru//public45/photos", "public45"},
      {"https://user@vk.com/acme#top", "acme"},
      {"vk.com/%D0%BA%D0%BB%D1%83%D0%B1", "клуб"},
      {"https://vk.com/", ""},
      {"https://vk.com/%zz", ""},
      {"https://example.com/acme", ""},
      {"https://vk.com.example.com/acme", ""},
      {"https://m.m.vk.com/acme", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeGroupURL(in), want) << in;
}

TEST(VKNamesTest, MatchPerson) {
  struct Case {
    std::string person, first, last, confidence;
    int score;
  };
  const Case cases[] = {
      {"Иван Петров", "Петров", "Иван", "high", 100},
      {"Иван Петрович Петров", "Иван", "Петров", "high", 100},
      {"И. Петров", "Иван", "Петров", "", 0},
      {"Пётр Семёнов", "Петр", "Семенов", "high", 100},
      {"IVAN PETROV", "Ivan", "Petrov (CEO)", "high", 100},
      {"Иван Петров", "Иван", "Сидоров", "", 0},
      {"Анна-Мария Ли", "Анна-Мария", "Ли", "high", 100},
  };
  for (const auto& c : cases) {
    Match m = MatchPerson(c.person, c.first, c.last);
    EXPECT_EQ(m.confidence, c.confidence) << c.person;
    EXPECT_EQ(m.score, c.score) << c.person;
  }
}

TEST_F(VKTest, GetGroupAsksByIdOrName) {
  fake_.SetGroup("123", Json{{"groups", {{{"id", 123}, {"name", "Клуб"}}}}});
  fake_.SetGroup("45", Json::array({{{"id", 45}, {"name", "Event"}, {"screen_name", "event45"}}}));
  fake_.SetGroup(
      "acme2",
      Json::array(
          {{{"id", 0}},
           {{"id", 9}, {"name", "Acme 2"}, {"contacts", {{{"user_id", 5}, {"desc", "CEO"}}}}}}));

  auto club = GetGroup(ctx_, "club123", {}, config());
  ASSERT_TRUE(club) << club.error().Message();
  EXPECT_EQ(club->id, 123);
  auto event = GetGroup(ctx_, "event45", {}, config());  // older answer: a plain list
  ASSERT_TRUE(event) << event.error().Message();
  EXPECT_EQ(event->screen_name, "event45");
  auto acme2 = GetGroup(ctx_, "acme2", {"contacts", "description"}, config());
  ASSERT_TRUE(acme2) << acme2.error().Message();
  EXPECT_EQ(acme2->id, 9);
  ASSERT_EQ(acme2->contacts.size(), 1u);
  EXPECT_EQ(acme2->contacts[0].desc, "CEO");

  auto got = calls("groups.getById");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].params["group_id"], "123");
  EXPECT_EQ(got[1].params["group_id"], "45");
  EXPECT_EQ(got[2].params["group_id"], "acme2");
  EXPECT_EQ(got[2].params["fields"], "contacts,description");
  EXPECT_EQ(got[0].params.count("fields"), 0u);
  for (auto& c : got) {
    EXPECT_EQ(c.params["access_token"], kToken);
    EXPECT_EQ(c.params["v"], "5.199");
  }
}

TEST_F(VKTest, GetGroupFailures) {
  fake_.SetGroup("gone", Json{{"groups", {{{"id", 5}, {"deactivated", "banned"}}}}});
  fake_.SetGroup("empty", Json{{"groups", Json::array()}});
  fake_.SetGroup("odd", Json{{"groups", "nope"}});
  fake_.SetGroup("zero", Json{{"groups", {{{"id", 0}, {"name", "x"}}}}});
  struct Case {
    std::string name, status, message;
    int code;  // VK's error code: 0 when VK sent no error
  };
  const Case cases[] = {
      {"gone", "not_a_group", "сообщество \"gone\" удалено или заблокировано (banned)", 0},
      {"empty", "not_a_group", "\"empty\" — не сообщество VK", 0},
      {"zero", "not_a_group", "\"zero\" — не сообщество VK", 0},
      {"missing", "not_a_group", "\"missing\" — не сообщество VK", 100},  // API error 100
      {"odd", "network_error", "непонятный ответ VK: groups is not a list", 0},
  };
  for (const auto& c : cases) {
    auto g = GetGroup(ctx_, c.name, {}, config());
    ASSERT_FALSE(g) << c.name;
    EXPECT_EQ(StatusOf(g.error()), c.status) << c.name;
    EXPECT_EQ(g.error().Message(), c.message) << c.name;
    ASSERT_NE(base::As<Error>(g.error()), nullptr) << c.name;
    EXPECT_EQ(base::As<Error>(g.error())->code, c.code) << c.name;
  }
}

TEST_F(VKTest, ErrorCodesAndRetries) {
  struct Case {
    std::vector<FakeVK::Reply> replies;
    std::string status;  // empty: success
    int code;
    size_t requests;
  };
  const Case cases[] = {
      {{{29}, {29}, {29}}, "", 0, 4},                // three limits, then the answer
      {{{6}, {6}, {6}, {6}}, "rate_limited", 6, 4},  // a limit that persists
      {{{9}}, "rate_limited", 9, 1},                 // not retried
      {{{5}}, "invalid_token", 5, 1},
      {{{15}}, "access_denied", 15, 1},
      {{{203}}, "access_denied", 203, 1},
      {{{113}}, "vk_error", 113, 1},
      {{{0, "<html>502 Bad Gateway</html>"}}, "network_error", 0, 1},
      {{{0, "[1,2]"}}, "network_error", 0, 1},
  };
  for (const auto& c : cases) {
    FakeVK fake(kToken);
    ASSERT_TRUE(fake.Start());
    fake.SetGroup("acme", Json{{"groups", {{{"id", 77}}}}});
    fake.Script("groups.getById", c.replies);
    Config cfg = config();
    cfg.base = fake.Base();
    auto id = ResolveGroupID(ctx_, "acme", cfg);
    SCOPED_TRACE(c.status + " " + std::to_string(c.code));
    EXPECT_EQ(fake.Calls().size(), c.requests);
    if (c.status.empty()) {
      ASSERT_TRUE(id) << id.error().Message();
      EXPECT_EQ(*id, 77);
      continue;
    }
    ASSERT_FALSE(id);
    const Error* e = base::As<Error>(id.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->status, c.status);
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->message, id.error().Message());
    if (c.code != 0) {
      EXPECT_EQ(e->message, "VK API error " + std::to_string(c.code) + ": scripted failure " +
                                std::to_string(c.code));
    } else {
      EXPECT_TRUE(e->message.starts_with("VK API вернул не JSON: ")) << e->message;
    }
  }
}

TEST_F(VKTest, RetriesWaitDoublingPauses) {
  // Three rate limits: pauses of 20, 40 and 80 ms before the answer.
  fake_.Script("groups.getById", {{29}, {6}, {29}});
  Config cfg = config();
  cfg.retry_delay = 20ms;
  auto start = std::chrono::steady_clock::now();
  auto id = ResolveGroupID(ctx_, "acme", cfg);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(calls("groups.getById").size(), 4u);
  EXPECT_GE(elapsed, 140ms);
  // Member pages are apart by the pause between pages.
  fake_.SetMembers(crowd(3500));
  cfg.delay = 30ms;
  start = std::chrono::steady_clock::now();
  auto listed = FetchMembers(ctx_, 77, nullptr, cfg);
  elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(listed.error) << listed.error->Message();
  EXPECT_EQ(listed.members.size(), 3500u);
  EXPECT_GE(elapsed, 90ms);  // three pauses after the first three of four pages
}

// Passes requests to the real transport and runs a hook once each answer has been read whole.
class AfterAnswer : public kelpwing::net::Transport {
 public:
  explicit AfterAnswer(std::function<void()> hook) : hook_(std::move(hook)) {}
  base::Result<kelpwing::net::Response> RoundTrip(const base::Context& ctx,
                                                  const kelpwing::net::Request& req) override {
    auto resp = next_->RoundTrip(ctx, req);
    if (!resp) return resp;
    auto body = kelpwing::net::ReadAll(*resp->body);
    if (!body) return base::Fail(body.error());
    resp->body = std::make_unique<kelpwing::net::StringBody>(std::move(*body));
    hook_();
    return resp;
  }

 private:
  std::shared_ptr<kelpwing::net::Transport> next_ = kelpwing::net::NewCurlTransport();
  std::function<void()> hook_;
};

TEST_F(VKTest, RetryPauseCutShortByContext) {
  fake_.Script("groups.getById", {{29}, {29}});
  auto ctx = ctx_.WithCancel();
  Config cfg = config();
  cfg.retry_delay = 1h;
  cfg.client = std::make_shared<AfterAnswer>([&] { ctx.Cancel(); });
  auto id = ResolveGroupID(ctx, "acme", cfg);
  ASSERT_FALSE(id);
  EXPECT_EQ(StatusOf(id.error()), "rate_limited");
  EXPECT_EQ(base::As<Error>(id.error())->code, 29);
  EXPECT_EQ(fake_.Calls().size(), 1u);
}

TEST_F(VKTest, FetchMembersPages) {
  auto members = crowd(2500);
  members[2100] = FakeVK::Member(2101, "Анна", "Ли", "anna.li", "Москва");
  fake_.SetMembers(members);
  std::vector<Json> events;
  auto got = FetchMembers(
      ctx_, 77,
      [&](std::string_view name, const Json& f) {
        events.push_back({{"event", name}, {"f", f}});
      },
      config());
  ASSERT_FALSE(got.error) << got.error->Message();
  ASSERT_EQ(got.members.size(), 2500u);
  const Member& anna = got.members[2100];
  EXPECT_EQ(anna.id, "2101");
  EXPECT_EQ(anna.first_name, "Анна");
  EXPECT_EQ(anna.screen_name, "anna.li");
  EXPECT_EQ(anna.city, "Москва");
  EXPECT_EQ(anna.ProfileURL(), "https://vk.com/anna.li");
  EXPECT_EQ(got.members[0].ProfileURL(), "https://vk.com/id1");  // by domain
  EXPECT_EQ((Member{.id = "9"}).ProfileURL(), "https://vk.com/id9");

  auto pages = calls("groups.getMembers");
  ASSERT_EQ(pages.size(), 3u);
  const char* offsets[] = {"0", "1000", "2000"};
  for (size_t i = 0; i < pages.size(); ++i) {
    auto& p = pages[i].params;
    EXPECT_EQ(p["offset"], offsets[i]);
    EXPECT_EQ(p["group_id"], "77");
    EXPECT_EQ(p["count"], "1000");
    EXPECT_EQ(p["fields"], "first_name,last_name,screen_name,city,domain");
    EXPECT_EQ(p["sort"], "id_asc");
    EXPECT_EQ(p["access_token"], kToken);
    EXPECT_EQ(p["v"], "5.199");
  }
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1], (Json{{"event", "vk_paging"},
                             {"f", {{"group_id", 77}, {"collected", 2000}, {"total", 2500}}}}));
}

TEST_F(VKTest, FetchMembersStopsOnFailureKeepingWhatWasRead) {
  fake_.SetMembers(crowd(2500));
  fake_.Script("groups.getMembers", {{}, {0, R"({"response":{"count":2500,"items":{}}})"}});
  auto got = FetchMembers(ctx_, 77, nullptr, config());
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.members.size(), 1000u);
  EXPECT_EQ(StatusOf(*got.error), "network_error");
  EXPECT_EQ(got.error->Message(), "непонятный ответ VK: items is not a list");
}

TEST_F(VKTest, CancelledListingIsNotTakenForTheWholeList) {
  fake_.SetMembers(crowd(3500));
  auto ctx = ctx_.WithCancel();
  auto got = FetchMembers(
      ctx, 77,
      [&](std::string_view, const Json& f) {
        if (f["collected"] == 2000) ctx.Cancel();
      },
      config());
  EXPECT_EQ(got.members.size(), 2000u);
  EXPECT_EQ(calls("groups.getMembers").size(), 2u);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(StatusOf(*got.error), "network_error");

  // Cancelled after the last page: the list is whole.
  auto ctx2 = ctx_.WithCancel();
  auto whole = FetchMembers(
      ctx2, 77,
      [&](std::string_view, const Json& f) {
        if (f["collected"] == 3500) ctx2.Cancel();
      },
      config());
  EXPECT_EQ(whole.members.size(), 3500u);
  EXPECT_FALSE(whole.error);
}

TEST_F(VKTest, SearchPeople) {
  auto members = crowd(2500);
  members[10] = FakeVK::Member(11, "Иван", "Сидоров");
  members[2200] = FakeVK::Member(2201, "Петров", "Иван", "", "Тверь");  // order does not matter
  members[2300] = FakeVK::Member(2301, "Иван", "Петров", "ivan2");      // later match loses
  members[400] = FakeVK::Member(401, "Пётр", "Семёнов", "semenov");
  fake_.SetMembers(members);
  std::vector<Json> events;
  Config cfg = config({"Иван Петров", "Петр Семенов", "И. Петров", "Мария Кузнецова"});
  cfg.group_url = "https://m.vk.com/@acme";
  auto rows = SearchPeople(
      ctx_, [&](std::string_view n, const Json&) { events.push_back(n); }, cfg);
  ASSERT_EQ(rows.size(), 4u);

  EXPECT_EQ(ToJson(rows[0]), (Json{{"source_vk_url", "https://m.vk.com/@acme"},
                                   {"resolved_group_id", "77"},
                                   {"target_person", "Иван Петров"},
                                   {"found_user_id", "2201"},
                                   {"found_first_name", "Петров"},
                                   {"found_last_name", "Иван"},
                                   {"found_profile_url", "https://vk.com/id2201"},
                                   {"status", "ok"},
                                   {"confidence", "high"},
                                   {"error", ""}}));
  EXPECT_EQ(rows[1].status, "ok");
  EXPECT_EQ(rows[1].found_profile_url, "https://vk.com/semenov");
  for (int i : {2, 3}) {
    EXPECT_EQ(rows[i].status, "not_found");
    EXPECT_EQ(rows[i].resolved_group_id, "77");
    EXPECT_EQ(rows[i].found_user_id, "");
    EXPECT_FALSE(rows[i].Blocked());
  }
  EXPECT_EQ(events.size(), 3u);
  EXPECT_EQ(calls("groups.getById").size(), 1u);
}

TEST_F(VKTest, SearchPeopleFailuresBecomeRows) {
  fake_.SetMembers(crowd(2500));
  struct Case {
    std::string name;
    std::function<void(Config&)> setup;
    std::string status, error, group_id;
  };
  const Case cases[] = {
      {"no token", [](Config& c) { c.token = "  "; }, "invalid_token",
       "Нет токена VK — укажите его в настройках.", ""},
      {"not a link", [](Config& c) { c.group_url = "https://t.me/acme"; }, "invalid_url",
       "Не похоже на ссылку на сообщество VK: https://t.me/acme", ""},
      {"wrong token", [](Config& c) { c.token = "stale"; }, "invalid_token",
       "VK API error 5: User authorization failed: invalid access_token (4).", ""},
      {"no such group", [](Config& c) { c.group_url = "vk.com/nobody"; }, "not_a_group",
       "\"nobody\" — не сообщество VK", ""},
      {"closed member list", [this](Config&) { fake_.Script("groups.getMembers", {{15}}); },
       "access_denied", "VK API error 15: scripted failure 15", "77"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = config({"Иван Петров", "Анна Ли"});
    c.setup(cfg);
    auto rows = SearchPeople(ctx_, nullptr, cfg);
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) {
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(r.resolved_group_id, c.group_id);
      EXPECT_EQ(r.source_vk_url, cfg.group_url);
      EXPECT_TRUE(r.Blocked() || c.status == "invalid_url");
    }
    EXPECT_EQ(rows[1].target_person, "Анна Ли");
  }
}

TEST_F(VKTest, SearchPeopleFailureAfterSomePagesKeepsFinds) {
  auto members = crowd(2500);
  members[5] = FakeVK::Member(6, "Анна", "Ли");
  fake_.SetMembers(members);
  fake_.Script("groups.getMembers", {{}, {6}, {6}, {6}, {6}});
  auto rows = SearchPeople(ctx_, nullptr, config({"Анна Ли", "Иван Петров"}));
  ASSERT_EQ(rows.size(), 2u);
  const std::string error =
      "просмотрено подписчиков: 1000, дальше — VK API error 6: scripted failure 6";
  EXPECT_EQ(rows[0].status, "rate_limited");
  EXPECT_EQ(rows[0].found_user_id, "6");
  EXPECT_EQ(rows[0].confidence, "high");
  EXPECT_EQ(rows[0].error, error);
  EXPECT_TRUE(rows[0].Blocked());
  EXPECT_EQ(rows[1].status, "rate_limited");
  EXPECT_EQ(rows[1].error, error);
}

TEST_F(VKTest, ListMembersHandsOverPagesWithoutKeepingThem) {
  fake_.SetMembers(crowd(2500));
  std::vector<size_t> sizes;
  std::string last_id;
  auto listed = ListMembers(ctx_, 77, nullptr, config(), [&](std::vector<Member>& page) {
    sizes.push_back(page.size());
    last_id = page.back().id;
  });
  EXPECT_FALSE(listed.error);
  EXPECT_EQ(listed.listed, 2500);
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(last_id, "2500");
}

TEST_F(VKTest, SearchPeopleTakesTheFirstMatchAcrossPages) {
  auto members = crowd(2500);
  members[1500] = FakeVK::Member(1501, "Анна", "Ли");
  members[2400] = FakeVK::Member(2401, "Ли", "Анна");
  fake_.SetMembers(members);
  auto rows = SearchPeople(ctx_, nullptr, config({"Анна Ли"}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "ok");
  EXPECT_EQ(rows[0].found_user_id, "1501");
}

TEST_F(VKTest, TokenNeverInErrors) {
  // A closed port: the transport's own message quotes the request URL.
  int port;
  {
    kelpwing::net::HttplibServer closed;
    ASSERT_TRUE(closed.Start());
    port = closed.Port();
  }
  Config cfg = config({"Иван Петров"});
  cfg.base = "http://127.0.0.1:" + std::to_string(port) + "/method";
  cfg.client = kelpwing::net::NewCurlTransport();
  auto rows = SearchPeople(ctx_, nullptr, cfg);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, "network_error");
  EXPECT_TRUE(rows[0].error.starts_with("VK API недоступен: ")) << rows[0].error;
  EXPECT_EQ(rows[0].error.find("SECRET"), std::string::npos) << rows[0].error;

  // The default client takes the same path.
  cfg.client = nullptr;
  rows = SearchPeople(ctx_, nullptr, cfg);
  EXPECT_EQ(rows[0].status, "network_error");
  EXPECT_EQ(rows[0].error.find("SECRET"), std::string::npos) << rows[0].error;
}

TEST(VKRowTest, JSONForm) {
  Row r{.source_vk_url = "vk.com/acme",
        .target_person = "Анна Ли",
        .status = "not_found",
        .row_key = "7701234567"};
  Json j = ToJson(r);
  EXPECT_EQ(j["row_key"], "7701234567");
  EXPECT_EQ(j["found_user_id"], "");
  auto back = RowFromJson(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->row_key, r.row_key);
  EXPECT_EQ(back->target_person, r.target_person);
  EXPECT_FALSE(ToJson(Row{}).contains("row_key"));
  EXPECT_FALSE(RowFromJson(Json{{"status", 5}}));
  EXPECT_TRUE(RowFromJson(Json{{"status", "ok"}, {"extra", 1}}));
}

}  // namespace
}  // namespace grelkin::vk
