// The real executable in desktop mode on an X server (CTest runs this under xvfb-run with a
// 1280x720 screen): one window titled "Kelpwing", fitted to the screen, that renders the start
// screen of the embedded UI without breaking its Content-Security-Policy, and that exits with
// status 0 when the window is closed.
// gtest first: Xlib defines macros (None, Bool) that clash with its names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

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

struct Shot {
  double brand_share = 0;
  size_t colours = 0;
};

Shot screenshot(Display* d, Window w) {
  XWindowAttributes attr;
  if (XGetWindowAttributes(d, w, &attr) == 0) return {};
  XImage* img = XGetImage(d, w, 0, 0, attr.width, attr.height, AllPlanes, ZPixmap);
  if (img == nullptr) return {};
  Shot s;
  std::set<unsigned long> colours;
  size_t brand = 0, total = 0;
  for (int y = 0; y < attr.height; y += 2) {
    for (int x = 0; x < attr.width; x += 2) {
      unsigned long p = XGetPixel(img, x, y) & 0xffffff;
      if (p == kBrand) ++brand;
      if (colours.size() < 10000) colours.insert(p);
      ++total;
    }
  }
  XDestroyImage(img);
  s.brand_share = total ? static_cast<double>(brand) / static_cast<double>(total) : 0;
  s.colours = colours.size();
  return s;
}

TEST(DesktopWindow, OpensRendersAndClosesCleanly) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) GTEST_SKIP() << "no X server";
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows may vanish mid-query

  auto home = fs::temp_directory_path() / ("kw-window-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  auto err_path = home / "stderr.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> env_store{"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                     std::string("DISPLAY=") + std::getenv("DISPLAY")};
  for (const char* name : {"XAUTHORITY", "NO_AT_BRIDGE", "ASAN_OPTIONS", "LSAN_OPTIONS",
                           "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env_store.push_back(std::string(name) + "=" + v);
  }
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = KELPWING_BIN;
  char* argv[] = {bin.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  auto stop = [&] {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = 0;
    }
  };
  auto read_err = [&] {
    std::ifstream f(err_path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  };

  // The window appears...
  auto deadline = Clock::now() + std::chrono::seconds(90);
  std::optional<Window> win;
  while (!win && Clock::now() < deadline) {
    win = findByTitle(d, DefaultRootWindow(d), "Kelpwing");
    if (!win) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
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
  fs::remove_all(home);
}

}  // namespace
