// The real executable in desktop mode on an X server (CTest runs this under xvfb-run with a
// 1280x720 screen): one window titled "Kelpwing", fitted to the screen, that renders the start
// screen of the embedded UI without breaking its Content-Security-Policy, and that exits with
// status 0 when the window is closed.
// gtest first: Xlib defines macros (None, Bool) that clash with its names.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

// (before Xlib, whose Status macro it would meet)
#include "desktop/localstore/localstore.h"
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "mcp/devserver.h"
#include "platform/testing_keyring.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The start screen's background colour (frontend/src/styles.css, --kelp-deep).
constexpr unsigned long kBrand = 0x0e4d45;

std::optional<Window> findByTitle(Display* d, Window w, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) != 0 && name != nullptr) {
    bool match = title == name;
    XFree(name);
    XWindowAttributes attr;
    if (match && XGetWindowAttributes(d, w, &attr) != 0 && attr.map_state == IsViewable) return w;
  }
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n) == 0) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < n && !found; ++i) found = findByTitle(d, children[i], title);
  if (children != nullptr) XFree(children);
  return found;
}

// The boards screen's background (--kw-bg of frontend/src/ui/tokens.css, on .shell).
constexpr unsigned long kBoardsBackground = 0xf4f7f6;
// The background of primary buttons (--kelp-leaf), such as the login screen's sign-in buttons.
constexpr unsigned long kLeaf = 0x8fd694;
// Cards, panels and dialogs (--kw-surface).
constexpr unsigned long kSurface = 0xffffff;

struct Shot {
  double brand_share = 0;
  double boards_share = 0;
  double leaf_share = 0;
  double surface_share = 0;
  size_t colours = 0;
};

// Measures the window's pixels; with `save`, also writes them as a binary PPM file there.
Shot screenshot(Display* d, Window w, const fs::path& save = {}) {
  XWindowAttributes attr;
  if (XGetWindowAttributes(d, w, &attr) == 0) return {};
  XImage* img = XGetImage(d, w, 0, 0, attr.width, attr.height, AllPlanes, ZPixmap);
  if (img == nullptr) return {};
  Shot s;
  std::set<unsigned long> colours;
  size_t brand = 0, boards = 0, leaf = 0, surface = 0, total = 0;
  for (int y = 0; y < attr.height; y += 2) {
    for (int x = 0; x < attr.width; x += 2) {
      unsigned long p = XGetPixel(img, x, y) & 0xffffff;
      if (p == kBrand) ++brand;
      if (p == kBoardsBackground) ++boards;
      if (p == kLeaf) ++leaf;
      if (p == kSurface) ++surface;
      if (colours.size() < 10000) colours.insert(p);
      ++total;
    }
  }
  if (!save.empty()) {
    std::ofstream out(save, std::ios::binary);
    out << "P6\n" << attr.width << " " << attr.height << "\n255\n";
    for (int y = 0; y < attr.height; ++y) {
      for (int x = 0; x < attr.width; ++x) {
        unsigned long p = XGetPixel(img, x, y);
        out.put(static_cast<char>((p >> 16) & 0xff))
            .put(static_cast<char>((p >> 8) & 0xff))
            .put(static_cast<char>(p & 0xff));
      }
    }
  }
  XDestroyImage(img);
  s.brand_share = total ? static_cast<double>(brand) / static_cast<double>(total) : 0;
  s.boards_share = total ? static_cast<double>(boards) / static_cast<double>(total) : 0;
  s.leaf_share = total ? static_cast<double>(leaf) / static_cast<double>(total) : 0;
  s.surface_share = total ? static_cast<double>(surface) / static_cast<double>(total) : 0;
  s.colours = colours.size();
  return s;
}

// Runs a program found on PATH with this process's environment and waits for it.
int runTool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A region of the window filled with one colour (a button, a marked list item, a message line).
struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int cx() const { return (x0 + x1) / 2; }
  int cy() const { return (y0 + y1) / 2; }
};

// The regions of `colour` between x_from and x_to: rows holding a run of at least `min_run`
// pixels of it, joined with the row above where the runs overlap, then with a region up to 24
// rows above that overlaps it (the two parts of a button or a message line above and below its
// text); regions under 6 rows high (a border, a line of text) are left out. Top to bottom.
std::vector<Box> boxesOf(Display* d, Window w, unsigned long colour, int min_run, int x_from = 0,
                         int x_to = INT_MAX) {
  XWindowAttributes attr;
  if (XGetWindowAttributes(d, w, &attr) == 0) return {};
  XImage* img = XGetImage(d, w, 0, 0, attr.width, attr.height, AllPlanes, ZPixmap);
  if (img == nullptr) return {};
  std::vector<Box> open, done;
  int right = std::min(x_to, attr.width);
  for (int y = 0; y < attr.height; ++y) {
    std::vector<Box> next;
    for (int x = x_from; x < right;) {
      if ((XGetPixel(img, x, y) & 0xffffff) != colour) {
        ++x;
        continue;
      }
      int start = x;
      while (x < right && (XGetPixel(img, x, y) & 0xffffff) == colour) ++x;
      if (x - start < min_run) continue;
      Box run{start, y, x - 1, y};
      for (auto it = open.begin(); it != open.end(); ++it) {
        if (it->x0 <= run.x1 && run.x0 <= it->x1) {
          run = {std::min(it->x0, run.x0), it->y0, std::max(it->x1, run.x1), y};
          open.erase(it);
          break;
        }
      }
      next.push_back(run);
    }
    for (auto& b : open) done.push_back(b);  // not continued in this row
    open = std::move(next);
  }
  for (auto& b : open) done.push_back(b);
  XDestroyImage(img);
  std::erase_if(done, [](const Box& b) { return b.y1 - b.y0 + 1 < 3; });
  std::sort(done.begin(), done.end(), [](const Box& a, const Box& b) { return a.y0 < b.y0; });
  std::vector<Box> joined;
  for (const Box& b : done) {
    auto above = std::find_if(joined.rbegin(), joined.rend(), [&](const Box& j) {
      return j.x0 <= b.x1 && b.x0 <= j.x1 && b.y0 - j.y1 <= 24;
    });
    if (above == joined.rend()) {
      joined.push_back(b);
    } else {
      *above = {std::min(above->x0, b.x0), above->y0, std::max(above->x1, b.x1),
                std::max(above->y1, b.y1)};
    }
  }
  std::erase_if(joined, [](const Box& b) { return b.y1 - b.y0 + 1 < 6; });
  return joined;
}

// Clicks the window at (x, y) of its own coordinates.
int clickAt(Window w, int x, int y) {
  return runTool({"xdotool", "mousemove", "--window", std::to_string(w), std::to_string(x),
                  std::to_string(y), "click", "1"});
}

// A command's standard output (trimmed of the line feed at the end), or "" when it fails.
std::string outputOf(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (::pclose(p) != 0) return "";
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The real executable on the test's X server, with its own home folder and standard error in a
// file there.
struct Program {
  fs::path home;
  fs::path err_path;
  pid_t pid = 0;

  // Starts kelpwing with HOME set to a fresh folder, plus `extra` environment entries. `prepare`
  // may fill the home folder first.
  void Start(const std::string& tag, std::vector<std::string> extra = {},
             const std::function<void(const fs::path&)>& prepare = {}) {
    home = fs::temp_directory_path() / ("kw-window-" + tag + "-" + std::to_string(getpid()));
    fs::remove_all(home);
    fs::create_directories(home);
    if (prepare) prepare(home);
    err_path = home / "stderr.txt";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> env_store{"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                       std::string("DISPLAY=") + std::getenv("DISPLAY")};
    for (const char* name : {"XAUTHORITY", "NO_AT_BRIDGE", "ASAN_OPTIONS", "LSAN_OPTIONS",
                             "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env_store.push_back(std::string(name) + "=" + v);
    }
    // An extra entry replaces one of the same name.
    for (auto& e : extra) {
      std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env_store, [&](const std::string& have) { return have.starts_with(name); });
      env_store.push_back(std::move(e));
    }
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = KELPWING_BIN;
    char* argv[] = {bin.data(), nullptr};
    ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }

  void Stop() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = 0;
    }
  }

  std::string Err() const {
    std::ifstream f(err_path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  ~Program() {
    Stop();
    if (!home.empty()) fs::remove_all(home);
  }
};

// The first viewable window titled "Kelpwing" within the deadline.
std::optional<Window> awaitWindow(Display* d, Clock::time_point deadline) {
  std::optional<Window> win;
  while (!win && Clock::now() < deadline) {
    win = findByTitle(d, DefaultRootWindow(d), "Kelpwing");
    if (!win) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return win;
}

// Makes a script that follows an address with curl, as a browser would, the default browser of
// the home folder. While the file "slow-once" lies in the home folder, the browser takes its time
// (as a user signing in does), once.
void curlAsBrowser(const fs::path& home) {
  fs::create_directories(home / ".local/share/applications");
  fs::create_directories(home / ".config");
  std::ofstream(home / "browser.sh")
      << "#!/bin/sh\nif rm \"$HOME/slow-once\" 2>/dev/null; then sleep 12; fi\n"
         "exec curl -s -L -o /dev/null \"$1\"\n";
  fs::permissions(home / "browser.sh", fs::perms::owner_all);
  std::ofstream(home / ".local/share/applications/kw-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nExec="
      << (home / "browser.sh").string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  std::ofstream(home / ".config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=kw-test-browser.desktop\n"
         "x-scheme-handler/https=kw-test-browser.desktop\n";
}

TEST(DesktopWindow, OpensRendersAndClosesCleanly) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) GTEST_SKIP() << "no X server";
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows may vanish mid-query

  // The sanitizer runtime of GCC before 14 (and LLVM before 17) takes a dynamic TLS block that
  // malloc placed 16 bytes into a page for the header of a glibc older than 2.25, and records
  // the two words before it (the allocator's chunk header) as the block's range. LeakSanitizer's
  // tracer then faults on that range when it scans the threads at exit ("Tracer caught signal
  // 11", with "DTLS 13 at 0x000c0000007b-0x00140000117d" under LSAN_OPTIONS=verbosity=2); here
  // the block is one of WebKit's own PressureMonitor thread, which WebKit keeps for the life of
  // the process (upstream: google/sanitizers#1409, fixed in LLVM 17 and GCC 14). Only this run
  // of the program ends normally under the leak check, so only it stops tracking dynamic TLS;
  // the leak check itself stays on.
  std::vector<std::string> env;
  if (const char* asan = std::getenv("ASAN_OPTIONS")) {
    env.push_back(std::string("ASAN_OPTIONS=") + asan + ":intercept_tls_get_addr=0");
  } else {
    env.push_back("ASAN_OPTIONS=intercept_tls_get_addr=0");
  }
  Program prog;
  prog.Start("start", std::move(env));
  pid_t& pid = prog.pid;
  auto stop = [&] { prog.Stop(); };
  auto read_err = [&] { return prog.Err(); };

  // The window appears...
  auto deadline = Clock::now() + std::chrono::seconds(90);
  std::optional<Window> win = awaitWindow(d, deadline);
  if (!win) {
    stop();
    FAIL() << "no window titled Kelpwing\n" << read_err();
  }
  // ...at the size fitted to the 1280x720 screen (1400x900 would not fit)...
  XWindowAttributes attr;
  ASSERT_NE(XGetWindowAttributes(d, *win, &attr), 0);
  int screen_w = DisplayWidth(d, DefaultScreen(d));
  int screen_h = DisplayHeight(d, DefaultScreen(d));
  EXPECT_EQ(attr.width, std::min(1400, screen_w));
  EXPECT_EQ(attr.height, std::min(900, screen_h));

  // ...and shows the start screen: mostly the UI's background colour, plus text and logo.
  Shot shot;
  while (Clock::now() < deadline) {
    shot = screenshot(d, *win);
    if (shot.brand_share > 0.5 && shot.colours > 20) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_GT(shot.brand_share, 0.5) << "the start screen was not rendered\n" << read_err();
  EXPECT_GT(shot.colours, 20u) << "no text or image on the page";

  // Closing the window the way a window manager asks ends the program with status 0.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = *win;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, *win, False, NoEventMask, &ev);
  XFlush(d);
  int status = 0;
  bool exited = false;
  for (auto end = Clock::now() + std::chrono::seconds(60); Clock::now() < end;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      pid = 0;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string err = read_err();
  stop();
  XCloseDisplay(d);
  ASSERT_TRUE(exited) << "still running after the window was closed\n" << err;
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << "\n" << err;
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
  EXPECT_EQ(err.find("не удалось запустить приложение"), std::string::npos) << err;
  // The UI keeps to its Content-Security-Policy: the shell logs every refusal the page reports.
  EXPECT_EQ(err.find("Content-Security-Policy"), std::string::npos) << err;
}

// The sign-in of a user in the real window: the page asks the program for a loopback receiver and
// opens the provider's address in the default browser; here that browser is a script that follows
// the address with curl, as a browser would, so the stand-in server's redirect reaches the
// receiver, the page stores the tokens and shows the boards of the personal workspace. The
// screenshot of that screen stays as window-boards.ppm in the test's folder.
TEST(DesktopWindow, SignsInThroughTheLoopbackReceiverAndShowsTheBoards) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) GTEST_SKIP() << "no X server";
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });

  auto server = kelpwing::mcp::nodepeer::DevServer::Start(KELPWING_SOURCE_DIR);
  ASSERT_TRUE(server) << "the stand-in server did not start (scripts/setup installs it)";
  Program prog;
  ASSERT_NO_FATAL_FAILURE(
      prog.Start("signin", {"KELPWING_API_URL=" + server->URL()}, curlAsBrowser));

  auto deadline = Clock::now() + std::chrono::seconds(90);
  std::optional<Window> win = awaitWindow(d, deadline);
  ASSERT_TRUE(win) << "no window titled Kelpwing\n" << prog.Err();

  // The login screen (the brand colour fills it, with its sign-in buttons: the start screen's
  // first state, painted before the app has loaded, has none)...
  Shot shot;
  while (Clock::now() < deadline && !(shot.brand_share > 0.5 && shot.leaf_share > 0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    shot = screenshot(d, *win);
  }
  ASSERT_GT(shot.brand_share, 0.5) << "the login screen was not rendered\n" << prog.Err();
  ASSERT_GT(shot.leaf_share, 0) << "the login screen has no sign-in buttons\n" << prog.Err();
  // ...whose first button signs in through Yandex.
  ASSERT_EQ(runTool({"xdotool", "key", "Tab"}), 0);
  ASSERT_EQ(runTool({"xdotool", "key", "Return"}), 0);

  // The boards screen: its light background with the brand-coloured bar on top.
  while (Clock::now() < deadline && !(shot.boards_share > 0.5 && shot.brand_share > 0.02)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    shot = screenshot(d, *win);
  }
  screenshot(d, *win, fs::current_path() / "window-boards.ppm");
  EXPECT_GT(shot.boards_share, 0.5) << "the boards screen was not shown\n" << prog.Err();
  EXPECT_GT(shot.brand_share, 0.02);
  EXPECT_LT(shot.brand_share, 0.3);
  EXPECT_GT(shot.colours, 20u) << "no text on the boards screen";
  XCloseDisplay(d);
}

// Screenshots of the window until `done` holds for one or the deadline passes; the last one.
Shot awaitShot(Display* d, Window w, Clock::time_point deadline,
               const std::function<bool(const Shot&)>& done) {
  Shot shot = screenshot(d, w);
  while (!done(shot) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    shot = screenshot(d, w);
  }
  return shot;
}

// The login screen: the brand colour fills it, with its sign-in buttons (the start screen's first
// state, painted before the app has loaded, has none).
bool loginScreen(const Shot& s) { return s.brand_share > 0.5 && s.leaf_share > 0; }
// The boards screen: its light background with the brand-coloured bar on top.
bool boardsScreen(const Shot& s) { return s.boards_share > 0.5 && s.brand_share > 0.02; }

// The login screen's first button signs in through Yandex.
::testing::AssertionResult signInByKeys() {
  if (runTool({"xdotool", "key", "Tab"}) != 0 || runTool({"xdotool", "key", "Return"}) != 0) {
    return ::testing::AssertionFailure() << "xdotool failed";
  }
  return ::testing::AssertionSuccess();
}

// Where the account menu's button lies: the last thing drawn on the middle row of the top bar, at
// its right end; nothing when the bar is not there.
std::optional<std::pair<int, int>> accountMenuPoint(Display* d, Window w) {
  XWindowAttributes attr;
  if (XGetWindowAttributes(d, w, &attr) == 0) return std::nullopt;
  XImage* img = XGetImage(d, w, 0, 0, attr.width, 80, AllPlanes, ZPixmap);
  if (img == nullptr) return std::nullopt;
  auto brand = [&](int x, int y) { return (XGetPixel(img, x, y) & 0xffffff) == kBrand; };
  // The bar's height at its right edge (its padding), then its middle row.
  int bar = 0;
  while (bar < 80 && brand(attr.width - 4, bar)) ++bar;
  int y = bar / 2;
  int right = attr.width - 4;
  while (right > attr.width / 2 && brand(right, y)) --right;
  XDestroyImage(img);
  if (bar < 20 || right <= attr.width / 2) return std::nullopt;
  return std::pair{right - 4, y};
}

::testing::AssertionResult keys(std::initializer_list<const char*> names) {
  for (const char* k : names) {
    if (runTool({"xdotool", "key", k}) != 0)
      return ::testing::AssertionFailure() << "xdotool " << k;
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
  }
  return ::testing::AssertionSuccess();
}

// Logs out through the account menu: a click opens it, End moves to its last item ("Выйти") and
// Enter chooses it.
::testing::AssertionResult logOutByMenu(Display* d, Window w) {
  auto at = accountMenuPoint(d, w);
  if (!at)
    return ::testing::AssertionFailure() << "no account menu at the right end of the top bar";
  if (clickAt(w, at->first, at->second) != 0) return ::testing::AssertionFailure() << "xdotool";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return keys({"End", "Return"});
}

// Signing in and out many times in one run of the program, with the tokens kept in a real
// keyring: each sign-in answers the page's long-held request for window events with the receiver's
// "oauth" event, and each log-out removes the tokens again. Two of the sign-ins take longer than
// WebKit keeps the context of the page's messages (ten idle seconds), as a user's do. The window
// stays alive throughout and every cycle ends on the screen it should.
TEST(DesktopWindow, SignsInAndOutThirtyTimesInOneRun) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) GTEST_SKIP() << "no X server";
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });

  std::string why;
  auto keyring = kelpwing::testing::TestKeyring::Start(&why);
  ASSERT_TRUE(keyring) << why << " (scripts/setup installs dbus-daemon and gnome-keyring)";
  auto server = kelpwing::mcp::nodepeer::DevServer::Start(KELPWING_SOURCE_DIR);
  ASSERT_TRUE(server) << "the stand-in server did not start (scripts/setup installs it)";
  Program prog;
  ASSERT_NO_FATAL_FAILURE(prog.Start(
      "cycles",
      {"KELPWING_API_URL=" + server->URL(), "DBUS_SESSION_BUS_ADDRESS=" + keyring->BusAddress()},
      curlAsBrowser));
  std::optional<Window> win = awaitWindow(d, Clock::now() + std::chrono::seconds(90));
  ASSERT_TRUE(win) << "no window titled Kelpwing\n" << prog.Err();

  constexpr int kCycles = 30;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    auto deadline = Clock::now() + std::chrono::seconds(cycle == 0 ? 90 : 20);
    ASSERT_TRUE(loginScreen(awaitShot(d, *win, deadline, loginScreen))) << "no login screen\n"
                                                                        << prog.Err();
    if (cycle == 1 || cycle == 20) {
      std::ofstream(prog.home / "slow-once") << "";
      deadline += std::chrono::seconds(15);
    }
    ASSERT_TRUE(signInByKeys());
    ASSERT_TRUE(boardsScreen(awaitShot(d, *win, deadline, boardsScreen)))
        << "no boards screen after the sign-in\n"
        << prog.Err();
    auto tokens = keyring->Lookup("kelpwing.auth_tokens");
    ASSERT_TRUE(tokens) << "the sign-in stored no tokens in the keyring";
    EXPECT_NE(tokens->find("\"access\""), std::string::npos) << *tokens;
    ASSERT_TRUE(logOutByMenu(d, *win));
    ASSERT_TRUE(loginScreen(awaitShot(d, *win, deadline, loginScreen)))
        << "no login screen after the log-out\n"
        << prog.Err();
    // The page removes the entry right after the screen changes.
    for (auto end = Clock::now() + std::chrono::seconds(5);
         keyring->Lookup("kelpwing.auth_tokens") && Clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(keyring->Lookup("kelpwing.auth_tokens"), std::nullopt) << "the log-out kept them";
    ASSERT_EQ(::waitpid(prog.pid, nullptr, WNOHANG), 0) << "the program ended\n" << prog.Err();
  }
  std::string err = prog.Err();
  EXPECT_EQ(err.find("web process ended"), std::string::npos) << err;
  XCloseDisplay(d);
}

// The program started with tokens in the keyring opens on the boards at once, without a sign-in;
// the tokens are the ones an earlier run stored there.
TEST(DesktopWindow, StartsSignedInWithTheTokensInTheKeyring) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) GTEST_SKIP() << "no X server";
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });

  std::string why;
  auto keyring = kelpwing::testing::TestKeyring::Start(&why);
  ASSERT_TRUE(keyring) << why << " (scripts/setup installs dbus-daemon and gnome-keyring)";
  auto server = kelpwing::mcp::nodepeer::DevServer::Start(KELPWING_SOURCE_DIR);
  ASSERT_TRUE(server) << "the stand-in server did not start (scripts/setup installs it)";
  std::vector<std::string> env{"KELPWING_API_URL=" + server->URL(),
                               "DBUS_SESSION_BUS_ADDRESS=" + keyring->BusAddress()};
  {
    Program first;
    ASSERT_NO_FATAL_FAILURE(first.Start("keyring-first", env, curlAsBrowser));
    auto deadline = Clock::now() + std::chrono::seconds(90);
    std::optional<Window> win = awaitWindow(d, deadline);
    ASSERT_TRUE(win) << "no window titled Kelpwing\n" << first.Err();
    ASSERT_TRUE(loginScreen(awaitShot(d, *win, deadline, loginScreen))) << first.Err();
    ASSERT_TRUE(signInByKeys());
    ASSERT_TRUE(boardsScreen(awaitShot(d, *win, deadline, boardsScreen))) << first.Err();
  }
  auto stored = keyring->Lookup("kelpwing.auth_tokens");
  ASSERT_TRUE(stored) << "the sign-in stored no tokens in the keyring";

  Program second;
  ASSERT_NO_FATAL_FAILURE(second.Start("keyring-second", env));
  auto deadline = Clock::now() + std::chrono::seconds(90);
  std::optional<Window> win = awaitWindow(d, deadline);
  ASSERT_TRUE(win) << "no window titled Kelpwing\n" << second.Err();
  Shot shot =
      awaitShot(d, *win, deadline, [](const Shot& s) { return boardsScreen(s) || loginScreen(s); });
  EXPECT_TRUE(boardsScreen(shot)) << "the stored tokens did not sign the user in\n" << second.Err();
  EXPECT_EQ(keyring->Lookup("kelpwing.auth_tokens"), stored);
  XCloseDisplay(d);
}

// The window's pixels (every second one of every second row), to compare two moments.
std::vector<unsigned long> pixels(Display* d, Window w) {
  std::vector<unsigned long> out;
  XWindowAttributes attr;
  if (XGetWindowAttributes(d, w, &attr) == 0) return out;
  XImage* img = XGetImage(d, w, 0, 0, attr.width, attr.height, AllPlanes, ZPixmap);
  if (img == nullptr) return out;
  for (int y = 0; y < attr.height; y += 2) {
    for (int x = 0; x < attr.width; x += 2) out.push_back(XGetPixel(img, x, y) & 0xffffff);
  }
  XDestroyImage(img);
  return out;
}

// The share of pixels that differ between two moments of the same window.
double changed(const std::vector<unsigned long>& a, const std::vector<unsigned long>& b) {
  if (a.size() != b.size() || a.empty()) return 1;
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
  return static_cast<double>(n) / static_cast<double>(a.size());
}

// A menu and a dialog of the real window driven by keys. Escape closes the open account menu and
// gives the focus back to its button; Shift+Tab walks back along the top bar to the workspace
// menu, Enter opens it on its first item (a new workspace) and Enter again opens that item's
// dialog, which darkens the screen and holds the focus in its name field. Escape there closes it
// and creates nothing; in the dialog opened again, the typed name, Tab, Tab (past its cancel to the
// dialog's own button) and Enter create the workspace on the server. Screenshots of the open menu
// and the open dialog stay as window-menu.ppm and window-dialog.ppm in the test's folder.
TEST(DesktopWindow, MenuAndDialogAnswerTheKeys) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) GTEST_SKIP() << "no X server";
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });

  auto server = kelpwing::mcp::nodepeer::DevServer::Start(KELPWING_SOURCE_DIR);
  ASSERT_TRUE(server) << "the stand-in server did not start (scripts/setup installs it)";
  Program prog;
  ASSERT_NO_FATAL_FAILURE(prog.Start("keys", {"KELPWING_API_URL=" + server->URL()}, curlAsBrowser));
  auto deadline = Clock::now() + std::chrono::seconds(90);
  std::optional<Window> win = awaitWindow(d, deadline);
  ASSERT_TRUE(win) << "no window titled Kelpwing\n" << prog.Err();
  ASSERT_TRUE(loginScreen(awaitShot(d, *win, deadline, loginScreen))) << prog.Err();
  ASSERT_TRUE(signInByKeys());
  ASSERT_TRUE(boardsScreen(awaitShot(d, *win, deadline, boardsScreen))) << prog.Err();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // the screen settles
  auto workspaces = [&] {
    return outputOf("curl -s -H 'Authorization: Bearer " + server->Token() + "' " + server->URL() +
                    "/accounts");
  };
  ASSERT_NE(workspaces().find("\"workspaces\""), std::string::npos) << workspaces();
  const auto before = pixels(d, *win);

  // The account menu opens over the boards and Escape closes it.
  auto at = accountMenuPoint(d, *win);
  ASSERT_TRUE(at) << "no account menu at the right end of the top bar";
  ASSERT_EQ(clickAt(*win, at->first, at->second), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  screenshot(d, *win, fs::current_path() / "window-menu.ppm");
  double open_menu = changed(before, pixels(d, *win));
  EXPECT_GT(open_menu, 0.005) << "no menu opened";
  ASSERT_TRUE(keys({"Escape"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  double closed_menu = changed(before, pixels(d, *win));
  EXPECT_LT(closed_menu, open_menu / 3) << "the menu stayed open after Escape";

  // From the account menu's button back to the workspace menu, which opens on its first item.
  auto open_dialog = [&] {
    return keys({"shift+Tab", "shift+Tab", "shift+Tab", "Return", "Return"});
  };
  ASSERT_TRUE(open_dialog());
  Shot dialog = awaitShot(d, *win, Clock::now() + std::chrono::seconds(5),
                          [](const Shot& s) { return s.boards_share < 0.2; });
  screenshot(d, *win, fs::current_path() / "window-dialog.ppm");
  ASSERT_LT(dialog.boards_share, 0.2) << "no dialog darkened the screen";
  ASSERT_EQ(runTool({"xdotool", "type", "--delay", "30", "Not this one"}), 0);
  ASSERT_TRUE(keys({"Escape"}));
  EXPECT_TRUE(
      boardsScreen(awaitShot(d, *win, Clock::now() + std::chrono::seconds(5), boardsScreen)))
      << "the dialog stayed open after Escape";
  EXPECT_EQ(workspaces().find("Not this one"), std::string::npos) << "Escape created it";

  // Again, from the account menu's button: this time the name goes in with Tab, Tab and Enter.
  ASSERT_EQ(clickAt(*win, at->first, at->second), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_TRUE(keys({"Escape"}));
  ASSERT_TRUE(open_dialog());
  ASSERT_LT(awaitShot(d, *win, Clock::now() + std::chrono::seconds(5),
                      [](const Shot& s) { return s.boards_share < 0.2; })
                .boards_share,
            0.2)
      << "the dialog did not open again";
  ASSERT_EQ(runTool({"xdotool", "type", "--delay", "30", "Keys test"}), 0);
  ASSERT_TRUE(keys({"Tab", "Tab", "Return"}));
  std::string listed;
  for (auto end = Clock::now() + std::chrono::seconds(10);
       (listed = workspaces()).find("Keys test") == std::string::npos && Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_NE(listed.find("Keys test"), std::string::npos) << listed;
  EXPECT_TRUE(
      boardsScreen(awaitShot(d, *win, Clock::now() + std::chrono::seconds(10), boardsScreen)))
      << "the dialog stayed open after its button";
  XCloseDisplay(d);
}

// Colours of the design tokens (frontend/src/ui/tokens.css, light theme) the settings screen
// shows its states in.
constexpr unsigned long kAccent = 0x0e6b5f;       // primary buttons
constexpr unsigned long kAccentSoft = 0xdcf0ea;   // the marked section, the follow-up hint
constexpr unsigned long kDangerSoft = 0xfbe4e2;   // the grelkin line after a failed check
constexpr unsigned long kSurface2 = 0xeef3f1;     // the grelkin line otherwise
constexpr unsigned long kSuccessSoft = 0xdff3e4;  // the mark of a connected program
constexpr int kNavRight = 270;                    // the section list ends left of this

// Claude Code and Codex from npm, installed once into the build folder and shared with the agent
// link's own tests (same folder, same lock); the reason when npm cannot.
std::string installAgentPeers(const fs::path& peers) {
  fs::create_directories(peers);
  int lock = ::open((peers / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  const fs::path bin = peers / "node_modules" / ".bin";
  std::string why;
  if (!fs::exists(bin / "claude") || !fs::exists(bin / "codex")) {
    int rc = runTool({"npm", "install", "--prefix", peers.string(), "--no-audit", "--no-fund",
                      "--loglevel=error", "@anthropic-ai/claude-code", "@openai/codex"});
    if (rc != 0 || !fs::exists(bin / "codex")) why = "npm could not install @openai/codex";
  }
  if (lock >= 0) ::close(lock);
  return why;
}

// Connecting Codex from the settings screen of the real window, with the real Codex program on
// PATH and the stand-in server: the first grelkin check at start cannot download the pinned
// release (the server refuses once), so the connections section shows the grelkin line's error;
// connecting Codex registers both servers in Codex's own configuration, installs the pinned
// grelkin and the skill, and the check that follows the connection turns the line back to normal
// after its "agentlink" event. The screenshot stays as window-connections.ppm in the test's folder.
TEST(DesktopWindow, ConnectsCodexFromTheSettingsScreen) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) GTEST_SKIP() << "no X server";
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const fs::path peers = fs::path(KW_BUILD_DIR) / "agent-peers";
  if (std::string why = installAgentPeers(peers); !why.empty()) GTEST_SKIP() << why;

  auto server = kelpwing::mcp::nodepeer::DevServer::Start(KELPWING_SOURCE_DIR);
  ASSERT_TRUE(server) << "the stand-in server did not start (scripts/setup installs it)";
  ASSERT_EQ(
      runTool(
          {"curl", "-s", "-f", "-o", "/dev/null", "-X", "POST", "-H",
           "content-type: application/json", "-d",
           R"({"path":"/releases/grelkin/*","method":"GET","action":"status","status":503,"count":1})",
           server->URL() + "/admin/faults"}),
      0);
  Program prog;
  ASSERT_NO_FATAL_FAILURE(
      prog.Start("connect",
                 {"KELPWING_API_URL=" + server->URL(),
                  "KELPWING_GRELKIN_URL=" + server->URL() + "/releases/grelkin/v0.4.0",
                  "PATH=" + (peers / "node_modules" / ".bin").string() + ":/usr/bin:/bin"},
                 [](const fs::path& home) {
                   curlAsBrowser(home);
                   // An older grelkin is installed: the check at start wants to replace it.
                   fs::create_directories(home / ".kelpwing/grelkin");
                   std::ofstream(home / ".kelpwing/grelkin/grelkin") << "#!/bin/sh\necho v0.3.0\n";
                   fs::permissions(home / ".kelpwing/grelkin/grelkin", fs::perms::owner_all);
                 }));
  const fs::path home = prog.home;

  auto deadline = Clock::now() + std::chrono::seconds(150);
  std::optional<Window> win = awaitWindow(d, deadline);
  ASSERT_TRUE(win) << "no window titled Kelpwing\n" << prog.Err();
  auto until = [&](const std::function<bool()>& ok) {
    while (Clock::now() < deadline) {
      if (ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  };

  // Sign in (the login screen's first button), then the boards of the personal workspace.
  Shot shot;
  ASSERT_TRUE(until([&] {
    shot = screenshot(d, *win);
    return shot.brand_share > 0.5 && shot.leaf_share > 0;
  })) << "the login screen was not rendered\n"
      << prog.Err();
  ASSERT_EQ(runTool({"xdotool", "key", "Tab"}), 0);
  ASSERT_EQ(runTool({"xdotool", "key", "Return"}), 0);
  ASSERT_TRUE(until([&] {
    shot = screenshot(d, *win);
    return shot.boards_share > 0.5 && shot.brand_share > 0.02;
  })) << "the boards screen was not shown\n"
      << prog.Err();

  // Ctrl+, opens the settings on the interface section: the first item of the list is marked.
  ASSERT_EQ(runTool({"xdotool", "key", "ctrl+comma"}), 0);
  std::vector<Box> marked;
  ASSERT_TRUE(until([&] {
    marked = boxesOf(d, *win, kAccentSoft, 100, 0, kNavRight);
    return marked.size() == 1;
  })) << "the settings screen was not shown\n"
      << prog.Err();
  // The section list: three items of one height, 4 pixels apart; the third is the connections.
  const Box first = marked[0];
  const int step = first.y1 - first.y0 + 1 + 4;
  ASSERT_EQ(clickAt(*win, first.cx(), first.cy() + 2 * step), 0);

  // The connections section: both programs found (two primary "connect" buttons) and the
  // grelkin line in its error state from the failed check at start.
  std::vector<Box> buttons, failed;
  ASSERT_TRUE(until([&] {
    marked = boxesOf(d, *win, kAccentSoft, 100, 0, kNavRight);
    buttons = boxesOf(d, *win, kAccent, 40, kNavRight);
    failed = boxesOf(d, *win, kDangerSoft, 300, kNavRight);
    return marked.size() == 1 && marked[0].y0 > first.y0 + step && buttons.size() == 2 &&
           failed.size() == 1;
  })) << "marked "
      << marked.size() << ", buttons " << buttons.size() << ", grelkin errors " << failed.size()
      << "\n"
      << prog.Err();
  EXPECT_NE(prog.Err().find("grelkin не обновился до v0.4.0"), std::string::npos) << prog.Err();
  const Box line = failed[0];

  // Codex is the second program.
  ASSERT_EQ(clickAt(*win, buttons[1].cx(), buttons[1].cy()), 0);

  // Connected: Codex carries the connected mark and only Claude Code still offers "connect"; the
  // grelkin line, read again after the check's events, is back to normal in its place.
  std::vector<Box> normal, connectedMarks;
  bool done = until([&] {
    buttons = boxesOf(d, *win, kAccent, 40, kNavRight);
    failed = boxesOf(d, *win, kDangerSoft, 300, kNavRight);
    normal = boxesOf(d, *win, kSurface2, 300, kNavRight);
    connectedMarks = boxesOf(d, *win, kSuccessSoft, 8, kNavRight);
    bool lineBack = std::any_of(normal.begin(), normal.end(), [&](const Box& b) {
      // (the error line is taller: it holds the retry button)
      return std::abs(b.y0 - line.y0) <= 2 && b.x0 == line.x0 && b.x1 == line.x1;
    });
    return buttons.size() == 1 && connectedMarks.size() == 1 && failed.empty() && lineBack;
  });
  screenshot(d, *win, fs::current_path() / "window-connections.ppm");
  ASSERT_TRUE(done) << "buttons " << buttons.size() << ", marks " << connectedMarks.size()
                    << ", grelkin errors " << failed.size() << "\n"
                    << prog.Err();
  EXPECT_LT(connectedMarks[0].y0, buttons[0].y0 + 200);
  EXPECT_GT(connectedMarks[0].y0, buttons[0].y1) << "the mark is on Claude Code's row";
  EXPECT_TRUE(boxesOf(d, *win, kAccentSoft, 300, kNavRight).size() == 1) << "no follow-up hint";

  // What Codex and the companion tool now hold.
  std::string config = readFile(home / ".codex" / "config.toml");
  EXPECT_NE(config.find("[mcp_servers.kelpwing]"), std::string::npos) << config;
  EXPECT_NE(config.find(server->URL() + "/mcp"), std::string::npos) << config;
  EXPECT_NE(config.find("[mcp_servers.grelkin]"), std::string::npos) << config;
  EXPECT_NE(config.find((home / ".kelpwing/grelkin/grelkin").string()), std::string::npos)
      << config;
  EXPECT_TRUE(fs::exists(home / ".agents/skills/kelpwing/SKILL.md"));
  EXPECT_EQ(outputOf("'" + (home / ".kelpwing/grelkin/grelkin").string() + "' version"), "v0.4.0");
  XCloseDisplay(d);
}

// ---- The chat panel ----

// The scripted ACP agent (interop/acp_agent.mjs) under the adapters' names in `bin`.
void scriptedAgents(const fs::path& bin) {
  fs::create_directories(bin);
  for (const char* name : {"claude-agent-acp", "codex-acp"}) {
    std::ofstream(bin / name) << "#!/bin/sh\nexec node '"
                              << (fs::path(KELPWING_SOURCE_DIR) / "interop/acp_agent.mjs").string()
                              << "' \"$@\"\n";
    fs::permissions(bin / name, fs::perms::owner_all);
  }
}

// The window's pixels, for the places no single colour marks.
struct Image {
  int width = 0, height = 0;
  std::vector<unsigned long> px;
  unsigned long At(int x, int y) const { return px[static_cast<size_t>(y) * width + x]; }
};

Image capture(Display* d, Window w) {
  Image out;
  XWindowAttributes attr;
  if (XGetWindowAttributes(d, w, &attr) == 0) return out;
  XImage* img = XGetImage(d, w, 0, 0, attr.width, attr.height, AllPlanes, ZPixmap);
  if (img == nullptr) return out;
  out.width = attr.width;
  out.height = attr.height;
  out.px.resize(static_cast<size_t>(attr.width) * attr.height);
  for (int y = 0; y < attr.height; ++y) {
    for (int x = 0; x < attr.width; ++x) {
      out.px[static_cast<size_t>(y) * attr.width + x] = XGetPixel(img, x, y) & 0xffffff;
    }
  }
  XDestroyImage(img);
  return out;
}

// Opens the first board of the boards screen, waits for the chat panel (white, down the left
// side) and puts away the getting-started card, which covers the panel's input.
void openFirstBoard(Display* d, Window win,
                    const std::function<bool(const std::function<bool()>&)>& until) {
  std::vector<Box> cards;
  ASSERT_TRUE(until([&] {
    cards = boxesOf(d, win, 0xffffff, 600);
    return !cards.empty();
  })) << "no board on the boards screen";
  ASSERT_EQ(clickAt(win, cards[0].x0 + 40, cards[0].y0 + (cards[0].y1 - cards[0].y0) * 2 / 5), 0);
  ASSERT_TRUE(until([&] {
    Image img = capture(d, win);
    return img.width > 0 && img.At(40, img.height * 3 / 5) == 0xffffff;
  })) << "the board screen with its chat panel was not shown";
  for (const Box& b : boxesOf(d, win, kAccent, 20, 0, 420)) {
    if (b.y0 < 480) continue;
    ASSERT_EQ(clickAt(win, b.x0 - 24, b.cy()), 0);  // "Skip", left of "Next"
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    break;
  }
}

// Types a prompt into the chat panel's input (the lowest white box of the panel) and sends it.
void sendPrompt(Display* d, Window win, const std::string& text) {
  Image img = capture(d, win);
  int left = 0;
  while (left < img.width / 2 && img.At(left, img.height / 2) != 0xffffff) ++left;
  int bottom = img.height - 1;
  while (bottom > 0 && img.At(left + 60, bottom) != 0xffffff) --bottom;
  ASSERT_GT(left, 0) << "no chat panel";
  ASSERT_EQ(clickAt(win, left + 100, bottom - 50), 0);
  ASSERT_EQ(runTool({"xdotool", "type", "--delay", "10", text}), 0);
  ASSERT_EQ(runTool({"xdotool", "key", "Return"}), 0);
}

// A JSON list from a server answer; an empty one when it is not one.
nlohmann::json parsed(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  return j.is_array() ? j : nlohmann::json::array();
}

// Every message of every chat the stand-in server keeps.
std::vector<nlohmann::json> serverMessages(const std::string& url) {
  std::vector<nlohmann::json> out;
  const std::string auth = "curl -s -H 'Authorization: Bearer dev-token' ";
  for (const auto& c : parsed(outputOf(auth + url + "/chats"))) {
    for (auto& m : parsed(outputOf(auth + url + "/chats/" + c.value("id", "") + "/messages"))) {
      out.push_back(std::move(m));
    }
  }
  return out;
}

// Signs in with the login screen's first button and waits for the boards.
void signInToBoards(Display* d, Window win,
                    const std::function<bool(const std::function<bool()>&)>& until) {
  Shot shot;
  ASSERT_TRUE(until([&] {
    shot = screenshot(d, win);
    return shot.brand_share > 0.5 && shot.leaf_share > 0;
  })) << "the login screen was not rendered";
  ASSERT_EQ(runTool({"xdotool", "key", "Tab"}), 0);
  ASSERT_EQ(runTool({"xdotool", "key", "Return"}), 0);
  ASSERT_TRUE(until([&] {
    shot = screenshot(d, win);
    return shot.boards_share > 0.5 && shot.brand_share > 0.02;
  })) << "the boards screen was not shown";
}

// The chat panel's colours (frontend/src/ui/tokens.css).
constexpr unsigned long kWarnSoft = 0xfdf0d2;  // a permission question
constexpr unsigned long kWhite = 0xffffff;

// Agent mode in the real window: the settings choose an external program, the scripted ACP agent
// stands first on PATH as Claude Code's adapter, and the board's chat panel runs its turns
// through ChatService: a permission question answered by a click on its first option (the tool
// call is in the status line meanwhile), then a turn that adds a local column and is stopped with
// the panel's button, whose column is rolled back. The screenshot of the answered turn stays as
// chat-agent.ppm in the test's folder.
TEST(ChatWindow, AgentTurnsThroughTheScriptedAgent) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) GTEST_SKIP() << "no X server";
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  if (!fs::exists(fs::path(KELPWING_SOURCE_DIR) /
                  "interop/node_modules/@agentclientprotocol/sdk")) {
    GTEST_SKIP() << "interop not installed: run scripts/setup";
  }
  auto server = kelpwing::mcp::nodepeer::DevServer::Start(KELPWING_SOURCE_DIR);
  ASSERT_TRUE(server) << "the stand-in server did not start (scripts/setup installs it)";
  std::string tmpl = (fs::temp_directory_path() / "kw-window-agents-XXXXXX").string();
  const fs::path bin = ::mkdtemp(tmpl.data());
  scriptedAgents(bin);
  Program prog;
  ASSERT_NO_FATAL_FAILURE(prog.Start(
      "agentchat", {"KELPWING_API_URL=" + server->URL(), "PATH=" + bin.string() + ":/usr/bin:/bin"},
      [](const fs::path& home) { curlAsBrowser(home); }));
  auto deadline = Clock::now() + std::chrono::seconds(150);
  std::optional<Window> win = awaitWindow(d, deadline);
  ASSERT_TRUE(win) << "no window titled Kelpwing\n" << prog.Err();
  std::function<bool(const std::function<bool()>&)> until = [&](const std::function<bool()>& ok) {
    while (Clock::now() < deadline) {
      if (ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  };
  // The chat's answers as the server keeps them (the agent chat saves each one).
  auto answers = [&] {
    std::vector<std::string> out;
    for (const auto& m : serverMessages(server->URL())) {
      if (m.value("role", "") == "assistant") out.push_back(m.value("content", ""));
    }
    return out;
  };
  auto answered = [&](std::string_view prefix) {
    auto all = answers();
    return std::any_of(all.begin(), all.end(),
                       [&](const std::string& a) { return a.starts_with(prefix); });
  };

  ASSERT_NO_FATAL_FAILURE(signInToBoards(d, *win, until));

  // Settings, the assistant section (second in the list): the assistant runs in an external
  // program (the second choice under the marked first one).
  ASSERT_EQ(runTool({"xdotool", "key", "ctrl+comma"}), 0);
  std::vector<Box> marked;
  ASSERT_TRUE(until([&] {
    marked = boxesOf(d, *win, kAccentSoft, 100, 0, kNavRight);
    return marked.size() == 1;
  })) << "the settings screen was not shown\n"
      << prog.Err();
  const Box first = marked[0];
  ASSERT_EQ(clickAt(*win, first.cx(), first.cy() + first.y1 - first.y0 + 1 + 4), 0);
  std::vector<Box> radios;
  ASSERT_TRUE(until([&] {
    radios = boxesOf(d, *win, kAccentSoft, 300, kNavRight);
    return radios.size() == 2;
  })) << "the assistant section was not shown";
  const Box on = radios[0];
  ASSERT_EQ(clickAt(*win, on.cx(), on.cy() + on.y1 - on.y0 + 10), 0);
  // (the server's model choice, the second marked box, goes with the server mode)
  ASSERT_TRUE(until([&] { return boxesOf(d, *win, kAccentSoft, 300, kNavRight).size() < 2; }))
      << "the external program was not chosen";
  ASSERT_EQ(clickAt(*win, 98, 29), 0);  // "Back to work", at the header's left
  ASSERT_TRUE(until([&] { return screenshot(d, *win).boards_share > 0.5; }))
      << "not back on the boards screen";
  ASSERT_NO_FATAL_FAILURE(openFirstBoard(d, *win, until));

  // A permission question: its first option ("Разрешить") is clicked.
  ASSERT_NO_FATAL_FAILURE(sendPrompt(d, *win, "permission"));
  std::vector<Box> question;
  ASSERT_TRUE(until([&] {
    question = boxesOf(d, *win, kWarnSoft, 80, 0, 420);
    return !question.empty();
  })) << "no permission question in the panel\n"
      << prog.Err();
  // Its text and buttons cut the colour into parts: the question is all of them.
  Box asked = question[0];
  for (const Box& q : question) {
    asked = {std::min(asked.x0, q.x0), std::min(asked.y0, q.y0), std::max(asked.x1, q.x1),
             std::max(asked.y1, q.y1)};
  }
  screenshot(d, *win, fs::current_path() / "chat-agent-permission.ppm");
  {
    // The tool call's title in the status line, the line of text right under the question.
    Image img = capture(d, *win);
    int text = 0;
    for (int y = asked.y1 + 4; y < asked.y1 + 26 && y < img.height; ++y) {
      for (int x = asked.x0; x < asked.x1; ++x) {
        unsigned long p = img.At(x, y);
        if (((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff) < 450) ++text;
      }
    }
    EXPECT_GT(text, 20) << "no status line under the question";
  }
  std::vector<Box> options;
  for (const Box& b : boxesOf(d, *win, kWhite, 20, asked.x0, asked.x1)) {
    if (b.y0 > asked.y0 && b.y1 < asked.y1) options.push_back(b);
  }
  ASSERT_FALSE(options.empty()) << "no options in the permission question";
  ASSERT_EQ(clickAt(*win, options[0].cx(), options[0].cy()), 0);
  ASSERT_TRUE(until([&] { return answered("outcome:yes"); }))
      << "answers: " << nlohmann::json(answers()).dump();
  ASSERT_TRUE(until([&] { return boxesOf(d, *win, kWarnSoft, 80, 0, 420).empty(); }))
      << "the question stayed";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  screenshot(d, *win, fs::current_path() / "chat-agent.ppm");
  EXPECT_GE(boxesOf(d, *win, kSurface2, 100, 0, 420).size(), 1u) << "no answer in the panel";
  EXPECT_GE(boxesOf(d, *win, kAccentSoft, 40, 0, 420).size(), 1u) << "no prompt in the panel";

  // A turn that adds a local column, stopped with the panel's button (where "Send" was): the
  // cancelled answer is saved and the column is gone from the local store.
  ASSERT_NO_FATAL_FAILURE(sendPrompt(
      d, *win,
      R"(call kelpwing_local collect_social_column {"operation_key":"vk_members"} && slow)"));
  ASSERT_TRUE(until([&] {
    std::string n = outputOf("sqlite3 '" + (prog.home / ".kelpwing/rizizided.db").string() +
                             "' \"select count(*) from local_columns where key='vk_members'\"");
    return n == "1";
  })) << "the turn added no local column\n"
      << prog.Err();
  // The button's dark text once it can be pressed: the rightmost dark pixel of the input's row
  // inside the panel.
  int stop_x = -1, stop_y = 0;
  ASSERT_TRUE(until([&] {
    Image img = capture(d, *win);
    int left = 0;
    while (left < img.width / 2 && img.At(left, img.height / 2) != kWhite) ++left;
    int bottom = img.height - 1;
    while (bottom > 0 && img.At(left + 60, bottom) != kWhite) --bottom;
    stop_y = bottom - 30;
    stop_x = -1;
    for (int x = left + 200; x < 420 && x < img.width; ++x) {
      unsigned long p = img.At(x, stop_y);
      if (((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff) < 300) stop_x = x;
    }
    return stop_x > 0;
  })) << "no stop button to press";
  ASSERT_EQ(clickAt(*win, stop_x - 8, stop_y), 0);
  // Stopped while the tool ran: the turn's column is rolled back.
  ASSERT_TRUE(until([&] {
    return outputOf("sqlite3 '" + (prog.home / ".kelpwing/rizizided.db").string() +
                    "' \"select count(*) from local_columns\"") == "0";
  })) << "the stopped turn's local column stayed\n"
      << prog.Err();
  EXPECT_FALSE(answered("kelpwing_local/collect_social_column: s")) << "the turn was not stopped";

  // Closing the window with the chat open: the program ends with status 0 and no process of the
  // agent's tree (the agent, a child it started in a session of its own) outlives it.
  ASSERT_NO_FATAL_FAILURE(sendPrompt(d, *win, "spawn"));
  int child = 0, agent = 0;
  ASSERT_TRUE(until([&] {
    for (const std::string& a : answers()) {
      if (std::sscanf(a.c_str(), "pid:%d node:%d", &child, &agent) == 2) return true;
    }
    return false;
  })) << "answers: "
      << nlohmann::json(answers()).dump();
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = *win;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, *win, False, NoEventMask, &ev);
  XFlush(d);
  int status = 0;
  ASSERT_TRUE(until([&] { return ::waitpid(prog.pid, &status, WNOHANG) == prog.pid; }))
      << "still running after the window was closed\n"
      << prog.Err();
  prog.pid = 0;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << prog.Err();
  auto gone = [](int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
  };
  EXPECT_TRUE(gone(agent)) << "the agent " << agent << " outlived the window";
  EXPECT_TRUE(gone(child)) << "the agent's child " << child << " outlived the window";
  XCloseDisplay(d);
  fs::remove_all(bin);
}
// Server mode (the settings' default) in the real window: the panel opens the chat's local tools
// (ChatService.OpenLocalTools) and starts the turn on the server, whose model calls a local tool;
// this machine's tools answer it through the local channel, and the answer streams into the
// panel. The screenshot of the answer stays as chat-server.ppm in the test's folder.
TEST(ChatWindow, ServerTurnCallsALocalToolThroughTheChannel) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) GTEST_SKIP() << "no X server";
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  auto server = kelpwing::mcp::nodepeer::DevServer::Start(KELPWING_SOURCE_DIR);
  ASSERT_TRUE(server) << "the stand-in server did not start (scripts/setup installs it)";
  Program prog;
  ASSERT_NO_FATAL_FAILURE(prog.Start("serverchat", {"KELPWING_API_URL=" + server->URL()},
                                     [](const fs::path& home) { curlAsBrowser(home); }));
  auto deadline = Clock::now() + std::chrono::seconds(150);
  std::optional<Window> win = awaitWindow(d, deadline);
  ASSERT_TRUE(win) << "no window titled Kelpwing\n" << prog.Err();
  std::function<bool(const std::function<bool()>&)> until = [&](const std::function<bool()>& ok) {
    while (Clock::now() < deadline) {
      if (ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  };
  ASSERT_NO_FATAL_FAILURE(signInToBoards(d, *win, until));
  ASSERT_NO_FATAL_FAILURE(openFirstBoard(d, *win, until));
  ASSERT_NO_FATAL_FAILURE(sendPrompt(d, *win, "/call read_local_cells {}"));

  // The server's record of the turn: the tool's result came from this machine (an object with a
  // "status"; the server's own texts for a missing channel are sentences), then an answer.
  auto done = [&] {
    bool tool = false, answer = false;
    for (const auto& m : serverMessages(server->URL())) {
      if (m.value("role", "") == "assistant" && !m.value("content", "").empty()) answer = true;
      if (m.value("role", "") != "tool" || !m.contains("parts")) continue;
      for (const auto& r : m["parts"].value("tool_results", nlohmann::json::array())) {
        auto out = nlohmann::json::parse(r.value("output", ""), nullptr, false);
        tool = tool || (out.is_object() && out.contains("status"));
      }
    }
    return tool && answer;
  };
  ASSERT_TRUE(until(done)) << "no answered turn with this machine's tool result\n" << prog.Err();
  // The answer in the panel: an answer's colour below the prompt's.
  ASSERT_TRUE(until([&] { return !boxesOf(d, *win, kSurface2, 100, 0, 420).empty(); }))
      << "no answer in the panel";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  screenshot(d, *win, fs::current_path() / "chat-server.ppm");
  auto prompts = boxesOf(d, *win, kAccentSoft, 40, 0, 420);
  auto answers = boxesOf(d, *win, kSurface2, 100, 0, 420);
  ASSERT_FALSE(prompts.empty());
  ASSERT_FALSE(answers.empty());
  EXPECT_GT(answers.back().y0, prompts.front().y0);
  XCloseDisplay(d);
}

// ---- The customer profile and the lead warmth ----

// The marked tab of the top bar (a white veil of 16% over the header band).
constexpr unsigned long kTabOn = 0x346962;
constexpr int kTopBar = 52;  // the top bar's height

std::optional<Box> markedTab(Display* d, Window w) {
  for (const Box& b : boxesOf(d, w, kTabOn, 20)) {
    if (b.y1 < kTopBar) return b;
  }
  return std::nullopt;
}

// Clicks a tab of the top bar and moves the pointer off it (a tab under the pointer has the hover
// colour, marked or not).
int clickTab(Window w, int x, int y) {
  if (int rc = clickAt(w, x, y); rc != 0) return rc;
  return runTool(
      {"xdotool", "mousemove", "--window", std::to_string(w), "4", std::to_string(kTopBar + 4)});
}

// The first wide white card under the top bar (a profile card, a board's tool row is not one).
std::optional<Box> firstCard(Display* d, Window w) {
  for (const Box& b : boxesOf(d, w, kSurface, 600)) {
    if (b.y0 > kTopBar) return b;
  }
  return std::nullopt;
}

// The primary button right of the middle above `card` (the profile heading's "Edit profile").
std::optional<Box> buttonAbove(Display* d, Window w, const Box& card) {
  for (const Box& b : boxesOf(d, w, kAccent, 20)) {
    if (b.y0 > kTopBar && b.y1 < card.y0 && b.x0 > card.cx()) return b;
  }
  return std::nullopt;
}

// The customer profile of the personal workspace in the real window: the "Client" tab shows it
// read-only with its edit button; "Edit profile" opens the form, whose description is typed
// (three lines), and saving sends it to the stand-in server, after which the screen is read-only
// again with the saved note and the longer description. Then a board's "Lead warmth" opens the
// warmth dialog over the darkened board, with the profile's section and its start button (the
// profile is filled, so the dialog does not send the user to the profile). Screenshots of the
// saved profile and the open dialog stay as window-profile.ppm and window-warmth.ppm in the
// test's folder.
TEST(ProfileWindow, FillsTheProfileAndOpensTheWarmthDialog) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) GTEST_SKIP() << "no X server";
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  auto server = kelpwing::mcp::nodepeer::DevServer::Start(KELPWING_SOURCE_DIR);
  ASSERT_TRUE(server) << "the stand-in server did not start (scripts/setup installs it)";
  Program prog;
  ASSERT_NO_FATAL_FAILURE(
      prog.Start("profile", {"KELPWING_API_URL=" + server->URL()}, curlAsBrowser));
  auto deadline = Clock::now() + std::chrono::seconds(100);
  std::optional<Window> win = awaitWindow(d, deadline);
  ASSERT_TRUE(win) << "no window titled Kelpwing\n" << prog.Err();
  std::function<bool(const std::function<bool()>&)> until = [&](const std::function<bool()>& ok) {
    while (Clock::now() < deadline) {
      if (ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  };
  // The personal workspace's profile as the server keeps it.
  auto icp = [&] {
    auto j = nlohmann::json::parse(
        outputOf("curl -s -H 'Authorization: Bearer " + server->Token() +
                 "' -H 'X-Kelpwing-Workspace: ws_demo' " + server->URL() + "/icp"),
        nullptr, false);
    return j.is_object() ? j : nlohmann::json::object();
  };
  auto profile = [&] { return icp().value("description", std::string("(no profile)")); };
  auto sites = [&] { return icp().value("client_sites", nlohmann::json()); };

  ASSERT_TRUE(loginScreen(awaitShot(d, *win, deadline, loginScreen))) << prog.Err();
  ASSERT_TRUE(signInByKeys());
  ASSERT_TRUE(boardsScreen(awaitShot(d, *win, deadline, boardsScreen))) << prog.Err();
  ASSERT_EQ(profile(), "") << "the personal workspace starts with a profile";
  // The getting-started card (bottom left) would cover the form: its "Skip" is left of "Next".
  std::vector<Box> next;
  for (auto end = Clock::now() + std::chrono::seconds(5); next.empty() && Clock::now() < end;) {
    next = boxesOf(d, *win, kAccent, 20, 0, 420);
    std::erase_if(next, [](const Box& b) { return b.y0 < 480; });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!next.empty()) {
    ASSERT_EQ(clickAt(*win, next[0].x0 - 24, next[0].cy()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }

  // The tab right of the marked "Boards" is "Client".
  const std::optional<Box> boardsTab = markedTab(d, *win);
  ASSERT_TRUE(boardsTab) << "no marked tab in the top bar";
  ASSERT_EQ(clickTab(*win, boardsTab->x1 + 30, boardsTab->cy()), 0);
  std::optional<Box> tab, card, edit;
  ASSERT_TRUE(until([&] {
    tab = markedTab(d, *win);
    card = firstCard(d, *win);
    edit = card ? buttonAbove(d, *win, *card) : std::nullopt;
    return tab && tab->x0 > boardsTab->cx() && card && edit;
  })) << "the profile screen was not shown\n"
      << prog.Err();
  // (the empty profile's card holds two labels and two lines saying nothing is given)
  const Box empty = *card;
  EXPECT_LT(empty.y1 - empty.y0, 200) << "the empty profile's card";

  // The form: the card grows to hold the fields and the heading has no primary button.
  ASSERT_EQ(clickAt(*win, edit->cx(), edit->cy()), 0);
  ASSERT_TRUE(until([&] {
    card = firstCard(d, *win);
    return card && card->y1 - card->y0 > 350 && !buttonAbove(d, *win, *card);
  })) << "the form did not open\n"
      << prog.Err();
  const Box form = *card;
  ASSERT_EQ(clickAt(*win, form.x0 + 200, form.y0 + 100), 0);  // into the description
  const std::vector<std::string> lines{"We sell fabrics to sewing factories",
                                       "with more than 50 staff", "in the Volga region."};
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      ASSERT_TRUE(keys({"Return"}));
    }
    ASSERT_EQ(runTool({"xdotool", "type", "--delay", "15", lines[i]}), 0);
  }
  // A site in the list after it (Enter adds it), then past "Discard changes" to "Save profile".
  // Keys only: WebKit hands the page its keys in turn but lets a click overtake them, so a
  // click on the button could save a description not yet fully typed.
  ASSERT_TRUE(keys({"Tab"}));
  ASSERT_EQ(runTool({"xdotool", "type", "--delay", "15", "tkani.example"}), 0);
  ASSERT_TRUE(keys({"Return", "Tab", "Tab", "Return"}));

  const std::string typed = lines[0] + "\n" + lines[1] + "\n" + lines[2];
  std::string saved;
  ASSERT_TRUE(until([&] { return (saved = profile()) == typed; })) << "saved: " << saved;
  EXPECT_EQ(sites(), nlohmann::json::array({"tkani.example"}));
  // Read-only again: the saved note (green) above the card, the edit button back, and the card
  // taller than the empty one by the description's two more lines.
  std::vector<Box> notes;
  ASSERT_TRUE(until([&] {
    card = firstCard(d, *win);
    notes = boxesOf(d, *win, kSuccessSoft, 300);
    return card && buttonAbove(d, *win, *card) && notes.size() == 1 && notes[0].y1 < card->y0 &&
           card->y1 - card->y0 >= empty.y1 - empty.y0 + 40;
  })) << "the saved profile was not shown\n"
      << prog.Err();
  // The page's own background and the white of its cards and no brand colour past the top bar:
  // not a blank, dark or error screen.
  Shot shot = screenshot(d, *win, fs::current_path() / "window-profile.ppm");
  // (Toasts of the exports and the import may still stand over part of it.)
  EXPECT_GT(shot.boards_share, 0.3) << "the page's background";
  EXPECT_GT(shot.surface_share, 0.12) << "the cards";
  EXPECT_GT(shot.brand_share, 0.02) << "the top bar";
  EXPECT_LT(shot.brand_share, 0.12);
  EXPECT_GT(shot.colours, 20u) << "no text on the profile screen";

  // Back to the boards, on a board, its header's "Lead warmth".
  ASSERT_EQ(clickTab(*win, tab->x0 - 30, tab->cy()), 0);
  ASSERT_TRUE(boardsScreen(awaitShot(d, *win, deadline, boardsScreen))) << prog.Err();
  ASSERT_NO_FATAL_FAILURE(openFirstBoard(d, *win, until));
  // The board's tools in its header row: "Lead warmth" is the rightmost, and the only one of the
  // regular height (the others are small). It is shown once its code has loaded.
  std::optional<Box> heat;
  ASSERT_TRUE(until([&] {
    heat.reset();
    for (const Box& b : boxesOf(d, *win, kSurface, 20)) {
      if (b.y0 > kTopBar && b.y1 < 130 && b.y1 - b.y0 >= 26 && (!heat || b.x0 > heat->x0)) heat = b;
    }
    return heat.has_value();
  })) << "no \"Lead warmth\" in the board's header\n"
      << prog.Err();
  ASSERT_EQ(clickAt(*win, heat->cx(), heat->cy()), 0);

  // The dialog over the darkened window (the top bar loses its colour): white, split by the
  // profile's section (light grey) tall enough for the saved description's three lines, and
  // under it the primary "Compute warmth", which shows once the board's warmth details have
  // loaded (the dialog is not stuck loading and not in its error state).
  std::vector<Box> dialog, sections, start;
  ASSERT_TRUE(until([&] {
    shot = screenshot(d, *win);
    dialog = boxesOf(d, *win, kSurface, 300);
    if (shot.brand_share > 0.005 || dialog.size() != 2) return false;
    const Box top = dialog[0], bottom = dialog[1];
    sections = boxesOf(d, *win, kSurface2, 300, top.x0, top.x1 + 1);
    std::erase_if(sections, [&](const Box& b) { return b.y0 < top.y1 || b.y1 > bottom.y0; });
    start = boxesOf(d, *win, kAccent, 40, top.x0, top.x1 + 1);
    std::erase_if(start, [&](const Box& b) { return b.y0 < bottom.y0 || b.y1 > bottom.y1; });
    return sections.size() == 1 && start.size() == 1;
  })) << "no warmth dialog with the profile and its start button: "
      << dialog.size() << " white parts, " << sections.size() << " profile sections, "
      << start.size() << " start buttons, brand share " << shot.brand_share << "\n"
      << prog.Err();
  EXPECT_GE(sections[0].y1 - sections[0].y0, 100) << "the profile's description in the dialog";
  shot = screenshot(d, *win, fs::current_path() / "window-warmth.ppm");
  EXPECT_GT(shot.surface_share, 0.05) << "the dialog";
  EXPECT_GT(shot.colours, 20u) << "no text in the dialog";

  // Escape closes it: the board is back in its colours.
  ASSERT_TRUE(keys({"Escape"}));
  EXPECT_TRUE(until([&] { return screenshot(d, *win).brand_share > 0.02; }))
      << "the dialog stayed open after Escape";
  XCloseDisplay(d);
}

// ---- The lead table ----

// The files of a folder by name, with their bytes.
std::map<std::string, std::string> filesIn(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) out[e.path().filename().string()] = readFile(e.path());
  }
  return out;
}

// The lead table of a board in the real window: a private column written into the local store
// file before the program starts shows merged into the server's rows; the plain CSV export
// (a download through the save dialog) holds both; the companion tool's input goes through the
// save dialog owner-only, and its findings come back through the open dialog into the store and
// the table (a second export has the new column). The file choosers answer from a folder
// (KELPWING_TEST_DIALOG_DIR). The screenshot of the table stays as window-table.ppm.
TEST(TableWindow, MergesLocalCellsExportsAndImportsTheCompanionFiles) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) GTEST_SKIP() << "no X server";
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  auto server = kelpwing::mcp::nodepeer::DevServer::Start(KELPWING_SOURCE_DIR);
  ASSERT_TRUE(server) << "the stand-in server did not start (scripts/setup installs it)";

  // A board of two companies on the server, the first with a Telegram link and its director.
  const nlohmann::json seed = {
      {"name", "Ткани Поволжья"},
      {"workspace_id", "ws_demo"},
      {"rows",
       {{{"cells",
          {{"inn", "7707083893"},
           {"company_name", "Ромашка"},
           {"telegram", "@romashka_chat"},
           {"decision_makers", {{"executives", {"Иванов Иван (генеральный директор)"}}}}}}},
        {{"cells", {{"inn", "7701000062"}, {"company_name", "Лютик"}}}}}}};
  const fs::path work = fs::temp_directory_path() / ("kw-table-" + std::to_string(getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{work};
  std::ofstream(work / "seed.json") << seed.dump();
  // What the file choosers answer: a save dialog its proposed name in this folder, an open dialog
  // the files of its "open" folder: the companion tool's findings, a Telegram chat's members.
  const fs::path answers = work / "answers";
  fs::create_directories(answers / "open");
  std::ofstream(answers / "open/found.jsonl")
      << R"({"source":"","channel":"https://t.me/s/Romashka_Chat","members":[{"user_id":"1","name":"Иван Иванов","username":"ivanov"}],"total":1,"status":"ok"})"
      << "\n";
  auto board = nlohmann::json::parse(
      outputOf("curl -s -X POST -H 'content-type: application/json' --data-binary @" +
               (work / "seed.json").string() + " " + server->URL() + "/admin/datasets"),
      nullptr, false);
  ASSERT_TRUE(board.is_object() && board.contains("id")) << board.dump();
  const std::string board_id = board.at("id").get<std::string>();

  Program prog;
  ASSERT_NO_FATAL_FAILURE(prog.Start(
      "table",
      {"KELPWING_API_URL=" + server->URL(), "KELPWING_TEST_DIALOG_DIR=" + answers.string()},
      [&](const fs::path& home) {
        curlAsBrowser(home);
        fs::create_directories(home / ".kelpwing");
        fs::permissions(home / ".kelpwing", fs::perms::owner_all);
        auto store = kelpwing::localstore::Store::Open(home / ".kelpwing/rizizided.db");
        ASSERT_TRUE(store);
        ASSERT_TRUE((*store)->UpsertColumn(board_id, "note", "Заметка", "text"));
        ASSERT_TRUE((*store)->UpsertCell(board_id, "7707083893", "note", "свой поставщик"));
        (*store)->Close();
      }));
  auto deadline = Clock::now() + std::chrono::seconds(50);
  std::optional<Window> win = awaitWindow(d, deadline);
  ASSERT_TRUE(win) << "no window titled Kelpwing\n" << prog.Err();
  std::function<bool(const std::function<bool()>&)> until = [&](const std::function<bool()>& ok) {
    while (Clock::now() < deadline) {
      if (ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  };
  ASSERT_TRUE(loginScreen(awaitShot(d, *win, deadline, loginScreen))) << prog.Err();
  ASSERT_TRUE(signInByKeys());
  ASSERT_TRUE(boardsScreen(awaitShot(d, *win, deadline, boardsScreen))) << prog.Err();
  std::vector<Box> cards;
  ASSERT_TRUE(until([&] {
    cards = boxesOf(d, *win, 0xffffff, 600);
    return !cards.empty();
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  cards = boxesOf(d, *win, 0xffffff, 600);
  screenshot(d, *win, fs::current_path() / "table-boards.ppm");
  ASSERT_EQ(clickAt(*win, cards[0].x0 + 60, cards[0].y1 - 30), 0);
  // The grid: its rows white right of the chat panel, under its grey header.
  std::optional<Box> grid;
  ASSERT_TRUE(until([&] {
    grid.reset();
    for (const Box& b : boxesOf(d, *win, kSurface, 500, 400)) {
      if (b.y0 > kTopBar + 60 && b.y0 < 260) grid = b;
    }
    return grid.has_value();
  })) << "no lead table on the board\n"
      << prog.Err();
  // "Export CSV ▾" right of the table's tool row, over the grid's header, and its menu's items.
  const int export_x = grid->x1 - 250, export_y = grid->y0 - 63;
  auto choose = [&](int item_dy) {
    if (clickAt(*win, export_x, export_y) != 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return clickAt(*win, export_x - 60, export_y + item_dy) == 0;
  };
  // Each export is the one new file the save dialog's answer put into the folder.
  auto saved = [&](const std::map<std::string, std::string>& before) {
    std::pair<std::string, std::string> out;
    until([&] {
      for (auto& [name, bytes] : filesIn(answers)) {
        if (!before.contains(name) && !bytes.empty()) out = {name, bytes};
      }
      return !out.first.empty();
    });
    return out;
  };

  // The plain CSV: the server's columns with the private one merged in, for both rows.
  ASSERT_TRUE(choose(41));  // "Export CSV"
  auto [plain_name, plain] = saved({});
  EXPECT_EQ(plain_name, "Ткани_Поволжья.csv");
  EXPECT_EQ(
      plain,
      "\xef\xbb\xbf"
      "Компания;ЛПР;ИНН;Telegram;Заметка\r\n"
      "Ромашка;Иванов Иван (генеральный директор);7707083893;@romashka_chat;свой поставщик\r\n"
      "Лютик;;7701000062;;\r\n")
      << prog.Err();

  // The companion tool's input: the row with a link, its decision maker, readable by the owner
  // only.
  auto before = filesIn(answers);
  ASSERT_TRUE(choose(132));  // "Links for grelkin"
  auto [links_name, links] = saved(before);
  EXPECT_EQ(links_name, "Ткани Поволжья - grelkin.csv");
  EXPECT_EQ(links.substr(0, links.find('\n')), "inn,company,telegram,instagram,vk,people");
  EXPECT_NE(links.find("7707083893,Ромашка,@romashka_chat,,,Иванов Иван"), std::string::npos)
      << links;
  EXPECT_EQ(links.find("7701000062"), std::string::npos) << "a row without links" << links;
  EXPECT_EQ(fs::status(answers / links_name).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Its findings, opened: the store gets the company's social column, and the table shows it.
  ASSERT_TRUE(choose(162));  // "grelkin results"
  kelpwing::localstore::Json social;
  ASSERT_TRUE(until([&] {
    auto store = kelpwing::localstore::Store::Open(prog.home / ".kelpwing/rizizided.db");
    if (!store) return false;
    auto cells = (*store)->CellMap(board_id);
    (*store)->Close();
    if (!cells) return false;
    auto it = cells->find({"7707083893", "social_lpr"});
    if (it != cells->end()) social = it->second.value;
    return it != cells->end();
  })) << "the findings were not imported\n"
      << prog.Err();
  EXPECT_NE(social.dump().find("Иван"), std::string::npos) << social.dump();
  fs::remove(answers / plain_name);
  before = filesIn(answers);
  ASSERT_TRUE(choose(41));
  auto [again_name, again] = saved(before);
  EXPECT_EQ(again_name, plain_name);
  EXPECT_EQ(again.substr(0, again.find('\r')),
            "\xef\xbb\xbf"
            "Компания;ЛПР;ИНН;Telegram;Заметка;ЛПР в соцсетях")
      << again;

  // The table with the new column: the page's background, the white grid under the top bar.
  Shot shot = screenshot(d, *win, fs::current_path() / "window-table.ppm");
  // (Toasts of the exports and the import may still stand over part of it.)
  EXPECT_GT(shot.boards_share, 0.3) << "the page's background";
  EXPECT_GT(shot.surface_share, 0.1) << "the chat panel and the grid";
  EXPECT_GT(shot.brand_share, 0.02) << "the top bar";
  EXPECT_LT(shot.brand_share, 0.12);
  EXPECT_GT(shot.colours, 20u) << "no text in the table";
  XCloseDisplay(d);
}
}  // namespace
