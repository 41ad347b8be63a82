// Which operating system this build is for, as a constant, so code outside src/platform can
// choose between the Windows and POSIX forms of a rule without preprocessor branches.
#pragma once

namespace kelpwing::platform {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

}  // namespace kelpwing::platform
