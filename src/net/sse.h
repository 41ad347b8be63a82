// Reading line-based streams over a pulled Body: plain lines (NDJSON and the like) and
// server-sent events. Both pull from the body only as far as the next line, so events are
// handed over as they arrive.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "net/http.h"

namespace kelpwing::net {

inline const base::ErrorKind kErrLineTooLong{"line too long"};

// Splits a body into lines ending in "\n", "\r\n" or "\r" (the ending is dropped).
class LineReader {
 public:
  explicit LineReader(Body& body, size_t max_line = 16u << 20) : body_(body), max_(max_line) {}
  // The next line; nothing at the end of the body (a last line without an ending counts).
  base::Result<std::optional<std::string>> Next();

 private:
  Body& body_;
  size_t max_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool skip_lf_ = false;  // the previous line ended in "\r": a "\n" right after belongs to it
};

// One server-sent event. `event` is empty when the stream named no type ("message").
struct SseEvent {
  std::string event;
  std::string data;  // the data lines joined with "\n"
  std::string id;    // the last event ID seen on the stream so far
  std::optional<long> retry;
};

// Reads server-sent events: "field: value" lines, comments (":"), and an empty line that ends
// an event. An event without data lines is not reported; an unfinished event at the end of the
// stream is dropped.
class SseReader {
 public:
  explicit SseReader(Body& body, size_t max_line = 16u << 20) : lines_(body, max_line) {}
  // The next event; nothing at the end of the stream.
  base::Result<std::optional<SseEvent>> Next();

 private:
  LineReader lines_;
  std::string last_id_;
  bool first_line_ = true;
};

}  // namespace kelpwing::net
