// Reading line-based streams over a pulled Body: plain lines (NDJSON and the like) and
// server-sent events. Both pull from the body only as far as the next line, so events are
// handed over as they arrive, and both are bounded: a line, and an event, longer than the
// limit is an error instead of memory. Each byte is searched at most twice (once more where a
// usual event, read straight from the bytes, turns out not to lie whole in them), so a long
// line costs linear time. Every event-stream reader of the program is this one (the MCP
// client's included). The view readers hand out lines and events that view the bytes as read
// from the body: an event whose data is one line (the usual case) reaches its reader without a
// copy.
// A reader is used by one thread at a time.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"

namespace kelpwing::net {

inline const base::ErrorKind kErrLineTooLong{"line too long"};
inline const base::ErrorKind kErrEventTooLarge{"event too large"};

// Splits a body into lines ending in "\n", "\r\n" or "\r" (the ending is dropped).
class LineReader {
 public:
  explicit LineReader(Body& body, size_t max_line = 16u << 20)
      : body_(body), max_(max_line), in_place_(body.CanView()) {}
  // The next line; nothing at the end of the body (a last line without an ending counts).
  base::Result<std::optional<std::string>> Next();
  // The same without a copy: the line stays valid until the next call, and through that call
  // too when Buffered() was true before it.
  base::Result<std::optional<std::string_view>> NextView();
  // Whether the next line (or the end) is already in the buffer, so the next NextView reads
  // nothing from the body and leaves the lines handed out so far where they are.
  bool Buffered();
  // Passes over the next line without keeping it when it starts with `prefix` (which holds no
  // line ending), and gives its length; nothing when it does not start so, or at the end of the
  // body (the line is then read as usual). A line passed over costs no memory, but is held to
  // the same limit as the others.
  base::Result<std::optional<size_t>> SkipIf(std::string_view prefix);

  // Reading in place, between lines: the bytes of the body's current view not read yet, for a
  // reader that takes whole lines from them itself and then passes over them with Pass (up to
  // the end of a line). Empty otherwise (reading into buf_, a line begun in an earlier view, or
  // the view used up): the lines are then read as usual.
  std::string_view Ahead();
  void Pass(size_t n);
  size_t MaxLine() const { return max_; }

 private:
  bool skipLF();
  base::Status fill();
  base::Result<std::optional<size_t>> skipInPlace(std::string_view prefix);
  bool skipPieceLF();
  base::Result<std::optional<std::string_view>> nextInPlace();

  Body& body_;
  size_t max_;
  const bool in_place_;  // lines are read from the body's own buffer (Body::ReadView)
  // Reading in place, the bytes of the body's last view not yet read; buf_ then holds only the
  // start of a line that continues in them (when carry_), or the last line handed out.
  std::string_view piece_;
  size_t piece_end_ = std::string_view::npos;  // where Buffered found piece_'s first line end
  bool carry_ = false;
  std::string buf_;
  size_t pos_ = 0;
  size_t scan_ = 0;  // buf_ up to here holds no line ending
  bool eof_ = false;
  bool skip_lf_ = false;  // the previous line ended in "\r": a "\n" right after belongs to it
};

// One server-sent event. `event` is empty when the stream named no type ("message").
struct SseEvent {
  std::string event;
  std::string data;           // the data lines joined with "\n"
  std::string id;             // the last event ID seen on the stream so far
  std::optional<long> retry;  // the reconnection time (ms) this event set
};

// The same viewing the reader's buffers (valid until the reader's next call).
struct SseEventView {
  std::string_view event;
  std::string_view data;
  std::string_view id;
  std::optional<long> retry;
};

// Reads server-sent events: "field: value" lines, comments (":"), and an empty line that ends
// an event. An event without data lines is not reported (its "id" and "retry" still count); an
// unfinished event at the end of the stream is dropped. An event's data over max_event bytes
// fails with kErrEventTooLarge.
class SseReader {
 public:
  explicit SseReader(Body& body, size_t max_line = 16u << 20, size_t max_event = 16u << 20)
      : lines_(body, max_line), max_event_(max_event) {}
  // The next event; nothing at the end of the stream.
  base::Result<std::optional<SseEvent>> Next();
  // The same into `ev`, whose buffers are reused (for long streams of small events); false at
  // the end of the stream.
  base::Result<bool> Next(SseEvent& ev);
  // The same without copying the event out: an event with one data line views the received
  // bytes; one of several lines views the reader's own join of them.
  base::Result<bool> NextView(SseEventView& ev);

  // Events of the types `skip` says yes to (on their "event:" line) are not handed out, and
  // their data lines that follow that line are passed over without being kept or copied: for
  // long events the caller has no use for. Such an event is held to the same limits as any
  // other (its lines and its data are counted as they pass), and its "id" and "retry" count.
  void SkipEvents(std::function<bool(std::string_view type)> skip) { skip_ = std::move(skip); }

  // The last event ID the stream set (empty when none), and the last reconnection time it asked
  // for, whether or not an event was reported with them: what a client resuming the stream needs.
  const std::string& LastEventID() const { return last_id_; }
  std::optional<long> Retry() const { return retry_; }

 private:
  bool nextAhead(SseEventView& ev);

  LineReader lines_;
  size_t max_event_;
  std::function<bool(std::string_view)> skip_;
  bool skipping_ = false;  // the event being read is one to skip
  std::string last_id_;
  std::optional<long> retry_;
  bool first_line_ = true;
  std::string event_;  // the type of the event being read
  std::string data_;   // its data lines joined, unless `line_` still views its only one
  std::optional<std::string_view> line_;
};

}  // namespace kelpwing::net
