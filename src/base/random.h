// Secure randomness (the kernel's generator) and the comparison of secrets made from it.
#pragma once

#include <string>
#include <string_view>

namespace kelpwing::base {

// n random bytes written as 2n lowercase hex digits (idempotency keys, state tokens).
std::string RandomHex(size_t n_bytes);

// Equal texts, in time that does not depend on where they differ, so the time taken says
// nothing about a guessed secret (only its length may show).
bool SameSecret(std::string_view got, std::string_view want);

}  // namespace kelpwing::base
