// What net::LoopbackServer (net/loopback.h) and the loopback module kelpwing-loopback.so, which
// serves HTTP for it on cpp-httplib, agree on. The module exports one function that makes a
// backend; only standard-library types and the plain structs of net/loopback.h cross, so the
// module's own copies of the packages never meet the executable's (a base::Context of one side is
// never used by the other).
#pragma once

#include <functional>
#include <string>

#include "net/loopback.h"

namespace kelpwing::net {

// Calls fn once the request's client hangs up or the server stops, and at the latest when the
// request is over. Called on the thread serving the request, from its handler or stream.
using LoopbackHangupWatch = std::function<void(std::function<void()> fn)>;

// Answers one request on the thread serving it. The watch may be kept (copied) for as long as the
// answer's stream runs.
using LoopbackServe =
    std::function<void(const LoopbackRequest&, LoopbackResponse&, const LoopbackHangupWatch&)>;

// One server of the module: the limits and checks of net::HttplibServer, every request of every
// method and path to serve. Start and Stop from one thread.
class LoopbackBackend {
 public:
  virtual ~LoopbackBackend() = default;
  // Binds 127.0.0.1 on a system-chosen port and serves: the port, or 0 with error set.
  virtual int Start(std::string& error) = 0;
  // Stops accepting, cuts the reading side of open connections, waits for running requests and
  // joins. Safe to call twice.
  virtual void Stop() = 0;
};

// The module's one exported function.
inline constexpr const char* kLoopbackEntry = "kelpwing_loopback_new";
using LoopbackEntry = LoopbackBackend* (*)(const LoopbackOptions& options, LoopbackServe serve);

}  // namespace kelpwing::net
