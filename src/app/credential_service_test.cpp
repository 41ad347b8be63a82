// CredentialService as the page calls it: on a real Secret Service (gnome-keyring on a private
// session bus), and on the real store without a keyring (a session bus address that leads
// nowhere).
#include "app/credential_service.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/testing_keyring.h"

namespace kelpwing::app {
namespace {

using base::Json;

TEST(CredentialService, RefusesNamesAndValuesBeforeTheStore) {
  auto svc = CredentialService();
  auto call = [&](const char* method, Json args) {
    return svc.methods.at(method)(base::Context::Background(), args);
  };
  for (const Json& args : {Json::array({"other.app"}), Json::array({"kelpwing."}),
                           Json::array({"kelpwing.a/b"}), Json::array({1}), Json::array()}) {
    auto r = call("Get", args);
    ASSERT_FALSE(r) << args.dump();
    EXPECT_EQ(r.error().Message(), "неверное имя записи хранилища паролей");
  }
  auto big =
      call("Set", Json::array({"kelpwing.auth_tokens", std::string(kMaxCredentialBytes + 1, 'x')}));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "значение для хранилища паролей должно быть текстом до 64 КиБ");
}

TEST(CredentialService, WithoutAKeyringTheCallFailsWithTheStoresMessage) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelpwing-test-bus", 1);
  auto svc = CredentialService();
  auto r = svc.methods.at("Set")(base::Context::Background(),
                                 Json::array({"kelpwing.auth_tokens", "{}"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("хранилище паролей системы (Secret Service) недоступно: ", 0),
            0u)
      << r.error().Message();
}

// The page's token pair stored, read, replaced and removed through the keyring, as another client
// of the keyring (secret-tool) sees it at each step; other entries stay apart.
TEST(CredentialService, KeepsTheTokensInTheKeyring) {
  std::string why;
  auto keyring = testing::TestKeyring::Start(&why);
  ASSERT_TRUE(keyring) << why << " (scripts/setup installs dbus-daemon and gnome-keyring)";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring->BusAddress().c_str(), 1);
  auto svc = CredentialService();
  auto call = [&](const char* method, Json args) {
    return svc.methods.at(method)(base::Context::Background(), args);
  };
  const std::string name = "kelpwing.auth_tokens";
  const std::string first = R"({"access":"а1","refresh":"r1","expiresAt":0})";
  const std::string second = R"({"access":"a2","refresh":"r2","expiresAt":1767225600000})";

  auto none = call("Get", Json::array({name}));
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, "");
  ASSERT_TRUE(call("Set", Json::array({name, first})));
  ASSERT_TRUE(call("Set", Json::array({"kelpwing.vk_token", "vk"})));
  EXPECT_EQ(keyring->Lookup(name), first);
  EXPECT_EQ(*call("Get", Json::array({name})), first);

  ASSERT_TRUE(call("Set", Json::array({name, second})));  // replaces, never adds a second entry
  EXPECT_EQ(keyring->Lookup(name), second);
  EXPECT_EQ(*call("Get", Json::array({name})), second);
  std::string big(kMaxCredentialBytes, 'x');
  ASSERT_TRUE(call("Set", Json::array({name, big})));
  EXPECT_EQ(*call("Get", Json::array({name})), big);

  ASSERT_TRUE(call("Delete", Json::array({name})));
  EXPECT_EQ(keyring->Lookup(name), std::nullopt);
  EXPECT_EQ(*call("Get", Json::array({name})), "");
  EXPECT_TRUE(call("Delete", Json::array({name})));  // removing a missing entry succeeds
  EXPECT_EQ(keyring->Lookup("kelpwing.vk_token"), "vk");
}

}  // namespace
}  // namespace kelpwing::app
