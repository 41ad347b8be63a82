#include "agent/egress/egress.h"

#include <gtest/gtest.h>

namespace kelpwing::agent::egress {
namespace {

TEST(GatewayURL, Table) {
  struct C {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://gw.example.com/openai/v1", true},
      {"HTTPS://gw.example.com", true},
      {"https://[2a00::1]:8443/v1", true},
      {"http://gw.example.com/v1", false},
      {"https://user:pw@gw.example.com/v1", false},
      {"https://user@gw.example.com/v1", false},
      {"https://gw.example.com/v1?key=1", false},
      {"https://gw.example.com/v1#frag", false},
      {"gw.example.com/v1", false},
      {"", false},
      {"https://", false},
  };
  for (const auto& c : cases) {
    auto u = GatewayURL(c.url);
    EXPECT_EQ(u.has_value(), c.ok) << c.url;
    if (!u) {
      EXPECT_TRUE(base::Is(u.error(), kErrRouteNotAllowed)) << c.url;
    }
  }
  EXPECT_EQ(GatewayURL("https://gw.example.com/openai/v1")->path, "/openai/v1");
}

TEST(ProxyURL, Table) {
  struct C {
    const char* url;
    bool ok;
  } cases[] = {
      {"socks5://127.0.0.1:1080", true},
      {"http://proxy.example:3128", true},
      {"https://proxy.example:3128/", true},
      {"socks4://proxy.example:1080", false},
      {"http://proxy.example:3128/path", false},
      {"http://u:p@proxy.example:3128", false},
      {"http://proxy.example:3128?x=1", false},
      {"http://proxy.example:3128#f", false},
      {"proxy.example:3128", false},
  };
  for (const auto& c : cases) {
    auto u = ProxyURL(c.url, std::nullopt, std::nullopt);
    EXPECT_EQ(u.has_value(), c.ok) << c.url;
    if (!u) {
      EXPECT_TRUE(base::Is(u.error(), kErrRouteNotAllowed)) << c.url;
    }
  }
}

TEST(ProxyURL, CredentialsGoIntoTheURL) {
  auto u = ProxyURL("socks5://proxy.example:1080", "ivan", "p@ss:w/rd");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->user, "ivan");
  EXPECT_EQ(u->password, "p@ss:w/rd");
  EXPECT_EQ(u->text, "socks5://ivan:p%40ss%3aw%2frd@proxy.example:1080/");
  EXPECT_EQ(u->WithoutCredentials(), "socks5://proxy.example:1080");
  // A password alone still sets both; an empty one counts as given.
  auto p = ProxyURL("http://proxy.example:3128", std::nullopt, "");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->user, "");
  EXPECT_EQ(p->password, "");
  auto none = ProxyURL("http://proxy.example:3128", std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->user.has_value());
  EXPECT_EQ(none->text.find('@'), std::string::npos);
}

TEST(NoRedirect, StopsAtTheFirstRedirect) {
  net::CurlOptions o{.proxy = "http://p:1"};
  auto n = NoRedirect(o);
  EXPECT_EQ(n.redirects, net::CurlOptions::Redirects::kStop);
  EXPECT_EQ(n.proxy, "http://p:1");
}

TEST(IsPublicAddress, Table) {
  for (const char* ip : {"8.8.8.8", "1.1.1.1", "2a00:1450:4010::8a", "172.32.0.1", "100.128.0.1"}) {
    EXPECT_TRUE(IsPublicAddress(ip)) << ip;
  }
  for (const char* ip :
       {"10.1.2.3", "127.0.0.1", "172.16.5.4", "192.168.1.1", "169.254.1.1", "100.64.0.1", "::1",
        "::", "::ffff:8.8.8.8", "fe80::1", "fd00::1", "2001:db8::1", "ff02::1", "224.0.0.1",
        "255.255.255.255", "localhost", ""}) {
    EXPECT_FALSE(IsPublicAddress(ip)) << ip;
  }
}

}  // namespace
}  // namespace kelpwing::agent::egress
