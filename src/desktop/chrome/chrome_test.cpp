#include "desktop/chrome/chrome.h"

#include <gtest/gtest.h>

#include <future>

#include "grelkin/cdp/testing/chromium.h"

namespace kelpwing::chrome {
namespace {

namespace cdp = grelkin::cdp;
using base::Error;
using namespace std::chrono_literals;

TEST(Explain, MapsEveryKind) {
  struct Case {
    const base::ErrorKind* kind;
    std::string want;
  } cases[] = {
      {&cdp::kErrChromeNotRunning,
       "Не удалось подключиться к Chrome. Запустите Chrome версии 144 или новее, откройте в нём "
       "chrome://inspect/#remote-debugging, включите удалённую отладку и повторите. Chrome "
       "спросит, разрешить ли подключение, — нажмите «Разрешить»."},
      {&cdp::kErrProfileAccess,
       "Нет доступа к папке профиля Chrome. На macOS разрешите Kelpwing (или программе, которая "
       "его запустила) доступ в «Системные настройки → Конфиденциальность и безопасность → Файлы "
       "и папки» и повторите."},
      {&cdp::kErrAwaitingApproval,
       "Chrome ждёт разрешения на подключение. Нажмите «Разрешить» в окне Chrome с вопросом об "
       "удалённой отладке и повторите."},
      {&cdp::kErrApprovalRejected,
       "Chrome отклонил подключение. Повторите и в окне Chrome с вопросом об удалённой отладке "
       "нажмите «Разрешить»."},
      {&cdp::kErrSessionGone,
       "Вкладка соцсети в Chrome закрылась. Повторите — Kelpwing откроет её снова; уже собранное "
       "сохранено."},
      {&cdp::kErrConnectionLost,
       "Связь с Chrome потеряна: Chrome закрыт или удалённая отладка выключена. Откройте Chrome, "
       "проверьте chrome://inspect/#remote-debugging и повторите; уже собранное сохранено."},
  };
  for (const auto& c : cases) {
    // Wrapped twice, as the discovery and collection steps do.
    Error err = base::Wrap(base::Wrap(Error(*c.kind), "%w (detail)"), "collect: %w");
    EXPECT_EQ(Explain(err), c.want) << c.kind->text;
    EXPECT_TRUE(Unavailable(err));
  }
  EXPECT_EQ(Explain(Error("что-то другое")), "что-то другое");
  EXPECT_FALSE(Unavailable(Error("что-то другое")));
  EXPECT_EQ(Explain(std::optional<Error>()), "");
}

TEST(Known, SiteTable) {
  EXPECT_TRUE(Known("telegram"));
  EXPECT_TRUE(Known("instagram"));
  EXPECT_FALSE(Known("vk"));
  EXPECT_FALSE(Known("Telegram"));
}

TEST(Chrome, UnknownNetworkFailsBeforeConnecting) {
  // Discovery would fail with "not running" here; the network check comes first.
  Chrome chrome(cdp::Options{.user_data_dir = "/nonexistent-kelpwing-profile"});
  auto page = chrome.Page(base::Context::Background(), "vk");
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().Message(), "неизвестная соцсеть \"vk\"");
  page = chrome.Page(base::Context::Background(), "telegram");
  ASSERT_FALSE(page);
  EXPECT_TRUE(base::Is(page.error(), cdp::kErrChromeNotRunning));
  EXPECT_TRUE(Explain(page.error()).starts_with("Не удалось подключиться к Chrome."));
}

TEST(Chrome, ReusesTheSiteTabAndReconnectsToANewBrowser) {
  auto first = cdp::testing::Chromium::Start();
  ASSERT_TRUE(first) << first.error().Message();
  const auto profile = (*first)->ProfileDir();
  auto ctx = base::Context::Background().WithTimeout(120s);
  Chrome chrome(cdp::Options{.user_data_dir = profile.string()});

  // No Telegram tab is open: one is opened (its page cannot load here, the tab is what counts).
  auto page = chrome.Page(ctx, "telegram");
  ASSERT_TRUE(page) << page.error().Message();
  const std::string target = dynamic_cast<cdp::Page&>(**page).TargetID();
  // The new tab is still going to its (failing) start page; scripts run once it settles there.
  // The blank document it starts with is "complete" too, and the tab is listed under the site's
  // address only once the navigation has ended, so wait for the blank page to be gone.
  base::Json v;
  ASSERT_TRUE(grelkin::browser::WaitUntil(ctx, 60s, 100ms, [&] {
    return (*page)->EvalExpr(ctx,
                             "location.href !== 'about:blank' && "
                             "document.readyState === 'complete' ? 20 + 22 : 0",
                             &v) &&
           v == 42;
  }));
  EXPECT_FALSE(Lost(**page));
  (*page)->Close();

  auto again = chrome.Page(ctx, "telegram");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(dynamic_cast<cdp::Page&>(**again).TargetID(), target);

  // The browser goes away mid-call.
  auto pending = std::async(std::launch::async, [&] {
    return (*again)->EvalExpr(ctx, "new Promise(() => {})", nullptr);
  });
  (*first)->Kill();
  auto st = pending.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), cdp::kErrConnectionLost));
  auto lost = Lost(**again);
  ASSERT_TRUE(lost);
  EXPECT_TRUE(base::Is(*lost, cdp::kErrConnectionLost));

  // Nothing listens on the port the stale DevToolsActivePort names.
  auto down = chrome.Page(ctx, "telegram");
  ASSERT_FALSE(down);
  EXPECT_TRUE(base::Is(down.error(), cdp::kErrChromeNotRunning)) << down.error().Message();

  auto second = cdp::testing::Chromium::Start(profile);
  ASSERT_TRUE(second) << second.error().Message();
  auto back = chrome.Page(ctx, "telegram");
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_TRUE(grelkin::browser::WaitUntil(ctx, 60s, 100ms, [&] {
    return (*back)->EvalExpr(ctx, "document.readyState === 'complete' ? 1 + 1 : 0", &v) && v == 2;
  }));
  (*back)->Close();
  chrome.Close();
  EXPECT_TRUE(base::Is(*Lost(**back), cdp::kErrConnectionLost));
}

}  // namespace
}  // namespace kelpwing::chrome
