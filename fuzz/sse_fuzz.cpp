// Feeds arbitrary bytes as an event stream to the SSE reader twice, in pieces of varying size:
// from copies, line by line, and in place, where the usual events are taken straight from the
// received bytes. Both readings must give the same events, the same last ID and reconnection
// time, and fail alike. Each piece read in place lives in fresh memory that is freed at the next
// read, so an event that views a piece it no longer may is a use-after-free that the address
// sanitizer reports.
//
// The first byte chooses the limits (bits 0-1), whether events named "skip" are skipped (bit 2),
// and the piece sizes (the rest).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/sse.h"
#include "piece_body.h"

namespace {

namespace net = kelpwing::net;

using kelpwing::fuzz::PieceBody;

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
  PieceBody copy(stream, mode >> 3, false);
  PieceBody in_place(stream, mode >> 3, true);
  if (readAll(copy, skip, max_line, max_event) != readAll(in_place, skip, max_line, max_event)) {
    std::abort();
  }
  return 0;
}
