#include "grelkin/cdp/connect.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "grelkin/cdp/cdp.h"
#include "grelkin/cdp/testing/chromium.h"

namespace grelkin::cdp {
namespace {

using kelpwing::base::Is;
namespace fs = std::filesystem;

TEST(ParseActivePort, Table) {
  struct Case {
    std::string content;
    std::string want;  // the address, or the error text
    bool ok;
  } cases[] = {
      {"\n9222\n/devtools/browser/abc\n", "ws://127.0.0.1:9222/devtools/browser/abc", true},
      {"09222\r\n/devtools/browser/x\r\nignored\n", "ws://127.0.0.1:9222/devtools/browser/x", true},
      {"  65535  \n  /p  ", "ws://127.0.0.1:65535/p", true},
      {"0\n/p\n", "в F неверный порт \"0\"", false},
      {"70000\n/p\n", "в F неверный порт \"70000\"", false},
      {"92a2\n/p\n", "в F неверный порт \"92a2\"", false},
      {"-1\n/p\n", "в F неверный порт \"-1\"", false},
      {"9222\ndevtools/browser\n", "в F неверный путь \"devtools/browser\"", false},
      {std::string("9222\n/dev\0tools\n", 16), "в F неверный путь \"/dev\\x00tools\"", false},
      {"9222\n/dev tools\n", "в F неверный путь \"/dev tools\"", false},
      {"9222\n\n  \n", std::string(kErrChromeNotRunning.text) + " (в F нет порта и пути)", false},
      {"", std::string(kErrChromeNotRunning.text) + " (в F нет порта и пути)", false},
  };
  for (const auto& c : cases) {
    auto got = ParseActivePort("F", c.content);
    if (c.ok) {
      ASSERT_TRUE(got) << c.content << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.content;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  EXPECT_TRUE(Is(ParseActivePort("F", "9222\n").error(), kErrChromeNotRunning));
}

TEST(ReadActivePort, MissingFileIsChromeNotRunning) {
  fs::path dir = fs::temp_directory_path() / "kw-cdp-missing-profile";
  auto got = ReadActivePort(dir);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrChromeNotRunning));
  EXPECT_EQ(got.error().Message(), std::string(kErrChromeNotRunning.text) + " (нет файла " +
                                       (dir / "DevToolsActivePort").string() + ")");
}

TEST(ReadActivePort, ReadsTheFileAndReportsOtherFailures) {
  fs::path dir = fs::temp_directory_path() / "kw-cdp-profile-read";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "DevToolsActivePort") << "4321\n/devtools/browser/id\n";
  auto got = ReadActivePort(dir);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "ws://127.0.0.1:4321/devtools/browser/id");

  // A folder where the file should be: a read failure that is neither "missing" nor "denied".
  fs::remove(dir / "DevToolsActivePort");
  fs::create_directory(dir / "DevToolsActivePort");
  got = ReadActivePort(dir);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("не прочитать " +
                                                (dir / "DevToolsActivePort").string() + ": "));
  EXPECT_FALSE(Is(got.error(), kErrChromeNotRunning));
  fs::remove_all(dir);
}

TEST(UserDataDirFor, Table) {
  auto env = [](std::string local, std::string xdg) {
    return [=](const char* name) {
      return std::string(name) == "LOCALAPPDATA"      ? local
             : std::string(name) == "XDG_CONFIG_HOME" ? xdg
                                                      : "";
    };
  };
  auto home = [] { return kelpwing::base::Result<fs::path>(fs::path("/h")); };
  struct Case {
    std::string os, channel, local, xdg;
    std::string want;
  } cases[] = {
      {"windows", "", "/L", "", "/L/Google/Chrome/User Data"},
      {"windows", "canary", "", "", "/h/AppData/Local/Google/Chrome SxS/User Data"},
      {"windows", "beta", "/L", "", "/L/Google/Chrome Beta/User Data"},
      {"darwin", "dev", "", "", "/h/Library/Application Support/Google/Chrome Dev"},
      {"darwin", "canary", "", "", "/h/Library/Application Support/Google/Chrome Canary"},
      {"linux", "stable", "", "", "/h/.config/google-chrome"},
      {"linux", "dev", "", "/x", "/x/google-chrome-unstable"},
      {"linux", "canary", "", "", "/h/.config/google-chrome-canary"},
  };
  for (const auto& c : cases) {
    auto got = UserDataDirFor(c.os, c.channel, env(c.local, c.xdg), home);
    ASSERT_TRUE(got) << c.os << "/" << c.channel;
    EXPECT_EQ(got->string(), c.want);
  }
  auto bad = UserDataDirFor("linux", "nightly", env("", ""), home);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "неизвестный канал Chrome \"nightly\"");
  bad = UserDataDirFor("plan9", "", env("", ""), home);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "Chrome на plan9 не поддерживается: укажите адрес отладки вручную (GRELKIN_CDP_URL)");
  bad = UserDataDirFor("linux", "", env("", ""), [] {
    return kelpwing::base::Result<fs::path>(kelpwing::base::Fail("no home"));
  });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "no home");
}

TEST(ParseURL, Table) {
  auto u = ParseURL("HTTP://user@Example.COM:9222/a/b?q=1#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "example.com");
  EXPECT_EQ(u->port, "9222");
  EXPECT_EQ(u->path, "/a/b");
  EXPECT_EQ(u->query, "q=1");
  u = ParseURL("ws://[::1]:80/devtools");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, "80");
  for (const char* bad : {"127.0.0.1:9222", "://x", "1http://x", "http://x:port/", "http://[::1",
                          "http://a b/", "http://x/\x01"}) {
    EXPECT_FALSE(ParseURL(bad)) << bad;
  }
}

TEST(Sites, Match) {
  struct Case {
    const Site* site;
    std::string url;
    bool want;
  } cases[] = {
      {&kTelegramWeb, "https://web.telegram.org/k/", true},
      {&kTelegramWeb, "https://web.telegram.org:443/k", true},
      {&kTelegramWeb, "https://web.telegram.org/k/#@channel", true},
      {&kTelegramWeb, "https://web.telegram.org/a/", false},
      {&kTelegramWeb, "https://web.telegram.org/kx", false},
      {&kTelegramWeb, "https://telegram.org/k/", false},
      {&kTelegramWeb, "not a url", false},
      {&kInstagramWeb, "https://www.instagram.com/some.shop/", true},
      {&kInstagramWeb, "https://instagram.com/", true},
      {&kInstagramWeb, "https://www.www.instagram.com/", false},
      {&kInstagramWeb, "https://instagram.com.evil.example/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.site->match(c.url), c.want) << c.url;
  EXPECT_EQ(kTelegramWeb.url, "https://web.telegram.org/k/");
  EXPECT_EQ(kInstagramWeb.url, "https://www.instagram.com/");
}

TEST(FormatDuration, Table) {
  using namespace std::chrono;
  EXPECT_EQ(FormatDuration(seconds(60)), "1m0s");
  EXPECT_EQ(FormatDuration(seconds(90)), "1m30s");
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(milliseconds(300)), "300ms");
  EXPECT_EQ(FormatDuration(hours(2)), "2h0m0s");
  EXPECT_EQ(FormatDuration(nanoseconds(0)), "0s");
}

class ResolveURLTest : public ::testing::Test {
 protected:
  testing::PageServer server_;
  Context ctx_ = Context::Background().WithTimeout(std::chrono::seconds(30));
};

TEST_F(ResolveURLTest, AsksJsonVersion) {
  server_.Server().Get("/json/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/browser/x"})",
                    "application/json");
  });
  server_.Server().Get("/pre/json/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"webSocketDebuggerUrl":"ws://127.0.0.1:2/b"})", "application/json");
  });
  server_.Server().Get("/nourl/json/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"Browser":"x"})", "application/json");
  });
  server_.Server().Get("/bad/json/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html>", "text/html");
  });
  const std::string hostport = "127.0.0.1:" + std::to_string(server_.Port());
  EXPECT_EQ(ResolveURL(ctx_, hostport).value_or("fail"), "ws://127.0.0.1:1/devtools/browser/x");
  EXPECT_EQ(ResolveURL(ctx_, "http://" + hostport + "/").value_or("fail"),
            "ws://127.0.0.1:1/devtools/browser/x");
  EXPECT_EQ(ResolveURL(ctx_, "http://" + hostport + "/pre/").value_or("fail"),
            "ws://127.0.0.1:2/b");
  for (std::string p : {"/nourl", "/bad"}) {
    auto got = ResolveURL(ctx_, "http://" + hostport + p);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "http://" + hostport + p + "/json/version не назвал адрес websocket");
  }
  auto got = ResolveURL(ctx_, "http://" + hostport + "/missing");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "http://" + hostport +
                                       "/missing/json/version ответил 404 Not Found: укажите адрес "
                                       "ws:// из DevToolsActivePort");
}

TEST_F(ResolveURLTest, AddressesThatNeedNoRequestOrAreWrong) {
  // Nothing listens on port 1: a ws address is taken as it stands.
  EXPECT_EQ(ResolveURL(ctx_, "ws://127.0.0.1:1/devtools/browser/x").value_or("fail"),
            "ws://127.0.0.1:1/devtools/browser/x");
  auto got = ResolveURL(ctx_, "ftp://127.0.0.1/");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "неверный адрес отладки \"ftp://127.0.0.1/\": нужен ws:// или http://");
  got = ResolveURL(ctx_, "http://[::1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("неверный адрес отладки \"http://[::1\": "));
  got = ResolveURL(ctx_, "127.0.0.1:1");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrChromeNotRunning));
  EXPECT_EQ(got.error().Message(),
            std::string(kErrChromeNotRunning.text) + " (по адресу 127.0.0.1:1 никто не слушает)");
}

TEST_F(ResolveURLTest, SecureWebSocketIsRefusedWhenResolving) {
  server_.Server().Get("/json/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"webSocketDebuggerUrl":"wss://127.0.0.1:1/devtools/browser/x"})",
                    "application/json");
  });
  const std::string hostport = "127.0.0.1:" + std::to_string(server_.Port());
  for (const std::string& given : {std::string("wss://127.0.0.1:1/devtools/browser/x"),
                                   std::string("WSS://127.0.0.1:1/devtools/browser/x"), hostport}) {
    auto got = ResolveURL(ctx_, given);
    ASSERT_FALSE(got) << given;
    EXPECT_TRUE(got.error().Message().find("не поддерживается: Chrome отдаёт отладку без TLS") !=
                std::string::npos)
        << got.error().Message();
  }
  // Dialing refuses it with the same words.
  auto conn = Conn::Dial(ctx_, "wss://127.0.0.1:1/x", std::chrono::seconds(5), nullptr);
  ASSERT_FALSE(conn);
  EXPECT_NE(conn.error().Message().find("без TLS"), std::string::npos);
}

TEST_F(ResolveURLTest, FindEndpointPrefersTheOptionThenTheEnvironment) {
  server_.Server().Get("/json/version", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"webSocketDebuggerUrl":"ws://127.0.0.1:1/from-http"})", "application/json");
  });
  Options opts;
  opts.user_data_dir = "/nonexistent-profile";
  ::setenv("GRELKIN_CDP_URL", (" 127.0.0.1:" + std::to_string(server_.Port()) + " ").c_str(), 1);
  EXPECT_EQ(FindEndpoint(ctx_, opts).value_or("fail"), "ws://127.0.0.1:1/from-http");
  opts.url = "ws://127.0.0.1:1/explicit";
  EXPECT_EQ(FindEndpoint(ctx_, opts).value_or("fail"), "ws://127.0.0.1:1/explicit");
  ::unsetenv("GRELKIN_CDP_URL");
  opts.url.clear();
  auto got = FindEndpoint(ctx_, opts);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kErrChromeNotRunning));
}

}  // namespace
}  // namespace grelkin::cdp
