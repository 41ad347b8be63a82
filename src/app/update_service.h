// UpdateService: the page's view of the program's updater. Start configures the updater (a
// failure leaves updates off), mirrors its events into the update state record and tells the
// page with the window event "update" (no data) after every change; a poller checks 15 seconds
// after start and then every six hours, skipping while an update is under way. Install runs in
// the background; Restart closes the window and starts the installed program.
//
// Threads: updater events come on the updater's working threads, the poller has its own, page
// calls come from the shell's workers. One lock guards the state; the event is sent after it is
// released. Shutdown (also run by the destructor) stops the poller once and waits for it and
// for a running install.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/shell/shell.h"
#include "desktop/update/update.h"

namespace kelpwing::app {

struct UpdateState {
  bool supported = false;
  std::string current_version;
  std::string available_version;
  std::string notes;
  std::string status;
  int64_t size_bytes = 0;
  int64_t downloaded = 0;
  std::string error;
};
// {"supported", "currentVersion", "availableVersion", "notes", "status", "sizeBytes",
//  "downloaded", "error"}
void to_json(base::Json& j, const UpdateState& s);

struct UpdateOptions {
  std::string current_version;
  std::string manifest_url;
  // Makes the updater; none: update::New with the built-in key.
  std::function<base::Result<std::unique_ptr<update::Updater>>(update::ManifestSource,
                                                               update::Config)>
      make_updater;
  std::vector<std::string> restart_args;
  std::chrono::milliseconds first_check{15000};
  std::chrono::milliseconds interval{std::chrono::hours(6)};
};
UpdateOptions DefaultUpdateOptions();

class UpdateService {
 public:
  explicit UpdateService(UpdateOptions options = DefaultUpdateOptions());
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  void Start(shell::Shell* app);
  UpdateState State();
  void Install();
  base::Status Restart();
  void Shutdown();
  // After the window closed: starts the installed program when a restart was asked for (returns
  // only when none was, or that failed).
  base::Status RestartIfAsked();

  shell::Service Bind();

 private:
  void handle(const update::Event& e);
  void publish(const std::function<void(UpdateState&)>& change = nullptr);
  void failed(const std::string& message);
  void poll();

  UpdateOptions options_;
  std::atomic<shell::Shell*> app_{nullptr};
  std::shared_ptr<update::Updater> updater_;  // set once by Start, before any thread reads it
  base::Context stop_ = base::Context::Background().WithCancel();
  std::once_flag stop_once_;
  std::mutex mu_;  // guards state_
  UpdateState state_;
  std::jthread poller_;
  std::mutex install_mu_;  // guards install_
  std::jthread install_;
  std::atomic<bool> installing_{false};  // an install's thread runs
};

}  // namespace kelpwing::app
