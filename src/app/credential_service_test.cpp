// CredentialService as the page calls it, on the real store without a keyring (a session bus
// address that leads nowhere).
#include "app/credential_service.h"

#include <gtest/gtest.h>

#include <cstdlib>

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

}  // namespace
}  // namespace kelpwing::app
