#include "net/loopback.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>

namespace kelpwing::net {
namespace {

#if defined(__SANITIZE_THREAD__)
// Debian's cpp-httplib is a prebuilt library, not instrumented for ThreadSanitizer. The server
// builds function-local statics (the set of methods a request line is checked against) the first
// time it parses a request line, under the C++ static-init guard; the guard's fast path is an
// acquire load TSan cannot see in uninstrumented code. When two pool threads take their first
// requests at once, the second one's lookup in the set then looks like a race with the first
// one's construction of it. Parsing one request line here, in instrumented code guarded by our
// own static, builds those statics before any server thread exists and orders every later use
// after it. The line names no method, so the parse stops at the request line: no handler, logger
// or error handler runs.
class RequestLineWarmer : public httplib::Server {
 public:
  void ParseOne() {
    struct OneLine : httplib::Stream {
      std::string_view in = "WARM-UP / HTTP/1.1\r\n\r\n";
      bool is_readable() const override { return true; }
      bool is_writable() const override { return true; }
      ssize_t read(char* ptr, size_t size) override {
        size_t n = std::min(size, in.size());
        std::copy_n(in.data(), n, ptr);
        in.remove_prefix(n);
        return static_cast<ssize_t>(n);
      }
      ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
      void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
      }
      void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
      }
      socket_t socket() const override { return 0; }
    } stream;
    bool closed = false;
    (void)process_request(stream, true, closed, nullptr);
  }
};

void WarmUpForThreadSanitizer() {
  static const bool warmed = [] {
    RequestLineWarmer().ParseOne();
    return true;
  }();
  (void)warmed;
}
#else
void WarmUpForThreadSanitizer() {}
#endif

}  // namespace

LoopbackServer::LoopbackServer()
    : server_(std::make_unique<httplib::Server>()), ctx_(base::Context::Background().WithCancel()) {
  WarmUpForThreadSanitizer();
  // One request per connection: no idle keep-alive connections, so stopping never waits for
  // them (local clients connect again at little cost).
  server_->set_keep_alive_max_count(1);
}

LoopbackServer::~LoopbackServer() { Stop(); }

base::Status LoopbackServer::Start() {
  if (port_ != 0) return base::Fail("loopback server already started");
  int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return base::Fail("loopback server: cannot bind 127.0.0.1");
  port_ = port;
  auto exited = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::jthread([this, exited] {
    server_->listen_after_bind();
    exited->store(true);
  });
  // The socket already accepts connections; wait until the accept loop runs so that a Stop
  // right after Start cannot slip in before it.
  while (!server_->is_running() && !exited->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

std::string LoopbackServer::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

void LoopbackServer::Stop() {
  ctx_.Cancel();
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

}  // namespace kelpwing::net
