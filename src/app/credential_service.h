// CredentialService: the page's entries that hold credentials ("kelpwing.auth_tokens" and the
// like), kept in the operating system's credential store (platform/secrets.h), never in the
// page's storage. When no store answers, every call fails with the store's message and the page
// keeps the value in memory for this window only.
//
// Threads: the methods are called from the shell's worker threads at once; the service has no
// state of its own.
#pragma once

#include <string_view>

#include "desktop/shell/shell.h"

namespace kelpwing::app {

// Largest value the page may store.
inline constexpr size_t kMaxCredentialBytes = 64 * 1024;

// Whether the page may use this entry name: "kelpwing." followed by 1 to 64 letters, digits,
// "_" or ".".
bool CredentialName(std::string_view name);

// Get(name) → the value or "" when there is none; Set(name, value); Delete(name).
shell::Service CredentialService();

}  // namespace kelpwing::app
