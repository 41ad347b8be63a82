// Test support for the chat package's tests: a browser whose tabs never open, and a temporary
// home folder (where the local store lives) for one test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/chan.h"
#include "desktop/social/social.h"

namespace kelpwing::chat::testing {

// A browser whose tabs never open: a call that needs Chrome waits until its context ends.
class StuckBrowser : public social::Browser {
 public:
  base::Result<std::unique_ptr<grelkin::browser::Page>> Page(const base::Context& ctx,
                                                             std::string_view,
                                                             std::function<void()>) override {
    entered.TrySend(1);
    ctx.Wait();
    left.TrySend(1);
    return base::Fail(*ctx.Err());
  }
  base::Chan<int> entered{16};
  base::Chan<int> left{16};
};

// $HOME points at a fresh folder named after the running test until this is destroyed.
class TempHome {
 public:
  explicit TempHome(const std::string& prefix) {
    path_ = std::filesystem::temp_directory_path() /
            (prefix + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(path_);
    if (const char* h = getenv("HOME")) old_ = h;
    setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    setenv("HOME", old_.c_str(), 1);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

 private:
  std::filesystem::path path_;
  std::string old_;
};

}  // namespace kelpwing::chat::testing
