#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/module.h"
#include "platform/win_text.h"

namespace kelpwing::platform {

namespace {
std::string lastErrorText(const std::string& what) {
  return what + ": " + win::SystemMessage(::GetLastError());
}
}  // namespace

base::Result<std::filesystem::path> ExecutableDir() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::Fail(lastErrorText("путь к программе не прочитался"));
    if (n < buf.size()) return std::filesystem::path(std::wstring(buf.data(), n)).parent_path();
    buf.resize(buf.size() * 2);
  }
}

base::Result<void*> LoadModuleFunction(const std::filesystem::path& path, const char* symbol) {
  // The module's own dependencies are looked up beside it, not in the current folder.
  HMODULE module = ::LoadLibraryExW(
      path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (module == nullptr) return base::Fail(lastErrorText("не загрузился " + PathToUTF8(path)));
  FARPROC fn = ::GetProcAddress(module, symbol);
  if (fn == nullptr) return base::Fail(lastErrorText(PathToUTF8(path) + ": нет " + symbol));
  return reinterpret_cast<void*>(fn);
}

}  // namespace kelpwing::platform
