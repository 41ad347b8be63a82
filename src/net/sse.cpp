#include "net/sse.h"

#include <algorithm>

namespace kelpwing::net {

base::Result<std::optional<std::string>> LineReader::Next() {
  for (;;) {
    if (skip_lf_ && pos_ < buf_.size()) {
      if (buf_[pos_] == '\n') pos_++;
      skip_lf_ = false;
    }
    // Only bytes not searched before are searched.
    size_t end = buf_.find_first_of("\r\n", std::max(pos_, scan_));
    if (end != std::string::npos) {
      std::string line = buf_.substr(pos_, end - pos_);
      skip_lf_ = buf_[end] == '\r';
      pos_ = scan_ = end + 1;
      return line;
    }
    scan_ = buf_.size();
    if (buf_.size() - pos_ > max_) return base::Fail(kErrLineTooLong);
    if (eof_) {
      if (pos_ >= buf_.size()) return std::optional<std::string>();
      std::string line = buf_.substr(pos_);
      pos_ = buf_.size();
      return line;
    }
    buf_.erase(0, pos_);
    scan_ -= pos_;
    pos_ = 0;
    char chunk[16384];
    auto n = body_.Read(chunk, sizeof chunk);
    if (!n) return base::Fail(n.error());
    if (*n == 0) {
      eof_ = true;
    } else {
      buf_.append(chunk, *n);
    }
  }
}

base::Result<std::optional<SseEvent>> SseReader::Next() {
  SseEvent ev;
  bool has_data = false;
  for (;;) {
    auto line = lines_.Next();
    if (!line) return base::Fail(line.error());
    if (!*line) return std::optional<SseEvent>();  // the unfinished event is dropped
    std::string_view l = **line;
    if (first_line_) {
      first_line_ = false;
      if (l.starts_with("\xEF\xBB\xBF")) l.remove_prefix(3);
    }
    if (l.empty()) {
      if (!has_data) {
        ev = SseEvent{};
        continue;
      }
      ev.data.pop_back();  // the "\n" after the last data line
      ev.id = last_id_;
      return ev;
    }
    if (l.front() == ':') continue;
    std::string_view field = l, value;
    if (auto colon = l.find(':'); colon != std::string_view::npos) {
      field = l.substr(0, colon);
      value = l.substr(colon + 1);
      if (value.starts_with(' ')) value.remove_prefix(1);
    }
    if (field == "data") {
      if (ev.data.size() + value.size() + 1 > max_event_) return base::Fail(kErrEventTooLarge);
      ev.data.append(value);
      ev.data.push_back('\n');
      has_data = true;
    } else if (field == "event") {
      ev.event = std::string(value);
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
