// Fitting a window's requested size to the primary screen's work area.
#pragma once

#include "desktop/shell/shell.h"

namespace kelpwing::winsize {

// The options with width and height clamped to the primary screen's work area: a dimension is
// reduced to the work area's when that is positive and smaller. Nothing else changes; a window
// is never enlarged nor moved, and without a primary screen the options come back unchanged.
shell::WindowOptions Fit(shell::Shell& app, shell::WindowOptions options);

}  // namespace kelpwing::winsize
