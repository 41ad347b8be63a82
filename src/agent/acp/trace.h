// The wire trace of a conversation with an agent adapter: when ACP_DEBUG is set, every protocol
// line that passes in either direction is appended as one JSON record to acp-debug.jsonl in the
// folder the session was given. The trace only observes: the bytes between the program and the
// agent are never changed, delayed or reordered, and a trace that cannot be opened or written
// switches itself off without touching the session.
//
// A Tracer may be used from any thread (the connection's reader, whichever thread sends, the
// thread that closes the session); one lock orders the records and the closing.
#pragma once

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kelpwing::agent::acp {

inline constexpr std::string_view kTraceFile = "acp-debug.jsonl";
inline constexpr std::string_view kDirApp = "app";
inline constexpr std::string_view kDirToAgent = "app→agent";
inline constexpr std::string_view kDirFromAgent = "agent→app";
// What a header value of a handed-over MCP server looks like in the trace.
inline constexpr std::string_view kTraceMask = "***";

class Tracer {
 public:
  ~Tracer();
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // One record {"at", "dir", "kind", "payload"}; nothing after Close or a failed write.
  void Event(std::string_view dir, std::string_view kind, const base::Json& payload);
  // The record of one protocol line: kind is the message's "method", or "raw" for answers,
  // JSON that is not an object and lines that are not JSON (kept as text). A JSON line is its
  // own payload, byte for byte, except a "session/new" request, whose MCP servers' header
  // values are masked.
  void Line(std::string_view dir, std::string_view line);
  // The same with the payload already in JSON form (written as it stands).
  void RawEvent(std::string_view dir, std::string_view kind, std::string_view payload_json);
  // Closes the file; later records are dropped.
  void Close();

 private:
  friend std::shared_ptr<Tracer> NewTracer(const std::string& dir);
  explicit Tracer(std::ofstream f) : f_(std::move(f)) {}
  void writeRecord(std::string_view dir, std::string_view kind, std::string_view payload);

  std::mutex mu_;  // guards f_, broken_
  std::ofstream f_;
  bool broken_ = false;
};

// The trace for a session, or null when ACP_DEBUG is unset or empty, the folder is empty, or the
// file cannot be opened. The file is opened for appending, owner-only, and starts with a
// "trace_started" record holding the program's process ID.
std::shared_ptr<Tracer> NewTracer(const std::string& dir);

// Splits the bytes read from the agent into lines and records each one (tracingReader): lines
// longer than 4 MiB are skipped up to their line feed. Used on the connection's reader thread
// only.
class LineSplitter {
 public:
  static constexpr size_t kMaxLine = size_t{4} << 20;
  explicit LineSplitter(std::shared_ptr<Tracer> tr) : tr_(std::move(tr)) {}
  void Feed(std::string_view bytes);

 private:
  std::shared_ptr<Tracer> tr_;
  std::string line_;
  bool dropping_ = false;
};

// The record of what was written to the agent in one write (tracingWriter): the bytes less their
// trailing line end.
void TraceWrite(Tracer& tr, std::string_view written);

// Local time as RFC 3339 with up to nine fractional digits, trailing zeros dropped.
std::string TraceTime();

}  // namespace kelpwing::agent::acp
