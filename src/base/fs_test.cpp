#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

namespace kelpwing::base::fs {
namespace {

TEST(Fs, DataDirIsCreatedOwnerOnly) {
  auto tmp = std::filesystem::temp_directory_path() / ("kw-fs-" + std::to_string(::getpid()));
  std::filesystem::remove_all(tmp);
  std::string old = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", (tmp / "nested" / "home").c_str(), 1);
  auto dir = DataDir();
  ::setenv("HOME", old.c_str(), 1);
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, tmp / "nested" / "home" / ".kelpwing");
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(WriteFile(*dir / "x.txt", "данные"));
  EXPECT_EQ(*ReadFile(*dir / "x.txt"), "данные");
  EXPECT_FALSE(ReadFile(*dir / "missing"));
  std::filesystem::remove_all(tmp);
}

}  // namespace
}  // namespace kelpwing::base::fs
