// The installation's switch and the start check on real folders.
#include "desktop/update/layout.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/random.h"

namespace kelpwing::update {
namespace {

namespace fs = std::filesystem;

struct Root {
  fs::path root = fs::temp_directory_path() / ("kw-layout-" + base::RandomHex(6));
  Root() {
    for (const char* v : {"0.1.3", "0.1.4"}) {
      fs::create_directories(root / "versions" / v);
      std::ofstream(root / "versions" / v / "kelpwing") << v;
    }
  }
  ~Root() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path Dir(const char* v) { return root / "versions" / v; }
};

TEST(Versions, CompareNumerically) {
  EXPECT_EQ(CompareVersions("0.1.10", "0.1.9"), 1);
  EXPECT_EQ(CompareVersions("0.1", "0.1.0"), 0);
  EXPECT_EQ(CompareVersions("0.1.3", "0.1.4"), -1);
  for (const char* bad : {"", "1..2", "v1", "1.2.3.4.5", "1.-2", "1.2a", "9999999999"}) {
    EXPECT_EQ(CompareVersions(bad, "0"), std::nullopt) << bad;
  }
}

TEST(Installation, IsFoundFromTheExecutablesFolder) {
  Root r;
  auto inst = Installation::OfExecutableDir(r.Dir("0.1.4"));
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->Root(), r.root);
  EXPECT_FALSE(Installation::OfExecutableDir(r.root / "build"));
  EXPECT_FALSE(Installation::OfExecutableDir(r.root / "versions" / "notaversion"));
}

class Pointers : public ::testing::TestWithParam<Installation::Pointer> {};
INSTANTIATE_TEST_SUITE_P(LinkAndFile, Pointers,
                         ::testing::Values(Installation::Pointer::kLink,
                                           Installation::Pointer::kFile));

TEST_P(Pointers, SwitchReplacesThePointerAndTidyRemovesLeftovers) {
  Root r;
  Installation inst(r.root, GetParam());
  ASSERT_TRUE(inst.Switch("0.1.3"));
  EXPECT_EQ(*inst.Current(), "0.1.3");
  ASSERT_TRUE(inst.Switch("0.1.4"));
  EXPECT_EQ(*inst.Current(), "0.1.4");
  EXPECT_FALSE(inst.Switch("0.9.9"));
  EXPECT_EQ(*inst.Current(), "0.1.4");
  EXPECT_EQ(inst.CurrentProgram().lexically_normal(), GetParam() == Installation::Pointer::kFile
                                                          ? r.Dir("0.1.4") / "kelpwing"
                                                          : r.root / "current" / "kelpwing");
  EXPECT_EQ(fs::is_symlink(r.root / "current"), GetParam() == Installation::Pointer::kLink);
  fs::create_directories(r.root / "versions" / ".staging-0.2.0-ab");
  fs::create_directory_symlink("versions/0.1.3", r.root / "current.new");
  inst.Tidy();
  EXPECT_FALSE(fs::exists(r.root / "versions" / ".staging-0.2.0-ab"));
  EXPECT_FALSE(fs::is_symlink(r.root / "current.new"));
  EXPECT_EQ(*inst.Current(), "0.1.4");
}

// The running program is 0.1.4 (this build's version): switched to from 0.1.3 and pending.
TEST(StartCheck, ATrialStartIsCountedThenFallsBackUnlessConfirmed) {
  ASSERT_EQ(Version(), "0.1.4");
  Root r;
  Installation inst(r.root);
  ASSERT_TRUE(inst.Switch("0.1.4"));
  ASSERT_TRUE(inst.WritePending({.version = "0.1.4", .previous = "0.1.3", .tries = 0}));

  EXPECT_FALSE(CheckStart(r.Dir("0.1.4")).run_instead);  // the first start: a trial
  EXPECT_EQ((*inst.ReadPending())->tries, 1);
  auto second = CheckStart(r.Dir("0.1.4"));  // it never confirmed: back to 0.1.3
  ASSERT_TRUE(second.run_instead);
  EXPECT_EQ(*second.run_instead, inst.Program("0.1.3"));
  EXPECT_EQ(*inst.Current(), "0.1.3");
  EXPECT_FALSE(*inst.ReadPending());
  EXPECT_TRUE(fs::exists(r.Dir("0.1.4")));
}

TEST(StartCheck, AConfirmedStartRemovesThePreviousVersion) {
  Root r;
  Installation inst(r.root);
  ASSERT_TRUE(inst.Switch("0.1.4"));
  ASSERT_TRUE(inst.WritePending({.version = "0.1.4", .previous = "0.1.3", .tries = 0}));
  EXPECT_FALSE(CheckStart(r.Dir("0.1.4")).run_instead);
  ConfirmStart(r.Dir("0.1.4"));
  EXPECT_FALSE(*inst.ReadPending());
  EXPECT_FALSE(fs::exists(r.Dir("0.1.3")));
  EXPECT_FALSE(CheckStart(r.Dir("0.1.4")).run_instead);
  EXPECT_EQ(*inst.Current(), "0.1.4");
}

TEST(StartCheck, ARecordOfASwitchThatNeverHappenedIsDropped) {
  Root r;
  Installation inst(r.root);
  ASSERT_TRUE(inst.Switch("0.1.4"));
  ASSERT_TRUE(inst.WritePending({.version = "0.2.0", .previous = "0.1.4", .tries = 0}));
  EXPECT_FALSE(CheckStart(r.Dir("0.1.4")).run_instead);
  EXPECT_FALSE(*inst.ReadPending());
  std::ofstream(r.root / "pending") << "garbage";
  EXPECT_FALSE(CheckStart(r.Dir("0.1.4")).run_instead);  // unreadable: left as it is
  EXPECT_EQ(*inst.Current(), "0.1.4");
}

}  // namespace
}  // namespace kelpwing::update
