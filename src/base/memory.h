// Fresh memory in bulk. Memory the process has not used yet costs a page fault per 4 KiB page
// when it is first written, and virtual machines make those dear (about 17 µs each on the
// machine the benchmarks run on, against a few µs per page when the pages are mapped in one go).
// A long streamed answer writes megabytes of fresh memory; the buffers that receive it map their
// pages ahead with this. Safe from any thread (it touches only the caller's string).
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace kelpwing::base {

// Maps the pages of the next `extra` bytes of s's room (as far as its capacity goes), when that
// is at least kPrefaultMin bytes, so writing them takes no page faults. Only a hint: where the
// system cannot (before Linux 5.14, or not Linux), nothing changes.
inline constexpr size_t kPrefaultMin = 64u << 10;
inline void PrefaultAppend(std::string& s, size_t extra) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  constexpr uintptr_t kPage = 4096;
  const auto begin = reinterpret_cast<uintptr_t>(s.data() + s.size());
  const uintptr_t end = begin + std::min(extra, s.capacity() - s.size());
  const uintptr_t from = (begin + kPage - 1) & ~(kPage - 1);
  const uintptr_t to = end & ~(kPage - 1);
  if (to > from && to - from >= kPrefaultMin) {
    madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  }
#else
  (void)s;
  (void)extra;
#endif
}

// A copy of a text, its pages mapped in one go when it is long.
inline std::string CopyLarge(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  PrefaultAppend(out, text.size());
  out.append(text);
  return out;
}

}  // namespace kelpwing::base
