// ShellService on the window-less FakeShell with its real loopback servers: the sign-in
// receiver, the VK capture endpoint (the test posts what the capture script would), revealing
// files, opening links and saving the example CSV.
#include "app/shell_service.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "base/text.h"
#include "desktop/shell/fake.h"
#include "platform/files.h"
#include "platform/reveal.h"

namespace kelpwing::app {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

TEST(ShellService, SignInReceiverSendsEveryRequestToThePage) {
  shell::FakeShell fake;
  ShellService svc;
  svc.SetApplication(&fake);
  auto first = svc.StartOAuth();
  ASSERT_TRUE(first) << first.error().Message();
  auto port = svc.StartOAuth();  // replaces the first
  ASSERT_TRUE(port) << port.error().Message();
  EXPECT_FALSE(httplib::Client("127.0.0.1", *first).Get("/"));

  httplib::Client client("localhost", *port);
  for (const char* target : {"/?access_token=a&refresh_token=b&expires_in=60", "/favicon.ico"}) {
    auto res = client.Get(target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(res->body, kSignInDonePage);
  }
  auto events = fake.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "oauth");
  EXPECT_EQ(events[0].data, Json("/?access_token=a&refresh_token=b&expires_in=60"));
  EXPECT_EQ(events[1].data, Json("/favicon.ico"));

  svc.CancelOAuth();
  EXPECT_FALSE(httplib::Client("127.0.0.1", *port).Get("/"));
}

// A redirect whose token holds a control character (percent-encoded, as a browser sends it) is
// refused with a page that says why, and the page hears nothing of it.
TEST(ShellService, SignInReceiverRefusesTokensWithControlCharacters) {
  shell::FakeShell fake;
  ShellService svc;
  svc.SetApplication(&fake);
  auto port = svc.StartOAuth();
  ASSERT_TRUE(port) << port.error().Message();
  httplib::Client client("127.0.0.1", *port);
  struct Case {
    const char* target;
    const char* field;
  };
  for (auto [target, field] :
       {Case{"/?access_token=a%0D%0AX-Injected:%20yes&refresh_token=r", "access_token"},
        Case{"/?access_token=a&refresh_token=r%0A", "refresh_token"},
        Case{"/?refresh_token=r&access_token=a%00", "access_token"}}) {
    SCOPED_TRACE(target);
    auto res = client.Get(target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(res->body.find(base::text::ControlRefusal(field)), std::string::npos) << res->body;
  }
  EXPECT_TRUE(fake.Events().empty());
  auto ok = client.Get("/?access_token=a%2Bb&refresh_token=r");  // other escapes still pass
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(fake.Events().size(), 1u);
  svc.CancelOAuth();
}

TEST(ShellService, VKAuthorizationAddress) {
  EXPECT_EQ(
      VKAuthorizeURL("51234"),
      "https://oauth.vk.com/"
      "authorize?client_id=51234&display=page&redirect_uri=https%3A%2F%2Foauth.vk.com%2Fblank.html"
      "&response_type=token&revoke=1&scope=groups%2Coffline&v=5.199");
}

// Plays the VK page: waits for the capture script in the login window, then posts `body` (with
// the script's nonce unless `nonce` is given) to its endpoint.
void postCapture(shell::FakeShell& fake, Json body, std::optional<std::string> nonce = std::nullopt,
                 size_t pad = 0) {
  std::smatch m;
  std::string script;
  static const std::regex kEndpoint(
      R"re(var ep="http://127\.0\.0\.1:(\d+)/vk",nonce="([0-9a-f]{32})")re");
  for (int i = 0; i < 500; ++i) {
    auto windows = fake.Windows();
    if (!windows.empty() && !windows.back().scripts.empty()) {
      script = windows.back().scripts.back();
      break;
    }
    std::this_thread::sleep_for(10ms);  // the service runs the script on its own schedule
  }
  ASSERT_TRUE(std::regex_search(script, m, kEndpoint)) << script;
  body["nonce"] = nonce.value_or(m[2].str());
  if (pad) body["pad"] = std::string(pad, 'x');
  httplib::Client client("127.0.0.1", std::stoi(m[1].str()));
  auto res = client.Post("/vk", body.dump(), "text/plain");
  ASSERT_TRUE(res);
  if (!pad) {
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
  }
}

struct VKCase {
  const char* name;
  Json capture;
  std::optional<std::string> nonce;
  size_t pad;
  std::string error;  // empty: a token
};

void PrintTo(const VKCase& c, std::ostream* os) { *os << c.name; }

class VKLogin : public testing::TestWithParam<VKCase> {};

TEST_P(VKLogin, EndsWithItsCapture) {
  const VKCase& c = GetParam();
  shell::FakeShell fake;
  ShellService svc(
      ShellServiceOptions{.vk_timeout = c.error == "вход в VK не завершён" ? 1500ms : 30s,
                          .vk_poll = 20ms,
                          .reveal = {}});
  svc.SetApplication(&fake);
  auto result = std::async(std::launch::async,
                           [&] { return svc.LoginVK(base::Context::Background(), " 51234 "); });
  postCapture(fake, c.capture, c.nonce, c.pad);
  auto token = result.get();
  if (c.error.empty()) {
    ASSERT_TRUE(token) << token.error().Message();
    EXPECT_EQ(token->access_token, "vk1.a.token");
    EXPECT_EQ(token->expires_in, "0");
    EXPECT_EQ(token->user_id, "77");
  } else {
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().Message(), c.error);
  }
  auto windows = fake.Windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].options.name, "vk-oauth");
  EXPECT_EQ(windows[0].options.title, "ВКонтакте — вход");
  EXPECT_EQ(windows[0].options.url, VKAuthorizeURL("51234"));
  EXPECT_FALSE(windows[0].open) << "the window closes whatever the outcome";
}

const Json kToken = {{"access_token", "vk1.a.token"}, {"expires_in", "0"}, {"user_id", "77"}};

INSTANTIATE_TEST_SUITE_P(
    Captures, VKLogin,
    testing::Values(
        VKCase{"Token", kToken, std::nullopt, 0, ""},
        VKCase{"RefusedWithDescription",
               {{"error", "access_denied"}, {"error_description", "User denied your request"}},
               std::nullopt,
               0,
               "VK отказал во входе: User denied your request"},
        VKCase{"RefusedWithoutDescription",
               {{"error", "access_denied"}},
               std::nullopt,
               0,
               "VK отказал во входе: access_denied"},
        VKCase{"NoToken", {{"user_id", "77"}}, std::nullopt, 0, "VK не вернул токен"},
        VKCase{"WrongNonceIgnored", kToken, std::string(32, '0'), 0, "вход в VK не завершён"},
        VKCase{"OversizedBodyIgnored", kToken, std::nullopt, 70000, "вход в VK не завершён"}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs the capture script in Node with the page's address set to `href` and a fetch that prints
// what it was asked to post; answers the printed line, or "" when the script posted nothing.
std::string runCaptureScript(const std::string& href) {
  fs::path dir = fs::temp_directory_path() / ("kw_capture_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "run.js")
      << "globalThis.window = { location: new URL(" << Json(href).dump() << ") };\n"
      << "globalThis.fetch = (ep, o) => { console.log(JSON.stringify({ ep, type: "
         "o.headers['Content-Type'], body: JSON.parse(o.body) })); return Promise.resolve(); };\n"
      << VKCaptureScript("http://127.0.0.1:9/vk", std::string(32, 'a')) << "\n";
  std::string cmd = "node " + (dir / "run.js").string() + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  fs::remove_all(dir);
  return out;
}

TEST(ShellService, CaptureScriptPostsOnlyVKsBlankPageWithAnAnswer) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no node";
  struct Case {
    std::string href;
    Json body;  // null: nothing posted
  };
  const std::string nonce(32, 'a');
  for (const Case& c : std::vector<Case>{
           {"https://oauth.vk.com/blank.html#access_token=T1&expires_in=0&user_id=7",
            {{"nonce", nonce},
             {"access_token", "T1"},
             {"expires_in", "0"},
             {"user_id", "7"},
             {"error", ""},
             {"error_description", ""}}},
           {"https://oauth.vk.com/blank.html?error=access_denied&error_description=User%20denied",
            {{"nonce", nonce},
             {"access_token", ""},
             {"expires_in", ""},
             {"user_id", ""},
             {"error", "access_denied"},
             {"error_description", "User denied"}}},
           {"https://evil.example/blank.html#access_token=T1", nullptr},
           {"https://oauth.vk.com/authorize?client_id=1", nullptr},
           {"https://oauth.vk.com/blank.html#state=x", nullptr},
           {"https://oauth.vk.com/blank.html", nullptr},
       }) {
    std::string out = runCaptureScript(c.href);
    if (c.body.is_null()) {
      EXPECT_EQ(out, "") << c.href;
      continue;
    }
    auto posted = base::ParseJson(out);
    ASSERT_TRUE(posted) << c.href << ": " << out;
    EXPECT_EQ((*posted)["ep"], "http://127.0.0.1:9/vk");
    EXPECT_EQ((*posted)["type"], "text/plain");
    EXPECT_EQ((*posted)["body"], c.body) << c.href;
  }
}

TEST(ShellService, VKLoginRefusals) {
  ShellService svc;
  auto blank = svc.LoginVK(base::Context::Background(), "   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "не задан client_id приложения VK");
  auto no_app = svc.LoginVK(base::Context::Background(), "1");
  ASSERT_FALSE(no_app);
  EXPECT_EQ(no_app.error().Message(), "приложение ещё не запущено");
}

TEST(ShellService, RevealFileCleansThePath) {
  std::vector<std::string> revealed;
  ShellService svc(ShellServiceOptions{.reveal = [&](const std::string& p) {
    revealed.push_back(p);
    return base::Status{};
  }});
  struct Case {
    std::string path, want, error;
  };
  for (const Case& c : std::vector<Case>{
           {"/home/u/exports/../boards/./b1.csv", "/home/u/boards/b1.csv", ""},
           {"/home//u///b1.csv", "/home/u/b1.csv", ""},
           {"", "", "не передан путь"},
           {"/home/u/\"x\".csv", "", "в пути не может быть кавычки"},
       }) {
    revealed.clear();
    auto st = svc.RevealFile(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << c.path;
      EXPECT_EQ(revealed, std::vector<std::string>{c.want}) << c.path;
    } else {
      ASSERT_FALSE(st) << c.path;
      EXPECT_EQ(st.error().Message(), c.error);
      EXPECT_TRUE(revealed.empty());
    }
  }
  EXPECT_EQ(platform::ExplorerSelectCommand(R"(C:\Users\Аня\b1.csv)"),
            R"(explorer /select,"C:\Users\Аня\b1.csv")");
}

TEST(ShellService, OpenURL) {
  shell::FakeShell fake;
  ShellService svc;
  svc.SetApplication(&fake);
  EXPECT_TRUE(svc.OpenURL("https://kelpwing.example/help"));
  EXPECT_FALSE(svc.OpenURL("не адрес"));
  EXPECT_EQ(fake.OpenedURLs(), std::vector<std::string>{"https://kelpwing.example/help"});
}

TEST(ShellService, SavesTheCompanyImportExample) {
  fs::path dir = fs::temp_directory_path() / ("kw_shell_service_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  shell::FakeShell fake;
  ShellService svc;
  auto early = svc.SaveCompanyImportExample("ru");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "приложение ещё не готово");
  svc.SetApplication(&fake);

  fake.QueueDialogAnswer((dir / "companies.csv").string());
  auto saved = svc.SaveCompanyImportExample("en");
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(*platform::ReadFile(dir / "companies.csv", 1024), "inn\n7707083893\n");
  EXPECT_EQ(fs::status(dir / "companies.csv").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto cancelled = svc.SaveCompanyImportExample("ru");  // no answer queued: cancelled
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);

  fake.QueueDialogAnswer((dir / "missing" / "companies.csv").string());
  auto failed = svc.SaveCompanyImportExample("de");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message().rfind("не удалось сохранить пример CSV: ", 0), 0u)
      << failed.error().Message();

  auto dialogs = fake.Dialogs();
  ASSERT_EQ(dialogs.size(), 3u);
  EXPECT_EQ(std::make_pair(dialogs[0].title, dialogs[0].button),
            std::make_pair(std::string("Save CSV example"), std::string("Save")));
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(std::make_pair(dialogs[i].title, dialogs[i].button),
              std::make_pair(std::string("Сохранить пример CSV"), std::string("Сохранить")));
  }
  EXPECT_EQ(dialogs[0].file_name, "companies.csv");
  ASSERT_EQ(dialogs[0].filters.size(), 1u);
  EXPECT_EQ(dialogs[0].filters[0].pattern, "*.csv");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelpwing::app
