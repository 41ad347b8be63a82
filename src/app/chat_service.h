// ChatService: the page's chats in the three turn modes and its access to the local data. Each
// mode keeps one object per chat (thread) id: a live agent chat (an external coding agent over
// ACP, run by chat::Run on a thread of its own and fed through its dispatcher), the local tools
// of a server-hosted turn (attached to the server's local channel) and a local agent (own-key
// turns hosted here). Every event of a chat goes to the page as the window event "chat:" + thread
// id. The service also reads and deletes local columns, exports a board for the companion tool
// and imports its findings through file dialogs, and closes everything at shutdown.
//
// Threads: the shell calls the methods from its worker threads at once. One lock guards the three
// maps (and the list of finished chats still to be joined); opening, closing, waiting, dialogs and
// store access happen outside it. No method waits on the network longer than its session's own
// opening asks (OpenLocalTools waits up to the channel's first attach, StartLocalTurn and
// FollowLocalTurn for the server's answer); OpenChat and SendTurn return at once.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/chat/builtintools.h"
#include "desktop/chat/localagent.h"
#include "desktop/localstore/localstore.h"
#include "desktop/shell/shell.h"
#include "desktop/social/social.h"
#include "desktop/socialimport/socialimport.h"
#include "net/curl.h"

namespace kelpwing::chrome {
class Chrome;
}

namespace kelpwing::app {

// Fixed answers of the service.
inline constexpr std::string_view kNoThreadID = "не передан thread_id";
inline constexpr std::string_view kThreadIDRequired = "thread_id required";
inline constexpr std::string_view kChatNotRunning = "чат не запущен";
inline constexpr std::string_view kAppNotReady = "приложение ещё не готово";
inline constexpr std::string_view kNoSocialLinks =
    "ни у одной строки нет ссылки на Telegram, Instagram или VK";
inline constexpr std::string_view kNoBoard = "таблица не выбрана";

// The agents ListAgents reports, in this order.
inline constexpr std::string_view kListedAgents[] = {"claude", "codex"};

struct ChatServiceOptions {
  // The browser of every chat; the process's own Chrome connection holder when null.
  std::shared_ptr<social::Browser> browser;
  // Transport settings of own-key model requests (tests give their gateway's CA file here).
  net::CurlOptions model_http;
  // The local channel's first retry delay (0: its default) and how long OpenLocalTools waits
  // for the first attach.
  std::chrono::milliseconds channel_backoff{0};
  std::chrono::milliseconds channel_wait{10000};
  // The own-key turn host's lease renewal interval (0: its default).
  std::chrono::milliseconds renew_every{0};
};

// The user's text for a turn error: a coded or backend error becomes the text table's entry for
// its code ("default" when the code has none) as a plain error; any other error stays as it is.
base::Error userError(const base::Error& err);

// The suggested name of the companion tool's input file: the board name with "/", "\", ":" and
// every character below code 32 replaced by "_", then " - grelkin.csv"; "grelkin.csv" for no name.
std::string exportFileName(std::string_view board_name);

class ChatService {
 public:
  explicit ChatService(ChatServiceOptions options = {});
  // Shutdown, then the Chrome connection is closed.
  ~ChatService();
  ChatService(const ChatService&) = delete;
  ChatService& operator=(const ChatService&) = delete;

  void SetApplication(shell::Shell* app);

  // Agent mode.
  base::Status OpenChat(const std::string& thread_id, const std::string& board_id,
                        const std::string& agent, const std::string& token,
                        const std::string& base_url, const std::string& instructions,
                        const std::string& vk_token);
  base::Status SendTurn(const std::string& thread_id, std::string text, std::string token);
  void CancelTurn(const std::string& thread_id);
  void AnswerPermission(const std::string& thread_id, const std::string& request_id,
                        const std::string& option_id);
  void CloseChat(const std::string& thread_id);
  // One status record per agent of kListedAgents.
  static base::Json ListAgents();
  std::pair<std::string, base::Status> InstallAgent(const base::Context& ctx,
                                                    const std::string& agent);

  // Server mode: the attached flag.
  base::Result<bool> OpenLocalTools(const std::string& thread_id, const std::string& board_id,
                                    const std::string& base_url, const std::string& agent_url,
                                    const std::string& token, const std::string& vk_token);
  void SetLocalToken(const std::string& thread_id, const std::string& token);
  void CancelLocalTools(const std::string& thread_id);
  void CloseLocalTools(const std::string& thread_id);

  // Own-key mode.
  base::Status OpenLocalAgent(const std::string& thread_id, const std::string& board_id,
                              const std::string& base_url, const std::string& token,
                              const std::string& vk_token);
  base::Status StartLocalTurn(const std::string& thread_id, const std::string& text,
                              const std::string& token, const chat::Choice& choice);
  // "local", "server" or "done".
  base::Result<std::string> FollowLocalTurn(const std::string& thread_id,
                                            const std::string& turn_id, const std::string& token,
                                            const chat::Choice& choice);
  void CancelLocalTurn(const std::string& thread_id);
  void CloseLocalAgent(const std::string& thread_id);

  // Local data (chat_service_local.cpp): the store is opened for the one call.
  base::Result<std::vector<localstore::Cell>> LocalCells(const std::string& board_id);
  base::Result<std::vector<localstore::Column>> LocalColumns(const std::string& board_id);
  base::Status DeleteLocalColumn(const std::string& board_id, const std::string& column_key);
  // The saved file's path; empty when the user cancelled.
  base::Result<std::string> ExportSocialInput(const std::string& board_name,
                                              const std::vector<socialimport::BoardRow>& rows);
  // None when the user chose no file.
  base::Result<std::optional<socialimport::Summary>> ImportSocialResults(
      const std::string& board_id, const std::vector<socialimport::BoardRow>& rows);

  // Closes every live agent chat, then every local tools session, then every local agent.
  void Shutdown();
  // Closes the process's Chrome connection (the last step of the window's shutdown).
  void CloseBrowser();

  // The methods under the name the page calls ("ChatService").
  shell::Service Bind();

 private:
  struct LiveChat;
  // Joins the agent chats whose sessions ended by themselves.
  void reapEnded();
  // Closes a chat's turn queue, cancels its session and waits for the session to end.
  static void closeLive(LiveChat& chat);

  ChatServiceOptions options_;
  std::shared_ptr<chrome::Chrome> chrome_;  // null when the options gave a browser
  std::shared_ptr<social::Browser> browser_;
  std::atomic<shell::Shell*> app_{nullptr};

  std::mutex mu_;  // guards the four fields below
  std::map<std::string, std::shared_ptr<LiveChat>, std::less<>> live_;
  std::map<std::string, std::shared_ptr<chat::LocalTools>, std::less<>> local_;
  std::map<std::string, std::shared_ptr<chat::LocalAgent>, std::less<>> agents_;
  std::vector<std::shared_ptr<LiveChat>> ended_;  // left the map by themselves, not yet joined
};

}  // namespace kelpwing::app
