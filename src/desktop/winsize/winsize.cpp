#include "desktop/winsize/winsize.h"

namespace kelpwing::winsize {

shell::WindowOptions Fit(shell::Shell& app, shell::WindowOptions options) {
  auto screen = app.PrimaryScreen();
  if (!screen) return options;
  const shell::Rect& work = screen->work_area;
  if (work.width > 0 && work.width < options.width) options.width = work.width;
  if (work.height > 0 && work.height < options.height) options.height = work.height;
  return options;
}

}  // namespace kelpwing::winsize
