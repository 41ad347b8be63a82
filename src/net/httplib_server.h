// The loopback HTTP server on cpp-httplib, with httplib's own request and response types: test
// fakes, stand-ins and the loopback module (the httplib side of net::LoopbackServer) use it. The
// program's own servers use net::LoopbackServer (net/loopback.h), which does not expose httplib,
// so a command that starts no server never loads it.
//
//   net::HttplibServer srv;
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
// A handler that works for long watches RequestContext() instead: it also ends when the client
// hangs up.
//
// What every server refuses before a handler runs (each connection is read by the server's own
// code, not httplib's; a connection's first head by one epoll thread for all of them, so only
// connections whose head passed reach the pool's threads):
//   - a `Host` other than "127.0.0.1:PORT" or "localhost:PORT" (403): a page that renamed its
//     site to 127.0.0.1 through DNS rebinding reaches the port but not the handlers;
//   - without LoopbackOptions::authorization, when the server has one (401, no body read);
//   - a body not complete within body_timeout (408);
//   - a request head over LoopbackOptions::max_head bytes (431), or not complete within
//     head_timeout of the connection (408);
//   - a body over max_body bytes (413; a declared length over the limit is refused unread).
// Connections are served by a pool that grows with the clients (up to max_connections), so slow
// clients do not hold up others. Stop is prompt: it stops accepting, ends Context(), cuts the
// reading side of every open connection (idle and slow clients included; answers being written
// still go out), waits for running handlers and joins every thread. A connection carries
// LoopbackOptions::requests_per_connection requests (one unless set; Node peers want
// keep-alive, `Server().set_keep_alive_max_count(n)` changes it too); an idle keep-alive
// connection never delays Stop.
//
// Threads: register routes and call Start from one thread; Stop, URL, Port and Context from any;
// RequestContext from handlers.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/loopback.h"

namespace kelpwing::net {

class HttplibServer {
 public:
  explicit HttplibServer(LoopbackOptions options = {});
  ~HttplibServer();
  HttplibServer(const HttplibServer&) = delete;
  HttplibServer& operator=(const HttplibServer&) = delete;

  httplib::Server& Server();

  // Binds 127.0.0.1 on a system-chosen port and serves on a thread of its own. Requests may be
  // sent as soon as Start returns.
  base::Status Start();
  // The bound port (0 before Start).
  int Port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string URL() const;
  // Ends when Stop begins; streaming handlers watch it.
  const base::Context& Context() const { return ctx_; }
  // Stops accepting, ends Context(), cuts the reading side of open connections, waits for
  // running handlers and joins. Safe to call twice.
  void Stop();

  // Called from a handler of any of these servers: a context that ends when the request's client
  // disconnects or its server stops. Elsewhere a context that never ends.
  static base::Context RequestContext();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  base::Context ctx_;
  std::jthread thread_;
  int port_ = 0;
};

}  // namespace kelpwing::net
