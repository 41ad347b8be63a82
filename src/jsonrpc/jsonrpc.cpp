#include "jsonrpc/jsonrpc.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/chan.h"
#include "base/defer.h"
#include "base/thread.h"

namespace kelpwing::jsonrpc {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Status;

Error NewError(int code, std::string message, Json data) {
  std::string text = message;
  return Error::WithDetail(std::move(text), RpcError{code, std::move(message), std::move(data)});
}

Json ErrorObject(const Error& err) {
  Json out = Json::object();
  if (const RpcError* rpc = base::As<RpcError>(err)) {
    out["code"] = rpc->code;
    out["message"] = err.Message();
    if (!rpc->data.is_null()) out["data"] = rpc->data;
  } else {
    out["code"] = kInternalError;
    out["message"] = err.Message();
  }
  return out;
}

Error FromErrorObject(const Json& error) {
  int code = kInternalError;
  std::string message = "unknown error";
  Json data;
  if (error.is_object()) {
    if (auto it = error.find("code"); it != error.end() && it->is_number_integer()) {
      code = it->get<int>();
    }
    if (auto it = error.find("message"); it != error.end() && it->is_string()) {
      message = it->get<std::string>();
    }
    if (auto it = error.find("data"); it != error.end()) data = *it;
  }
  return NewError(code, std::move(message), std::move(data));
}

Json MakeRequest(const Json& id, std::string_view method, const Json& params) {
  Json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) msg["params"] = params;
  return msg;
}

Json MakeNotification(std::string_view method, const Json& params) {
  Json msg = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) msg["params"] = params;
  return msg;
}

Json MakeResult(const Json& id, Json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json MakeError(const Json& id, const Error& err) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", ErrorObject(err)}};
}

Kind Classify(const Json& msg) {
  if (!msg.is_object()) return Kind::kInvalid;
  auto version = msg.find("jsonrpc");
  if (version == msg.end() || *version != "2.0") return Kind::kInvalid;
  auto id = msg.find("id");
  bool id_ok = id != msg.end() && (id->is_string() || id->is_number_integer());
  auto method = msg.find("method");
  if (method != msg.end()) {
    if (!method->is_string()) return Kind::kInvalid;
    auto params = msg.find("params");
    if (params != msg.end() && !params->is_object() && !params->is_array()) return Kind::kInvalid;
    if (id == msg.end()) return Kind::kNotification;
    return id_ok ? Kind::kRequest : Kind::kInvalid;
  }
  bool has_result = msg.contains("result");
  bool has_error = msg.contains("error");
  if (id != msg.end() && (id_ok || id->is_null()) && has_result != has_error) {
    return Kind::kResponse;
  }
  return Kind::kInvalid;
}

// ---- in-memory pair ----

namespace {

constexpr size_t kPipeDepth = size_t{1} << 20;

struct PipeShared {
  base::Chan<Json> a_to_b{kPipeDepth};
  base::Chan<Json> b_to_a{kPipeDepth};
  void close() {
    a_to_b.Close();
    b_to_a.Close();
  }
};

class PipeEnd : public Stream {
 public:
  PipeEnd(std::shared_ptr<PipeShared> shared, bool is_a) : shared_(std::move(shared)), a_(is_a) {}
  ~PipeEnd() override { PipeEnd::Close(); }

  Result<Json> Read(const Context& ctx) override {
    auto& in = a_ ? shared_->b_to_a : shared_->a_to_b;
    // Closing either end closes both channels; drop what was queued for a closed pipe.
    if (in.Closed()) return Fail(kErrClosed);
    auto got = in.Recv(ctx);
    if (!got) return Fail(got.error());
    if (!*got) return Fail(kErrClosed);
    return std::move(**got);
  }

  Status Write(const Context& ctx, const Json& msg) override {
    auto& out = a_ ? shared_->a_to_b : shared_->b_to_a;
    auto st = out.Send(ctx, msg);
    if (!st && base::Is(st.error(), base::kChanClosed)) return Fail(kErrClosed);
    return st;
  }

  void Close() override { shared_->close(); }

 private:
  std::shared_ptr<PipeShared> shared_;
  bool a_;
};

// ---- newline-delimited JSON over descriptors ----

constexpr size_t kMaxLine = size_t{64} << 20;

class FdLineStream : public Stream {
 public:
  FdLineStream(int read_fd, int write_fd, LineTaps taps)
      : read_fd_(read_fd), write_fd_(write_fd), taps_(std::move(taps)) {
    if (::pipe(wake_) != 0) {
      wake_[0] = wake_[1] = -1;
    } else {
      ::fcntl(wake_[0], F_SETFL, O_NONBLOCK);
      ::fcntl(wake_[1], F_SETFL, O_NONBLOCK);
    }
  }
  ~FdLineStream() override {
    FdLineStream::Close();
    for (int fd : {read_fd_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
    std::lock_guard lock(write_mu_);
    if (write_fd_ >= 0) ::close(write_fd_);
  }

  Result<Json> Read(const Context& ctx) override {
    auto hook = ctx.AfterFunc([this] { wake(); });
    while (true) {
      if (auto nl = buf_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        auto parsed = base::ParseJson(line);
        if (!parsed) return Fail(NewError(kParseError, "Parse error: " + parsed.error().Message()));
        return std::move(*parsed);
      }
      scanned_ = buf_.size();
      if (buf_.size() > kMaxLine) return Fail(Error(kErrLineTooLong));
      if (closed_.load()) return Fail(kErrClosed);
      if (ctx.Done()) return Fail(*ctx.Err());
      pollfd fds[2] = {{read_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error(std::string("jsonrpc: poll: ") + std::strerror(errno)));
      }
      if (fds[1].revents != 0) {
        char drain[64];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
        continue;
      }
      if (fds[0].revents == 0) continue;
      char chunk[65536];
      ssize_t got = ::read(read_fd_, chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Fail(Error(std::string("jsonrpc: read: ") + std::strerror(errno)));
      }
      if (got == 0) {
        closed_ = true;
        return Fail(kErrClosed);
      }
      if (taps_.read) taps_.read(std::string_view(chunk, static_cast<size_t>(got)));
      buf_.append(chunk, static_cast<size_t>(got));
    }
  }

  Status Write(const Context& ctx, const Json& msg) override {
    if (ctx.Done()) return Fail(*ctx.Err());
    std::string line = base::Dump(msg);
    line.push_back('\n');
    std::lock_guard lock(write_mu_);
    if (write_fd_ < 0 || closed_.load()) return Fail(kErrClosed);
    // A reader that went away gives EPIPE here, never SIGPIPE for the whole program: the
    // signal is blocked on this thread for the write and a pending one is taken back.
    sigset_t pipe_set, old_mask;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    int err = 0;
    base::Defer restore_mask([&] {
      if (err == EPIPE && sigismember(&old_mask, SIGPIPE) == 0) {
        timespec zero{};
        sigtimedwait(&pipe_set, nullptr, &zero);
      }
      pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    });
    size_t off = 0;
    auto tap = [&] {
      if (taps_.write && off > 0) taps_.write(std::string_view(line).substr(0, off));
    };
    while (off < line.size()) {
      ssize_t n = ::write(write_fd_, line.data() + off, line.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        tap();
        if (err == EPIPE) return Fail(kErrClosed);
        return Fail(Error(std::string("jsonrpc: write: ") + std::strerror(err)));
      }
      off += static_cast<size_t>(n);
    }
    tap();
    return {};
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    wake();
    // A writer blocked on a full pipe keeps the descriptor until the destructor.
    std::unique_lock lock(write_mu_, std::try_to_lock);
    if (lock.owns_lock() && write_fd_ >= 0) {
      ::close(write_fd_);
      write_fd_ = -1;
    }
  }

 private:
  void wake() {
    if (wake_[1] >= 0) {
      char b = 1;
      [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
    }
  }

  int read_fd_;
  int write_fd_;  // guarded by write_mu_
  LineTaps taps_;
  int wake_[2] = {-1, -1};
  std::mutex write_mu_;
  std::atomic<bool> closed_{false};
  std::string buf_;  // reader only
  size_t scanned_ = 0;
};

}  // namespace

std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> Pipe() {
  auto shared = std::make_shared<PipeShared>();
  return {std::make_unique<PipeEnd>(shared, true), std::make_unique<PipeEnd>(shared, false)};
}

std::unique_ptr<Stream> LineStream(int read_fd, int write_fd) {
  return std::make_unique<FdLineStream>(read_fd, write_fd, LineTaps{});
}

std::unique_ptr<Stream> LineStream(int read_fd, int write_fd, LineTaps taps) {
  return std::make_unique<FdLineStream>(read_fd, write_fd, std::move(taps));
}

// ---- Conn ----

struct Conn::Pending {
  base::Chan<Json> answer{1};
};

Conn::Conn(std::unique_ptr<Stream> stream, RequestHandler on_request,
           NotificationHandler on_notification, AbandonHandler on_abandon)
    : stream_(std::move(stream)),
      on_request_(std::move(on_request)),
      on_notification_(std::move(on_notification)),
      on_abandon_(std::move(on_abandon)),
      done_(Context::Background().WithCancel()) {}

Conn::~Conn() { Close(); }

void Conn::Start() {
  reader_ = std::jthread([this] { readLoop(); });
}

void Conn::readLoop() {
  Error ended(kErrClosed);
  while (true) {
    auto msg = stream_->Read(Context::Background());
    if (!msg) {
      if (const RpcError* rpc = base::As<RpcError>(msg.error()); rpc && rpc->code == kParseError) {
        (void)stream_->Write(Context::Background(), MakeError(nullptr, msg.error()));
        continue;
      }
      if (base::Is(msg.error(), kErrLineTooLong)) ended = msg.error();
      break;
    }
    dispatch(std::move(*msg));
  }
  done_.Cancel(ended);
  std::map<int64_t, std::shared_ptr<Pending>> pending;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    pending.swap(pending_);
  }
  for (auto& [id, p] : pending) p->answer.Close();
}

void Conn::dispatch(Json msg) {
  // A batch holds messages; a batch inside a batch is an invalid message, not a deeper batch.
  if (msg.is_array()) {
    for (auto& m : msg) dispatchOne(std::move(m));
    return;
  }
  dispatchOne(std::move(msg));
}

void Conn::dispatchOne(Json msg) {
  switch (Classify(msg)) {
    case Kind::kResponse: {
      const Json& id = msg["id"];
      if (!id.is_number_integer()) return;
      std::shared_ptr<Pending> p;
      {
        std::lock_guard lock(mu_);
        auto it = pending_.find(id.get<int64_t>());
        if (it == pending_.end()) return;
        p = it->second;
        pending_.erase(it);
      }
      (void)p->answer.TrySend(std::move(msg));
      return;
    }
    case Kind::kNotification:
      if (on_notification_) {
        on_notification_(msg["method"].get<std::string>(), msg.value("params", Json()));
      }
      return;
    case Kind::kRequest: {
      reap();
      Context ctx = done_.WithCancel();
      Json id = msg["id"];
      std::string method = msg["method"].get<std::string>();
      Json params = msg.value("params", Json());
      auto finished = std::make_shared<std::atomic<bool>>(false);
      std::unique_lock lock(mu_);
      if (closed_) return;
      incoming_.insert_or_assign(id.dump(), ctx);
      auto thread = base::StartThread(
          [this, finished, id, method = std::move(method), params = std::move(params), ctx] {
            serve(id, method, params, ctx);
            *finished = true;
          });
      if (!thread) {
        // A peer that sends more requests than the system has threads gets error answers.
        incoming_.erase(id.dump());
        lock.unlock();
        (void)stream_->Write(Context::Background(),
                             MakeError(id, base::Wrap(thread.error(), "no thread to serve: %w")));
        return;
      }
      workers_.emplace_back(finished, std::move(*thread));
      return;
    }
    case Kind::kInvalid:
      (void)stream_->Write(Context::Background(),
                           MakeError(msg.is_object() && msg.contains("id") ? msg["id"] : Json(),
                                     NewError(kInvalidRequest, "Invalid Request")));
      return;
  }
}

void Conn::serve(Json id, std::string method, Json params, Context ctx) {
  Result<Json> result = on_request_
                            ? on_request_(ctx, method, params)
                            : Result<Json>(Fail(NewError(kMethodNotFound, "Method not found")));
  {
    std::lock_guard lock(mu_);
    incoming_.erase(id.dump());
  }
  Json reply = result ? MakeResult(id, std::move(*result)) : MakeError(id, result.error());
  (void)stream_->Write(Context::Background(), reply);
}

void Conn::reap() {
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->first->load()) {
        done.push_back(std::move(it->second));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void Conn::CancelIncoming(const Json& id) {
  std::optional<Context> ctx;
  {
    std::lock_guard lock(mu_);
    auto it = incoming_.find(id.dump());
    if (it == incoming_.end()) return;
    ctx = it->second;
  }
  ctx->Cancel();
}

Result<Json> Conn::Call(const Context& ctx, std::string_view method, const Json& params) {
  auto p = std::make_shared<Pending>();
  int64_t id;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(kErrClosed);
    id = next_id_++;
    pending_[id] = p;
  }
  auto forget = [&] {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  };
  if (auto st = stream_->Write(ctx, MakeRequest(id, method, params)); !st) {
    forget();
    return Fail(st.error());
  }
  auto got = p->answer.Recv(ctx);
  if (!got) {
    forget();
    if (on_abandon_) on_abandon_(Json(id));
    return Fail(got.error());
  }
  if (!*got) return Fail(kErrClosed);
  Json& answer = **got;
  if (auto it = answer.find("error"); it != answer.end()) return Fail(FromErrorObject(*it));
  return std::move(answer["result"]);
}

Status Conn::Notify(const Context& ctx, std::string_view method, const Json& params) {
  return stream_->Write(ctx, MakeNotification(method, params));
}

void Conn::Close() {
  stream_->Close();
  if (reader_.joinable()) reader_.join();
  done_.Cancel(Error(kErrClosed));
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> workers;
  std::map<int64_t, std::shared_ptr<Pending>> pending;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    workers.swap(workers_);
    pending.swap(pending_);
  }
  for (auto& [id, p] : pending) p->answer.Close();
  workers.clear();  // joins
}

}  // namespace kelpwing::jsonrpc
