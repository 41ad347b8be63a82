// The program's own small HTTP servers on the loopback address (the MCP host, the sign-in
// receivers), with request and response types of their own.
//
//   net::LoopbackServer srv;
//   srv.Handle("/ping", [](const net::LoopbackRequest&, net::LoopbackResponse& res) {
//     res.SetContent("pong", "text/plain");
//   });
//   if (auto st = srv.Start(); !st) return st;
//   use(srv.URL());                      // "http://127.0.0.1:<port>"
//   srv.Stop();                          // also done by the destructor
//
// HTTP itself is served by cpp-httplib (net::HttplibServer) inside the module
// kelpwing-loopback.so, which the first Start loads: a command that starts no server never maps
// httplib or the TLS, zlib and brotli libraries it is built with. The module is looked for beside
// the executable, then where the build put it (test programs live in other folders).
//
// The server listens on 127.0.0.1 only, on a port the system chooses, and refuses before any
// handler runs: a Host other than 127.0.0.1:PORT or localhost:PORT (403, the DNS-rebinding
// defence), a missing or wrong Authorization when the server has one (401, before any body is
// read), a request head over LoopbackOptions::max_head bytes (431) or not complete within
// head_timeout (408), a body over max_body bytes (413) or not complete within body_timeout (408).
// Each request is handled on a thread of the server's pool (up to max_connections at once). A
// request whose path has no route gets 404 and its connection is closed.
//
// A handler answers at once (SetContent), or streams: it sets LoopbackResponse::stream, which the
// server calls after the handler returns to write the body in pieces (chunked transfer coding).
// A stream that waits for data watches RequestContext(), which ends when the client hangs up or
// the server stops, so stopping never hangs on an open stream.
//
// Threads: Handle and Start from one thread, before the server serves; Stop, URL, Port and
// Context from any; RequestContext from handlers and streams.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/text.h"

namespace kelpwing::net {

class LoopbackBackend;  // net/loopback_module.h

struct LoopbackOptions {
  // Largest request body; a chunked body is counted with its framing.
  size_t max_body = size_t{16} << 20;
  // Largest request head (request line and header fields).
  size_t max_head = size_t{64} << 10;
  // Time from the connection (or, on a kept-alive connection, from the first byte of the next
  // request) until the head must be complete.
  std::chrono::milliseconds head_timeout{10000};
  // Connections served at once; more wait their turn.
  size_t max_connections = 64;
  // Requests one connection may carry. One by default: local clients connect again at little
  // cost, and no connection waits idle between requests. Node's fetch reuses connections and
  // wants more.
  size_t requests_per_connection = 1;
  // When set, the exact Authorization value every request must carry ("Bearer <secret>"): it is
  // checked on the request head, before any of the body is read, and a request without it gets
  // 401 and its connection is closed. A server with a secret keeps other local processes out;
  // checking it first means they cannot make it read (and hold) their bodies either.
  std::string authorization;
  // Time from the end of a request's head until its whole body must have arrived (else 408).
  std::chrono::milliseconds body_timeout{30000};
  // Host header values answered besides 127.0.0.1:PORT and localhost:PORT, compared without
  // regard to letter case. Only test servers that play a named site (reached through a test
  // browser's host mapping) set this; every server of the program keeps it empty.
  std::vector<std::string> extra_hosts;
};

using HeaderFields = std::vector<std::pair<std::string, std::string>>;

struct LoopbackRequest {
  std::string method;                              // "GET", "POST", ...
  std::string target;                              // as sent: the path and the query
  std::string path;                                // the path, percent-decoded
  std::multimap<std::string, std::string> params;  // the query's parameters, decoded
  HeaderFields headers;                            // as sent, in order
  std::string body;

  // The first value of the header field (the name compared without regard to case), or "".
  std::string Header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (base::text::EqualFold(n, name)) return v;
    }
    return {};
  }
  bool HasHeader(std::string_view name) const {
    for (const auto& h : headers) {
      if (base::text::EqualFold(h.first, name)) return true;
    }
    return false;
  }
};

// Writes a streamed answer's pieces; Write is false once the client is gone.
class LoopbackWriter {
 public:
  virtual bool Write(std::string_view data) = 0;

 protected:
  ~LoopbackWriter() = default;
};

struct LoopbackResponse {
  int status = 200;
  HeaderFields headers;  // besides Content-Type and the framing, which the server writes
  std::string content_type;
  std::string body;
  // When set, called once the handler has returned: writes the whole body through the writer
  // and returns when the answer is complete (content_type and status still apply, body does not).
  std::function<void(LoopbackWriter&)> stream;

  void SetContent(std::string content, std::string type) {
    body = std::move(content);
    content_type = std::move(type);
  }
  void AddHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
  }
};

using LoopbackHandler = std::function<void(const LoopbackRequest&, LoopbackResponse&)>;

class LoopbackServer {
 public:
  explicit LoopbackServer(LoopbackOptions options = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Routes requests whose path is `path` (the query aside), any method, to the handler; "*"
  // routes every path without a route of its own.
  void Handle(std::string path, LoopbackHandler handler);

  // Loads the module when no server has yet, binds 127.0.0.1 on a system-chosen port and serves.
  // Requests may be sent as soon as Start returns.
  base::Status Start();
  // The bound port (0 before Start).
  int Port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string URL() const;
  // Ends when Stop begins.
  const base::Context& Context() const { return ctx_; }
  // Stops accepting, ends Context(), cuts the reading side of open connections, waits for
  // running handlers and streams and joins. Safe to call twice.
  void Stop();

  // Called from a handler or stream of any loopback server: a context that ends when the
  // request's client disconnects or its server stops. Elsewhere a context that never ends.
  static base::Context RequestContext();

 private:
  struct Exchange;
  void serve(const LoopbackRequest& req, LoopbackResponse& res,
             const std::function<void(std::function<void()>)>& on_hangup);

  const LoopbackOptions options_;
  std::map<std::string, LoopbackHandler, std::less<>> routes_;
  base::Context ctx_;
  std::unique_ptr<LoopbackBackend> backend_;
  int port_ = 0;
};

}  // namespace kelpwing::net
