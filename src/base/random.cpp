#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace kelpwing::base {

namespace {

// Fills buf from the kernel's generator: getrandom may return fewer bytes than asked (above 256
// bytes) or be interrupted by a signal, so it is called until the buffer is full.
void fillRandom(unsigned char* buf, size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(buf, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // No secure randomness is a broken machine, not an error a caller can handle.
      throw std::runtime_error("secure random source failed");
    }
    buf += got;
    n -= static_cast<size_t>(got);
  }
}

}  // namespace

std::string RandomHex(size_t n_bytes) {
  std::vector<unsigned char> buf(n_bytes);
  fillRandom(buf.data(), buf.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n_bytes * 2);
  for (unsigned char b : buf) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

bool SameSecret(std::string_view got, std::string_view want) {
  if (got.size() != want.size()) return false;
  // Every byte is looked at whatever the earlier ones were; the volatile accumulator keeps the
  // compiler from stopping at the first difference.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    diff = diff | static_cast<unsigned char>(got[i] ^ want[i]);
  }
  return diff == 0;
}

}  // namespace kelpwing::base
