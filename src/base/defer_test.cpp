#include "base/defer.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace kelpwing::base {
namespace {

TEST(Defer, RunsOnceOnEveryWayOutInReverseOrder) {
  std::string log;
  {
    Defer a([&] { log += "a"; });
    Defer b([&] { log += "b"; });
    EXPECT_EQ(log, "");
  }
  EXPECT_EQ(log, "ba");

  log.clear();
  auto early = [&](bool leave) {
    Defer d([&] { log += "d"; });
    if (leave) return 1;
    log += "-";
    return 2;
  };
  EXPECT_EQ(early(true), 1);
  EXPECT_EQ(early(false), 2);
  EXPECT_EQ(log, "d-d");

  log.clear();
  EXPECT_THROW(
      {
        Defer d([&] { log += "d"; });
        throw std::runtime_error("x");
      },
      std::runtime_error);
  EXPECT_EQ(log, "d");
}

}  // namespace
}  // namespace kelpwing::base
