// Feeds arbitrary bytes to the parsers of DevToolsActivePort, debugging addresses and protocol
// frames. A result must either be an error or an address of the promised shape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "grelkin/cdp/cdp.h"
#include "grelkin/cdp/connect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto ws = grelkin::cdp::ParseActivePort("DevToolsActivePort", in)) {
    if (!ws->starts_with("ws://127.0.0.1:")) std::abort();
    auto u = grelkin::cdp::ParseURL(*ws);
    if (!u || u->scheme != "ws" || u->host != "127.0.0.1" || u->port.empty()) std::abort();
  }
  if (auto u = grelkin::cdp::ParseURL(in)) {
    if (u->scheme.empty()) std::abort();
    for (char c : u->port) {
      if (c < '0' || c > '9') std::abort();
    }
  }
  if (auto m = grelkin::cdp::DecodeMessage(in)) {
    // What decodes must survive a round trip.
    auto again = grelkin::cdp::DecodeMessage(grelkin::cdp::EncodeMessage(*m));
    if (!again || again->id != m->id || again->method != m->method) std::abort();
  }
  return 0;
}
