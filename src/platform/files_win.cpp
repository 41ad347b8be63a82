// The Windows side of the file seam: UTF-8 in and out, wide-character Win32 calls inside.
#include <algorithm>
#include <vector>

#include "platform/files.h"
#include "platform/win_text.h"

namespace kelpwing::platform {

namespace {

using win::Narrow;
using win::SystemMessage;
using win::Widen;

base::Error fileError(const char* op, const std::filesystem::path& path, DWORD code) {
  std::string text = std::string(op) + " " + PathToUTF8(path) + ": " + SystemMessage(code);
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return base::Error(kErrNotFound, std::move(text));
  }
  if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) {
    return base::Error(kErrAccessDenied, std::move(text));
  }
  return base::Error(std::move(text));
}

// Closes a handle when the scope ends.
struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

}  // namespace

std::optional<std::string> Getenv(std::string_view name) {
  std::wstring wname = Widen(name);
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;  // not set (an empty value needs one character too)
  std::vector<wchar_t> buf(n);
  DWORD got = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  if (got == 0 || got >= n) return std::nullopt;
  return Narrow(std::wstring_view(buf.data(), got));
}

base::Result<std::string> ReadFile(const std::filesystem::path& path, size_t limit) {
  Handle f{::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return base::Fail(fileError("open", path, ::GetLastError()));
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f.h, buf, sizeof buf, &n, nullptr)) {
      return base::Fail(fileError("read", path, ::GetLastError()));
    }
    if (n == 0) break;
    if (out.size() + n > limit) {
      return base::Fail("read " + PathToUTF8(path) + ": больше " + std::to_string(limit) + " байт");
    }
    out.append(buf, n);
  }
  return out;
}

base::Status WriteFile(const std::filesystem::path& path, std::string_view data) {
  Handle f{::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return base::Fail(fileError("open", path, ::GetLastError()));
  size_t off = 0;
  while (off < data.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1 << 30));
    DWORD n = 0;
    if (!::WriteFile(f.h, data.data() + off, chunk, &n, nullptr)) {
      return base::Fail(fileError("write", path, ::GetLastError()));
    }
    off += n;
  }
  return {};
}

base::Result<std::filesystem::path> HomeDir() {
  for (const char* var : {"USERPROFILE", "HOME"}) {
    if (auto v = Getenv(var); v && !v->empty()) return PathFromUTF8(*v);
  }
  return base::Fail("не удалось определить домашнюю папку пользователя");
}

base::Status ReplaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return base::Fail(fileError("move", from, ::GetLastError()));
  }
  return {};
}

}  // namespace kelpwing::platform
