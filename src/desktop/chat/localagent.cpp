#include "desktop/chat/localagent.h"

#include <fmt/format.h>

#include <system_error>

#include "agent/egress/egress.h"
#include "agent/turn/route.h"
#include "base/random.h"
#include "base/text.h"

namespace kelpwing::chat {

using base::Context;
using base::Json;

namespace {

constexpr auto kServerCallLimit = std::chrono::seconds(30);
constexpr auto kDescribeLimit = std::chrono::seconds(30);

std::string trimmed(std::string_view s) { return std::string(base::text::TrimSpace(s)); }

base::Error coded(std::string code) { return base::NewCoded(code, code); }

// The running turn a refused start names ("turn_id" of the 409 answer's detail).
std::string runningTurn(const base::Error& err) {
  const auto* e = base::As<api::Error>(err);
  if (e == nullptr || e->status != 409) return "";
  auto detail = e->Detail();
  if (!detail || !detail->is_object()) return "";
  auto it = detail->find("turn_id");
  return it != detail->end() && it->is_string() ? it->get<std::string>() : "";
}

// The transport of a turn's model requests: the gateway must pass the egress rules, and the
// proxy, when given, carries the user's credentials to the proxy only.
agent::turn::TransportFunc modelTransport(net::CurlOptions base, const Choice& choice) {
  return [base, gateway = trimmed(choice.gateway), proxy = trimmed(choice.proxy),
          user = choice.proxy_user,
          password = choice.proxy_password]() -> base::Result<std::shared_ptr<net::Transport>> {
    if (!gateway.empty() && !agent::egress::GatewayURL(gateway))
      return base::Fail(coded("invalid_route"));
    net::CurlOptions o = agent::egress::NoRedirect(base);
    if (!proxy.empty()) {
      bool credentials = !user.empty() || !password.empty();
      auto url = agent::egress::ProxyURL(proxy, credentials ? std::optional(user) : std::nullopt,
                                         credentials ? std::optional(password) : std::nullopt);
      if (!url) return base::Fail(coded("invalid_route"));
      o.proxy = url->WithoutCredentials();
      o.proxy_user = url->user.value_or("");
      o.proxy_password = url->password.value_or("");
    }
    return net::NewCurlTransport(std::move(o));
  };
}

}  // namespace

std::string Choice::String() const {
  return fmt::format("model={} effort={}", model, reasoning_effort);
}

void from_json(const Json& j, Choice& c) {
  auto text = [&](const char* key, std::string& out) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  if (!j.is_object()) return;
  text("model", c.model);
  text("reasoning_effort", c.reasoning_effort);
  text("instructions", c.instructions);
  text("key", c.key);
  text("gateway", c.gateway);
  text("proxy", c.proxy);
  text("proxy_user", c.proxy_user);
  text("proxy_password", c.proxy_password);
}

const std::string& HostID() {
  static const std::string id = "desktop-" + base::RandomHex(6);
  return id;
}

base::Result<std::shared_ptr<LocalAgent>> OpenLocalAgent(LocalAgentOptions options) {
  std::shared_ptr<LocalAgent> a(new LocalAgent(std::move(options)));
  auto tools = BuiltinTools::Open({.chat_id = a->o_.thread,
                                   .board_id = a->o_.board_id,
                                   .api_base = a->o_.api_base,
                                   .token = a->o_.token,
                                   .vk_token = a->o_.vk_token,
                                   .emit = a->o_.events,
                                   .browser = a->o_.browser});
  if (!tools) return base::Fail(tools.error());
  a->tools_ = std::move(*tools);
  a->api_url_ = api::BaseURL(a->o_.api_base);
  while (a->api_url_.ends_with('/')) a->api_url_.pop_back();
  a->api_ = api::Client::New(a->api_url_, a->o_.token);
  // The chat's MCP session is made now, while the user writes: the first turn then finds it
  // (or waits for it) instead of connecting and listing tools on its own way to the model.
  try {
    a->warm_ = std::jthread([self = a.get(), h = a->host(Choice{})] {
      (void)self->sessions_->Get(self->life_.WithTimeout(kServerCallLimit), h, self->o_.thread);
    });
  } catch (const std::system_error&) {
    // No thread: the first turn connects.
  }
  return a;
}

LocalAgent::~LocalAgent() { Close(); }

void LocalAgent::setToken(const std::string& token) {
  if (token.empty()) return;
  api_->SetToken(token);
  tools_->SetToken(token);
}

base::Status LocalAgent::Start(const std::string& message, const std::string& token,
                               const Choice& choice) {
  {
    std::lock_guard lk(mu_);
    if (run_ || closed_) return base::Fail(std::string(kChatBusy));
  }
  if (trimmed(choice.key).empty()) return base::Fail(coded("byok_key_required"));
  setToken(token);
  auto turn = api_->StartTurn(life_.WithTimeout(kServerCallLimit), o_.thread,
                              {.prompt = message,
                               .mode = "byok",
                               .model = choice.model,
                               .reasoning_effort = choice.reasoning_effort,
                               .instructions = choice.instructions});
  if (!turn) {
    std::string running = runningTurn(turn.error());
    if (running.empty()) return base::Fail(turn.error());
    auto followed = Follow(running, token, choice);
    if (!followed) return base::Fail(followed.error());
    if (*followed == "server") return base::Fail(std::string(kServerTurnRunning));
    if (*followed == "done") return base::Fail(std::string(kTurnJustEnded));
    o_.events->Status("warning", Json{{"message", kTakingOverTurn}});
    return {};
  }
  return start(turn->id, choice, &*turn);
}

base::Result<std::string> LocalAgent::Follow(const std::string& turn_id, const std::string& token,
                                             const Choice& choice) {
  {
    std::lock_guard lk(mu_);
    if (run_) {
      if (run_->turn == turn_id) return std::string("local");
      return base::Fail(std::string(kChatBusy));
    }
    if (closed_) return base::Fail(std::string(kChatBusy));
  }
  setToken(token);
  auto turn = api_->GetTurn(life_.WithTimeout(kServerCallLimit), o_.thread, turn_id);
  if (!turn) return base::Fail(turn.error());
  if (turn->status != "running") return std::string("done");
  if (turn->mode != "byok") return std::string("server");
  if (trimmed(choice.key).empty()) return base::Fail(coded("byok_key_required"));
  if (auto st = start(turn_id, choice); !st) return base::Fail(st.error());
  return std::string("local");
}

agent::turn::Host LocalAgent::host(const Choice& choice) {
  std::shared_ptr<api::Client> api = api_;
  std::shared_ptr<BuiltinTools> tools = tools_;
  agent::turn::Host h{
      .api = api,
      .owner = HostID(),
      .renew_every = o_.renew_every,
      .mcp_url = api_url_ + "/mcp",
      .token = [api](const Context&) { return base::Result<std::string>(api->Token()); },
      .start_thread = o_.start_thread};
  h.sessions = sessions_;
  h.model = [api, thread = o_.thread, key = trimmed(choice.key), gateway = trimmed(choice.gateway),
             transport = modelTransport(o_.model_http, choice)](const Context& ctx,
                                                                const api::Turn& turn) {
    return agent::turn::Byok(ctx, api, thread, turn, key, transport, gateway);
  };
  h.local = [this](const std::string& turn_id, const std::vector<std::string>& skip) {
    return local(turn_id, skip);
  };
  h.cancelled = [tools](const std::string& turn_id) { tools->TurnCancelled(turn_id); };
  return h;
}

agent::turn::LocalTools LocalAgent::local(const std::string& turn_id,
                                          const std::vector<std::string>& skip) const {
  auto described = tools_->Describe(Context::Background().WithTimeout(kDescribeLimit));
  if (!described) return {};
  agent::turn::LocalTools out{.prompt = std::move(described->second)};
  for (auto& t : described->first) {
    if (std::find(skip.begin(), skip.end(), t.name) != skip.end()) continue;
    out.tools.push_back(
        {.name = t.name,
         .description = std::move(t.description),
         .schema = std::move(t.input_schema),
         .run = [tools = tools_, turn_id, name = t.name](const Context& ctx, std::string_view args)
             -> base::Result<std::pair<std::string, bool>> {
           auto r = tools->Call(ctx, turn_id, name, std::string(args));
           return std::pair(std::move(r.output), r.is_error);
         }});
  }
  return out;
}

base::Status LocalAgent::start(const std::string& turn_id, const Choice& choice,
                               const api::Turn* as_started) {
  Run run{.turn = turn_id,
          .ctx = Context::Background().WithCancel(),
          .done = Context::Background().WithCancel()};
  {
    std::lock_guard lk(mu_);
    // The new context is simply dropped.
    if (run_ || closed_) return base::Fail(std::string(kChatBusy));
    run_ = run;
  }
  agent::turn::Host h = host(choice);
  if (as_started != nullptr) h.started = *as_started;
  std::jthread previous;
  std::lock_guard wk(worker_mu_);
  auto started = base::StartThread(o_.start_thread, [this, h = std::move(h), run] {
    h.Run(run.ctx, o_.thread, run.turn, *o_.events);
    {
      std::lock_guard lk(mu_);
      if (run_ && run_->turn == run.turn) run_.reset();
    }
    o_.events->Status("local_turn_end", Json{{"turn_id", run.turn}});
    run.ctx.Cancel();
    run.done.Cancel();
  });
  if (!started) {
    {
      std::lock_guard lk(mu_);
      if (run_ && run_->turn == run.turn) run_.reset();
    }
    run.ctx.Cancel();
    run.done.Cancel();
    return base::Fail(std::string(kTurnNotStarted) + started.error().Message());
  }
  previous = std::move(worker_);  // a turn that has ended; joined below, outside any lock
  worker_ = std::move(*started);
  return {};
}

void LocalAgent::Cancel() {
  tools_->Cancel();
  std::optional<Context> running;
  {
    std::lock_guard lk(mu_);
    if (run_) running = run_->ctx;
  }
  if (running) running->Cancel(agent::turn::kErrCancelled);  // its hooks run outside the lock
}

void LocalAgent::Close() {
  std::optional<Run> run;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    run = run_;
  }
  life_.Cancel();
  if (warm_.joinable()) warm_.join();
  if (run) {
    run->ctx.Cancel(agent::turn::kErrHostStopping);
    run->done.Wait();
  }
  std::jthread worker;
  {
    std::lock_guard wk(worker_mu_);
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
  sessions_->Drop();
  tools_->Close();
}

}  // namespace kelpwing::chat
