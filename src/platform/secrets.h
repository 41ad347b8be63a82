// The operating system's credential store, for the few entries that hold credentials (session
// tokens, the VK token). Here the Secret Service through libsecret (entries of the schema
// "org.kelpwing.Desktop", keyed by their name); on Windows the Credential Manager. Nothing is
// ever written elsewhere: when no store answers (no keyring running), every call fails with
// kErrNoKeyring and a message that says so, and the caller keeps the value in memory only.
// Calls block on the store (a D-Bus round trip); call them from worker threads. Safe from any
// thread.
//
// Built as its own library (kw_secrets), so the headless program never loads the store's
// libraries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kelpwing::platform {

inline const base::ErrorKind kErrNoKeyring{"no keyring"};

// The stored value, or none when there is no entry of that name.
base::Result<std::optional<std::string>> LoadSecret(std::string_view name);
// Stores (or replaces) the entry.
base::Status StoreSecret(std::string_view name, std::string_view value);
// Removes the entry; removing a missing one succeeds.
base::Status DeleteSecret(std::string_view name);

}  // namespace kelpwing::platform
