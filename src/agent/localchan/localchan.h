// The local tool channel: the desktop program attaches to a chat's local channel on the server,
// announcing its local tools and instructions, receives the calls of a server-hosted turn over a
// server-sent event stream and posts each result back under its attachment id. The client keeps
// the attachment alive: a cut stream or a failed attach is retried with a doubling backoff; a
// refusal (403 or 404) ends it.
//
// A Client is run by one thread (Run); every call it receives runs on a thread of its own, so
// the executor is called from several threads at once. Ready may be read from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/thread.h"
#include "net/http.h"

namespace kelpwing::agent::localchan {

using base::Json;

// The server answered the attach with 403 or 404: this channel will never be accepted.
inline const base::ErrorKind kErrRefused{"localchan: attachment refused"};

struct Tool {
  std::string name;
  std::string description;
  Json input_schema = Json::object();
};

// What an attach announces.
struct Attach {
  std::vector<Tool> tools;
  std::string instructions;
};

// One tool call of the server's turn.
struct Call {
  std::string id;
  std::string turn;
  std::string tool;
  std::string args;  // raw JSON as the server sent it; empty when absent
};

// A tool's answer as posted back.
struct Result {
  std::string output;
  bool is_error = false;
};

// One event of the stream; the first member present is the one that counts.
struct Message {
  std::string attached;
  std::optional<Call> call;
  std::string cancel;
  std::string turn_cancelled;
};

void to_json(Json& j, const Tool& v);
void to_json(Json& j, const Attach& v);
void to_json(Json& j, const Result& v);
// An event's data as a Message; an error for data that is not such an object.
base::Result<Message> ParseMessage(std::string_view data);

// Runs the calls. Called from many threads at once.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Result Call(const base::Context& ctx, const std::string& turn, const std::string& tool,
                      const std::string& args) = 0;
  // The server cancelled this turn.
  virtual void TurnCancelled(const std::string& turn) = 0;
};

class Client {
 public:
  struct Options {
    std::string url;  // the server's agent API base ("<api base>/agent")
    std::string chat;
    std::function<std::string()> token;  // read anew for every request
    Attach attach;
    std::shared_ptr<Executor> exec;
    std::shared_ptr<net::Transport> http;  // the default transport when null
    std::chrono::milliseconds backoff{0};  // first retry delay; 2 s when zero
    std::function<void()> on_ready;        // called once, at the first successful attach
    base::ThreadStarter start_thread;      // starts a call's thread; base::StartThread when empty
  };
  explicit Client(Options options);

  // Keeps the attachment alive until the context ends (its error is returned) or the server
  // refuses the attach (kErrRefused).
  base::Status Run(const base::Context& ctx);

  // Whether an attach of this client has succeeded once.
  bool Ready() const { return ready_.load(); }

 private:
  struct Attempt {
    bool attached = false;
    bool refused = false;
    base::Status status;
  };
  Attempt attachOnce(const base::Context& ctx);
  void postResult(const base::Context& ctx, const std::string& attachment,
                  const std::string& call_id, const Result& result);

  Options o_;
  std::string base_;  // o_.url without trailing slashes
  std::atomic<bool> ready_{false};
  std::once_flag ready_once_;
};

// The longest wait between two attaches.
inline constexpr std::chrono::seconds kMaxBackoff{30};

}  // namespace kelpwing::agent::localchan
