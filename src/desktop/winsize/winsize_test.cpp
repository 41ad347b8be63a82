#include "desktop/winsize/winsize.h"

#include <gtest/gtest.h>

#include "desktop/shell/fake.h"

namespace kelpwing::winsize {
namespace {

TEST(Fit, ClampsToTheWorkAreaOnly) {
  struct Case {
    std::string name;
    std::optional<shell::Rect> work;  // none: no primary screen
    int want_width;
    int want_height;
  };
  const std::vector<Case> cases = {
      {"small screen", shell::Rect{0, 0, 1280, 720}, 1280, 720},
      {"large screen", shell::Rect{0, 0, 1920, 1080}, 1400, 900},
      {"zero work area", shell::Rect{0, 0, 0, 0}, 1400, 900},
      {"no screen", std::nullopt, 1400, 900},
      {"only narrower", shell::Rect{0, 0, 1366, 1000}, 1366, 900},
      {"only shorter", shell::Rect{0, 32, 2560, 868}, 1400, 868},
      {"exactly the size", shell::Rect{0, 0, 1400, 900}, 1400, 900},
      {"negative height ignored", shell::Rect{0, 0, 1000, -5}, 1000, 900},
  };
  const shell::WindowOptions requested{.name = "",
                                       .title = "Kelpwing",
                                       .width = 1400,
                                       .height = 900,
                                       .url = "/",
                                       .start_state = shell::WindowState::kMaximised};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell::FakeShell app;
    if (c.work) app.SetScreen(shell::Screen{.bounds = *c.work, .work_area = *c.work});
    auto got = Fit(app, requested);
    EXPECT_EQ(got.width, c.want_width);
    EXPECT_EQ(got.height, c.want_height);
    auto rest = got;
    rest.width = requested.width;
    rest.height = requested.height;
    EXPECT_EQ(rest, requested);  // every other option passes through
  }
}

}  // namespace
}  // namespace kelpwing::winsize
