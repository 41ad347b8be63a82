// Test support (GoogleTest): one stand-in site server and one headless Chromium shared by a test
// suite, and a fresh tab for each test. A suite derives as `class T : public SiteTest<T>`, gives
// its time limit to the constructor and loads its fixture in LoadFixture, which runs before each
// test's tab opens. Header-only: only tests include it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "grelkin/standin/standin.h"

namespace grelkin::standin {

template <class Suite>
class SiteTest : public ::testing::Test {
 protected:
  explicit SiteTest(std::chrono::seconds limit)
      : ctx_(kelpwing::base::Context::Background().WithTimeout(limit)) {}

  static void SetUpTestSuite() {
    sites_ = new Sites();
    auto b = TestBrowser::Start(*sites_);
    ASSERT_TRUE(b) << b.error().Message();
    browser_ = std::move(*b).release();
  }
  static void TearDownTestSuite() {
    delete browser_;
    browser_ = nullptr;
    delete sites_;
    sites_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(browser_, nullptr);
    LoadFixture(*sites_);
    auto p = browser_->NewTab(ctx_);
    ASSERT_TRUE(p) << p.error().Message();
    page_ = std::move(*p);
  }
  void TearDown() override {
    if (page_) browser_->CloseTab(ctx_, *page_);
  }
  virtual void LoadFixture(Sites& sites) = 0;

  static inline Sites* sites_ = nullptr;
  static inline TestBrowser* browser_ = nullptr;
  kelpwing::base::Context ctx_;
  std::unique_ptr<cdp::Page> page_;
};

}  // namespace grelkin::standin
