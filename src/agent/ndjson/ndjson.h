// The NDJSON emitter (headless mode: one event per line on standard output) and the line reader
// for commands arriving on standard input.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "agent/events/events.h"
#include "base/error.h"

namespace kelpwing::agent::ndjson {

// Where lines go: one call per whole line (the line feed included).
using Writer = std::function<void(std::string_view)>;
// Writes to a file descriptor, all of each line. When a write fails (the reader is gone), on_fail
// runs once and later lines are dropped.
Writer FdWriter(int fd, std::function<void()> on_fail = {});

// A line written out in pieces as it is produced (see Emitter::WriteLongLine).
class LinePieces {
 public:
  // Where the line's next bytes are appended.
  std::string& text() { return text_; }
  // Writes the text out and empties it once it holds kSpillAt bytes or more.
  void Spill() {
    if (text_.size() >= kSpillAt) spill();
  }

  static constexpr size_t kSpillAt = 1 << 20;

 private:
  friend class Emitter;
  explicit LinePieces(const Writer& writer) : writer_(writer) {}
  void spill();

  const Writer& writer_;
  std::string text_;
  bool spilled_ = false;
};

class Emitter : public events::Emitter {
 public:
  explicit Emitter(Writer writer) : writer_(std::move(writer)) {}
  // Serialises the value (sorted keys, see base::ToLine) and writes it with its line feed in one
  // call, under the lock, so concurrent events never interleave. Failures are not reported.
  void Emit(const events::Json& value) override;
  // Writes a line the caller built with the same rules (a large event written as it is read,
  // without a JSON tree of it), under the same lock. `line` must not hold a line feed; one is
  // added.
  void WriteLine(std::string line);
  // Writes one line that `fill` produces piece by piece (an event too large to hold, written as
  // it is read), under the same lock: `fill` must not emit on this emitter. A line up to
  // LinePieces::kSpillAt bytes goes out in one call, as WriteLine's do. When `fill` fails, its
  // error is returned and nothing is written, or, if pieces already went out, a line feed ends
  // the cut line so that the next event stands on a line of its own.
  base::Status WriteLongLine(const std::function<base::Status(LinePieces&)>& fill);

 private:
  std::mutex mu_;
  Writer writer_;
};

// Where bytes come from: fills buf, returns the count, 0 at end of input, or an error.
using Reader = std::function<base::Result<size_t>(char* buf, size_t cap)>;
Reader FdReader(int fd);

inline constexpr size_t kLineStart = 64 * 1024;
inline constexpr size_t kLineMax = 16 * 1024 * 1024;

// A line over the limit of Lines (never delivered).
inline const base::ErrorKind kErrLineTooLong{"line too long"};

// Reads lines; each is trimmed of blanks, tabs, CR and LF and skipped when empty, then passed to
// the callback, which answers whether to go on. Returns nothing at end of input or on "stop"; a
// read error or a line over 16 MiB (kErrLineTooLong) is returned.
base::Status Lines(const Reader& reader, const std::function<bool(std::string_view)>& callback,
                   size_t max_line = kLineMax);

}  // namespace kelpwing::agent::ndjson
