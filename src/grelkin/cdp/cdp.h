// Client side of the Chrome DevTools Protocol: one WebSocket connection to a running Chrome,
// calls multiplexed over it by id, tabs attached in flat mode (one session id per tab on the same
// socket), and the page toolkit the collectors use (navigate and wait, evaluate and get JSON).
//
// Nothing here starts Chrome, creates a browser context or subscribes to events: tabs of the
// user's own profile are attached as they are.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "grelkin/browser/browser.h"

namespace grelkin::cdp {

using kelpwing::base::Context;
using kelpwing::base::Error;
using kelpwing::base::ErrorKind;
using kelpwing::base::Json;
using kelpwing::base::Result;
using kelpwing::base::Status;

// The address of Chrome's page where the user turns remote debugging on.
inline constexpr std::string_view kRemoteDebuggingPage = "chrome://inspect/#remote-debugging";

// The six kinds of Chrome connection failure. Other errors wrap them.
inline const ErrorKind kErrChromeNotRunning{
    "Chrome не запущен или в нём не включена удалённая отладка: запустите Chrome 144 или новее, "
    "откройте chrome://inspect/#remote-debugging и включите удалённую отладку"};
inline const ErrorKind kErrProfileAccess{
    "нет доступа к папке профиля Chrome: на macOS разрешите терминалу или агенту доступ к Google "
    "Chrome в «Системные настройки → Конфиденциальность и безопасность → Файлы и папки»"};
inline const ErrorKind kErrAwaitingApproval{
    "Chrome ждёт разрешения на подключение: нажмите «Разрешить» в окне Chrome и повторите"};
inline const ErrorKind kErrApprovalRejected{
    "Chrome отклонил подключение: в окне Chrome с вопросом об удалённой отладке нужно нажать "
    "«Разрешить»"};
inline const ErrorKind kErrSessionGone{"вкладка закрыта"};
inline const ErrorKind kErrConnectionLost{"соединение с Chrome потеряно"};

// An error answer from Chrome (found with base::As<ProtocolError>).
struct ProtocolError {
  std::string method;
  int64_t code = 0;
  std::string message;
};

// Duration text: 1m0s, 1m30s, 1.5s, 300ms.
using kelpwing::base::text::FormatDuration;

// One protocol frame, both directions.
struct Message {
  int64_t id = 0;
  std::string method;
  Json params;  // null when absent
  std::string session_id;
  Json result;                         // null when absent
  std::optional<ProtocolError> error;  // method is left empty
};
// Decodes one frame; nothing when it is not a protocol message.
std::optional<Message> DecodeMessage(std::string_view frame);
// Encodes a frame, leaving out empty members.
std::string EncodeMessage(const Message& m);

// One WebSocket connection to Chrome. Live from Dial until its terminal error is set (a failed
// read or write, or Close); after that every Call fails at once with that error.
class Conn {
 public:
  using ApprovalCallback = std::function<void()>;

  // Connects to the browser's WebSocket address. The handshake may wait while Chrome asks the
  // user to allow the connection: `on_awaiting_approval` (optional) runs on a timer thread when
  // it has taken longer than a second; `timeout` limits the whole wait.
  static Result<std::shared_ptr<Conn>> Dial(const Context& ctx, std::string_view ws_url,
                                            std::chrono::steady_clock::duration timeout,
                                            ApprovalCallback on_awaiting_approval = nullptr);

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Calls a method, in a tab's session or (empty session) at browser level. `params` must be an
  // object or null (sent as {}); the answer's result is stored in `result` when given.
  Status Call(const Context& ctx, std::string_view session, std::string_view method,
              const Json& params = Json(), Json* result = nullptr);

  // The terminal error, once the connection is over.
  std::optional<Error> Err() const;
  // A context that is cancelled when the connection ends (wait on it, hook it).
  Context Done() const;
  // Whether Chrome reported this session detached.
  bool Detached(std::string_view session) const;
  // Ends the connection: pending calls fail, and the socket is closed with status 1000. Calling
  // it again only repeats the WebSocket close.
  Status Close();

  struct Impl;

 private:
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A site the collectors work on: which open tab belongs to it, and where to open one.
struct Site {
  std::function<bool(std::string_view url)> match;
  std::string url;
};
extern const Site kTelegramWeb;
extern const Site kInstagramWeb;

struct Tab {
  std::string id;
  std::string type;
  std::string url;
  std::string title;
};

struct Version {
  std::string product;
  std::string protocol_version;
  std::string user_agent;
  std::string js_version;
};

// One attached tab. Close detaches from the tab without closing it.
class Page : public browser::Page, public browser::ErrorSource {
 public:
  Page(std::shared_ptr<cdp::Conn> conn, std::string target_id, std::string session_id)
      : conn_(std::move(conn)),
        target_id_(std::move(target_id)),
        session_id_(std::move(session_id)) {}

  const std::string& TargetID() const { return target_id_; }
  const std::string& SessionID() const { return session_id_; }
  // The connection's terminal error, else kErrSessionGone once the tab is detached.
  std::optional<Error> Err() const override;
  void Close() override;
  Result<std::string> URL(const Context& ctx) override;
  Status Navigate(const Context& ctx, std::string_view url) override;
  Status Eval(const Context& ctx, std::string_view fn, const std::optional<Json>& arg,
              Json* out) override;
  Status EvalExpr(const Context& ctx, std::string_view expr, Json* out) override;

 private:
  Status run(const Context& ctx, const std::string& expr, Json* out);

  std::shared_ptr<cdp::Conn> conn_;
  std::string target_id_;
  std::string session_id_;
};

// A connected browser. Copies share the connection.
class Browser {
 public:
  Browser(std::shared_ptr<cdp::Conn> conn, std::string endpoint)
      : conn_(std::move(conn)), endpoint_(std::move(endpoint)) {}

  const std::string& Endpoint() const { return endpoint_; }
  const std::shared_ptr<cdp::Conn>& Connection() const { return conn_; }
  Status Close() { return conn_->Close(); }

  Result<cdp::Version> Version(const Context& ctx);
  // Open tabs (targets of type "page"), in Chrome's order.
  Result<std::vector<Tab>> Tabs(const Context& ctx);
  // The first open tab of the site, attached; a new tab at the site's address when none is open.
  Result<std::unique_ptr<cdp::Page>> Page(const Context& ctx, const Site& site);
  // Opens a new tab at the address and attaches to it.
  Result<std::unique_ptr<cdp::Page>> Open(const Context& ctx, std::string_view url);
  Result<std::unique_ptr<cdp::Page>> Attach(const Context& ctx, std::string_view target_id);
  Status Activate(const Context& ctx, std::string_view target_id);

 private:
  std::shared_ptr<cdp::Conn> conn_;
  std::string endpoint_;
};

}  // namespace grelkin::cdp
