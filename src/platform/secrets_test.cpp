// The credential store when no keyring answers: a session bus address that leads nowhere makes
// libsecret fail as it does on a machine without a running Secret Service.
#include "platform/secrets.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kelpwing::platform {
namespace {

TEST(Secrets, WithoutAKeyringEveryCallSaysSo) {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/kelpwing-test-bus", 1);
  auto loaded = LoadSecret("kelpwing.auth_tokens");
  ASSERT_FALSE(loaded);
  std::vector<base::Error> errors{loaded.error()};
  for (const base::Status& st : {StoreSecret("kelpwing.auth_tokens", "{\"access\":\"secret\"}"),
                                 DeleteSecret("kelpwing.auth_tokens")}) {
    ASSERT_FALSE(st);
    errors.push_back(st.error());
  }
  for (const base::Error& err : errors) {
    EXPECT_TRUE(base::Is(err, kErrNoKeyring));
    EXPECT_EQ(err.Message().rfind("хранилище паролей системы (Secret Service) недоступно: ", 0), 0u)
        << err.Message();
    EXPECT_EQ(err.Message().find("secret\""), std::string::npos) << "the value never shows";
  }
}

}  // namespace
}  // namespace kelpwing::platform
