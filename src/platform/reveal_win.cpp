// The Windows side of revealing a file: Explorer started with the raw command line
// `explorer /select,"PATH"` (CreateProcessW takes it as written, no re-quoting).
#include <vector>

#include "platform/reveal.h"
#include "platform/win_text.h"

namespace kelpwing::platform {

base::Status RevealInFileManager(const std::string& path) {
  std::wstring cmd = win::Widen(ExplorerSelectCommand(path));
  std::vector<wchar_t> line(cmd.begin(), cmd.end());
  line.push_back(L'\0');
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
    return base::Fail("не удалось запустить проводник: " + win::SystemMessage(::GetLastError()));
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return {};
}

}  // namespace kelpwing::platform
