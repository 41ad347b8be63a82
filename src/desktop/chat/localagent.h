// The local agent session of a chat: turns on the user's own model key (BYOK) that the server
// records and this machine runs. LocalAgent starts such a turn on the server, hosts it here with
// the turn host (the server's MCP tools plus this chat's local tools, run in this process),
// follows a turn that is already running, and cancels or closes it. Events of the turn go to the
// chat's emitter; the end of every hosted turn is the status "local_turn_end".
//
// Start, Follow, Cancel and Close may be called from any thread at once (the shell's workers);
// at most one turn of the chat runs here at a time, on a thread of its own. Close is called once,
// last; it waits for the running turn to stop.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "agent/events/events.h"
#include "agent/turn/turn.h"
#include "api/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/thread.h"
#include "desktop/chat/builtintools.h"
#include "net/curl.h"

namespace kelpwing::chat {

// Fixed answers of Start and Follow, shown to the user as they are.
inline constexpr std::string_view kChatBusy = "Чат уже выполняет запрос.";
inline constexpr std::string_view kServerTurnRunning =
    "В этом чате идёт ход на ИИ сервера; дождитесь его конца или переключитесь на ИИ сервера.";
inline constexpr std::string_view kTurnJustEnded =
    "Предыдущий ход только что закончился; отправьте сообщение ещё раз.";
inline constexpr std::string_view kTakingOverTurn =
    "В этом чате уже шёл ход — продолжаю его. Отправьте сообщение после него.";
// Followed by the system's reason.
inline constexpr std::string_view kTurnNotStarted = "Не удалось запустить ход: ";

// The user's own-key settings for a turn. The key and the proxy credentials are secrets: they
// never appear in String() or in any log line.
struct Choice {
  std::string model;
  std::string reasoning_effort;
  std::string instructions;
  std::string key;
  std::string gateway;  // a provider-compatible base URL; OpenAI when empty
  std::string proxy;
  std::string proxy_user;
  std::string proxy_password;
  // "model=<model> effort=<effort>".
  std::string String() const;
};
void from_json(const base::Json& j, Choice& c);

// This process's name as a turn's lease owner: "desktop-" and 12 lowercase hex digits.
const std::string& HostID();

struct LocalAgentOptions {
  std::string thread;  // the chat id
  std::string board_id;
  std::string api_base;  // the server's base URL; the default when empty
  std::string token;
  std::string vk_token;
  std::shared_ptr<agent::events::StreamSink> events;
  std::shared_ptr<social::Browser> browser;  // null when there is no Chrome
  // Transport settings of the model requests (the proxy and the redirect rule are set per
  // turn); tests give the CA file of their HTTPS gateway here.
  net::CurlOptions model_http;
  // The turn host's renewal interval (0: its default).
  std::chrono::milliseconds renew_every{0};
  // Starts the threads of a turn (its own and the lease renewal's); base::StartThread when
  // empty. A turn whose thread the system refuses is not started here: Start and Follow fail.
  base::ThreadStarter start_thread;
};

class LocalAgent;

// Builds the chat's local tools and the agent's own server client (not bound to the chat).
base::Result<std::shared_ptr<LocalAgent>> OpenLocalAgent(LocalAgentOptions options);

class LocalAgent {
 public:
  ~LocalAgent();
  LocalAgent(const LocalAgent&) = delete;
  LocalAgent& operator=(const LocalAgent&) = delete;

  // Starts a turn with this message on the server and hosts it here; returns once it runs
  // (or, when an own-key turn of the chat was already running unhosted, once that one is taken
  // over here instead). A non-empty token replaces the one in use.
  base::Status Start(const std::string& message, const std::string& token, const Choice& choice);
  // Follows a server turn: "local" (it runs here, now or already), "server" (it runs on the
  // server's model) or "done".
  base::Result<std::string> Follow(const std::string& turn_id, const std::string& token,
                                   const Choice& choice);
  // Stops the running local tool call and cancels the running turn (it ends as cancelled).
  void Cancel();
  // Stops the running turn (left unfinished for the next host), waits for it, closes the tools.
  void Close();

 private:
  struct Run {
    std::string turn;
    base::Context ctx;   // the turn's context, cancelled with a cause
    base::Context done;  // cancelled once the host has returned
  };

  friend base::Result<std::shared_ptr<LocalAgent>> OpenLocalAgent(LocalAgentOptions options);
  explicit LocalAgent(LocalAgentOptions options) : o_(std::move(options)) {}
  void setToken(const std::string& token);
  // Hosts the turn on a thread of its own: kChatBusy when a turn runs or the agent is closed,
  // kTurnNotStarted when no thread starts (the turn stays on the server for a later host).
  // `as_started`: the turn as the server started it, when this program started it.
  base::Status start(const std::string& turn_id, const Choice& choice,
                     const api::Turn* as_started = nullptr);
  agent::turn::Host host(const Choice& choice);
  agent::turn::LocalTools local(const std::string& turn_id,
                                const std::vector<std::string>& skip) const;

  const LocalAgentOptions o_;
  std::string api_url_;
  std::shared_ptr<api::Client> api_;
  std::shared_ptr<BuiltinTools> tools_;
  // The chat's MCP session, kept from one turn to the next.
  std::shared_ptr<agent::turn::McpSessions> sessions_ =
      std::make_shared<agent::turn::McpSessions>();
  // Ends with Close: server calls of Start and Follow do not outlive the agent.
  base::Context life_ = base::Context::Background().WithCancel();

  std::mutex mu_;  // guards run_ and closed_
  std::optional<Run> run_;
  bool closed_ = false;
  std::mutex worker_mu_;  // guards worker_
  std::jthread worker_;   // the thread of the latest turn
  std::jthread warm_;     // connects the chat's MCP session as the agent opens
};

}  // namespace kelpwing::chat
