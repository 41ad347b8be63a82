#include "net/httplib_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

namespace kelpwing::net {
namespace {

using Clock = std::chrono::steady_clock;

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

int toMillis(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 24 * 3600 * 1000));
}

// Waits until the socket has data (or an end) for reading, or room for writing: 1 ready,
// 0 timed out, -1 failed.
int waitFor(int sock, short events, int timeout_ms) {
  pollfd p{sock, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    return r < 0 ? -1 : (r == 0 ? 0 : 1);
  }
}

bool sendAll(int sock, std::string_view data, int timeout_ms) {
  while (!data.empty()) {
    if (waitFor(sock, POLLOUT, timeout_ms) <= 0) return false;
    ssize_t n = ::send(sock, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// What the server checks in a request head before httplib parses it.
struct HeadFacts {
  std::vector<std::string> hosts;
  std::optional<uint64_t> content_length;
  bool bad_length = false;
};

HeadFacts readHeadFacts(std::string_view head) {
  HeadFacts f;
  bool first = true;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl == std::string_view::npos ? head.size() : nl + 1);
    if (first) {  // the request line
      first = false;
      continue;
    }
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lowerASCII(trimBlanks(line.substr(0, colon)));
    std::string_view value = trimBlanks(line.substr(colon + 1));
    if (name == "host") {
      f.hosts.emplace_back(value);
    } else if (name == "content-length") {
      uint64_t n = 0;
      bool ok = !value.empty() && value.size() <= 18 &&
                value.find_first_not_of("0123456789") == std::string_view::npos;
      if (ok) {
        for (char c : value) n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      if (!ok || (f.content_length && *f.content_length != n)) f.bad_length = true;
      f.content_length = n;
    }
  }
  return f;
}

// One accepted connection. Owned by the pool thread serving it; the server's registry points at
// it while it lives (guarded by the server's mutex).
struct Conn {
  int sock = -1;
  std::string buf;  // bytes read and not yet consumed
  size_t pos = 0;   // start of the unconsumed bytes in buf
  int read_timeout_ms = 5000;
  int write_timeout_ms = 5000;
  // Set for the request being handled (under the server's mutex).
  base::Context request_ctx = base::Context::Background();
  uint64_t serial = 0;

  size_t buffered() const { return buf.size() - pos; }
  void compact() {
    buf.erase(0, pos);
    pos = 0;
  }
};

// A minimal answer written by the server itself ("413 Request Entity Too Large"), then the
// connection is closed.
void answerDirectly(Conn& c, std::string_view status, std::string_view text) {
  std::string msg = fmt::format(
      "HTTP/1.1 {}\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, text.size(), text);
  (void)sendAll(c.sock, msg, c.write_timeout_ms);
}

// The request as httplib reads it: first the bytes the server has already read (the head and
// what came with it), then the socket. The body may not exceed the server's limit.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(Conn& c, size_t head_len, uint64_t body_limit)
      : c_(c), head_left_(head_len), body_left_(body_limit) {}

  bool is_readable() const override {
    return c_.buffered() > 0 || waitFor(c_.sock, POLLIN, c_.read_timeout_ms) > 0;
  }
  bool is_writable() const override {
    return !refused_ && waitFor(c_.sock, POLLOUT, c_.write_timeout_ms) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (refused_) return -1;
    if (size == 0) return 0;
    // httplib reads the head a byte at a time: it comes out of the buffer.
    if (head_left_ > 0) size = std::min(size, head_left_);
    size_t n = 0;
    if (c_.buffered() > 0) {
      n = std::min(size, c_.buffered());
      std::memcpy(ptr, c_.buf.data() + c_.pos, n);
      c_.pos += n;
    } else {
      if (waitFor(c_.sock, POLLIN, c_.read_timeout_ms) <= 0) return -1;
      ssize_t r;
      do {
        r = ::recv(c_.sock, ptr, size, 0);
      } while (r < 0 && errno == EINTR);
      if (r <= 0) return r;
      n = static_cast<size_t>(r);
    }
    size_t head = std::min(n, head_left_);
    head_left_ -= head;
    size_t body = n - head;
    if (body > body_left_) {
      refused_ = true;
      answerDirectly(c_, "413 Request Entity Too Large", "request body too large\n");
      return -1;
    }
    body_left_ -= body;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (refused_) return -1;
    return sendAll(c_.sock, std::string_view(ptr, size), c_.write_timeout_ms)
               ? static_cast<ssize_t>(size)
               : -1;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(::getsockname, ip, port);
  }
  socket_t socket() const override { return c_.sock; }

 private:
  void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ip.clear();
    port = 0;
    if (get(c_.sock, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) {
      return;
    }
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text) != nullptr) ip = text;
    port = ntohs(a.sin_port);
  }

  Conn& c_;
  size_t head_left_;
  uint64_t body_left_;
  bool refused_ = false;
};

// Runs each connection on a thread of its own, up to a limit; beyond it, connections wait for a
// free thread. Threads are started as the load asks and joined at shutdown.
class ConnectionPool : public httplib::TaskQueue {
 public:
  explicit ConnectionPool(size_t max) : max_(std::max<size_t>(max, 1)) {}
  ~ConnectionPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(fn));
      if (idle_ < queue_.size() && threads_.size() < max_) {
        try {
          threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
          // No thread now: a running one takes the connection when it is free.
        }
      }
      if (!threads_.empty()) {
        cv_.notify_one();
        return;
      }
      fn = std::move(queue_.back());
      queue_.pop_back();
    }
    fn();  // not a single thread could start: serve it here rather than drop it
  }

  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      done_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void work() {
    std::unique_lock lk(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lk, [&] { return done_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      fn();
      lk.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool done_ = false;
};

}  // namespace

// The httplib server with the connection handling of our own (see the header).
class HttplibServer::Impl : public httplib::Server {
 public:
  Impl(LoopbackOptions opts, base::Context ctx) : opts_(opts), ctx_(std::move(ctx)) {
    new_task_queue = [max = opts_.max_connections] { return new ConnectionPool(max); };
    set_payload_max_length(opts_.max_body);
    // An answer's head and body are separate writes: without this, a client that keeps its
    // connection waits for its own delayed acknowledgement (about 40 ms) on every request.
    set_tcp_nodelay(true);
  }

  void SetPort(int port) { port_ = port; }

  // httplib listens with a backlog of 5: a burst of clients would wait for SYN retries (seconds).
  // Listening again on the bound socket widens it.
  void WidenBacklog() { (void)::listen(svr_sock_, SOMAXCONN); }

  // Cuts the reading side of every connection: waiting for a head, an idle keep-alive
  // connection or a slow body ends at once; answers being written still go out.
  void BeginStop() {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (Conn* c : conns_) ::shutdown(c->sock, SHUT_RD);
    monitor_cv_.notify_all();
  }

  void EndStop() {
    std::jthread monitor;
    {
      std::lock_guard lk(mu_);
      monitor = std::move(monitor_);
    }
    if (monitor.joinable()) {
      monitor.request_stop();
      { std::lock_guard lk(mu_); }  // the monitor now waits or sees the request
      monitor_cv_.notify_all();
    }
  }

  base::Context CurrentRequestContext(Conn& c) {
    std::lock_guard lk(mu_);
    if (!stopping_) {
      watched_[c.serial] = c.sock;
      if (!monitor_.joinable()) {
        try {
          monitor_ = std::jthread([this](std::stop_token st) { monitorLoop(st); });
        } catch (const std::system_error&) {
          // Without the watcher only the server's stop ends the context.
        }
      }
      monitor_cv_.notify_all();
    }
    return c.request_ctx;
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    Conn c;
    c.sock = sock;
    c.read_timeout_ms = static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000);
    c.write_timeout_ms = static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000);
    bool registered = false;
    {
      std::lock_guard lk(mu_);
      if (!stopping_) registered = conns_.insert(&c).second;
    }
    bool ok = false;
    if (registered) ok = serve(c);
    if (registered) {
      std::lock_guard lk(mu_);
      conns_.erase(&c);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }

  bool serve(Conn& c) {
    bool ok = false;
    size_t left = std::max<size_t>(keep_alive_max_count_, 1);
    for (bool first = true; left > 0; first = false, --left) {
      size_t head_len = 0;
      Head got = readHead(c, first, head_len);
      if (got == Head::kGone) break;
      if (got != Head::kReady) {
        if (got == Head::kTooLarge)
          answerDirectly(c, "431 Request Header Fields Too Large", "request head too large\n");
        if (got == Head::kTimedOut && c.buffered() > 0) {
          answerDirectly(c, "408 Request Timeout", "request head not complete in time\n");
        }
        finishRefused(c);
        break;
      }
      HeadFacts facts = readHeadFacts(std::string_view(c.buf).substr(c.pos, head_len));
      if (!hostAllowed(facts)) {
        answerDirectly(c, "403 Forbidden", "host not allowed\n");
        finishRefused(c);
        break;
      }
      if (facts.bad_length) {
        answerDirectly(c, "400 Bad Request", "bad Content-Length\n");
        finishRefused(c);
        break;
      }
      if (facts.content_length && *facts.content_length > opts_.max_body) {
        answerDirectly(c, "413 Request Entity Too Large", "request body too large\n");
        finishRefused(c);
        break;
      }
      bool stopping = beginRequest(c);
      ConnStream strm(c, head_len, opts_.max_body);
      bool closed = false;
      current_impl_ = this;
      current_conn_ = &c;
      ok = process_request(strm, left == 1 || stopping, closed, nullptr);
      current_impl_ = nullptr;
      current_conn_ = nullptr;
      endRequest(c);
      if (!ok || closed) break;
      c.compact();
    }
    return ok;
  }

  enum class Head { kReady, kGone, kTooLarge, kTimedOut };

  // Reads until the buffer holds a whole request head (up to the empty line). Only the bytes
  // not searched before are searched, so a head trickling in costs linear time.
  Head readHead(Conn& c, bool first, size_t& head_len) {
    c.compact();
    Clock::time_point deadline = Clock::now() + opts_.head_timeout;
    if (!first && c.buf.empty()) {
      // An idle kept-alive connection: wait for the next request, then give it the full time.
      int idle_ms = static_cast<int>(keep_alive_timeout_sec_ * 1000);
      if (waitFor(c.sock, POLLIN, idle_ms) <= 0) return Head::kGone;
      deadline = Clock::now() + opts_.head_timeout;
    }
    size_t scan = 0;
    for (;;) {
      while (scan < c.buf.size()) {
        const void* nl = std::memchr(c.buf.data() + scan, '\n', c.buf.size() - scan);
        if (nl == nullptr) {
          scan = c.buf.size();
          break;
        }
        size_t i = static_cast<size_t>(static_cast<const char*>(nl) - c.buf.data());
        // The head ends with an empty line: "\n\n" or "\n\r\n".
        size_t rest = c.buf.size() - i - 1;
        if (rest >= 1 && c.buf[i + 1] == '\n') {
          head_len = i + 2;
        } else if (rest >= 2 && c.buf[i + 1] == '\r' && c.buf[i + 2] == '\n') {
          head_len = i + 3;
        } else if (rest < 2) {
          scan = i;  // not decidable yet: look at this line end again with more bytes
          break;
        } else {
          scan = i + 1;
          continue;
        }
        return head_len > opts_.max_head ? Head::kTooLarge : Head::kReady;
      }
      if (c.buf.size() > opts_.max_head) return Head::kTooLarge;
      auto now = Clock::now();
      if (now >= deadline) return Head::kTimedOut;
      int w = waitFor(c.sock, POLLIN, toMillis(deadline - now));
      if (w == 0) return Head::kTimedOut;
      if (w < 0) return Head::kGone;
      size_t had = c.buf.size();
      c.buf.resize(had + kReadChunk);
      ssize_t n;
      do {
        n = ::recv(c.sock, c.buf.data() + had, kReadChunk, 0);
      } while (n < 0 && errno == EINTR);
      c.buf.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
      if (n <= 0) return Head::kGone;
    }
  }

  bool hostAllowed(const HeadFacts& facts) const {
    if (facts.hosts.size() != 1) return false;
    std::string host = lowerASCII(facts.hosts.front());
    if (host == fmt::format("127.0.0.1:{}", port_) || host == fmt::format("localhost:{}", port_)) {
      return true;
    }
    return std::any_of(opts_.extra_hosts.begin(), opts_.extra_hosts.end(),
                       [&](const std::string& h) { return lowerASCII(h) == host; });
  }

  // After an answer of the server's own: say that nothing more comes, and read (and drop) what
  // the client is still sending for a moment (up to a second, or 8 MiB), so the answer is not
  // lost to the reset a close with unread bytes causes.
  void finishRefused(Conn& c) {
    ::shutdown(c.sock, SHUT_WR);
    auto until = Clock::now() + std::chrono::seconds(1);
    size_t budget = size_t{8} << 20;
    char sink[16384];
    for (;;) {
      auto now = Clock::now();
      if (now >= until || waitFor(c.sock, POLLIN, toMillis(until - now)) <= 0) return;
      ssize_t n = ::recv(c.sock, sink, sizeof sink, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || static_cast<size_t>(n) >= budget) return;
      budget -= static_cast<size_t>(n);
    }
  }

  // Gives the request its context; returns whether the server is stopping.
  bool beginRequest(Conn& c) {
    std::lock_guard lk(mu_);
    c.serial = ++serial_;
    c.request_ctx = ctx_.WithCancel();
    return stopping_;
  }

  void endRequest(Conn& c) {
    base::Context done = base::Context::Background();
    {
      std::lock_guard lk(mu_);
      watched_.erase(c.serial);
      done = std::exchange(c.request_ctx, base::Context::Background());
    }
    done.Cancel();
  }

  // Ends the context of a request whose client hung up while its handler runs.
  void monitorLoop(const std::stop_token& st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      monitor_cv_.wait(lk, [&] { return st.stop_requested() || !watched_.empty(); });
      if (st.stop_requested()) return;
      std::vector<uint64_t> serials;
      std::vector<pollfd> fds;
      for (const auto& [serial, sock] : watched_) {
        serials.push_back(serial);
        fds.push_back(pollfd{sock, POLLIN | POLLRDHUP, 0});
      }
      lk.unlock();
      ::poll(fds.data(), fds.size(), 100);
      std::vector<base::Context> gone;
      lk.lock();
      for (size_t i = 0; i < fds.size(); ++i) {
        // A request still watched has its socket open, so the events are its own.
        auto it = watched_.find(serials[i]);
        if (it == watched_.end() || fds[i].revents == 0) continue;
        bool hung_up = (fds[i].revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
        if (!hung_up) {
          char byte;
          ssize_t n = ::recv(it->second, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
          hung_up = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
          if (n > 0) {
            watched_.erase(it);  // the client sends more: nothing to tell from the socket
            continue;
          }
        }
        if (!hung_up) continue;
        for (Conn* c : conns_) {
          if (c->serial == serials[i]) gone.push_back(c->request_ctx);
        }
        watched_.erase(it);
      }
      lk.unlock();
      for (auto& g : gone) g.Cancel();
      lk.lock();
    }
  }

  // The request a handler on this thread serves.
  static inline thread_local Impl* current_impl_ = nullptr;
  static inline thread_local Conn* current_conn_ = nullptr;

  static constexpr size_t kReadChunk = 16384;

  const LoopbackOptions opts_;
  const base::Context ctx_;
  int port_ = 0;

  std::mutex mu_;  // guards everything below
  std::set<Conn*> conns_;
  bool stopping_ = false;
  uint64_t serial_ = 0;
  std::map<uint64_t, int> watched_;  // requests whose handlers asked for their context
  std::condition_variable monitor_cv_;
  std::jthread monitor_;

  friend class HttplibServer;
};

HttplibServer::HttplibServer(LoopbackOptions options)
    : ctx_(base::Context::Background().WithCancel()) {
  WarmUpForThreadSanitizer();
  impl_ = std::make_unique<Impl>(options, ctx_);
  impl_->set_keep_alive_max_count(std::max<size_t>(options.requests_per_connection, 1));
}

HttplibServer::~HttplibServer() { Stop(); }

httplib::Server& HttplibServer::Server() { return *impl_; }

base::Status HttplibServer::Start() {
  if (port_ != 0) return base::Fail("loopback server already started");
  int port = impl_->bind_to_any_port("127.0.0.1");
  if (port <= 0) return base::Fail("loopback server: cannot bind 127.0.0.1");
  port_ = port;
  impl_->SetPort(port);
  impl_->WidenBacklog();
  auto exited = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::jthread([this, exited] {
    impl_->listen_after_bind();
    exited->store(true);
  });
  // The socket already accepts connections; wait until the accept loop runs so that a Stop
  // right after Start cannot slip in before it.
  while (!impl_->is_running() && !exited->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return {};
}

std::string HttplibServer::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

void HttplibServer::Stop() {
  ctx_.Cancel();
  impl_->BeginStop();
  if (thread_.joinable()) {
    impl_->stop();
    thread_.join();
  }
  impl_->EndStop();
}

base::Context HttplibServer::RequestContext() {
  Impl* impl = Impl::current_impl_;
  if (impl == nullptr) return base::Context::Background();
  return impl->CurrentRequestContext(*Impl::current_conn_);
}

}  // namespace kelpwing::net
