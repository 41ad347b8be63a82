// The Windows side of the process seam, checked under wine64 (scripts/test cross-builds it with
// mingw-w64). The program is its own child: `wine_test.exe child MODE ...`. Wine's taskkill does
// not know /T, so the tree kill itself is checked on Linux only.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/process.h"

using kelpwing::platform::ChildProcess;
using kelpwing::platform::SpawnSpec;
namespace base = kelpwing::base;

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  std::cout << (ok ? "ok   " : "FAIL ") << what << std::endl;
  if (!ok) ++failures;
}

std::string self() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::string s;
  for (DWORD i = 0; i < n; ++i) s.push_back(static_cast<char>(buf[i]));  // ASCII test paths
  return s;
}

std::string readAll(kelpwing::platform::PipeEnd& out) {
  std::string all;
  char buf[4096];
  for (;;) {
    auto n = out.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    all.append(buf, *n);
  }
  return all;
}

int child(int argc, char** argv) {
  std::string mode = argv[2];
  if (mode == "env") {
    for (int i = 3; i < argc; ++i) {
      const char* v = std::getenv(argv[i]);
      std::printf("%s%s%s\n", argv[i], v ? "=" : " unset", v ? v : "");
    }
    std::printf("console window %s\n", GetConsoleWindow() == nullptr ? "none" : "present");
    return 0;
  }
  if (mode == "cat") {
    std::string all;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) all.append(buf, n);
    std::printf("got:%s\n", all.c_str());
    return 0;
  }
  if (mode == "args") {
    for (int i = 3; i < argc; ++i) std::printf("[%s]\n", argv[i]);
    return 0;
  }
  if (mode == "exit") return std::atoi(argv[3]);
  // Runs "child touch FILE" in its place (a restart into another program).
  if (mode == "replace") {
    auto st = kelpwing::platform::ReplaceProcess(kelpwing::platform::PathFromUTF8(argv[0]),
                                                 {argv[0], "child", "touch", argv[3]});
    std::printf("replace failed: %s\n", st ? "" : st.error().Message().c_str());
    return 3;
  }
  if (mode == "touch") {
    (void)kelpwing::platform::WriteFile(kelpwing::platform::PathFromUTF8(argv[3]), "replaced");
    return 0;
  }
  if (mode == "stderr") {
    std::fprintf(stderr, "to stderr\n");
    return 0;
  }
  return 99;
}

std::unique_ptr<ChildProcess> start(SpawnSpec spec) {
  auto c = ChildProcess::Start(spec);
  std::string what = "start";
  for (size_t i = 1; i < spec.argv.size() && i < 3; ++i) what += " " + spec.argv[i];
  check(c.has_value(), what + (c ? "" : ": " + c.error().Message()));
  return c ? std::move(*c) : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "child") return child(argc, argv);
  const std::string me = self();

  // Environment: a dropped name is gone (a longer name and another letter case are not the
  // same name for the drop), an added entry wins over the inherited one; no console window.
  SetEnvironmentVariableW(L"KW_DROP", L"1");
  SetEnvironmentVariableW(L"KW_DROP_LONGER", L"2");
  SetEnvironmentVariableW(L"KW_KEEP", L"orig");
  if (auto c =
          start({.argv = {me, "child", "env", "KW_DROP", "KW_DROP_LONGER", "KW_KEEP", "KW_ADD"},
                 .add_env = {"KW_KEEP=over", "KW_ADD=added"},
                 .drop_env = {"KW_DROP"}})) {
    std::string out = readAll(c->Stdout());
    check(out == "KW_DROP unset\r\nKW_DROP_LONGER=2\r\nKW_KEEP=over\r\nKW_ADD=added\r\nconsole "
                 "window none\r\n" ||
              out ==
                  "KW_DROP unset\nKW_DROP_LONGER=2\nKW_KEEP=over\nKW_ADD=added\nconsole window "
                  "none\n",
          "environment and window: " + out);
    check(c->Wait().has_value(), "env child exits 0");
  }

  // Pipes both ways: the child reads to the end of its input, then answers.
  if (auto c = start({.argv = {me, "child", "cat"}})) {
    check(c->Stdin().Write("hello").has_value(), "write to the child");
    c->Stdin().Close();
    std::string out = readAll(c->Stdout());
    check(out.rfind("got:hello", 0) == 0, "read the answer: " + out);
    check(c->Wait().has_value(), "cat child exits 0");
  }

  // Arguments with blanks, quotes and backslashes arrive unchanged.
  if (auto c = start({.argv = {me, "child", "args", "a b", "q\"uote", "back\\\\", "tail\\", ""}})) {
    std::string out = readAll(c->Stdout());
    std::string want = "[a b]\n[q\"uote]\n[back\\\\]\n[tail\\]\n[]\n";
    std::string crlf;
    for (char ch : want) {
      if (ch == '\n') crlf += '\r';
      crlf += ch;
    }
    check(out == want || out == crlf, "arguments: " + out);
    c->Wait();
  }

  // Standard error joined to standard output on request.
  if (auto c =
          start({.argv = {me, "child", "stderr"}, .pipe_stdin = false, .stderr_to_stdout = true})) {
    std::string out = readAll(c->Stdout());
    check(out.rfind("to stderr", 0) == 0, "stderr joined: " + out);
    c->Wait();
  }

  // Exit status.
  if (auto c = start({.argv = {me, "child", "exit", "7"}})) {
    auto st = c->Wait();
    check(!st && st.error().Message() == "exit status 7", "exit status 7");
    const auto* es = st ? nullptr : base::As<kelpwing::platform::ExitStatus>(st.error());
    check(es != nullptr && es->code == 7, "exit status detail");
    check(!c->Wait() && c->Wait().error().Message() == "exit status 7", "wait again");
    c->KillTree(std::chrono::milliseconds(5000));  // already gone: returns at once
  }

  // A program that does not exist.
  auto missing = ChildProcess::Start({.argv = {"C:\\nowhere\\kw-missing.exe"}});
  check(!missing.has_value(), "missing program fails");
  auto not_found = ChildProcess::Start({.argv = {"kw-missing-program"}});
  check(!not_found.has_value(), "program not in PATH fails");

  // Batch files run through cmd.exe; an argument that cmd.exe would interpret is refused.
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  std::string script;
  for (const wchar_t* p = tmp; *p != 0; ++p) script.push_back(static_cast<char>(*p));
  script += "kw_echo.cmd";
  if (FILE* f = std::fopen(script.c_str(), "wb")) {
    std::fputs("@echo [%~1]\r\n", f);
    std::fclose(f);
  }
  if (auto c = start({.argv = {script, "hello world"}, .pipe_stdin = false})) {
    std::string out = readAll(c->Stdout());
    check(out.rfind("[hello world]", 0) == 0, "batch file through cmd.exe: " + out);
    check(c->Wait().has_value(), "batch file exits 0");
  }
  auto batch = ChildProcess::Start({.argv = {script, "a&calc"}});
  check(!batch.has_value() && batch.error().Message().find("cmd.exe") != std::string::npos,
        "batch argument with & refused");

  // Reading an input pipe ends as soon as the context does.
  HANDLE r = nullptr, w = nullptr;
  CreatePipe(&r, &w, nullptr, 0);
  auto ctx = base::Context::Background().WithCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  char buf[16];
  auto got = kelpwing::platform::ReadInput(reinterpret_cast<kelpwing::platform::NativeHandle>(r),
                                           buf, sizeof buf, ctx);
  canceller.join();
  check(!got.has_value() && base::Is(got.error(), base::kCanceled), "input read interrupted");
  DWORD put = 0;
  WriteFile(w, "x", 1, &put, nullptr);
  CloseHandle(w);
  auto one = kelpwing::platform::ReadInput(reinterpret_cast<kelpwing::platform::NativeHandle>(r),
                                           buf, sizeof buf, base::Context::Background());
  check(one.has_value() && *one == 1, "input read");
  auto eof = kelpwing::platform::ReadInput(reinterpret_cast<kelpwing::platform::NativeHandle>(r),
                                           buf, sizeof buf, base::Context::Background());
  check(eof.has_value() && *eof == 0, "input end");
  CloseHandle(r);

  // A version switch: a pointer file replaced in one step; a missing source fails and leaves
  // the target.
  {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / L"kw-replace-\u0442\u0435\u0441\u0442";
    fs::create_directories(dir);
    auto cur = dir / L"current";
    auto next = dir / L"current.new";
    check(kelpwing::platform::WriteFile(cur, "versions/0.1.4").has_value(), "write current");
    check(kelpwing::platform::WriteFile(next, "versions/0.1.5").has_value(), "write current.new");
    auto st = kelpwing::platform::ReplaceFile(next, cur);
    check(st.has_value(), "replace: " + (st ? std::string() : st.error().Message()));
    auto now = kelpwing::platform::ReadFile(cur);
    check(now && *now == "versions/0.1.5", "the replaced file holds the new text");
    check(!fs::exists(next), "the source is gone");
    check(!kelpwing::platform::ReplaceFile(next, cur).has_value(), "a missing source fails");
    now = kelpwing::platform::ReadFile(cur);
    check(now && *now == "versions/0.1.5", "and leaves the target");
    fs::remove_all(dir);
  }

  // A process replaced by another program: this one ends with 0, the other one runs.
  {
    namespace fs = std::filesystem;
    fs::path mark = fs::temp_directory_path() / L"kw-replaced";
    fs::remove(mark);
    if (auto c = start({.argv = {me, "child", "replace", kelpwing::platform::PathToUTF8(mark)}})) {
      std::string out = readAll(c->Stdout());
      check(c->Wait().has_value(), "the replaced process exits 0: " + out);
      bool seen = false;
      for (int i = 0; i < 100 && !seen; ++i) {
        seen = fs::exists(mark);
        if (!seen) Sleep(50);
      }
      check(seen, "the program that replaced it ran");
      fs::remove(mark);
    }
  }

  std::cout << (failures == 0 ? "PASS" : "FAILED") << std::endl;
  return failures == 0 ? 0 : 1;
}
