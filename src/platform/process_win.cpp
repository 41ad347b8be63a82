// Windows side of the process seam: CreateProcessW with piped standard input and output, a wide
// environment block, CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP and a hidden window; the tree is
// ended with taskkill /T (polite), then taskkill /T /F once the grace period has passed.
// Standard library and Win32 only.
#include <algorithm>
#include <mutex>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "platform/win_text.h"

namespace kelpwing::platform {

namespace {

using win::Narrow;
using win::SystemMessage;
using win::Widen;

HANDLE asHandle(NativeHandle h) { return reinterpret_cast<HANDLE>(h); }
NativeHandle asNative(HANDLE h) { return reinterpret_cast<NativeHandle>(h); }

void closeHandle(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

bool isFile(const std::wstring& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::string lowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    size_t i = s.find(sep);
    std::string part(s.substr(0, i));
    if (!part.empty()) out.push_back(part);
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return out;
}

std::vector<std::string> pathExts() {
  std::string exts = Getenv("PATHEXT").value_or("");
  if (exts.empty()) exts = ".com;.exe;.bat;.cmd";
  std::vector<std::string> out;
  for (auto& e : split(exts, ';')) out.push_back(lowerAscii(e));
  return out;
}

std::string extensionOf(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return lowerAscii(path.substr(dot));
}

// The file itself when its extension is one of PATHEXT, else the file with each extension added.
std::optional<std::string> findExecutable(const std::string& path,
                                          const std::vector<std::string>& exts) {
  std::string ext = extensionOf(path);
  if (!ext.empty() && std::find(exts.begin(), exts.end(), ext) != exts.end() &&
      isFile(Widen(path))) {
    return path;
  }
  for (const auto& e : exts) {
    if (isFile(Widen(path + e))) return path + e;
  }
  return std::nullopt;
}

// Quotes one argument so that CommandLineToArgvW (and the C runtime) reads it back unchanged.
std::wstring quoteArg(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < a.size() && a[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == a.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (a[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
      out.push_back(L'"');
    } else {
      out.append(backslashes, L'\\');
      out.push_back(a[i]);
    }
  }
  out.push_back(L'"');
  return out;
}

// The application and command line. Batch files (npm.cmd, adapters installed by npm) run through
// cmd.exe, which reads its own metacharacters in arguments; an argument that holds one is refused
// rather than passed to cmd.exe, where it could run something else.
base::Result<std::pair<std::wstring, std::wstring>> commandLine(
    const std::string& path, const std::vector<std::string>& argv) {
  std::string ext = extensionOf(path);
  bool batch = ext == ".cmd" || ext == ".bat";
  std::wstring line;
  if (!batch) {
    line = quoteArg(Widen(path));
    for (size_t i = 1; i < argv.size(); ++i) line += L" " + quoteArg(Widen(argv[i]));
    return std::pair{Widen(path), line};
  }
  for (size_t i = 1; i < argv.size(); ++i) {
    if (argv[i].find_first_of("\"&|<>^%!\r\n") != std::string::npos) {
      return base::Fail("exec: argument " + std::to_string(i) +
                        " holds a character cmd.exe would interpret");
    }
  }
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  std::wstring cmd = std::wstring(sys, n) + L"\\cmd.exe";
  std::wstring inner = quoteArg(Widen(path));
  for (size_t i = 1; i < argv.size(); ++i) inner += L" " + quoteArg(Widen(argv[i]));
  line = L"cmd.exe /d /s /c \"" + inner + L"\"";
  return std::pair{cmd, line};
}

// The environment block: this program's environment edited by ChildEnv, UTF-16, sorted by name
// without regard to case (as CreateProcess expects), double-NUL terminated.
std::wstring environmentBlock(const SpawnSpec& spec) {
  std::vector<std::string> inherited;
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p != L'\0'; p += wcslen(p) + 1) inherited.push_back(Narrow(p));
    FreeEnvironmentStringsW(env);
  }
  std::vector<std::wstring> entries;
  for (const auto& e : ChildEnv(inherited, spec.drop_env, spec.add_env, true))
    entries.push_back(Widen(e));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::wstring& a, const std::wstring& b) {
                     auto name = [](const std::wstring& e) {
                       size_t eq = e.find(L'=', e.empty() || e[0] != L'=' ? 0 : 1);
                       std::wstring n = e.substr(0, eq);
                       for (auto& c : n) c = static_cast<wchar_t>(towupper(c));
                       return n;
                     };
                     return name(a) < name(b);
                   });
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block.push_back(L'\0');
  }
  if (entries.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

// Runs taskkill from the system folder with the arguments, without a window, and waits for it.
void taskkill(const std::wstring& args) {
  wchar_t sys[MAX_PATH];
  UINT n = GetSystemDirectoryW(sys, MAX_PATH);
  std::wstring exe = std::wstring(sys, n) + L"\\taskkill.exe";
  std::wstring line = L"taskkill.exe " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi)) {
    return;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

HANDLE inheritableCopy(HANDLE h) {
  HANDLE copy = nullptr;
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

HANDLE openNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                     nullptr);
}

}  // namespace

base::Result<size_t> PipeEnd::Read(char* buf, size_t cap) {
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(cap, 1 << 30));
  if (!::ReadFile(asHandle(h_), buf, want, &got, nullptr)) {
    DWORD err = GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return size_t{0};
    return base::Fail("read: " + SystemMessage(err));
  }
  return size_t{got};
}

base::Status PipeEnd::Write(std::string_view data) {
  while (!data.empty()) {
    DWORD put = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 30));
    if (!::WriteFile(asHandle(h_), data.data(), want, &put, nullptr)) {
      return base::Fail("write: " + SystemMessage(GetLastError()));
    }
    data.remove_prefix(put);
  }
  return {};
}

void PipeEnd::Close() {
  if (h_ != kNoHandle) CloseHandle(asHandle(h_));
  h_ = kNoHandle;
}

int64_t CurrentProcessId() { return static_cast<int64_t>(::GetCurrentProcessId()); }

base::Result<std::string> LookPath(const std::string& name) {
  auto exts = pathExts();
  if (name.find_first_of("/\\:") != std::string::npos) {
    if (auto found = findExecutable(name, exts)) return *found;
    return base::Fail("exec: \"" + name + "\": file does not exist");
  }
  for (const auto& dir : split(Getenv("PATH").value_or(""), ';')) {
    std::string base = dir;
    if (base.size() >= 2 && base.front() == '"' && base.back() == '"')
      base = base.substr(1, base.size() - 2);
    if (base.empty()) continue;  // an empty entry ("" included) names no folder
    if (base.back() != '\\' && base.back() != '/') base += '\\';
    if (auto found = findExecutable(base + name, exts)) return *found;
  }
  return base::Fail("exec: \"" + name + "\": executable file not found in %PATH%");
}

NativeHandle StdinHandle() { return asNative(GetStdHandle(STD_INPUT_HANDLE)); }

base::Result<size_t> ReadInput(NativeHandle h, char* buf, size_t cap, const base::Context& ctx) {
  HANDLE handle = asHandle(h);
  if (GetFileType(handle) == FILE_TYPE_PIPE) {
    // A pipe read cannot be interrupted from another thread: wait for data in short steps.
    for (;;) {
      if (auto err = ctx.Err()) return base::Fail(*err);
      DWORD avail = 0;
      if (!PeekNamedPipe(handle, nullptr, 0, nullptr, &avail, nullptr)) {
        DWORD err = GetLastError();
        if (err == ERROR_BROKEN_PIPE) return size_t{0};
        return base::Fail("read: " + SystemMessage(err));
      }
      if (avail > 0) break;
      ctx.WaitFor(std::chrono::milliseconds(20));
    }
  }
  if (auto err = ctx.Err()) return base::Fail(*err);
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(cap, 1 << 30));
  if (!::ReadFile(handle, buf, want, &got, nullptr)) {
    DWORD err = GetLastError();
    if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return size_t{0};
    return base::Fail("read: " + SystemMessage(err));
  }
  return size_t{got};
}

struct ChildProcess::Impl {
  HANDLE process = nullptr;
  DWORD pid = 0;
  PipeEnd in, out;

  std::mutex wait_mu;  // guards waited, wait_result
  bool waited = false;
  base::Status wait_result;

  std::mutex kill_mu;  // guards killed
  bool killed = false;
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
  if (WaitForSingleObject(impl_->process, 0) == WAIT_TIMEOUT)
    KillTree(std::chrono::milliseconds(0));
  closeHandle(impl_->process);
}

int64_t ChildProcess::Pid() const { return impl_->pid; }
PipeEnd& ChildProcess::Stdin() { return impl_->in; }
PipeEnd& ChildProcess::Stdout() { return impl_->out; }

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const SpawnSpec& spec) {
  if (spec.argv.empty()) return base::Fail("exec: no command");
  auto path = LookPath(spec.argv[0]);
  if (!path) return base::Fail(path.error());
  auto cmd = commandLine(*path, spec.argv);
  if (!cmd) return base::Fail(cmd.error());
  std::wstring env = environmentBlock(spec);
  std::wstring dir = Widen(spec.dir);

  // Every handle is made non-inheritable, then the child's three are duplicated as inheritable
  // and listed explicitly, so a child started at the same time from another thread gets none.
  HANDLE in_r = nullptr, in_w = nullptr, out_r = nullptr, out_w = nullptr;
  HANDLE child_in = nullptr, child_out = nullptr, child_err = nullptr;
  auto cleanup = [&] {
    for (HANDLE* h : {&in_r, &in_w, &out_r, &out_w, &child_in, &child_out, &child_err})
      closeHandle(*h);
  };
  auto fail = [&](const std::string& what) {
    DWORD err = GetLastError();
    cleanup();
    return base::Fail(what + ": " + SystemMessage(err));
  };
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  if (spec.pipe_stdin) {
    if (!CreatePipe(&in_r, &in_w, &sa, 0)) return fail("pipe");
    child_in = inheritableCopy(in_r);
  } else {
    child_in = openNul(GENERIC_READ);
  }
  if (!CreatePipe(&out_r, &out_w, &sa, 0)) return fail("pipe");
  child_out = inheritableCopy(out_w);
  child_err = spec.stderr_to_stdout ? inheritableCopy(out_w)
                                    : inheritableCopy(GetStdHandle(STD_ERROR_HANDLE));
  if (child_err == nullptr) child_err = openNul(GENERIC_WRITE);
  if (child_in == nullptr || child_in == INVALID_HANDLE_VALUE || child_out == nullptr)
    return fail("pipe");

  HANDLE inherit[3] = {child_in, child_out, child_err};
  DWORD count = child_err == INVALID_HANDLE_VALUE ? 2 : 3;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attr_buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return fail("attributes");
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                 count * sizeof(HANDLE), nullptr, nullptr)) {
    DeleteProcThreadAttributeList(attrs);
    return fail("attributes");
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = child_in;
  si.StartupInfo.hStdOutput = child_out;
  si.StartupInfo.hStdError = count == 3 ? child_err : child_out;
  si.lpAttributeList = attrs;
  // CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP = 0x08000200.
  DWORD flags = CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION pi{};
  std::wstring line = cmd->second;
  BOOL ok = CreateProcessW(cmd->first.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                           env.data(), dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  DWORD err = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!ok) {
    cleanup();
    return base::Fail("fork/exec " + *path + ": " + SystemMessage(err));
  }
  CloseHandle(pi.hThread);
  closeHandle(child_in);
  closeHandle(child_out);
  closeHandle(child_err);
  closeHandle(in_r);
  closeHandle(out_w);

  auto impl = std::make_unique<Impl>();
  impl->process = pi.hProcess;
  impl->pid = pi.dwProcessId;
  if (in_w != nullptr) impl->in = PipeEnd(asNative(in_w));
  impl->out = PipeEnd(asNative(out_r));
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

base::Status ChildProcess::Wait() {
  std::lock_guard lock(impl_->wait_mu);
  if (impl_->waited) return impl_->wait_result;
  WaitForSingleObject(impl_->process, INFINITE);
  DWORD code = 0;
  impl_->waited = true;
  if (!GetExitCodeProcess(impl_->process, &code)) {
    impl_->wait_result = base::Fail("wait: " + SystemMessage(GetLastError()));
  } else if (code != 0) {
    ExitStatus es;
    es.code = static_cast<int>(code);
    impl_->wait_result =
        base::Fail(base::Error::WithDetail("exit status " + std::to_string(code), es));
  }
  return impl_->wait_result;
}

void ChildProcess::KillTree(std::chrono::milliseconds grace) {
  std::lock_guard lock(impl_->kill_mu);
  if (impl_->killed) return;
  impl_->killed = true;
  std::wstring pid = std::to_wstring(impl_->pid);
  taskkill(L"/T /PID " + pid);
  // Our own handle to the child waits for it (it cannot name another process that reused the
  // ID); the forced end is the fallback for every failure.
  auto ms = static_cast<DWORD>(std::clamp<int64_t>(grace.count(), 0, INFINITE - 1));
  if (WaitForSingleObject(impl_->process, ms) == WAIT_OBJECT_0) return;
  taskkill(L"/T /F /PID " + pid);
}

base::Status ReplaceProcess(const std::filesystem::path& program,
                            const std::vector<std::string>& args) {
  std::wstring line = quoteArg(program.wstring());
  for (size_t i = 1; i < args.size(); ++i) line += L" " + quoteArg(Widen(args[i]));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &si, &pi)) {
    return base::Fail("start " + Narrow(program.wstring()) + ": " + SystemMessage(GetLastError()));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  ExitProcess(0);
}

}  // namespace kelpwing::platform
