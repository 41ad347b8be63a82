#include "desktop/chrome/chrome.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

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

// A TCP relay between the holder and Chromium that a test can steer: hold the bytes of new
// connections (as Chrome holds the handshake while it asks the user to allow debugging), or cut a
// connection when its client next sends something (a connection that died unnoticed).
class Relay {
 public:
  explicit Relay(int target_port) : target_port_(target_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::jthread([this](std::stop_token st) { acceptLoop(st); });
  }
  ~Relay() {
    Release();
    acceptor_.request_stop();
    acceptor_ = {};
    std::vector<std::jthread> pumps;
    {
      std::lock_guard lock(mu_);
      pumps.swap(pumps_);
    }
    pumps.clear();  // joins (each pump watches its stop token)
    ::close(listen_fd_);
  }
  int Port() const { return port_; }
  int Accepted() const { return accepted_.load(); }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  void CutOnNextClientData() { cut_ = true; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
  }
  void acceptLoop(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept(listen_fd_, nullptr, nullptr);
      if (client < 0) continue;
      ++accepted_;
      std::lock_guard lock(mu_);
      pumps_.emplace_back([this, client](std::stop_token pst) { pump(pst, client); });
    }
  }
  void pump(std::stop_token st, int client) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, st, [this] { return !held_; });
    }
    int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(target_port_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(server);
      ::close(client);
      return;
    }
    char buf[65536];
    while (!st.stop_requested()) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      if (p[0].revents != 0 && cut_.exchange(false)) break;
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (p[i].revents == 0) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || ::send(p[1 - i].fd, buf, size_t(n), MSG_NOSIGNAL) != n) done = true;
      }
      if (done) break;
    }
    ::close(server);
    ::close(client);
  }

  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<bool> cut_{false};
  std::mutex mu_;  // guards held_ and pumps_
  std::condition_variable_any cv_;
  bool held_ = false;
  std::vector<std::jthread> pumps_;
  std::jthread acceptor_;
};

// The browser's WebSocket address with the relay's port in place of the browser's.
std::string throughRelay(const cdp::testing::Chromium& browser, const Relay& relay) {
  auto ws = cdp::ReadActivePort(browser.ProfileDir());
  EXPECT_TRUE(ws) << ws.error().Message();
  std::string url = ws.value_or("");
  std::string from = ":" + std::to_string(browser.Port()) + "/";
  return url.replace(url.find(from), from.size(), ":" + std::to_string(relay.Port()) + "/");
}

TEST(Chrome, ConnectionThatDiedUnnoticedIsReplacedOnce) {
  auto browser = cdp::testing::Chromium::Start();
  ASSERT_TRUE(browser) << browser.error().Message();
  Relay relay((*browser)->Port());
  auto ctx = base::Context::Background().WithTimeout(120s);
  Chrome chrome(cdp::Options{.url = throughRelay(**browser, relay)});
  auto page = chrome.Page(ctx, "telegram");
  ASSERT_TRUE(page) << page.error().Message();
  (*page)->Close();
  EXPECT_EQ(relay.Accepted(), 1);

  // The connection looks alive to the holder; it dies on the next request.
  relay.CutOnNextClientData();
  auto again = chrome.Page(ctx, "telegram");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(relay.Accepted(), 2);
  // The tab is on the new connection, which is alive.
  EXPECT_FALSE(Lost(**again));
  (*again)->Close();
  chrome.Close();
}

TEST(Chrome, ConcurrentCallersShareOneConnectionWhileTheUserApproves) {
  auto browser = cdp::testing::Chromium::Start();
  ASSERT_TRUE(browser) << browser.error().Message();
  Relay relay((*browser)->Port());
  relay.Hold();  // "Chrome asks the user"
  auto ctx = base::Context::Background().WithTimeout(120s);
  Chrome chrome(cdp::Options{.url = throughRelay(**browser, relay)});
  base::Chan<bool> asked{4};
  std::vector<std::future<base::Result<std::unique_ptr<grelkin::browser::Page>>>> callers;
  for (const char* network : {"telegram", "instagram", "telegram"}) {
    callers.push_back(std::async(std::launch::async, [&, network] {
      return chrome.Page(ctx, network, [&] { (void)asked.TrySend(true); });
    }));
  }
  // The one connecting caller was told that Chrome waits for the user; then the user allows.
  ASSERT_TRUE(asked.Recv(ctx));
  relay.Release();
  for (auto& c : callers) {
    auto page = c.get();
    ASSERT_TRUE(page) << page.error().Message();
    (*page)->Close();
  }
  EXPECT_EQ(relay.Accepted(), 1);
  chrome.Close();
}

}  // namespace
}  // namespace kelpwing::chrome
