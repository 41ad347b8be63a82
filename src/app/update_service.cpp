#include "app/update_service.h"

#include <fmt/format.h>

#include "base/defer.h"
#include "base/log.h"
#include "base/thread.h"
#include "desktop/update/layout.h"

namespace kelpwing::app {

using base::Json;

void to_json(Json& j, const UpdateState& s) {
  j = Json{{"supported", s.supported},
           {"currentVersion", s.current_version},
           {"availableVersion", s.available_version},
           {"notes", s.notes},
           {"status", s.status},
           {"sizeBytes", s.size_bytes},
           {"downloaded", s.downloaded},
           {"error", s.error}};
}

UpdateOptions DefaultUpdateOptions() {
  return UpdateOptions{
      .current_version = std::string(update::Version()),
      .manifest_url = update::DefaultManifestURL(),
      .make_updater = nullptr,
      .restart_args = {},
  };
}

UpdateService::UpdateService(UpdateOptions options) : options_(std::move(options)) {
  state_.current_version = options_.current_version;
}

UpdateService::~UpdateService() {
  Shutdown();
  if (poller_.joinable()) poller_.join();
  std::lock_guard lock(install_mu_);
  if (install_.joinable()) install_.join();
}

void UpdateService::Start(shell::Shell* app) {
  app_.store(app);
  auto source = update::ManifestSource::New(options_.manifest_url);
  if (!source) {
    base::log::Line(fmt::format("обновления выключены: {}", source.error().Message()));
    return;
  }
  update::Config config{
      .current_version = options_.current_version,
      .public_key_pem = update::BuiltInKey(),
      .restart_args = options_.restart_args,
      .quit =
          [this] {
            if (shell::Shell* a = app_.load()) a->Quit();
          },
  };
  // Only one of the two branches runs, so config is moved once.
  auto made = options_.make_updater ? options_.make_updater(std::move(*source), std::move(config))
                                    // cppcheck-suppress accessMoved
                                    : update::New(std::move(*source), std::move(config));
  if (!made) {
    base::log::Line(fmt::format("обновления выключены: {}", made.error().Message()));
    return;
  }
  updater_ = std::move(*made);
  {
    std::lock_guard lock(mu_);
    state_.supported = true;
  }
  updater_->OnEvent([this](const update::Event& e) { handle(e); });
  auto thread = base::StartThread([this] { poll(); });
  if (!thread) {
    base::log::Line(fmt::format("проверка обновлений: {}", thread.error().Message()));
    return;
  }
  poller_ = std::move(*thread);
}

void UpdateService::handle(const update::Event& e) {
  using K = update::Event::Kind;
  auto take_release = [&e](UpdateState& s) {
    if (!e.release) return;
    s.available_version = e.release->version;
    s.notes = e.release->notes;
    s.size_bytes = e.release->size;
    s.error.clear();
  };
  switch (e.kind) {
    case K::kCheckStarted:
      publish();
      break;
    case K::kAvailable:
    case K::kDownloadStarted:
    case K::kDownloadComplete:
    case K::kVerifying:
    case K::kInstalling:
    case K::kReady:
      publish(take_release);
      break;
    case K::kNoUpdate:
      publish([](UpdateState& s) {
        s.available_version.clear();
        s.notes.clear();
        s.size_bytes = 0;
        s.downloaded = 0;
        s.error.clear();
      });
      break;
    case K::kProgress:
      publish([&e](UpdateState& s) {
        if (!e.progress) return;
        s.downloaded = e.progress->written;
        if (e.progress->total > 0) s.size_bytes = e.progress->total;
      });
      break;
    case K::kError:
      if (e.error) {
        failed(*e.error);
      } else {
        publish();
      }
      break;
  }
}

void UpdateService::publish(const std::function<void(UpdateState&)>& change) {
  {
    std::lock_guard lock(mu_);
    if (change) change(state_);
    if (updater_) state_.status = updater_->StateName();
  }
  if (shell::Shell* app = app_.load()) app->Emit("update", nullptr);
}

void UpdateService::failed(const std::string& message) {
  base::log::Line(fmt::format("обновление: {}", message));
  publish([&message](UpdateState& s) { s.error = message; });
}

void UpdateService::poll() {
  auto wait = options_.first_check;
  for (;;) {
    if (stop_.WaitFor(wait)) return;
    wait = options_.interval;
    std::string state = updater_->StateName();
    if (state == "ready" || state == "verifying" || state == "installing" ||
        state == "downloading") {
      continue;
    }
    if (auto found = updater_->Check(stop_); !found) {
      base::log::Line(fmt::format("проверка обновлений: {}", found.error().Message()));
      publish([](UpdateState& s) { s.error.clear(); });
    }
  }
}

UpdateState UpdateService::State() {
  std::lock_guard lock(mu_);
  if (updater_) state_.status = updater_->StateName();
  return state_;
}

void UpdateService::Install() {
  if (!updater_) return;
  std::lock_guard lock(install_mu_);
  // One install at a time: a call while one runs does nothing; a finished one is joined here
  // (it has already ended, so this does not wait).
  if (installing_.exchange(true)) return;
  if (install_.joinable()) install_.join();
  auto thread = base::StartThread([this] {
    base::Defer done([this] { installing_.store(false); });
    if (updater_->StateName() != "available") {
      auto found = updater_->Check(stop_);
      if (!found) {
        failed(found.error().Message());
        return;
      }
      if (!found->has_value()) return;
    }
    if (auto st = updater_->DownloadAndInstall(stop_); !st) failed(st.error().Message());
  });
  if (!thread) {
    installing_.store(false);
    failed(thread.error().Message());
    return;
  }
  install_ = std::move(*thread);
}

base::Status UpdateService::Restart() {
  if (!updater_) return {};
  return updater_->Restart();
}

base::Status UpdateService::RestartIfAsked() {
  if (!updater_) return {};
  return updater_->RestartIfAsked();
}

void UpdateService::Shutdown() {
  std::call_once(stop_once_, [this] { stop_.Cancel(); });
}

shell::Service UpdateService::Bind() {
  shell::Service svc{.name = "UpdateService", .methods = {}};
  svc.Bind("State", [this](const base::Context&, const Json&) -> base::Result<Json> {
    return Json(State());
  });
  svc.Bind("Install", [this](const base::Context&, const Json&) -> base::Result<Json> {
    Install();
    return Json(nullptr);
  });
  svc.Bind("Restart", [this](const base::Context&, const Json&) -> base::Result<Json> {
    if (auto st = Restart(); !st) return std::unexpected(st.error());
    return Json(nullptr);
  });
  return svc;
}

}  // namespace kelpwing::app
