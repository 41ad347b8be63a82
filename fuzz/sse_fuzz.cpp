// Feeds arbitrary bytes as an event stream to the SSE reader twice: from a copy, line by line,
// and in place, in pieces of varying size, where the usual events are taken straight from the
// received bytes. Both readings must give the same events, the same last ID and reconnection
// time, and fail alike. Each piece read in place lives in fresh memory that is freed at the next
// read, so an event that views a piece it no longer may is a use-after-free that the address
// sanitizer reports.
//
// The first byte chooses the limits (bits 0-1), whether events named "skip" are skipped (bit 2),
// and the piece sizes (the rest).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.h"
#include "net/sse.h"

namespace {

namespace net = kelpwing::net;

class PieceBody : public net::Body {
 public:
  PieceBody(std::string_view data, unsigned seed, bool views)
      : data_(data), seed_(seed | 1), views_(views) {}
  kelpwing::base::Result<size_t> Read(char* buf, size_t cap) override {
    const size_t n = std::min(next(), cap);
    std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }
  void Close() override { data_ = {}; }
  bool CanView() const override { return views_; }
  kelpwing::base::Result<std::string_view> ReadView() override {
    const size_t n = next();
    piece_ = std::make_unique<std::string>(data_.substr(0, n));  // the last piece is freed
    data_.remove_prefix(n);
    return std::string_view(*piece_);
  }

 private:
  size_t next() {
    if (!views_) return std::min<size_t>(data_.size(), 4096);
    seed_ = seed_ * 1103515245u + 12345u;
    const size_t sizes[] = {1, 2, 3, 7, 16, 64, 255, 4096};
    return std::min(data_.size(), sizes[(seed_ >> 16) % 8]);
  }
  std::string_view data_;
  unsigned seed_;
  bool views_;
  std::unique_ptr<std::string> piece_;
};

std::vector<std::string> readAll(net::Body& body, bool skip, size_t max_line, size_t max_event) {
  net::SseReader r(body, max_line, max_event);
  if (skip) r.SkipEvents([](std::string_view type) { return type == "skip"; });
  std::vector<std::string> out;
  for (;;) {
    net::SseEventView ev;
    auto more = r.NextView(ev);
    if (!more) {
      out.push_back("error: " + more.error().Message());
      return out;
    }
    if (!*more) {
      out.push_back("end " + r.LastEventID() + " " + std::to_string(r.Retry().value_or(-1)));
      return out;
    }
    out.push_back(std::string(ev.event) + "\n" + std::string(ev.data) + "\n" + std::string(ev.id) +
                  "\n" + std::to_string(ev.retry.value_or(-1)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t limits[][2] = {{16u << 20, 16u << 20}, {64, 200}, {200, 64}, {30, 30}};
  const size_t max_line = limits[mode & 3][0], max_event = limits[mode & 3][1];
  const bool skip = (mode & 4) != 0;
  PieceBody copy(stream, 0, false);
  PieceBody in_place(stream, mode >> 3, true);
  if (readAll(copy, skip, max_line, max_event) != readAll(in_place, skip, max_line, max_event)) {
    std::abort();
  }
  return 0;
}
