#include <fmt/format.h>

// clang-format off
#include <utility>  // Boost 1.74's asio uses std::exchange without it
// clang-format on
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/chan.h"
#include "base/defer.h"
#include "base/json.h"
#include "base/text.h"
#include "grelkin/cdp/cdp.h"
#include "grelkin/cdp/connect.h"
#include "grelkin/cdp/internal.h"

namespace grelkin::cdp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using internal::wrapf;
using kelpwing::base::Chan;
using kelpwing::base::Fail;

namespace {

constexpr size_t kReadLimit = size_t{256} << 20;  // one evaluation may return a long list
constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr auto kCloseTimeout = std::chrono::seconds(5);
constexpr auto kApprovalDelay = std::chrono::seconds(1);

// A call waiting for its answer. The answer or the first failure, whichever comes first, is kept.
struct Pending {
  explicit Pending(std::string s) : session(std::move(s)) {}
  void offer(std::optional<Message> answer, std::optional<Error> failure) {
    std::lock_guard lock(mu);
    if (settled) return;
    settled = true;
    this->answer = std::move(answer);
    this->failure = std::move(failure);
    cv.notify_all();
  }
  void offerAnswer(Message m) { offer(std::move(m), std::nullopt); }
  void offerFailure(const Error& e) { offer(std::nullopt, e); }

  const std::string session;
  std::mutex mu;
  std::condition_variable cv;
  bool settled = false;
  std::optional<Message> answer;
  std::optional<Error> failure;
};

}  // namespace

std::optional<Message> DecodeMessage(std::string_view frame) {
  auto parsed = kelpwing::base::ParseJson(frame);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  Json& j = *parsed;
  Message m;
  try {
    if (auto it = j.find("id"); it != j.end() && !it->is_null()) {
      if (!it->is_number_integer()) return std::nullopt;
      m.id = it->get<int64_t>();
    }
    if (auto it = j.find("method"); it != j.end() && !it->is_null())
      m.method = it->get<std::string>();
    if (auto it = j.find("sessionId"); it != j.end() && !it->is_null()) {
      m.session_id = it->get<std::string>();
    }
    if (auto it = j.find("params"); it != j.end()) m.params = std::move(*it);
    if (auto it = j.find("result"); it != j.end()) m.result = std::move(*it);
    if (auto it = j.find("error"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return std::nullopt;
      ProtocolError e;
      if (auto c = it->find("code"); c != it->end() && !c->is_null()) e.code = c->get<int64_t>();
      if (auto t = it->find("message"); t != it->end() && !t->is_null()) {
        e.message = t->get<std::string>();
      }
      m.error = std::move(e);
    }
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  return m;
}

std::string EncodeMessage(const Message& m) {
  Json j = Json::object();
  if (m.id != 0) j["id"] = m.id;
  if (!m.method.empty()) j["method"] = m.method;
  if (!m.params.is_null()) j["params"] = m.params;
  if (!m.session_id.empty()) j["sessionId"] = m.session_id;
  if (!m.result.is_null()) j["result"] = m.result;
  if (m.error) j["error"] = Json{{"code", m.error->code}, {"message", m.error->message}};
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

struct Conn::Impl {
  // Declared first so that it outlives every I/O object below.
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::resolver resolver{ioc};
  websocket::stream<beast::tcp_stream> ws{ioc};
  asio::steady_timer write_timer{ioc};
  // I/O thread only.
  beast::flat_buffer rbuf;
  std::deque<std::string> outq;
  bool writing = false;
  uint64_t write_seq = 0;

  std::atomic<int64_t> next_id{0};
  mutable std::mutex mu;  // guards pending, detached, err
  std::unordered_map<int64_t, std::shared_ptr<Pending>> pending;
  std::unordered_set<std::string> detached;
  std::optional<Error> err;
  Context done = Context::Background().WithCancel();

  std::jthread thread;  // runs ioc; joined in ~Conn

  // Sets the terminal error once and fails every pending call with it.
  void terminate(const Error& e) {
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = e;
      for (auto& [id, p] : pending) p->offerFailure(e);
    }
    done.Cancel(e);
  }
  void shutdown(const std::string& cause) {
    terminate(wrapf(Error(kErrConnectionLost), "", ": " + cause));
  }
  void closeSocket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  void readLoop() {
    ws.async_read(rbuf, [this](beast::error_code ec, size_t) {
      if (ec) {
        shutdown(ec.message());
        closeSocket();
        return;
      }
      std::string frame = beast::buffers_to_string(rbuf.data());
      rbuf.consume(rbuf.size());
      dispatch(frame);
      readLoop();
    });
  }

  void dispatch(std::string_view frame) {
    auto m = DecodeMessage(frame);
    if (!m) return;
    if (m->id == 0) {
      handleEvent(*m);
      return;
    }
    std::shared_ptr<Pending> p;
    {
      std::lock_guard lock(mu);
      if (auto it = pending.find(m->id); it != pending.end()) p = it->second;
    }
    if (p) p->offerAnswer(std::move(*m));
  }

  void handleEvent(const Message& m) {
    std::string session;
    if (m.method == "Inspector.detached") {
      session = m.session_id;
    } else if (m.method == "Target.detachedFromTarget") {
      if (m.params.is_object()) {
        if (auto it = m.params.find("sessionId"); it != m.params.end() && it->is_string()) {
          session = it->get<std::string>();
        }
      }
    } else {
      return;
    }
    if (session.empty()) return;
    std::lock_guard lock(mu);
    detached.insert(session);
    for (auto& [id, p] : pending) {
      if (p->session == session) p->offerFailure(Error(kErrSessionGone));
    }
  }

  void enqueueWrite(std::string frame) {
    asio::post(ioc, [this, frame = std::move(frame)]() mutable {
      outq.push_back(std::move(frame));
      if (!writing) writeNext();
    });
  }
  void writeNext() {
    if (outq.empty()) {
      writing = false;
      return;
    }
    writing = true;
    uint64_t seq = ++write_seq;
    write_timer.expires_after(kWriteTimeout);
    write_timer.async_wait([this, seq](beast::error_code ec) {
      if (ec || seq != write_seq || !writing) return;
      shutdown("write timed out");
      closeSocket();
    });
    ws.async_write(asio::buffer(outq.front()), [this](beast::error_code ec, size_t) {
      ++write_seq;
      write_timer.cancel();
      outq.pop_front();
      if (ec) {
        shutdown(ec.message());
        closeSocket();
        outq.clear();
        writing = false;
        return;
      }
      writeNext();
    });
  }
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Conn::~Conn() {
  if (!impl_) return;
  impl_->work.reset();
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::shared_ptr<Conn>> Conn::Dial(const Context& ctx, std::string_view ws_url,
                                         std::chrono::steady_clock::duration timeout,
                                         ApprovalCallback on_awaiting_approval) {
  auto u = ParseURL(ws_url);
  if (!u)
    return Fail(
        wrapf(u.error(), "неверный адрес websocket " + kelpwing::base::Quote(ws_url) + ": ", ""));
  if (auto st = RequirePlainWebSocket(ws_url); !st) return Fail(st.error());
  const std::string port = u->port.empty() ? "80" : u->port;
  const std::string host_header =
      (u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host) + ":" + port;
  std::string target = u->path.empty() ? "/" : u->path;
  if (!u->query.empty()) target += "?" + u->query;

  Context dctx = ctx.WithTimeout(timeout);

  // Chrome holds the handshake while it asks the user to allow the connection; tell the caller
  // when that seems to be happening.
  Context timer_stop = Context::Background().WithCancel();
  std::jthread timer;
  if (on_awaiting_approval) {
    timer = std::jthread([timer_stop, cb = std::move(on_awaiting_approval)] {
      if (!timer_stop.WaitFor(kApprovalDelay)) cb();
    });
  }
  kelpwing::base::Defer stop_timer([&] {
    timer_stop.Cancel();
    if (timer.joinable()) timer.join();
  });

  auto impl = std::make_unique<Impl>();
  Impl* s = impl.get();
  beast::error_code hs_ec;
  websocket::response_type res;
  // Set on the io thread when the context ends. Each step checks it before starting the next:
  // an end that arrives between two steps (the resolver already answered, say) would otherwise
  // find nothing to cancel and leave the next step waiting with no deadline.
  bool aborted = false;
  s->resolver.async_resolve(
      u->host, port, [&](beast::error_code ec, const tcp::resolver::results_type& results) {
        if (ec || aborted) {
          hs_ec = ec ? ec : asio::error::operation_aborted;
          return;
        }
        beast::get_lowest_layer(s->ws).async_connect(
            results, [&](beast::error_code ec2, const tcp::endpoint&) {
              if (ec2 || aborted) {
                hs_ec = ec2 ? ec2 : asio::error::operation_aborted;
                return;
              }
              // Without it a frame that spans several segments waits for the peer's delayed
              // acknowledgement (some 40 ms) before its tail goes out.
              beast::error_code ignored;
              beast::get_lowest_layer(s->ws).socket().set_option(tcp::no_delay(true), ignored);
              s->ws.async_handshake(res, host_header, target,
                                    [&](beast::error_code ec3) { hs_ec = ec3; });
            });
      });
  {
    auto hook = dctx.AfterFunc([s, &aborted] {
      asio::post(s->ioc, [s, &aborted] {
        aborted = true;
        s->resolver.cancel();
        s->closeSocket();
      });
    });
    s->ioc.run();
    hook.Stop();
  }
  // A cancellation that raced the end of the handshake may still be queued: run it now, and
  // treat the context's end as the outcome.
  s->ioc.restart();
  s->ioc.poll();

  if (ctx.Done()) return Fail(*ctx.Err());
  if (dctx.Done()) {
    return Fail(wrapf(Error(kErrAwaitingApproval), "",
                      fmt::format(" (ждали {})", FormatDuration(timeout))));
  }
  if (hs_ec) {
    if (hs_ec == asio::error::connection_refused) {
      return Fail(
          wrapf(Error(kErrChromeNotRunning), "", fmt::format(" (порт {} не отвечает)", ws_url)));
    }
    if (hs_ec == websocket::error::upgrade_declined) {
      return Fail(
          wrapf(Error(kErrApprovalRejected), "", fmt::format(" (HTTP {})", res.result_int())));
    }
    return Fail(wrapf(Error(kErrApprovalRejected), "", fmt::format(" ({})", hs_ec.message())));
  }

  s->ioc.restart();
  s->ws.read_message_max(kReadLimit);
  s->ws.text(true);
  s->work.emplace(asio::make_work_guard(s->ioc));
  s->readLoop();
  s->thread = std::jthread([s] { s->ioc.run(); });
  return std::shared_ptr<Conn>(new Conn(std::move(impl)));
}

Status Conn::Call(const Context& ctx, std::string_view session, std::string_view method,
                  const Json& params, Json* result) {
  Impl& s = *impl_;
  if (!params.is_null() && !params.is_object()) {
    return Fail(fmt::format("CDP {}: параметры должны быть объектом JSON", method));
  }
  Message m;
  m.id = ++s.next_id;
  m.method = std::string(method);
  m.params = params.is_null() ? Json::object() : params;
  m.session_id = std::string(session);
  std::string frame = EncodeMessage(m);

  auto p = std::make_shared<Pending>(m.session_id);
  {
    std::lock_guard lock(s.mu);
    if (s.err) return Fail(*s.err);
    if (!session.empty() && s.detached.contains(m.session_id)) return Fail(kErrSessionGone);
    s.pending.emplace(m.id, p);
  }
  kelpwing::base::Defer remove([&s, id = m.id] {
    std::lock_guard lock(s.mu);
    s.pending.erase(id);
  });

  s.enqueueWrite(std::move(frame));
  Message a;
  {
    auto hook = ctx.AfterFunc([p] {
      std::lock_guard lock(p->mu);
      p->cv.notify_all();
    });
    std::unique_lock lock(p->mu);  // released before the hook is stopped
    p->cv.wait(lock, [&] { return p->settled || ctx.Done(); });
    if (!p->settled) return Fail(*ctx.Err());
    if (p->failure) return Fail(*p->failure);
    a = std::move(*p->answer);
  }
  if (a.error) {
    if (!session.empty()) {
      std::string lower = kelpwing::base::text::ToLower(a.error->message);
      for (std::string_view phrase :
           {"session with given id not found", "target closed", "no target with given id"}) {
        if (lower.find(phrase) != std::string::npos) {
          return Fail(wrapf(Error(kErrSessionGone), "", " (" + a.error->message + ")"));
        }
      }
    }
    ProtocolError pe{std::string(method), a.error->code, a.error->message};
    std::string text = fmt::format("CDP {}: {} ({})", pe.method, pe.message, pe.code);
    return Fail(Error::WithDetail(std::move(text), std::move(pe)));
  }
  if (result && !a.result.is_null()) *result = std::move(a.result);
  return {};
}

std::optional<Error> Conn::Err() const {
  std::lock_guard lock(impl_->mu);
  return impl_->err;
}

Context Conn::Done() const { return impl_->done; }

bool Conn::Detached(std::string_view session) const {
  std::lock_guard lock(impl_->mu);
  return impl_->detached.contains(std::string(session));
}

Status Conn::Close() {
  Impl* s = impl_.get();
  s->terminate(wrapf(Error(kErrConnectionLost), "", ": закрыто"));
  auto outcome = std::make_shared<Chan<beast::error_code>>(1);
  asio::post(s->ioc, [s, outcome] {
    s->ws.async_close(websocket::close_code::normal, [s, outcome](beast::error_code ec) {
      outcome->TrySend(ec);
      s->closeSocket();
    });
  });
  auto ec = outcome->RecvFor(kCloseTimeout);
  if (!ec) {
    asio::post(s->ioc, [s] { s->closeSocket(); });
    return Fail("CDP: закрытие соединения не завершилось вовремя");
  }
  if (*ec) return Fail(fmt::format("CDP: закрытие соединения: {}", ec->message()));
  return {};
}

}  // namespace grelkin::cdp
