// Fresh memory in bulk. Memory the process has not used yet costs a page fault per 4 KiB page
// when it is first written, and virtual machines make those dear (10-17 µs each on the machine
// the benchmarks run on, against a few µs per page when the pages are mapped in one go, and
// about 0.2 µs per 4 KiB when the kernel maps a whole 2 MiB page at once). A long streamed answer
// writes megabytes of fresh memory; the buffers that receive it take their room from here.
// Safe from any thread (each call touches only the caller's string).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kelpwing::base {

// Maps the pages of the next `extra` bytes of s's room (as far as its capacity goes), when that
// is at least kPrefaultMin bytes, so writing them takes no page faults. Only a hint: where the
// system cannot (before Linux 5.14, or not Linux), nothing changes.
inline constexpr size_t kPrefaultMin = 64u << 10;
void PrefaultAppend(std::string& s, size_t extra);

// Maps s's room ahead of an append of `extra` bytes, `ahead` bytes at a time, for a buffer that
// grows by many appends: the next `ahead` + `extra` bytes are mapped in one go right after the
// room was taken (`fresh_room`) and whenever the append crosses a multiple of `ahead`, so the
// pages are mapped before they are written, in few system calls. `ahead` is a power of two.
// Inline: a streamed answer calls it for every delta, and nearly always it does nothing.
inline void PrefaultAhead(std::string& s, size_t extra, size_t ahead, bool fresh_room) {
  // The append crosses a multiple of `ahead` when a bit from `ahead` up changes.
  if (fresh_room || ((s.size() + extra) ^ s.size()) >= ahead) PrefaultAppend(s, ahead + extra);
}

// Texts at least this long take their room in whole huge pages (below, one page per 4 KiB costs
// less than zeroing 2 MiB).
inline constexpr size_t kLargeText = 512u << 10;

// Gives s room for at least `need` bytes, keeping its text. From kLargeText on, the room is
// rounded up so that the allocation fills whole 2 MiB pages, and the kernel is asked to back it
// with huge pages (transparent huge pages, "madvise" or "always" mode; the first one, which the
// allocator has already touched, is made whole at once): writing the room then costs one fault
// per 2 MiB. Elsewhere, or when the allocator places the room otherwise, the room is an ordinary
// one of the same size. Like std::string::reserve, it moves the text when it grows the room, so
// views into s end.
void ReserveLarge(std::string& s, size_t need);

// A copy of a text; a long one gets its room from ReserveLarge.
std::string CopyLarge(std::string_view text);

// Makes the allocator keep what the process frees for its next use, and keep large blocks where
// ReserveLarge gets them huge pages (glibc; elsewhere it does nothing): up to 64 MiB free at the
// top of its heap stay mapped instead of going back to the system at once, and blocks from
// 128 KiB on keep mappings of their own (glibc would move them into its heap once one was freed).
// Otherwise a long-lived process maps much of every long streamed answer afresh and pays a fault
// for each page again, turn after turn (a 100 000-token Chat Completions turn: 15 ms instead of
// 22 on the benchmark machine, where a fault costs 7-20 µs). The peak stays what it was; only
// what the process would give back between peaks is kept. Called once, at the start of main.
void KeepFreedMemory();

}  // namespace kelpwing::base
