#include "base/memory.h"

#include <sys/mman.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdint>

namespace kelpwing::base {

namespace {

constexpr uintptr_t kPage = 4096;
constexpr size_t kHugePage = 2u << 20;
// glibc serves a fresh request this large from a mapping of its own: the data begins 16 bytes
// into it, and the mapping takes 8 bytes more than the data rounded up to 16. Linux places an
// anonymous mapping whose length is a multiple of 2 MiB on a 2 MiB boundary, so a request of
// k * 2 MiB - kAllocSlack bytes fills k aligned huge pages exactly. (Once glibc has freed such a
// mapping it serves requests up to that size from its heap instead: memory used before, which
// costs few faults anyway; only whole huge pages inside the room are asked for then.)
constexpr size_t kAllocHeader = 16;
constexpr size_t kAllocSlack = 32;

#if defined(__linux__)
// MADV_COLLAPSE: the kernel's value; Debian 12's libc headers do not have it yet, and a kernel
// older than 6.1 answers EINVAL.
constexpr int kMadvCollapse = 25;
#endif

uintptr_t pageDown(uintptr_t a) { return a & ~(kPage - 1); }
uintptr_t pageUp(uintptr_t a) { return (a + kPage - 1) & ~(kPage - 1); }

// Asks for huge pages on the allocation whose data is [data, data + size). Data 16 bytes into a
// page is most likely glibc's mapping of its own: it is named whole, header and tail included.
// Elsewhere only the pages inside the data are. (A hint only: it changes no memory's content.)
//
// glibc has written its header into the mapping's first page before we can advise, so the first
// 2 MiB would stay in small pages: that range is made one huge page at once (MADV_COLLAPSE,
// Linux 6.1), which copies the one page written so far. On the benchmark machine a fresh 1.2 MB
// text then costs 0.6 ms to write instead of 2.6 ms mapped in bulk or 4.5 ms page by page. Where
// the system has no huge page to give, the range stays as it was.
void adviseHuge([[maybe_unused]] char* data, [[maybe_unused]] size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const bool own_mapping = (begin & (kPage - 1)) == kAllocHeader;
  const uintptr_t from = own_mapping ? begin - kAllocHeader : pageUp(begin);
  const uintptr_t to = own_mapping ? pageUp(begin + size) : pageDown(begin + size);
  if (to <= from) return;
  madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  if (own_mapping && from % kHugePage == 0 && to - from >= kHugePage) {
    madvise(reinterpret_cast<void*>(from), kHugePage, kMadvCollapse);
  }
#endif
}

}  // namespace

void PrefaultAppend([[maybe_unused]] std::string& s, [[maybe_unused]] size_t extra) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  const auto begin = reinterpret_cast<uintptr_t>(s.data() + s.size());
  const uintptr_t end = begin + std::min(extra, s.capacity() - s.size());
  const uintptr_t from = pageUp(begin);
  const uintptr_t to = pageDown(end);
  if (to > from && to - from >= kPrefaultMin) {
    madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  }
#endif
}

void ReserveLarge(std::string& s, size_t need) {
  if (need <= s.capacity()) return;
  if (need < kLargeText) {
    s.reserve(need);
    return;
  }
  // std::string asks for capacity + 1 bytes (its terminator).
  const size_t alloc = (need + 1 + kAllocSlack + kHugePage - 1) / kHugePage * kHugePage;
  std::string room;
  room.reserve(alloc - kAllocSlack - 1);
  adviseHuge(room.data(), room.capacity() + 1);
  room.append(s);
  s.swap(room);
}

void KeepFreedMemory() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 128 << 10);  // glibc's first value, fixed
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

std::string CopyLarge(std::string_view text) {
  std::string out;
  ReserveLarge(out, text.size());
  PrefaultAppend(out, text.size());
  out.append(text);
  return out;
}

}  // namespace kelpwing::base
