#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace kelpwing::platform {
namespace {

namespace stdfs = std::filesystem;

// A home folder that is not there (a wrong HOME) is an error, and nothing of its path is made.
TEST(Files, DataDirIsNeverMadeWithoutAHomeFolder) {
  auto tmp = stdfs::temp_directory_path() / ("kw-nohome-" + std::to_string(::getpid()));
  stdfs::remove_all(tmp);
  stdfs::create_directories(tmp);
  std::ofstream(tmp / "file") << "x";
  std::string old = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (const stdfs::path& home : {tmp / "nonexistent" / "x", tmp / "file"}) {
    SCOPED_TRACE(home.string());
    ::setenv("HOME", home.c_str(), 1);
    auto dir = DataDir();
    ASSERT_FALSE(dir);
    EXPECT_TRUE(base::Is(dir.error(), kErrNoHome));
    EXPECT_EQ(dir.error().Message(), "домашняя папка \"" + home.string() +
                                         "\" не найдена — папку данных .kelpwing негде создать");
  }
  ::setenv("HOME", old.c_str(), 1);
  EXPECT_FALSE(stdfs::exists(tmp / "nonexistent"));
  stdfs::remove_all(tmp);
}

TEST(Files, DataDirUnderACyrillicHomeIsCreatedOwnerOnly) {
  auto tmp = stdfs::temp_directory_path() / ("kw-files-" + std::to_string(::getpid()));
  stdfs::remove_all(tmp);
  // A home folder named in Cyrillic, as on a Russian Windows account.
  const std::string home = PathToUTF8(tmp) + "/Пользователи/Иван";
  stdfs::create_directories(PathFromUTF8(home));
  std::string old = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.c_str(), 1);
  auto dir = DataDir();
  auto env = Getenv("HOME");
  ::setenv("HOME", old.c_str(), 1);
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(env, home);
  EXPECT_EQ(PathToUTF8(*dir), home + "/.kelpwing");
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto file = *dir / PathFromUTF8("данные.txt");
  ASSERT_TRUE(WriteFile(file, "значение"));
  EXPECT_EQ(ReadFile(file).value_or(""), "значение");
  auto small = ReadFile(file, 4);
  ASSERT_FALSE(small);
  auto missing = ReadFile(*dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), kErrNotFound));
  EXPECT_NE(missing.error().Message().find(home), std::string::npos);
  stdfs::remove_all(tmp);
}

TEST(Files, GetenvTellsUnsetFromEmpty) {
  ::setenv("KW_FILES_TEST_EMPTY", "", 1);
  ::unsetenv("KW_FILES_TEST_UNSET");
  EXPECT_EQ(Getenv("KW_FILES_TEST_EMPTY"), "");
  EXPECT_EQ(Getenv("KW_FILES_TEST_UNSET"), std::nullopt);
  ::unsetenv("KW_FILES_TEST_EMPTY");
}

}  // namespace
}  // namespace kelpwing::platform
