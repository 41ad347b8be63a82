#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/files.h"

namespace kelpwing::platform {

namespace {

base::Error fileError(const char* op, const std::filesystem::path& path, int err) {
  std::string text = fmt::format("{} {}: {}", op, path.string(), std::strerror(err));
  if (err == ENOENT || err == ENOTDIR) return base::Error(kErrNotFound, std::move(text));
  if (err == EACCES || err == EPERM) return base::Error(kErrAccessDenied, std::move(text));
  return base::Error(std::move(text));
}

}  // namespace

std::optional<std::string> Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

base::Result<int> OpenRegularFile(const std::filesystem::path& path) {
  auto notRegular = [&] {
    return base::Error(
        kErrNotRegular,
        fmt::format("open {}: это не обычный файл (канал, устройство или папка)", path.string()));
  };
  // A failure leaves errno as the system set it, for callers that word it themselves.
  auto failed = [&](int err) {
    base::Error e = fileError("open", path, err);
    errno = err;
    return base::Fail(std::move(e));
  };
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return failed(errno);
  if (!S_ISREG(before.st_mode)) return std::unexpected(notRegular());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return failed(errno);
  struct stat after {};
  if (::fstat(fd, &after) != 0 || !S_ISREG(after.st_mode) || after.st_dev != before.st_dev ||
      after.st_ino != before.st_ino) {
    ::close(fd);
    return std::unexpected(notRegular());
  }
  // Reads of a regular file do not block anyway; the flag goes for the readers' sake.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

base::Result<std::string> ReadFile(const std::filesystem::path& path, size_t limit) {
  auto opened = OpenRegularFile(path);
  if (!opened) return base::Fail(opened.error());
  int fd = *opened;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(fileError("read", path, err));
    }
    if (n == 0) break;
    if (out.size() + size_t(n) > limit) {
      ::close(fd);
      return base::Fail(fmt::format("read {}: больше {} байт", path.string(), limit));
    }
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

base::Status WriteFile(const std::filesystem::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(fileError("open", path, errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(fileError("write", path, err));
    }
    off += size_t(n);
  }
  if (::close(fd) != 0) return base::Fail(fileError("write", path, errno));
  return {};
}

base::Result<std::filesystem::path> HomeDir() {
  for (const char* var : {"HOME", "USERPROFILE"}) {
    if (auto v = Getenv(var); v && !v->empty()) return PathFromUTF8(*v);
  }
  return base::Fail("не удалось определить домашнюю папку пользователя");
}

base::Status ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    return base::Fail("rename " + PathToUTF8(from) + " -> " + PathToUTF8(to) + ": " +
                      std::error_code(err, std::generic_category()).message());
  }
  return {};
}

}  // namespace kelpwing::platform
