#include "net/sse.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/memory.h"

namespace kelpwing::net {

namespace {

// Where the first "\r" or "\n" of s is, or npos. The first bytes are searched for both at once,
// sixteen at a time (most lines of a stream are short); beyond them, two vector scans (libc's,
// the fastest for a long line) rather than a search for either byte at every position.
size_t lineEnd(std::string_view s) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  for (; i + 16 <= s.size() && i < 256; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const unsigned ends = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, nl), _mm_cmpeq_epi8(x, cr))));
    if (ends != 0) return i + static_cast<size_t>(__builtin_ctz(ends));
  }
#endif
  const std::string_view rest = s.substr(i);
  if (rest.empty()) return std::string_view::npos;
  const char* nl_at = static_cast<const char*>(std::memchr(rest.data(), '\n', rest.size()));
  const size_t limit = nl_at != nullptr ? size_t(nl_at - rest.data()) : rest.size();
  if (const void* cr_at = std::memchr(rest.data(), '\r', limit)) {
    return i + size_t(static_cast<const char*>(cr_at) - rest.data());
  }
  return nl_at != nullptr ? i + limit : std::string_view::npos;
}

constexpr size_t kChunk = 64u << 10;
// A line longer than a chunk gets room for the longest line allowed (up to kRoom) at once: room
// costs nothing until written, while growing it step by step would copy the line into fresh
// memory again and again. The room is a large one (base::ReserveLarge): in huge pages where the
// system has them (a 1.2 MB line: 0.6 ms on the benchmark machine), mapped ahead elsewhere.
constexpr size_t kRoom = 16u << 20;
// How far ahead of a long line its room is mapped: one system call for many pages costs far
// less than a fault for each (a 1.2 MB line: 2.1 ms instead of 3.7 on the benchmark machine).
constexpr size_t kPrefaultAhead = 256u << 10;

// Whether it took a new room.
bool makeRoom(std::string& buf, size_t need, size_t max_line) {
  if (const size_t room = std::min(max_line, kRoom) + 2 * kChunk;
      buf.size() >= kChunk && need > buf.capacity() && room > buf.capacity()) {
    base::ReserveLarge(buf, room);
    return true;
  }
  return false;
}

}  // namespace

base::Result<std::optional<std::string>> LineReader::Next() {
  auto line = NextView();
  if (!line) return base::Fail(line.error());
  if (!*line) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**line));
}

// Drops the "\n" of a "\r\n" split across reads; false when it is not in the buffer yet.
bool LineReader::skipLF() {
  if (skip_lf_ && pos_ < buf_.size()) {
    if (buf_[pos_] == '\n') pos_++;
    skip_lf_ = false;
  }
  return !skip_lf_;
}

// The same for the body's view when reading in place: true when it dropped or passed the byte
// (piece_ then no longer starts where it did).
bool LineReader::skipPieceLF() {
  if (!skip_lf_ || piece_.empty()) return false;
  if (piece_[0] == '\n') piece_.remove_prefix(1);
  skip_lf_ = false;
  return true;
}

bool LineReader::Buffered() {
  if (eof_) return true;
  if (in_place_) {
    skipPieceLF();
    piece_end_ = lineEnd(piece_);
    return piece_end_ != std::string_view::npos;
  }
  if (!skipLF()) return false;
  const size_t from = std::max(pos_, scan_);
  if (lineEnd(std::string_view(buf_).substr(from)) != std::string_view::npos) return true;
  scan_ = buf_.size();
  return false;
}

base::Result<std::optional<std::string_view>> LineReader::NextView() {
  if (in_place_) return nextInPlace();
  for (;;) {
    skipLF();
    // Only bytes not searched before are searched.
    const size_t from = std::max(pos_, scan_);
    if (size_t at = lineEnd(std::string_view(buf_).substr(from)); at != std::string_view::npos) {
      const size_t end = from + at;
      if (end - pos_ > max_) return base::Fail(kErrLineTooLong);
      std::string_view line = std::string_view(buf_).substr(pos_, end - pos_);
      skip_lf_ = buf_[end] == '\r';
      pos_ = scan_ = end + 1;
      return std::optional<std::string_view>(line);
    }
    scan_ = buf_.size();
    if (buf_.size() - pos_ > max_) return base::Fail(kErrLineTooLong);
    if (eof_) {
      if (pos_ >= buf_.size()) return std::optional<std::string_view>();
      std::string_view line = std::string_view(buf_).substr(pos_);
      pos_ = buf_.size();
      return std::optional<std::string_view>(line);
    }
    if (auto st = fill(); !st) return base::Fail(st.error());
  }
}

// Drops the lines read so far from buf_ and reads more of the body after what is left.
base::Status LineReader::fill() {
  buf_.erase(0, pos_);
  scan_ = scan_ > pos_ ? scan_ - pos_ : 0;
  pos_ = 0;
  // The body writes straight into the buffer's free end (which is not cleared first).
  const size_t old = buf_.size();
  makeRoom(buf_, old + kChunk, max_);
  base::Result<size_t> got = size_t{0};
  buf_.resize_and_overwrite(old + kChunk, [&](char* d, size_t) {
    got = body_.Read(d + old, kChunk);
    return old + (got ? *got : 0);
  });
  if (!got) return base::Fail(got.error());
  if (*got == 0) eof_ = true;
  return {};
}

base::Result<std::optional<size_t>> LineReader::SkipIf(std::string_view prefix) {
  if (in_place_) return skipInPlace(prefix);
  // Enough of the line to compare with the prefix, or all of it.
  for (;;) {
    const bool lf_done = skipLF();
    if (eof_ ||
        (lf_done && (buf_.size() - pos_ >= prefix.size() ||
                     lineEnd(std::string_view(buf_).substr(pos_)) != std::string_view::npos))) {
      break;
    }
    if (auto st = fill(); !st) return base::Fail(st.error());
  }
  if (!std::string_view(buf_).substr(pos_).starts_with(prefix)) return std::optional<size_t>();
  size_t size = 0;
  for (;;) {
    const std::string_view rest = std::string_view(buf_).substr(pos_);
    const size_t at = lineEnd(rest);
    size += at != std::string_view::npos ? at : rest.size();
    if (size > max_) return base::Fail(kErrLineTooLong);
    if (at != std::string_view::npos) {
      skip_lf_ = rest[at] == '\r';
      pos_ = scan_ = pos_ + at + 1;
      return std::optional<size_t>(size);
    }
    pos_ = scan_ = buf_.size();
    if (eof_) return std::optional<size_t>(size);  // a last line without an ending
    if (auto st = fill(); !st) return base::Fail(st.error());
  }
}

// The same reading in place: the line's bytes pass by in the body's views, and only a start
// shorter than the prefix is kept (in buf_, as the start of a line that goes on).
base::Result<std::optional<size_t>> LineReader::skipInPlace(std::string_view prefix) {
  piece_end_ = std::string_view::npos;
  auto readView = [&]() -> base::Status {
    auto got = body_.ReadView();
    if (!got) return base::Fail(got.error());
    if (got->empty()) eof_ = true;
    piece_ = *got;
    return {};
  };
  for (;;) {
    skipPieceLF();
    const size_t kept = carry_ ? buf_.size() : 0;
    if (!skip_lf_ && (eof_ || kept + piece_.size() >= prefix.size() ||
                      lineEnd(piece_) != std::string_view::npos)) {
      break;
    }
    if (!piece_.empty()) {
      if (!carry_) {
        buf_.clear();
        carry_ = true;
      }
      buf_.append(piece_);
      piece_ = {};
    }
    if (eof_) break;
    if (auto st = readView(); !st) return base::Fail(st.error());
  }
  const size_t kept = carry_ ? std::min(buf_.size(), prefix.size()) : 0;
  if (kept + piece_.size() < prefix.size() ||
      std::string_view(buf_).substr(0, kept) != prefix.substr(0, kept) ||
      !piece_.starts_with(prefix.substr(kept))) {
    return std::optional<size_t>();
  }
  size_t size = carry_ ? buf_.size() : 0;
  carry_ = false;
  buf_.clear();
  for (;;) {
    const size_t at = lineEnd(piece_);
    size += at != std::string_view::npos ? at : piece_.size();
    if (size > max_) return base::Fail(kErrLineTooLong);
    if (at != std::string_view::npos) {
      skip_lf_ = piece_[at] == '\r';
      piece_.remove_prefix(at + 1);
      return std::optional<size_t>(size);
    }
    piece_ = {};
    if (eof_) return std::optional<size_t>(size);  // a last line without an ending
    if (auto st = readView(); !st) return base::Fail(st.error());
  }
}

std::string_view LineReader::Ahead() {
  if (!in_place_ || carry_) return {};
  if (skipPieceLF()) piece_end_ = std::string_view::npos;
  return piece_;  // (empty while a "\n" after a "\r" may still come)
}

void LineReader::Pass(size_t n) {
  piece_.remove_prefix(n);
  piece_end_ = std::string_view::npos;
}

// A line that lies whole in the body's view is handed out as it lies there; only a line that
// continues from one view into the next is put together in buf_.
base::Result<std::optional<std::string_view>> LineReader::nextInPlace() {
  for (;;) {
    if (skipPieceLF()) piece_end_ = std::string_view::npos;
    const size_t at = piece_end_ != std::string_view::npos ? piece_end_ : lineEnd(piece_);
    piece_end_ = std::string_view::npos;
    if (at != std::string_view::npos) {
      std::string_view line = piece_.substr(0, at);
      skip_lf_ = piece_[at] == '\r';
      piece_.remove_prefix(at + 1);
      if ((carry_ ? buf_.size() : 0) + line.size() > max_) return base::Fail(kErrLineTooLong);
      if (!carry_) return std::optional<std::string_view>(line);
      buf_.append(line);
      carry_ = false;
      return std::optional<std::string_view>(buf_);
    }
    // What is left starts or continues a line that ends in a later view.
    if (!carry_) {
      buf_.clear();
      carry_ = true;
    }
    if (buf_.size() + piece_.size() > max_) return base::Fail(kErrLineTooLong);
    const bool fresh_room = makeRoom(buf_, buf_.size() + piece_.size(), max_);
    base::PrefaultAhead(buf_, piece_.size(), kPrefaultAhead, fresh_room);
    buf_.append(piece_);
    piece_ = {};
    if (eof_) {
      carry_ = false;
      if (buf_.empty()) return std::optional<std::string_view>();
      return std::optional<std::string_view>(buf_);  // a last line without an ending
    }
    auto got = body_.ReadView();
    if (!got) return base::Fail(got.error());
    if (got->empty()) eof_ = true;
    piece_ = *got;
  }
}

base::Result<std::optional<SseEvent>> SseReader::Next() {
  SseEvent ev;
  auto more = Next(ev);
  if (!more) return base::Fail(more.error());
  if (!*more) return std::optional<SseEvent>();
  return std::optional<SseEvent>(std::move(ev));
}

base::Result<bool> SseReader::Next(SseEvent& ev) {
  SseEventView v;
  auto more = NextView(v);
  ev.event.assign(v.event);
  ev.data.assign(v.data);
  ev.id.assign(v.id);
  ev.retry = v.retry;
  return more;
}

// The usual event of a stream, "data: VALUE" or "event: TYPE" then "data: VALUE", each line
// ending in "\n", then an empty line, read straight from the bytes ahead when it lies whole in
// them: what the line by line reading below would make of it, with less work a line. Anything
// else (another field, a comment, "\r", an event to skip, a limit reached, the stream's first
// line) is left to that reading. False when it read nothing.
bool SseReader::nextAhead(SseEventView& ev) {
  if (first_line_) return false;
  const std::string_view ahead = lines_.Ahead();
  // One line from `at`: its value after `field` and an optional space, and where the next line
  // starts; nothing when the line is not that field's, or does not end in "\n" within `ahead`.
  auto line = [&](size_t at, std::string_view field,
                  std::string_view& value) -> std::optional<size_t> {
    const std::string_view rest = ahead.substr(at);
    if (!rest.starts_with(field)) return std::nullopt;
    const size_t end = lineEnd(rest);
    if (end == std::string_view::npos || rest[end] != '\n' || end > lines_.MaxLine()) {
      return std::nullopt;
    }
    value = rest.substr(field.size(), end - field.size());
    if (value.starts_with(' ')) value.remove_prefix(1);
    return at + end + 1;
  };
  std::string_view type, data;
  size_t at = 0;
  if (ahead.starts_with("event:")) {
    auto next = line(0, "event:", type);
    if (!next || (skip_ && skip_(type))) return false;
    at = *next;
  }
  auto next = line(at, "data:", data);
  if (!next || *next >= ahead.size() || ahead[*next] != '\n' || data.size() + 1 > max_event_) {
    return false;
  }
  lines_.Pass(*next + 1);
  ev.event = type;
  ev.data = data;
  ev.id = last_id_;
  return true;
}

base::Result<bool> SseReader::NextView(SseEventView& ev) {
  ev = {};
  event_.clear();
  data_.clear();
  line_.reset();
  skipping_ = false;
  if (nextAhead(ev)) return true;
  bool has_data = false;
  size_t data_size = 0;  // the data lines with an "\n" after each
  auto addData = [&](size_t size) -> base::Status {
    data_size += size + 1;
    if (data_size > max_event_) return base::Fail(kErrEventTooLarge);
    has_data = true;
    return {};
  };
  for (;;) {
    if (skipping_) {
      // A data line of an event to skip passes by unread ("data:" and its value, counted whole).
      auto passed = lines_.SkipIf("data:");
      if (!passed) return base::Fail(passed.error());
      if (*passed) {
        if (auto st = addData(**passed - 5); !st) return base::Fail(st.error());
        continue;
      }
    }
    // The only data line so far is left where it was read while the next line is there too.
    if (line_ && !lines_.Buffered()) {
      data_.assign(*line_);
      line_.reset();
    }
    auto line = lines_.NextView();
    if (!line) return base::Fail(line.error());
    if (!*line) return false;  // the unfinished event is dropped
    std::string_view l = **line;
    if (first_line_) {
      first_line_ = false;
      if (l.starts_with("\xEF\xBB\xBF")) l.remove_prefix(3);
    }
    if (l.empty()) {
      if (!has_data || skipping_) {
        event_.clear();
        data_.clear();
        ev.retry.reset();
        skipping_ = has_data = false;
        data_size = 0;
        continue;
      }
      ev.event = event_;
      ev.data = line_ ? *line_ : std::string_view(data_);
      ev.id = last_id_;
      return true;
    }
    if (l.front() == ':') continue;
    std::string_view field = l, value;
    if (auto colon = l.find(':'); colon != std::string_view::npos) {
      field = l.substr(0, colon);
      value = l.substr(colon + 1);
      if (value.starts_with(' ')) value.remove_prefix(1);
    }
    if (field == "data") {
      const bool first = !has_data;
      if (auto st = addData(value.size()); !st) return base::Fail(st.error());
      if (skipping_) continue;
      if (first) {
        line_ = value;
      } else {
        if (line_) {
          data_.assign(*line_);
          line_.reset();
        }
        data_.push_back('\n');
        data_.append(value);
      }
    } else if (field == "event") {
      event_.assign(value);
      if (!skipping_ && skip_ && skip_(event_)) {
        skipping_ = true;  // and the data read so far goes with the event
        line_.reset();
        data_.clear();
      }
    } else if (field == "id") {
      if (value.find('\0') == std::string_view::npos) last_id_ = std::string(value);
    } else if (field == "retry") {
      if (!value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos &&
          value.size() < 18) {
        ev.retry = retry_ = std::stol(std::string(value));
      }
    }
  }
}

}  // namespace kelpwing::net
