// A small HTTP server on the loopback address (cpp-httplib) for the program's own local servers
// and for test fakes.
//
//   net::LoopbackServer srv;
//   srv.Server().Get("/ping", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content("pong", "text/plain");
//   });
//   if (auto st = srv.Start(); !st) return st;
//   use(srv.URL());                      // "http://127.0.0.1:<port>"
//   srv.Stop();                          // also done by the destructor
//
// The server listens on 127.0.0.1 only, on a port the system chooses. Routes are registered on
// Server() before Start. Streaming answers use httplib's chunked content provider; a provider
// that waits for data should watch Context(), which ends when Stop begins, so stopping never
// hangs on an open stream:
//
//   res.set_chunked_content_provider("text/event-stream",
//       [&srv](size_t, httplib::DataSink& sink) {
//         ... sink.write(data, n) ...; return !srv.Context().Done();
//       });
//
// Stop is graceful: it stops accepting, lets running handlers finish and joins every thread.
// Each connection carries one request ("Connection: close"), so no idle connection delays it.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace kelpwing::net {

class LoopbackServer {
 public:
  LoopbackServer();
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& Server() { return *server_; }

  // Binds 127.0.0.1 on a system-chosen port and serves on a thread of its own. Requests may be
  // sent as soon as Start returns.
  base::Status Start();
  // The bound port (0 before Start).
  int Port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string URL() const;
  // Ends when Stop begins; streaming handlers watch it.
  const base::Context& Context() const { return ctx_; }
  // Stops accepting, ends Context(), waits for running handlers and joins. Safe to call twice.
  void Stop();

 private:
  std::unique_ptr<httplib::Server> server_;
  base::Context ctx_;
  std::jthread thread_;
  int port_ = 0;
};

}  // namespace kelpwing::net
