#include "net/httplib_server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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
#include <unordered_map>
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
  std::vector<std::string> authorizations;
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
    } else if (name == "authorization") {
      f.authorizations.emplace_back(value);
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

// Whether the two texts are equal, in time that depends only on their lengths.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

// Where the request head in buf ends (after its empty line: "\n\n" or "\n\r\n"), searching
// from `scan`, which moves on so that bytes trickling in are searched once; nothing yet.
std::optional<size_t> headEnd(const std::string& buf, size_t& scan) {
  while (scan < buf.size()) {
    const void* nl = std::memchr(buf.data() + scan, '\n', buf.size() - scan);
    if (nl == nullptr) {
      scan = buf.size();
      return std::nullopt;
    }
    size_t i = static_cast<size_t>(static_cast<const char*>(nl) - buf.data());
    size_t rest = buf.size() - i - 1;
    if (rest >= 1 && buf[i + 1] == '\n') return i + 2;
    if (rest >= 2 && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
    if (rest < 2) {
      scan = i;  // not decidable yet: look at this line end again with more bytes
      return std::nullopt;
    }
    scan = i + 1;
  }
  return std::nullopt;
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
  ConnStream(Conn& c, size_t head_len, uint64_t body_limit, Clock::time_point body_deadline)
      : c_(c), head_left_(head_len), body_left_(body_limit), body_deadline_(body_deadline) {}

  bool is_readable() const override {
    return c_.buffered() > 0 || waitFor(c_.sock, POLLIN, readWait()) > 0;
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
      // The body as a whole has a deadline: bytes trickled one by one within each read's own
      // time-out cannot hold the connection (and its thread) for long.
      if (head_left_ == 0 && Clock::now() >= body_deadline_) {
        refused_ = true;
        answerDirectly(c_, "408 Request Timeout", "request body not complete in time\n");
        return -1;
      }
      if (waitFor(c_.sock, POLLIN, readWait()) <= 0) return -1;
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
  // A read's wait: its own time-out, cut to what is left of the body's.
  int readWait() const {
    if (head_left_ > 0) return c_.read_timeout_ms;
    return std::min(c_.read_timeout_ms, toMillis(body_deadline_ - Clock::now()));
  }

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
  Clock::time_point body_deadline_;
  bool refused_ = false;
};

// Runs each connection on a thread of its own, up to a limit; beyond it, connections wait for a
// free thread. Threads are started as the load asks and joined at shutdown.
class ConnectionPool : public httplib::TaskQueue {
 public:
  explicit ConnectionPool(size_t max) : max_(std::max<size_t>(max, 1)) {}
  ~ConnectionPool() override { ConnectionPool::shutdown(); }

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
    new_task_queue = [this, max = opts_.max_connections] {
      pool_ = new ConnectionPool(max);
      return pool_;
    };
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
    heads_.Stop();  // before the pool goes: it hands connections to the pool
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
  // Called on a pool thread for each accepted connection: the connection's first head is read
  // by the head reader (below), off the pool, so clients that never finish a head, or send one
  // without the server's secret, hold no thread a request could use.
  bool process_and_close_socket(socket_t sock) override {
    auto c = std::make_unique<Conn>();
    c->sock = sock;
    c->read_timeout_ms = static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000);
    c->write_timeout_ms = static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000);
    if (!heads_.Add(std::move(c))) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
    return true;
  }

  // A connection whose first head has passed every check: served on this pool thread.
  void serveConnection(std::unique_ptr<Conn> c, size_t head_len) {
    bool registered = false;
    {
      std::lock_guard lk(mu_);
      if (!stopping_) registered = conns_.insert(c.get()).second;
    }
    if (registered) serve(*c, head_len);
    if (registered) {
      std::lock_guard lk(mu_);
      conns_.erase(c.get());
    }
    ::shutdown(c->sock, SHUT_RDWR);
    ::close(c->sock);
  }

  // Why a head is refused before any handler runs, or nothing when it passes.
  struct Refusal {
    const char* status;
    const char* text;
  };
  std::optional<Refusal> refusal(const HeadFacts& facts) const {
    if (!hostAllowed(facts)) return Refusal{"403 Forbidden", "host not allowed\n"};
    // The secret before the body: a client without it never makes the server read (and hold)
    // its body, however slowly or largely it sends one.
    if (!opts_.authorization.empty() &&
        (facts.authorizations.size() != 1 ||
         !sameSecret(facts.authorizations.front(), opts_.authorization))) {
      return Refusal{"401 Unauthorized", "unauthorized"};
    }
    if (facts.bad_length) return Refusal{"400 Bad Request", "bad Content-Length\n"};
    if (facts.content_length && *facts.content_length > opts_.max_body) {
      return Refusal{"413 Request Entity Too Large", "request body too large\n"};
    }
    return std::nullopt;
  }

  // Serves the connection's requests; the first head (head_len bytes, 0: none yet) is in the
  // buffer and has passed its checks.
  bool serve(Conn& c, size_t first_head_len = 0) {
    bool ok = false;
    size_t left = std::max<size_t>(keep_alive_max_count_, 1);
    for (bool first = true; left > 0; first = false, --left) {
      size_t head_len = first ? first_head_len : 0;
      if (head_len == 0) {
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
        if (auto no = refusal(facts)) {
          answerDirectly(c, no->status, no->text);
          finishRefused(c);
          break;
        }
      }
      bool stopping = beginRequest(c);
      ConnStream strm(c, head_len, opts_.max_body, Clock::now() + opts_.body_timeout);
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

  // Reads the first head of every new connection in one thread (epoll), however many wait and
  // however slowly they send: a head that passes its checks goes to the pool; one refused is
  // answered, drained for a moment (as finishRefused does) and closed here; one not complete
  // within head_timeout, or too large, likewise.
  class HeadReader {
   public:
    explicit HeadReader(Impl& srv) : srv_(srv) {}
    ~HeadReader() { Stop(); }

    bool Add(std::unique_ptr<Conn> c) {
      std::lock_guard lk(mu_);
      if (stopped_) return false;
      if (!thread_.joinable()) {
        epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epfd_ < 0 || wake_ < 0) return false;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = wake_;
        ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wake_, &ev);
        try {
          thread_ = std::thread([this] { loop(); });
        } catch (const std::system_error&) {
          return false;
        }
      }
      incoming_.push_back(std::move(c));
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof one);
      return true;
    }

    // Ends the thread and closes every connection still waiting for its head.
    void Stop() {
      {
        std::lock_guard lk(mu_);
        if (stopped_) return;
        stopped_ = true;
        if (wake_ >= 0) {
          uint64_t one = 1;
          (void)!::write(wake_, &one, sizeof one);
        }
      }
      if (thread_.joinable()) thread_.join();
      std::lock_guard lk(mu_);
      for (auto& c : incoming_) closeConn(*c);
      incoming_.clear();
      if (epfd_ >= 0) ::close(epfd_);
      if (wake_ >= 0) ::close(wake_);
      epfd_ = wake_ = -1;
    }

   private:
    struct Pending {
      std::unique_ptr<Conn> conn;
      Clock::time_point deadline;
      size_t scan = 0;
      bool draining = false;  // refused: reading and dropping what comes until the deadline
      size_t drain_left = 0;
    };

    static void closeConn(Conn& c) {
      ::shutdown(c.sock, SHUT_RDWR);
      ::close(c.sock);
    }

    // The server's own short answer, without waiting: it fits the socket's buffer.
    static void answerNow(Conn& c, std::string_view status, std::string_view text) {
      std::string msg = fmt::format(
          "HTTP/1.1 {}\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Content-Length: {}\r\n\r\n{}",
          status, text.size(), text);
      (void)::send(c.sock, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    void refuse(Pending& p, std::string_view status, std::string_view text) {
      answerNow(*p.conn, status, text);
      ::shutdown(p.conn->sock, SHUT_WR);
      p.draining = true;
      p.drain_left = size_t{8} << 20;
      p.deadline = Clock::now() + std::chrono::seconds(1);
    }

    void drop(int fd) {
      auto it = pending_.find(fd);
      if (it == pending_.end()) return;
      ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
      closeConn(*it->second.conn);
      pending_.erase(it);
    }

    // New bytes of a pending connection; false when it is done with here.
    void readable(int fd) {
      auto it = pending_.find(fd);
      if (it == pending_.end()) return;
      Pending& p = it->second;
      Conn& c = *p.conn;
      char chunk[kReadChunk];
      ssize_t n = ::recv(c.sock, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
      if (n <= 0) return drop(fd);
      if (p.draining) {
        if (static_cast<size_t>(n) >= p.drain_left) return drop(fd);
        p.drain_left -= static_cast<size_t>(n);
        return;
      }
      c.buf.append(chunk, static_cast<size_t>(n));
      std::optional<size_t> end = headEnd(c.buf, p.scan);
      if (!end) {
        if (c.buf.size() > srv_.opts_.max_head) {
          refuse(p, "431 Request Header Fields Too Large", "request head too large\n");
        }
        return;
      }
      if (*end > srv_.opts_.max_head) {
        return refuse(p, "431 Request Header Fields Too Large", "request head too large\n");
      }
      HeadFacts facts = readHeadFacts(std::string_view(c.buf).substr(0, *end));
      if (auto no = srv_.refusal(facts)) return refuse(p, no->status, no->text);
      // Passed: the pool serves it from here.
      ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
      std::shared_ptr<Conn> conn(std::move(p.conn));
      size_t head_len = *end;
      pending_.erase(it);
      Impl* srv = &srv_;
      srv_.pool_->enqueue([srv, conn, head_len]() mutable {
        srv->serveConnection(std::unique_ptr<Conn>(new Conn(std::move(*conn))), head_len);
      });
    }

    void loop() {
      std::vector<epoll_event> events(256);
      for (;;) {
        auto now = Clock::now();
        Clock::time_point next = now + std::chrono::seconds(1);
        for (auto& [fd, p] : pending_) next = std::min(next, p.deadline);
        int timeout = toMillis(next - now);
        int n = ::epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), timeout);
        {
          std::lock_guard lk(mu_);
          if (stopped_) break;
          for (auto& c : incoming_) {
            int fd = c->sock;
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.fd = fd;
            if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
              closeConn(*c);
              continue;
            }
            pending_[fd] = Pending{std::move(c), Clock::now() + srv_.opts_.head_timeout};
          }
          incoming_.clear();
        }
        for (int i = 0; i < n; ++i) {
          int fd = events[i].data.fd;
          if (fd == wake_) {
            uint64_t v;
            (void)!::read(wake_, &v, sizeof v);
            continue;
          }
          readable(fd);
        }
        now = Clock::now();
        std::vector<int> expired;
        for (auto& [fd, p] : pending_) {
          if (p.deadline <= now) expired.push_back(fd);
        }
        for (int fd : expired) {
          Pending& p = pending_[fd];
          if (!p.draining && p.conn->buffered() > 0) {
            refuse(p, "408 Request Timeout", "request head not complete in time\n");
            continue;
          }
          drop(fd);
        }
      }
      for (auto& [fd, p] : pending_) closeConn(*p.conn);
      pending_.clear();
    }

    Impl& srv_;
    std::mutex mu_;  // guards incoming_, stopped_ and the descriptors' creation
    std::vector<std::unique_ptr<Conn>> incoming_;
    bool stopped_ = false;
    int epfd_ = -1;
    int wake_ = -1;
    std::thread thread_;
    std::unordered_map<int, Pending> pending_;  // the reader's own
  };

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
  ConnectionPool* pool_ = nullptr;  // httplib's task queue, made by new_task_queue
  HeadReader heads_{*this};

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
