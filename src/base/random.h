// Secure randomness (OpenSSL's generator).
#pragma once

#include <string>

namespace kelpwing::base {

// n random bytes written as 2n lowercase hex digits (idempotency keys, state tokens).
std::string RandomHex(size_t n_bytes);

}  // namespace kelpwing::base
