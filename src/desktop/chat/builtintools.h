// The local tools of a chat as the turns see them. BuiltinTools is an MCP client connected in
// memory to the chat's local tools server (private columns, local exports, social collection):
// it runs one call at a time per chat, keeps the current turn so that a cancelled turn's new
// local columns can be rolled back, and can stop running calls. LocalTools serves the same tools
// to a server-hosted turn through the chat's local channel (OpenLocalTools).
//
// BuiltinTools and LocalTools may be called from any thread; calls of one chat wait for each
// other (in the order they get the call lock). Close may be called from any thread once; no call
// may start after it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent/events/events.h"
#include "agent/localchan/localchan.h"
#include "api/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread.h"
#include "desktop/localstore/localstore.h"
#include "desktop/localtools/localtools.h"
#include "desktop/social/social.h"
#include "mcp/mcp.h"
#include "net/http.h"

namespace kelpwing::chat {

// Texts of a call's answer.
inline constexpr std::string_view kStopped = "Остановлено.";

// What a chat's local tools are built from.
struct BuiltinOptions {
  std::string chat_id;
  std::string board_id;
  std::string api_base;  // the server's API base URL
  std::string token;
  std::string vk_token;
  std::shared_ptr<agent::events::StatusSink> emit;  // may be null
  std::shared_ptr<social::Browser> browser;         // null when there is no Chrome
  // Starts the tools' threads (the in-memory server's, the local channel's); base::StartThread
  // when empty. Tools whose thread the system refuses do not open.
  base::ThreadStarter start_thread;
};

class BuiltinTools : public agent::localchan::Executor {
 public:
  // Opens the local store at its default place, builds the chat's backend client, filler and
  // local tools state, and connects to the local tools server in memory.
  static base::Result<std::shared_ptr<BuiltinTools>> Open(BuiltinOptions options);
  ~BuiltinTools() override;
  BuiltinTools(const BuiltinTools&) = delete;
  BuiltinTools& operator=(const BuiltinTools&) = delete;

  // The tools as announced on the channel, and the fixed instructions about them.
  base::Result<std::pair<std::vector<agent::localchan::Tool>, std::string>> Describe(
      const base::Context& ctx);
  // One call; a new turn id starts a new turn record. Failures are answers with the error flag.
  agent::localchan::Result Call(const base::Context& ctx, const std::string& turn,
                                const std::string& tool, const std::string& args) override;
  // Undoes the turn's new local columns (after a running call ends) when it is the current one.
  void TurnCancelled(const std::string& turn) override;
  // Stops the running calls (they answer "Остановлено."); later calls run normally.
  void Cancel();
  // Cancel, stop the server, close the session, then the store. Safe to call twice.
  void Close();
  void SetToken(std::string token);
  std::string Token() const;

 private:
  BuiltinTools() = default;

  std::shared_ptr<api::Client> api_;
  std::shared_ptr<localstore::Store> store_;
  std::shared_ptr<localtools::State> state_;
  std::unique_ptr<mcp::Client> session_;
  base::Context server_ctx_ = base::Context::Background().WithCancel();
  std::jthread server_;

  std::mutex call_mu_;  // held for a whole call; guards closed_
  bool closed_ = false;
  std::mutex state_mu_;  // guards turn_ and stop_
  std::string turn_;
  base::Context stop_ = base::Context::Background().WithCancel();
};

// The fixed instructions announced with the local tools.
const std::string& Instructions();

struct LocalToolsOptions {
  BuiltinOptions builtin;
  std::string agent_url;                  // the server's agent API base ("<api base>/agent")
  std::shared_ptr<net::Transport> http;   // the default transport when null
  std::chrono::milliseconds backoff{0};   // the channel's first retry delay; 2 s when zero
  std::chrono::milliseconds wait{10000};  // how long OpenLocalTools waits for the first attach
};

// A chat's local tools served to server-hosted turns over the local channel.
class LocalTools {
 public:
  ~LocalTools();
  LocalTools(const LocalTools&) = delete;
  LocalTools& operator=(const LocalTools&) = delete;

  base::Result<std::pair<std::vector<agent::localchan::Tool>, std::string>> Describe(
      const base::Context& ctx) {
    return tools_->Describe(ctx);
  }
  agent::localchan::Result Call(const base::Context& ctx, const std::string& turn,
                                const std::string& tool, const std::string& args) {
    return tools_->Call(ctx, turn, tool, args);
  }
  void TurnCancelled(const std::string& turn) { tools_->TurnCancelled(turn); }
  void Cancel() { tools_->Cancel(); }
  void SetToken(std::string token) { tools_->SetToken(std::move(token)); }
  // Ends the channel (waiting for it), then closes the tools. Safe to call twice.
  void Close();

 private:
  friend base::Result<std::pair<std::unique_ptr<LocalTools>, bool>> OpenLocalTools(
      LocalToolsOptions options);
  LocalTools() = default;

  std::shared_ptr<BuiltinTools> tools_;
  base::Context run_ctx_ = base::Context::Background().WithCancel();
  std::jthread run_;
};

// Builds the tools, attaches them to the chat's local channel and waits for the first attach:
// (tools, true) once attached; (tools, false) when the wait ran out (the channel keeps trying);
// an error when the tools cannot be built or the server refuses the channel meanwhile.
base::Result<std::pair<std::unique_ptr<LocalTools>, bool>> OpenLocalTools(
    LocalToolsOptions options);

}  // namespace kelpwing::chat
