#include "base/error.h"

#include <gtest/gtest.h>

namespace kelpwing::base {
namespace {

const ErrorKind kLost{"connection lost"};
const ErrorKind kOther{"other"};

struct HttpDetail {
  int status;
};

TEST(Error, WrapKeepsChainAndPutsCauseWhereVerbStands) {
  Error root(kLost);
  Error mid = Wrap(root, "reading page: %w");
  Error top = Wrap(mid, "step 3: %w (retrying)");
  EXPECT_EQ(top.Message(), "step 3: reading page: connection lost (retrying)");
  EXPECT_TRUE(Is(top, kLost));
  EXPECT_FALSE(Is(top, kOther));
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(top.Cause()->Message(), "reading page: connection lost");
}

TEST(Error, WrapWithoutVerbUsesFormatAsMessage) {
  Error e = Wrap(Error("inner"), "outer");
  EXPECT_EQ(e.Message(), "outer");
  EXPECT_EQ(e.Cause()->Message(), "inner");
}

TEST(Error, AsFindsDetailAnywhereInChain) {
  Error d = Error::WithDetail("GET /x: 404", HttpDetail{404});
  Error top = Wrap(Wrap(d, "a: %w"), kOther, "b: %w");
  const HttpDetail* found = As<HttpDetail>(top);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->status, 404);
  EXPECT_TRUE(Is(top, kOther));
  EXPECT_EQ(As<CodedError>(top), nullptr);
}

TEST(Error, CodedErrorCarriesCode) {
  Error e = Wrap(NewCoded("lease_lost", "аренда потеряна"), "turn: %w");
  ASSERT_NE(As<CodedError>(e), nullptr);
  EXPECT_EQ(As<CodedError>(e)->code, "lease_lost");
  EXPECT_EQ(e.Message(), "turn: аренда потеряна");
}

TEST(Error, ResultAndFail) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail("nope");
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_EQ(f(false).error().Message(), "nope");
}

}  // namespace
}  // namespace kelpwing::base
