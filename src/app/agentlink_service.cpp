#include "app/agentlink_service.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/thread.h"

namespace kelpwing::app {

using base::Json;

namespace {

// The first n arguments of a page call, each a text.
base::Result<std::vector<std::string>> textArgs(const Json& args, size_t n) {
  if (!args.is_array() || args.size() < n) return base::Fail("неверные аргументы вызова");
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    if (!args[i].is_string()) return base::Fail("неверные аргументы вызова");
    out.push_back(args[i].get<std::string>());
  }
  return out;
}

}  // namespace

void to_json(Json& j, const GrelkinState& s) {
  j = Json(s.sync);
  j["checking"] = s.checking;
  j["error"] = s.error;
}

AgentLinkService::AgentLinkService(agentlink::Settings settings) : linker_(std::move(settings)) {}

AgentLinkService::~AgentLinkService() { Shutdown(); }

void AgentLinkService::SetApplication(shell::Shell* app) { app_.store(app); }

void AgentLinkService::emit() {
  if (shell::Shell* app = app_.load()) app->Emit("agentlink", nullptr);
}

GrelkinState AgentLinkService::Grelkin() {
  std::lock_guard lock(mu_);
  return state_;
}

void AgentLinkService::RetryGrelkin() {
  {
    std::lock_guard lock(mu_);
    if (state_.checking) return;
    state_.checking = true;
  }
  emit();
  // The previous check has stored its result; it may still be sending its event.
  std::jthread previous;
  {
    std::lock_guard lock(thread_mu_);
    previous = std::move(check_);
  }
  if (previous.joinable()) previous.join();
  auto thread = base::StartThread([this] { check(); });
  if (!thread) {
    {
      std::lock_guard lock(mu_);
      state_.checking = false;
      state_.error = thread.error().Message();
    }
    emit();
    return;
  }
  std::lock_guard lock(thread_mu_);
  check_ = std::move(*thread);
}

void AgentLinkService::check() {
  auto [sync, st] = linker_.SyncGrelkin(stop_);
  {
    std::lock_guard lock(mu_);
    state_.sync = sync;
    state_.checking = false;
    state_.error.clear();
    if (!st) {
      // A check cut short by the program's end is not worth a line.
      if (!stop_.Done())
        base::log::Line(fmt::format("grelkin не обновился до {}: {}", agentlink::kGrelkinVersion,
                                    st.error().Message()));
      state_.error = st.error().Message();
    }
  }
  emit();
}

std::vector<agentlink::Status> AgentLinkService::AgentStatuses(const base::Context& ctx) {
  return linker_.Statuses(ctx);
}

agentlink::Messages AgentLinkService::ConnectAgent(const base::Context& ctx, std::string_view kind,
                                                   std::string_view base_url,
                                                   std::string_view token,
                                                   std::string_view workspace) {
  if (base_url.empty() || token.empty()) {
    return {.lines = {}, .status = base::Fail("войдите в приложение")};
  }
  std::string base(base_url);
  std::string tok(token);
  std::string ws(workspace);
  auto m = linker_.Connect(ctx, kind, base, [&](const base::Context& c) {
    return agentlink::FetchKelpwingSkill(c, base, tok, ws, linker_.Options().http);
  });
  // The connection may have installed the companion tool.
  RetryGrelkin();
  return m;
}

void AgentLinkService::Shutdown() {
  stop_.Cancel();
  std::jthread running;
  {
    std::lock_guard lock(thread_mu_);
    running = std::move(check_);
  }
  if (running.joinable()) running.join();
}

shell::Service AgentLinkService::Bind() {
  shell::Service svc{.name = "AgentLinkService", .methods = {}};
  svc.Bind("Grelkin", [this](const base::Context&, const Json&) -> base::Result<Json> {
    return Json(Grelkin());
  });
  svc.Bind("RetryGrelkin", [this](const base::Context&, const Json&) -> base::Result<Json> {
    RetryGrelkin();
    return Json(nullptr);
  });
  svc.Bind("AgentStatuses", [this](const base::Context& ctx, const Json&) -> base::Result<Json> {
    return Json(AgentStatuses(ctx));
  });
  svc.Bind("ConnectAgent",
           [this](const base::Context& ctx, const Json& args) -> base::Result<Json> {
             auto a = textArgs(args, 4);
             if (!a) return std::unexpected(a.error());
             auto m = ConnectAgent(ctx, (*a)[0], (*a)[1], (*a)[2], (*a)[3]);
             if (!m.status) return std::unexpected(m.status.error());
             return Json(m.lines);
           });
  return svc;
}

}  // namespace kelpwing::app
