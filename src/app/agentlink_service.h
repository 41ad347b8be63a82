// AgentLinkService: the page's agent link panel. It reports whether Claude Code and Codex are
// connected to the Kelpwing server and to the companion tool grelkin, connects one on request
// (after which the companion tool is checked again), and keeps grelkin at the pinned version:
// one check at a time runs in the background, and the window event "agentlink" (no data) is
// sent when a check starts and when it ends, so the page reads the state again.
//
// Threads: the shell calls the methods from its worker threads at once. One lock guards the
// grelkin state; another the check's thread object only. Syncs, connections, agent programs and
// events run outside both. SetApplication is called once at start, before the page can call;
// Shutdown (also run by the destructor) cancels a running check and waits for it.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/agentlink/agentlink.h"
#include "desktop/shell/shell.h"

namespace kelpwing::app {

// What the page reads about the companion tool: the last completed check's sync record, whether
// a check runs, and the last check's failure (empty when it succeeded).
struct GrelkinState {
  agentlink::Sync sync;
  bool checking = false;
  std::string error;
};
// {"installed", "version", "updated_from", "checking", "error"}
void to_json(base::Json& j, const GrelkinState& s);

class AgentLinkService {
 public:
  explicit AgentLinkService(agentlink::Settings settings = agentlink::DefaultSettings());
  ~AgentLinkService();
  AgentLinkService(const AgentLinkService&) = delete;
  AgentLinkService& operator=(const AgentLinkService&) = delete;

  void SetApplication(shell::Shell* app);

  GrelkinState Grelkin();
  // Starts a check in the background unless one runs.
  void RetryGrelkin();
  std::vector<agentlink::Status> AgentStatuses(const base::Context& ctx);
  // Connects an agent; needs the sign-in (base URL and token). A check follows whatever happened.
  agentlink::Messages ConnectAgent(const base::Context& ctx, std::string_view kind,
                                   std::string_view base_url, std::string_view token,
                                   std::string_view workspace);
  void Shutdown();

  // The methods under the name the page calls ("AgentLinkService").
  shell::Service Bind();

 private:
  void check();
  void emit();

  agentlink::Linker linker_;
  std::atomic<shell::Shell*> app_{nullptr};
  base::Context stop_ = base::Context::Background().WithCancel();
  std::mutex mu_;  // guards state_
  GrelkinState state_;
  std::mutex thread_mu_;  // guards check_
  std::jthread check_;
};

}  // namespace kelpwing::app
