// JSON-RPC 2.0: message shapes, protocol errors as error values, message streams (an in-memory
// pair and newline-delimited JSON over file descriptors) and Conn, a peer that sends calls and
// serves the other side's calls over one stream.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kelpwing::jsonrpc {

using base::Json;

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The error object of a response, kept as the detail of a base::Error.
struct RpcError {
  int code = kInternalError;
  std::string message;
  Json data;  // null when absent
};
base::Error NewError(int code, std::string message, Json data = nullptr);
// The "error" member for a failure: an RpcError detail anywhere in the chain keeps its code and
// data (with the outer message); any other error is an internal error with its message.
Json ErrorObject(const base::Error& err);
// The error value for a received "error" member.
base::Error FromErrorObject(const Json& error);

// Message builders. A null params is left out.
Json MakeRequest(const Json& id, std::string_view method, const Json& params);
Json MakeNotification(std::string_view method, const Json& params);
Json MakeResult(const Json& id, Json result);
Json MakeError(const Json& id, const base::Error& err);

enum class Kind { kRequest, kNotification, kResponse, kInvalid };
// What a decoded message is; kInvalid for anything that is not a JSON-RPC 2.0 message.
Kind Classify(const Json& msg);

inline const base::ErrorKind kErrClosed{"jsonrpc: connection closed"};
// A line stream's message line passed its limit (64 MiB); a Conn ends with it as the cause of
// Done(), so its owner can tell it from the peer going away.
inline const base::ErrorKind kErrLineTooLong{"jsonrpc: message line too long"};

// A stream of whole messages.
class Stream {
 public:
  virtual ~Stream() = default;
  // The next message; kErrClosed at the end of the stream; the context's error when it ends.
  // A line that is not JSON is returned as a kParseError error and the stream stays usable.
  virtual base::Result<Json> Read(const base::Context& ctx) = 0;
  virtual base::Status Write(const base::Context& ctx, const Json& msg) = 0;
  // Ends both directions; pending and later reads fail with kErrClosed. Safe to call twice.
  virtual void Close() = 0;
};

// Two connected in-memory ends: what one writes, the other reads. Closing either end closes both.
std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> Pipe();

// Newline-delimited JSON over two file descriptors (a child's standard output and input, a
// socket). The stream owns the descriptors and closes them on Close.
std::unique_ptr<Stream> LineStream(int read_fd, int write_fd);
// Observers of the bytes a line stream moves (a wire trace): `read` sees every chunk as it came
// from the descriptor, before it is split into lines; `write` sees each line as it was written,
// with its line feed (only the bytes that went out when a write failed part way). Each runs on
// the thread that reads or writes; `write` runs under the stream's write lock, so lines reach
// it in the order they were sent. Either may be empty.
struct LineTaps {
  std::function<void(std::string_view)> read;
  std::function<void(std::string_view)> write;
};
std::unique_ptr<Stream> LineStream(int read_fd, int write_fd, LineTaps taps);

// A peer over a stream. Incoming requests are served each on its own thread with a context that
// ends when the connection closes or the request is cancelled (CancelIncoming).
class Conn {
 public:
  using RequestHandler =
      std::function<base::Result<Json>(const base::Context&, const std::string&, const Json&)>;
  using NotificationHandler = std::function<void(const std::string&, const Json&)>;
  // Called (on the caller's thread) when a call is given up because its context ended, with
  // the request id, so the protocol can tell the other side.
  using AbandonHandler = std::function<void(const Json& id)>;

  Conn(std::unique_ptr<Stream> stream, RequestHandler on_request,
       NotificationHandler on_notification = nullptr, AbandonHandler on_abandon = nullptr);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Starts reading. Call once, after construction.
  void Start();

  // Sends a request and waits for its answer; an error answer is an error with RpcError.
  base::Result<Json> Call(const base::Context& ctx, std::string_view method, const Json& params);
  base::Status Notify(const base::Context& ctx, std::string_view method, const Json& params);
  // Cancels the context of an incoming request that is still being served.
  void CancelIncoming(const Json& id);

  // Closes the stream, fails waiting calls with kErrClosed, cancels the handlers and waits for
  // them and the reader. Safe to call twice.
  void Close();
  // Done once the stream has ended (either side closed it).
  const base::Context& Done() const { return done_; }

 private:
  struct Pending;
  void readLoop();
  void dispatch(Json msg);
  void dispatchOne(Json msg);
  void serve(Json id, std::string method, Json params, base::Context ctx);
  void reap();

  std::unique_ptr<Stream> stream_;
  RequestHandler on_request_;
  NotificationHandler on_notification_;
  AbandonHandler on_abandon_;
  base::Context done_;

  std::mutex mu_;  // guards next_id_, pending_, incoming_, workers_, closed_
  int64_t next_id_ = 1;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  std::map<std::string, base::Context> incoming_;  // by the id's JSON text
  std::vector<std::pair<std::shared_ptr<std::atomic<bool>>, std::jthread>> workers_;
  bool closed_ = false;
  std::jthread reader_;
};

}  // namespace kelpwing::jsonrpc
