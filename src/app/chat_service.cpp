#include "app/chat_service.h"

#include <utility>

#include "agent/acp/registry.h"
#include "agent/dispatcher/dispatcher.h"
#include "agent/turn/turn.h"
#include "api/client.h"
#include "app/window_emitter.h"
#include "base/event.h"
#include "base/thread.h"
#include "contracts/agent/texts.h"
#include "desktop/chat/agentchat.h"
#include "desktop/chrome/chrome.h"

namespace kelpwing::app {

using base::Fail;
using base::Json;

// One agent chat: its dispatcher, its emitter, the context of its session and the signal that
// the session has ended. The session runs on `session`, the queued turns' hand-overs on
// `pushers`; both are joined (session first) before the dispatcher and emitter go.
struct ChatService::LiveChat {
  LiveChat(std::string token, shell::Shell* app, std::string_view thread_id)
      : disp(std::move(token)), events(app, thread_id) {}
  ~LiveChat() {
    if (session.joinable()) session.join();
    disp.End();  // releases hand-overs that no session will take
    std::lock_guard lock(push_mu);
    pushers.clear();
  }

  // Starts a hand-over of one turn; threads whose hand-over is over are joined first.
  base::Status push(std::string text) {
    std::vector<Pusher> over;
    std::lock_guard lock(push_mu);
    std::erase_if(pushers, [&over](Pusher& p) {
      if (!p.done->load()) return false;
      over.push_back(std::move(p));
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto t = base::StartThread([this, done, text = std::move(text)]() mutable {
      (void)disp.PushTurn(std::move(text));  // a closed queue drops the turn
      done->store(true);
    });
    if (!t) return Fail(t.error());
    pushers.push_back(Pusher{std::move(*t), std::move(done)});
    return {};
  }

  struct Pusher {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  agent::dispatcher::Dispatcher disp;
  WindowEmitter events;
  base::Context ctx = base::Context::Background().WithCancel();
  base::Event done;    // set once the session's thread has ended
  std::mutex push_mu;  // guards pushers
  std::vector<Pusher> pushers;
  std::jthread session;
};

base::Error userError(const base::Error& err) {
  if (base::As<base::CodedError>(err) == nullptr && base::As<api::Error>(err) == nullptr) {
    return err;
  }
  return base::Error(contracts::agent::Texts().Error(agent::turn::ErrorCode(err)));
}

ChatService::ChatService(ChatServiceOptions options) : options_(std::move(options)) {
  browser_ = options_.browser;
  if (!browser_) {
    chrome_ = std::make_shared<chrome::Chrome>();
    browser_ = social::ChromeBrowser(chrome_);
  }
}

ChatService::~ChatService() {
  Shutdown();
  reapEnded();
  CloseBrowser();
}

void ChatService::SetApplication(shell::Shell* app) { app_.store(app); }

void ChatService::CloseBrowser() {
  if (chrome_) chrome_->Close();
}

void ChatService::reapEnded() {
  std::vector<std::shared_ptr<LiveChat>> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
  }
  ended.clear();  // joins their threads, which have nothing left but to return
}

// ---- Agent mode ----

base::Status ChatService::OpenChat(const std::string& thread_id, const std::string& board_id,
                                   const std::string& agent, const std::string& token,
                                   const std::string& base_url, const std::string& instructions,
                                   const std::string& vk_token) {
  if (thread_id.empty()) return Fail(std::string(kNoThreadID));
  CloseChat(thread_id);
  reapEnded();

  auto chat = std::make_shared<LiveChat>(token, app_.load(), thread_id);
  chat::Request req{.thread_id = thread_id,
                    .dataset_id = board_id,
                    .agent = agent,
                    .model = {},
                    .auth_token = token,
                    .base_url = base_url,
                    .user_instructions = instructions,
                    .vk_access_token = vk_token,
                    .message = {},
                    .agent_env = {}};
  std::shared_ptr<LiveChat> replaced;
  {
    std::lock_guard lock(mu_);
    replaced = std::exchange(live_[thread_id], chat);  // another open of this thread won the race
  }
  if (replaced) closeLive(*replaced);
  LiveChat* self = chat.get();
  auto t = base::StartThread([this, self, thread_id, req = std::move(req)] {
    base::Status st = chat::Run(self->ctx, self->events, self->disp, browser_, req);
    if (!st) {
      std::lock_guard lock(mu_);
      if (auto it = live_.find(thread_id); it != live_.end() && it->second.get() == self) {
        ended_.push_back(std::move(it->second));
        live_.erase(it);
      }
    }
    // Turns still on their way are dropped: nothing will take them.
    self->disp.End();
    self->ctx.Cancel();
    self->done.Set();
  });
  if (!t) {
    {
      std::lock_guard lock(mu_);
      if (auto it = live_.find(thread_id); it != live_.end() && it->second == chat) live_.erase(it);
    }
    // A close that found it meanwhile waits for this.
    chat->disp.End();
    chat->ctx.Cancel();
    chat->done.Set();
    return Fail(t.error());
  }
  // `chat` keeps the object alive until its thread is in place, even if the session has
  // already ended and left the map.
  chat->session = std::move(*t);
  return {};
}

base::Status ChatService::SendTurn(const std::string& thread_id, std::string text,
                                   std::string token) {
  std::shared_ptr<LiveChat> chat;
  {
    std::lock_guard lock(mu_);
    if (auto it = live_.find(thread_id); it != live_.end()) chat = it->second;
  }
  // A session that has ended takes no more turns: the turn would wait for nothing.
  if (!chat || chat->done.IsSet()) return Fail(std::string(kChatNotRunning));
  chat->disp.SetToken(std::move(token));
  return chat->push(std::move(text));
}

void ChatService::CancelTurn(const std::string& thread_id) {
  std::shared_ptr<LiveChat> chat;
  {
    std::lock_guard lock(mu_);
    if (auto it = live_.find(thread_id); it != live_.end()) chat = it->second;
  }
  if (chat) chat->disp.Cancel();
}

void ChatService::AnswerPermission(const std::string& thread_id, const std::string& request_id,
                                   const std::string& option_id) {
  std::shared_ptr<LiveChat> chat;
  {
    std::lock_guard lock(mu_);
    if (auto it = live_.find(thread_id); it != live_.end()) chat = it->second;
  }
  if (chat) chat->disp.Reply(request_id, option_id);
}

void ChatService::CloseChat(const std::string& thread_id) {
  std::shared_ptr<LiveChat> chat;
  {
    std::lock_guard lock(mu_);
    if (auto it = live_.find(thread_id); it != live_.end()) {
      chat = std::move(it->second);
      live_.erase(it);
    }
  }
  if (chat) closeLive(*chat);
}

void ChatService::closeLive(LiveChat& chat) {
  chat.disp.End();
  chat.ctx.Cancel();
  chat.done.Wait();
}

Json ChatService::ListAgents() {
  Json agents = Json::array();
  for (std::string_view kind : kListedAgents) agents.push_back(agent::acp::StatusOf(kind));
  return agents;
}

std::pair<std::string, base::Status> ChatService::InstallAgent(const base::Context& ctx,
                                                               const std::string& agent) {
  return agent::acp::Install(ctx, agent);
}

// ---- Server mode ----

base::Result<bool> ChatService::OpenLocalTools(
    const std::string& thread_id, const std::string& board_id, const std::string& base_url,
    const std::string& agent_url, const std::string& token, const std::string& vk_token) {
  if (thread_id.empty()) return Fail(std::string(kThreadIDRequired));
  CloseLocalTools(thread_id);
  auto events = std::make_shared<WindowEmitter>(app_.load(), thread_id);
  auto opened = chat::OpenLocalTools(chat::LocalToolsOptions{.builtin = {.chat_id = thread_id,
                                                                         .board_id = board_id,
                                                                         .api_base = base_url,
                                                                         .token = token,
                                                                         .vk_token = vk_token,
                                                                         .emit = events,
                                                                         .browser = browser_,
                                                                         .start_thread = {}},
                                                             .agent_url = agent_url,
                                                             .http = nullptr,
                                                             .backoff = options_.channel_backoff,
                                                             .wait = options_.channel_wait});
  if (!opened) return Fail(opened.error());
  std::shared_ptr<chat::LocalTools> tools = std::move(opened->first);
  std::shared_ptr<chat::LocalTools> replaced;
  {
    std::lock_guard lock(mu_);
    auto& slot = local_[thread_id];
    replaced = std::exchange(slot, tools);  // another open of this thread won the race
  }
  if (replaced) replaced->Close();
  return opened->second;
}

void ChatService::SetLocalToken(const std::string& thread_id, const std::string& token) {
  std::shared_ptr<chat::LocalTools> tools;
  {
    std::lock_guard lock(mu_);
    if (auto it = local_.find(thread_id); it != local_.end()) tools = it->second;
  }
  if (tools) tools->SetToken(token);
}

void ChatService::CancelLocalTools(const std::string& thread_id) {
  std::shared_ptr<chat::LocalTools> tools;
  {
    std::lock_guard lock(mu_);
    if (auto it = local_.find(thread_id); it != local_.end()) tools = it->second;
  }
  if (tools) tools->Cancel();
}

void ChatService::CloseLocalTools(const std::string& thread_id) {
  std::shared_ptr<chat::LocalTools> tools;
  {
    std::lock_guard lock(mu_);
    if (auto it = local_.find(thread_id); it != local_.end()) {
      tools = std::move(it->second);
      local_.erase(it);
    }
  }
  if (tools) tools->Close();
}

// ---- Own-key mode ----

base::Status ChatService::OpenLocalAgent(const std::string& thread_id, const std::string& board_id,
                                         const std::string& base_url, const std::string& token,
                                         const std::string& vk_token) {
  if (thread_id.empty()) return Fail(std::string(kThreadIDRequired));
  CloseLocalAgent(thread_id);
  auto opened = chat::OpenLocalAgent(
      chat::LocalAgentOptions{.thread = thread_id,
                              .board_id = board_id,
                              .api_base = base_url,
                              .token = token,
                              .vk_token = vk_token,
                              .events = std::make_shared<WindowEmitter>(app_.load(), thread_id),
                              .browser = browser_,
                              .model_http = options_.model_http,
                              .renew_every = options_.renew_every,
                              .start_thread = {}});
  if (!opened) return Fail(opened.error());
  std::shared_ptr<chat::LocalAgent> replaced;
  {
    std::lock_guard lock(mu_);
    replaced = std::exchange(agents_[thread_id], *opened);
  }
  if (replaced) replaced->Close();
  return {};
}

base::Status ChatService::StartLocalTurn(const std::string& thread_id, const std::string& text,
                                         const std::string& token, const chat::Choice& choice) {
  std::shared_ptr<chat::LocalAgent> agent;
  {
    std::lock_guard lock(mu_);
    if (auto it = agents_.find(thread_id); it != agents_.end()) agent = it->second;
  }
  if (!agent) return Fail(std::string(kChatNotRunning));
  if (auto st = agent->Start(text, token, choice); !st) return Fail(userError(st.error()));
  return {};
}

base::Result<std::string> ChatService::FollowLocalTurn(const std::string& thread_id,
                                                       const std::string& turn_id,
                                                       const std::string& token,
                                                       const chat::Choice& choice) {
  std::shared_ptr<chat::LocalAgent> agent;
  {
    std::lock_guard lock(mu_);
    if (auto it = agents_.find(thread_id); it != agents_.end()) agent = it->second;
  }
  if (!agent) return Fail(std::string(kChatNotRunning));
  auto answer = agent->Follow(turn_id, token, choice);
  if (!answer) return Fail(userError(answer.error()));
  return answer;
}

void ChatService::CancelLocalTurn(const std::string& thread_id) {
  std::shared_ptr<chat::LocalAgent> agent;
  {
    std::lock_guard lock(mu_);
    if (auto it = agents_.find(thread_id); it != agents_.end()) agent = it->second;
  }
  if (agent) agent->Cancel();
}

void ChatService::CloseLocalAgent(const std::string& thread_id) {
  std::shared_ptr<chat::LocalAgent> agent;
  {
    std::lock_guard lock(mu_);
    if (auto it = agents_.find(thread_id); it != agents_.end()) {
      agent = std::move(it->second);
      agents_.erase(it);
    }
  }
  if (agent) agent->Close();
}

// ---- Shutdown ----

void ChatService::Shutdown() {
  auto ids = [this](const auto& map) {
    std::vector<std::string> out;
    std::lock_guard lock(mu_);
    for (const auto& [id, _] : map) out.push_back(id);
    return out;
  };
  for (const auto& id : ids(live_)) CloseChat(id);
  for (const auto& id : ids(local_)) CloseLocalTools(id);
  for (const auto& id : ids(agents_)) CloseLocalAgent(id);
}

}  // namespace kelpwing::app
