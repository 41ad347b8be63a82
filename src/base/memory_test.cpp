#include "base/memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace kelpwing::base {
namespace {

// The room grows whatever the text's size and the step, and the text survives the move into it.
TEST(Memory, ReserveLargeKeepsTheTextAndGivesTheRoom) {
  const std::string long_text(3u << 20, 'x');
  struct Case {
    std::string text;
    size_t need;
  };
  const Case cases[] = {
      {"", 100},
      {"Привет", kLargeText - 1},
      {"Привет", kLargeText},
      {std::string(kLargeText + 5, 'a'), (2u << 20) - 1},  // just below one huge page's room
      {std::string(kLargeText + 5, 'a'), 2u << 20},        // just above it
      {long_text, (5u << 20) + 3},
  };
  for (const auto& c : cases) {
    std::string s = c.text;
    ReserveLarge(s, c.need);
    EXPECT_EQ(s, c.text) << c.need;
    EXPECT_GE(s.capacity(), c.need) << c.need;
    s.append(c.need - s.size(), 'z');  // writes the whole room: nothing past it was promised
    EXPECT_EQ(s.size(), c.need);
    EXPECT_EQ(std::string_view(s).substr(0, c.text.size()), c.text);
  }
  std::string big = long_text;
  const char* before = big.data();
  ReserveLarge(big, 10);  // room enough already: nothing moves
  EXPECT_EQ(big.data(), before);
}

TEST(Memory, CopyLargeCopies) {
  for (size_t n : {size_t{0}, size_t{7}, kLargeText, size_t{3} << 20}) {
    std::string text(n, 'q');
    if (n > 0) text.back() = 'w';
    EXPECT_EQ(CopyLarge(text), text) << n;
  }
}

// Blocks written, freed and taken again are the same memory: writing them again costs no faults.
TEST(Memory, KeepFreedMemoryReusesFreedBlocks) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers bring an allocator of their own";
#elif !defined(__GLIBC__)
  GTEST_SKIP() << "only glibc's allocator is tuned";
#else
  KeepFreedMemory();
  const auto minorFaults = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
  };
  constexpr size_t kBlock = 96u << 10, kBlocks = 256;  // 24 MiB of heap
  const size_t pages = kBlock * kBlocks / static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const auto writeBlocks = [] {
    std::vector<std::unique_ptr<char[]> > blocks;
    for (size_t b = 0; b < kBlocks; ++b) {
      blocks.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
      volatile char* p = blocks.back().get();
      for (size_t i = 0; i < kBlock; i += 512) p[i] = 1;
    }
  };
  writeBlocks();  // maps them
  const long before = minorFaults();
  writeBlocks();
  EXPECT_LT(minorFaults() - before, static_cast<long>(pages / 8));
#endif
}

// An append maps the room ahead only when it crosses a multiple of the step (or the room is new).
TEST(Memory, PrefaultAheadMapsAStepAheadAtEachCrossing) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  constexpr size_t kStep = 256u << 10;  // as the callers use (a step maps at least kPrefaultMin)
  std::string s;
  s.reserve(40u << 20);  // beyond what glibc serves from its heap: a fresh mapping of its own
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const auto mapped = [&](size_t offset) {
    const auto at = (reinterpret_cast<uintptr_t>(s.data()) + offset) & ~uintptr_t(page - 1);
    unsigned char in = 0;
    return mincore(reinterpret_cast<void*>(at), page, &in) == 0 && (in & 1) != 0;
  };
  // Where the system cannot map ahead (before Linux 5.14), there is nothing to see.
  void* scratch = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(scratch, MAP_FAILED);
  const bool can_map = madvise(scratch, page, MADV_POPULATE_WRITE) == 0;
  munmap(scratch, page);
  if (!can_map) GTEST_SKIP() << "this system cannot map pages ahead";
  // Where every write may take a huge page, one write maps the 2 MiB around it.
  std::ifstream thp("/sys/kernel/mm/transparent_hugepage/enabled");
  const std::string thp_mode{std::istreambuf_iterator<char>(thp), {}};
  if (thp_mode.find("[always]") != std::string::npos) GTEST_SKIP() << "huge pages everywhere";
  struct Case {
    size_t size;  // the text before the append
    size_t extra;
    bool fresh_room;
    bool maps;  // whether the next step is mapped
  };
  const Case cases[] = {
      {0, 10, true, true},                      // a new room
      {kStep + 10, 100, false, false},          // inside one step
      {2 * kStep - 5, 10, false, true},         // across a multiple
      {5 * kStep - 10, 10, false, true},        // ending right on one
      {7 * kStep, 10, false, false},            // starting right on one
      {9 * kStep + 1, 3 * kStep, false, true},  // over several
  };
  for (const auto& c : cases) {
    s.resize(c.size);
    const size_t probe = c.size + c.extra + kStep / 2;  // a page the step ahead covers
    ASSERT_FALSE(mapped(probe)) << c.size;
    PrefaultAhead(s, c.extra, kStep, c.fresh_room);
    EXPECT_EQ(mapped(probe), c.maps) << c.size;
  }
#else
  GTEST_SKIP() << "no MADV_POPULATE_WRITE here";
#endif
}

}  // namespace
}  // namespace kelpwing::base
