#include <gtest/gtest.h>

#include "api/client.h"
#include "api/recorder_test.h"

namespace kelpwing::api {
namespace {
TEST(Placeholder, Build) {}
}  // namespace
}  // namespace kelpwing::api
