#include "agent/ndjson/ndjson.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kelpwing::agent::ndjson {

Writer FdWriter(int fd, std::function<void()> on_fail) {
  auto failed = std::make_shared<std::atomic<bool>>(false);
  return [fd, on_fail = std::move(on_fail), failed](std::string_view data) {
    if (failed->load()) return;
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (!failed->exchange(true) && on_fail) on_fail();
        return;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  };
}

void Emitter::Emit(const events::Json& value) { WriteLine(base::ToLine(value)); }

void Emitter::WriteLine(std::string line) {
  line.push_back('\n');
  std::lock_guard lock(mu_);
  if (writer_) writer_(line);
}

void LinePieces::spill() {
  if (writer_) writer_(text_);
  text_.clear();
  spilled_ = true;
}

base::Status Emitter::WriteLongLine(const std::function<base::Status(LinePieces&)>& fill) {
  std::lock_guard lock(mu_);
  LinePieces pieces(writer_);
  pieces.text_.reserve(LinePieces::kSpillAt + 64 * 1024);
  if (auto st = fill(pieces); !st) {
    if (pieces.spilled_ && writer_) writer_("\n");
    return st;
  }
  pieces.text_.push_back('\n');
  if (writer_) writer_(pieces.text_);
  return {};
}

Reader FdReader(int fd) {
  return [fd](char* buf, size_t cap) -> base::Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf, cap);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return base::Fail(fmt::format("read: {}", std::strerror(errno)));
    }
  };
}

namespace {
std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

base::Status Lines(const Reader& reader, const std::function<bool(std::string_view)>& callback,
                   size_t max_line) {
  std::vector<char> buf(std::min(kLineStart, max_line + 1));
  size_t start = 0, end = 0;  // unconsumed bytes are buf[start, end)
  size_t scanned = 0;         // buf[start, scanned) holds no line feed
  bool eof = false;
  for (;;) {
    // Deliver every complete line in the buffer.
    for (;;) {
      auto* nl = static_cast<char*>(std::memchr(buf.data() + scanned, '\n', end - scanned));
      if (nl == nullptr) {
        scanned = end;
        break;
      }
      size_t len = static_cast<size_t>(nl - (buf.data() + start));
      if (len > max_line) return base::Fail(kErrLineTooLong);
      std::string_view line = trim(std::string_view(buf.data() + start, len));
      start += len + 1;
      scanned = start;
      if (!line.empty() && !callback(line)) return {};
    }
    if (end - start > max_line) return base::Fail(kErrLineTooLong);
    if (eof) {
      std::string_view line = trim(std::string_view(buf.data() + start, end - start));
      if (!line.empty()) callback(line);
      return {};
    }
    // Make room: move the partial line to the front, grow up to the limit.
    if (start > 0) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      scanned -= start;
      start = 0;
    }
    if (end == buf.size()) buf.resize(std::min(buf.size() * 2, max_line + 1));
    auto n = reader(buf.data() + end, buf.size() - end);
    if (!n) return base::Fail(n.error());
    if (*n == 0) eof = true;
    end += *n;
  }
}

}  // namespace kelpwing::agent::ndjson
