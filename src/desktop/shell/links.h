// Which addresses the program hands to the system to open: the one rule for the window, the
// shell service and the fake shell.
#pragma once

#include <string_view>

#include "base/error.h"

namespace kelpwing::shell {

// Whether `url` may be opened in the user's default browser or mail program: a well-formed
// address (a scheme, a colon, then no blanks) whose scheme is http, https or mailto, in any
// letter case. A page must not make the system open local files or programs. The error says
// which of the two the address fails.
base::Status CheckLink(std::string_view url);

}  // namespace kelpwing::shell
