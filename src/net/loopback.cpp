#include "net/loopback.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>

namespace kelpwing::net {

LoopbackServer::LoopbackServer()
    : server_(std::make_unique<httplib::Server>()), ctx_(base::Context::Background().WithCancel()) {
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
