#include "agent/acp/session.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "agent/acp/client_internal.h"
#include "agent/acp/registry_internal.h"
#include "agent/acp/trace.h"
#include "agent/procgroup/procgroup.h"
#include "base/defer.h"
#include "base/event.h"
#include "base/random.h"
#include "base/text.h"
#include "base/thread.h"
#include "jsonrpc/jsonrpc.h"
#include "platform/files.h"

namespace kelpwing::agent::acp {

using base::Context;
using base::Fail;
using base::Result;
using base::StringField;

namespace {

constexpr std::string_view kAcpPrefix = "mcp__acp__";
constexpr int kProtocolVersion = 1;
constexpr std::chrono::seconds kKillGrace{2};
// How long the mode and model choice may take; a slow agent keeps its defaults.
constexpr std::chrono::seconds kSelectLimit{30};

// JSON-RPC's code for "Authentication required" in ACP.
constexpr int kAuthRequired = -32000;

const Json& member(const Json& obj, const char* key) {
  static const Json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it != obj.end() ? *it : kNull;
}

std::string stripAcp(std::string name) {
  if (name.starts_with(kAcpPrefix)) name.erase(0, kAcpPrefix.size());
  return name;
}

// The variables that hold an API key for a provider an agent names.
std::vector<std::string> keyVariables(std::string_view provider) {
  if (provider == "openai") return {"OPENAI_API_KEY", "CODEX_API_KEY"};
  if (provider == "anthropic") return {"ANTHROPIC_API_KEY"};
  if (provider == "google" || provider == "gemini") return {"GEMINI_API_KEY", "GOOGLE_API_KEY"};
  return {};
}

std::string shellWord(const std::string& w) {
  if (!w.empty() && w.find_first_of(" \t\"'\\$`") == std::string::npos) return w;
  std::string out = "'";
  for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

bool authRequired(const base::Error& err) {
  const auto* rpc = base::As<jsonrpc::RpcError>(err);
  return rpc != nullptr && rpc->code == kAuthRequired;
}

const base::Error& refusedTerminal() {
  static const base::Error err("терминал недоступен в этом приложении");
  return err;
}

}  // namespace

// ---- helpers ----

std::vector<AuthMethod> readAuthMethods(const Json& methods) {
  std::vector<AuthMethod> out;
  if (!methods.is_array()) return out;
  for (const auto& m : methods) {
    AuthMethod a{.id = StringField(m, "id"),
                 .name = StringField(m, "name"),
                 .description = StringField(m, "description")};
    if (a.id.empty()) a.id = StringField(m, "methodId");
    if (a.id.empty()) continue;
    a.terminal = StringField(m, "type") == "terminal";
    if (const Json& args = member(m, "args"); args.is_array()) {
      for (const auto& v : args) {
        if (v.is_string()) a.args.push_back(v.get<std::string>());
      }
    }
    const Json& meta = member(m, "_meta");
    if (const Json& key = member(meta, "api-key"); key.is_object()) {
      a.env_vars = keyVariables(StringField(key, "provider"));
    }
    for (const Json* vars : {&member(m, "envVars"), &member(meta, "envVars")}) {
      if (!vars->is_array()) continue;
      for (const auto& v : *vars) {
        if (v.is_string()) a.env_vars.push_back(v.get<std::string>());
        if (std::string name = StringField(v, "name"); !name.empty()) a.env_vars.push_back(name);
      }
    }
    a.is_default = member(m, "default") == true || member(meta, "default") == true;
    out.push_back(std::move(a));
  }
  return out;
}

std::string pickAuthMethod(const std::vector<AuthMethod>& methods,
                           const std::function<bool(const std::string&)>& has_var) {
  for (const auto& m : methods) {
    if (m.terminal) continue;
    for (const auto& v : m.env_vars) {
      if (has_var(v)) return m.id;
    }
  }
  if (methods.size() == 1 && !methods[0].terminal && methods[0].env_vars.empty()) {
    return methods[0].id;
  }
  for (const auto& m : methods) {
    if (m.is_default && !m.terminal && m.env_vars.empty()) return m.id;
  }
  return {};
}

std::string signInText(std::string_view label, const std::vector<AuthMethod>& methods,
                       const std::string& command) {
  std::string text = fmt::format(
      "{} просит войти в учётную запись. Войдите в агента на этом "
      "компьютере и откройте чат заново.",
      label);
  std::vector<std::string> names, vars, commands;
  for (const auto& m : methods) {
    names.push_back(m.name.empty() ? m.id : m.name);
    for (const auto& v : m.env_vars) {
      if (std::ranges::find(vars, v) == vars.end()) vars.push_back(v);
    }
    if (m.terminal && !command.empty()) {
      std::string line = command;
      for (const auto& a : m.args) line += " " + shellWord(a);
      commands.push_back(std::move(line));
    }
  }
  if (!names.empty()) text += fmt::format(" Способы входа: {}.", fmt::join(names, ", "));
  if (!commands.empty()) text += fmt::format(" В терминале: {}.", fmt::join(commands, " или "));
  if (!vars.empty()) {
    text += fmt::format(" Для входа по ключу задайте переменную {} в настройках агента.",
                        fmt::join(vars, " или "));
  }
  return text;
}

std::string metaToolName(const Json& meta) {
  if (!meta.is_object()) return {};
  std::string name = StringField(meta, "toolName");
  if (name.empty()) {
    for (const auto& [key, value] : meta.items()) {
      name = StringField(value, "toolName");
      if (!name.empty()) break;
    }
  }
  return stripAcp(std::move(name));
}

std::string inferToolName(std::string_view kind, const Json& raw) {
  if (!raw.is_object()) return {};
  auto has = [&](const char* key) { return raw.contains(key); };
  if (kind == "edit" && (has("file_path") || has("path"))) {
    return has("content") && !has("old_string") ? "Write" : "Edit";
  }
  if (kind == "read" && (has("file_path") || has("path") || has("abs_path"))) return "Read";
  if (kind == "search" && has("pattern")) return "Grep";
  if (kind == "search" && has("glob")) return "Glob";
  if (kind == "execute" && has("command")) return "Bash";
  return {};
}

std::string permissionText(std::string_view name, std::string_view title) {
  if (!name.empty() && !title.empty()) return fmt::format("Разрешить {}: {}?", name, title);
  if (!title.empty()) return fmt::format("Разрешить: {}?", title);
  if (!name.empty()) return fmt::format("Разрешить {}?", name);
  return "Разрешить действие агента?";
}

bool ownTool(std::string_view name, const std::vector<std::string>& servers) {
  for (const auto& s : servers) {
    if (s.empty()) continue;
    if (name.starts_with("mcp__" + s + "__") || name.starts_with("mcp." + s + ".")) return true;
  }
  return false;
}

std::vector<PermOption> readOptions(const Json& options) {
  std::vector<PermOption> out;
  if (!options.is_array()) return out;
  for (const auto& o : options) {
    PermOption opt{StringField(o, "optionId"), StringField(o, "name"), StringField(o, "kind")};
    if (!opt.id.empty()) out.push_back(std::move(opt));
  }
  return out;
}

Json selectedOutcome(const std::string& option_id) {
  return Json{{"outcome", {{"outcome", "selected"}, {"optionId", option_id}}}};
}

Json selectOption(const std::vector<PermOption>& options, std::string_view kind) {
  for (const auto& o : options) {
    if (o.kind == kind) return selectedOutcome(o.id);
  }
  std::string_view family = kind.starts_with("reject") ? "reject" : "allow";
  for (const auto& o : options) {
    if (o.kind.starts_with(family)) return selectedOutcome(o.id);
  }
  return Json{{"outcome", {{"outcome", "cancelled"}}}};
}

std::optional<std::string> matchConfigValue(const Json& option, std::string_view model) {
  std::vector<const Json*> choices;
  const Json& list = member(option, "options");
  if (!list.is_array()) return std::nullopt;
  for (const auto& item : list) {
    const Json& group = member(item, "options");
    if (group.is_array()) {
      for (const auto& c : group) choices.push_back(&c);
    } else {
      choices.push_back(&item);
    }
  }
  for (const Json* c : choices) {
    if (StringField(*c, "value") == model) return StringField(*c, "value");
  }
  for (const Json* c : choices) {
    std::string value = StringField(*c, "value");
    if (value.empty()) continue;
    if (base::text::EqualFold(value, model) ||
        base::text::EqualFold(StringField(*c, "name"), model))
      return value;
  }
  return std::nullopt;
}

void ToolNameMap::put(const std::string& id, const std::string& name) {
  std::lock_guard lock(mu_);
  if (names_.size() >= kMax && !names_.contains(id)) names_.erase(names_.begin());
  names_[id] = name;
}

std::string ToolNameMap::get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = names_.find(id);
  return it == names_.end() ? std::string() : it->second;
}

size_t ToolNameMap::size() const {
  std::lock_guard lock(mu_);
  return names_.size();
}

// ---- the callback object ----

void Client::onNotification(const std::string& method, const Json& params) {
  if (method == "session/update") onUpdate(member(params, "update"));
}

void Client::onUpdate(const Json& u) {
  if (muted_) return;
  std::string kind = StringField(u, "sessionUpdate");
  if (kind == "agent_message_chunk") {
    const Json& content = member(u, "content");
    if (StringField(content, "type") != "text") return;
    std::string text = StringField(content, "text");
    {
      std::lock_guard lock(final_mu_);
      if (!final_cut_ && final_buf_.size() + text.size() <= kMaxFinal) {
        final_buf_ += text;
      } else if (!final_cut_) {
        // Cut at the cap and keep nothing after it: a later chunk must not follow a gap.
        final_buf_ += base::text::CutAtBoundary(text, kMaxFinal - final_buf_.size());
        final_cut_ = true;
      }
    }
    emit_->Token(text);
    return;
  }
  if (kind != "tool_call" && kind != "tool_call_update") return;
  std::string id = StringField(u, "toolCallId");
  noteToolCall(id, member(u, "_meta"), StringField(u, "kind"), member(u, "rawInput"));
  std::string status = StringField(u, "status");
  if (status == "completed" || status == "failed") return;
  std::string name = id.empty() ? std::string() : tool_names_.get(id);
  std::string title = StringField(u, "title");
  if (name.empty() && title.empty()) return;
  emit_->Status("tool_call", Json{{"tool", name}, {"title", title}});
}

void Client::noteToolCall(const std::string& id, const Json& meta, std::string_view kind,
                          const Json& raw_input) {
  std::string name = metaToolName(meta);
  if (name.empty()) name = inferToolName(kind, raw_input);
  if (id.empty() || name.empty()) return;
  tool_names_.put(id, name);
}

Result<Json> Client::onRequest(const Context& ctx, const std::string& method, const Json& params) {
  if (method == "session/request_permission") return requestPermission(ctx, params);
  if (method == "fs/read_text_file") return Fail("чтение файлов недоступно в этом приложении");
  if (method == "fs/write_text_file") return Fail("запись файлов недоступна в этом приложении");
  if (method.starts_with("terminal/")) return Fail(refusedTerminal());
  return Fail(jsonrpc::NewError(jsonrpc::kMethodNotFound, "Method not found: " + method));
}

Json Client::requestPermission(const Context& ctx, const Json& params) {
  const Json& call = member(params, "toolCall");
  std::vector<PermOption> options = readOptions(member(params, "options"));
  if (muted_) return selectOption(options, "reject_once");  // a question of a cancelled turn
  std::string title = StringField(call, "title");
  std::string name = metaToolName(member(call, "_meta"));
  if (std::string id = StringField(call, "toolCallId"); name.empty() && !id.empty()) {
    name = tool_names_.get(id);
  }
  if (name.empty()) name = inferToolName(StringField(call, "kind"), member(call, "rawInput"));
  if (name.empty()) name = std::string(base::text::TrimSpace(title.substr(0, title.find(':'))));

  bool allowed = ownTool(name, servers_);
  if (!allowed && !name.empty()) {
    std::lock_guard lock(allow_mu_);
    allowed = allow_always_.contains(name);
  }
  if (allowed) return selectOption(options, "allow_once");

  // A flood of questions is refused rather than queued for the user.
  base::Defer counted([&] { --questions_; });
  if (++questions_ > kMaxQuestions) return selectOption(options, "reject_once");

  std::string request_id = base::RandomHex(8);
  auto [slot, release] = disp_->Await(request_id);
  base::Defer released([&] { release(); });

  Json offered = Json::array();
  for (const auto& o : options) {
    offered.push_back(Json{{"id", o.id}, {"label", o.name}, {"kind", o.kind}});
  }
  emit_->Status("permission_request", Json{{"request_id", request_id},
                                           {"tool", name},
                                           {"title", title},
                                           {"text", permissionText(name, title)},
                                           {"options", std::move(offered)}});
  Context wait = ctx.WithCancel();
  base::AfterFuncHandle turn_ended;
  {
    std::lock_guard lock(turn_mu_);
    if (turn_) turn_ended = turn_->AfterFunc([wait] { wait.Cancel(); });
  }
  auto got = slot->Recv(wait);
  if (got && !*got) {
    // The input is over, so no answer can come: the question is refused.
    emit_->Status("permission_resolved", Json{{"request_id", request_id}, {"answered", false}});
    return selectOption(options, "reject_once");
  }
  if (!got || !*got) {
    emit_->Status("permission_resolved", Json{{"request_id", request_id}, {"answered", false}});
    // A question outlived by its turn is answered as the protocol asks after a cancel.
    if (!ctx.Done()) return Json{{"outcome", {{"outcome", "cancelled"}}}};
    return selectOption(options, "reject_once");
  }
  emit_->Status("permission_resolved", Json{{"request_id", request_id}, {"answered", true}});
  const std::string& chosen = (*got)->option_id;
  for (const auto& o : options) {
    if (chosen.empty() || o.id != chosen) continue;
    if (o.kind == "allow_always" && !name.empty()) {
      std::lock_guard lock(allow_mu_);
      allow_always_.insert(name);
    }
    return selectedOutcome(o.id);
  }
  return selectOption(options, "reject_once");
}

void Client::setTurn(std::optional<Context> turn) {
  std::lock_guard lock(turn_mu_);
  turn_ = std::move(turn);
}

std::string Client::takeFinal() {
  std::lock_guard lock(final_mu_);
  if (std::exchange(final_cut_, false)) final_buf_ += kCutNote;
  return std::exchange(final_buf_, std::string());
}

// ---- the session ----

// One "session/prompt" call, made on a thread of its own so that a turn can be given up while
// the agent has not answered yet. Destroying it joins the thread.
struct PromptCall {
  base::Event done;                                             // set once the call has returned
  Result<Json> result = Fail("session/prompt: no answer yet");  // written before done is set
  std::jthread thread;
};

struct Session::Impl {
  std::unique_ptr<procgroup::Process> proc;
  std::shared_ptr<Tracer> tracer;
  std::shared_ptr<Client> cl;
  std::unique_ptr<jsonrpc::Conn> conn;
  std::string id;
  bool continued = false;
  std::chrono::milliseconds cancel_grace = kCancelGrace;
  std::chrono::milliseconds late_answer_limit = kLateAnswerLimit;
  bool closed = false;
  // A prompt given up after a cancel that the agent has not answered yet: until it does, the
  // updates are dropped (they belong to the cancelled turn) and no next prompt is sent.
  std::shared_ptr<PromptCall> late;

  // Signing in: the agent's methods, the variables this session's agent sees, whether
  // "authenticate" was called, and what the user is told when it cannot be done here.
  std::vector<AuthMethod> auth_methods;
  std::map<std::string, std::string> env;
  bool auth_tried = false;
  std::string label;
  std::string command;  // the agent's command, for a terminal method

  // Calls "authenticate" once with a method this machine can satisfy; false when there is none
  // or it failed (or was tried before).
  bool authenticate(const Context& ctx) {
    if (std::exchange(auth_tried, true)) return false;
    std::string method = pickAuthMethod(auth_methods, [this](const std::string& var) {
      if (auto it = env.find(var); it != env.end()) return !it->second.empty();
      auto v = platform::Getenv(var);
      return v && !v->empty();
    });
    if (method.empty()) return false;
    return conn->Call(ctx, "authenticate", Json{{"methodId", method}}).has_value();
  }
  base::Error signInNeeded(const base::Error& cause) const {
    return base::Error(kErrSignInNeeded, signInText(label, auth_methods, command)).WithCause(cause);
  }

  void cleanup() {
    if (closed) return;
    closed = true;
    if (proc) proc->KillGroup(kKillGrace);
    if (conn) conn->Close();
    late.reset();  // its call has failed with the connection: the thread is done
    if (proc) (void)proc->Wait();
    if (tracer) tracer->Close();
  }

  // The error of a call, marked when the agent is gone (the connection closes only when the
  // agent's output ends or a write finds its input closed, before Close).
  // An error answer keeps the agent's own explanation ("data": {"details": ...}) in the text,
  // which is often the only hint of what went wrong (a Claude Code that could not start).
  base::Error callError(const base::Error& err, std::string_view what) const {
    if (auto cause = conn->Done().Cause(); cause && base::Is(*cause, jsonrpc::kErrLineTooLong)) {
      // The agent is alive, but its line could not be read: the connection had to end.
      return base::Wrap(err, fmt::format("{}: агент прислал сообщение длиннее 64 МиБ, и связь с "
                                         "ним прервана (%w)",
                                         what));
    }
    if (base::Is(err, jsonrpc::kErrClosed)) {
      return base::Wrap(base::Wrap(err, kErrAgentLost, "агент завершил работу (%w)"),
                        fmt::format("{}: %w", what));
    }
    if (const auto* rpc = base::As<jsonrpc::RpcError>(err)) {
      if (std::string details = StringField(rpc->data, "details"); !details.empty()) {
        constexpr size_t kMaxDetails = 1000;
        details = std::string(base::text::CutAtBoundary(details, kMaxDetails));
        return base::Wrap(err, fmt::format("{}: %w ({})", what, details));
      }
    }
    return base::Wrap(err, fmt::format("{}: %w", what));
  }
};

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
const std::string& Session::SessionId() const { return impl_->id; }
bool Session::Continued() const { return impl_->continued; }
Session::~Session() { Close(); }
void Session::Close() { impl_->cleanup(); }
bool Session::Lost() const { return impl_->conn->Done().Done(); }

std::pair<Session::Answer, base::Status> Session::Prompt(const Context& ctx,
                                                         const std::string& text) {
  Impl& s = *impl_;
  if (s.late) {
    // The cancelled prompt's answer comes first; this turn may be cancelled while it waits.
    Context limit = ctx.WithTimeout(s.late_answer_limit);
    if (!s.late->done.WaitFor(limit)) {
      if (ctx.Done()) return {Answer{.cancelled = true}, {}};
      s.cleanup();
      return {Answer{}, Fail(base::Error(kErrAgentLost,
                                         fmt::format("session/prompt: агент не ответил на отмену "
                                                     "прошлого хода за {} с и остановлен",
                                                     s.late_answer_limit.count() / 1000)))};
    }
    s.late.reset();
    s.cl->mute(false);
    (void)s.cl->takeFinal();
  }

  Json params{{"sessionId", s.id}, {"prompt", Json::array({{{"type", "text"}, {"text", text}}})}};
  auto call = std::make_shared<PromptCall>();
  s.cl->setTurn(ctx);
  // The thread does not own the call: whoever holds it joins the thread before it goes.
  auto started =
      base::StartThread([conn = s.conn.get(), c = call.get(), params = std::move(params)] {
        c->result = conn->Call(Context::Background(), "session/prompt", params);
        c->done.Set();
      });
  if (!started) {
    s.cl->setTurn(std::nullopt);
    return {Answer{}, Fail(base::Wrap(started.error(), "session/prompt: %w"))};
  }
  call->thread = std::move(*started);
  // The call ends when the agent answers. After a cancel the agent is told, and the turn is
  // given up once the grace passes; the call goes on, and its answer ends the drop above.
  if (!call->done.WaitFor(ctx)) {
    (void)s.conn->Notify(Context::Background(), "session/cancel", Json{{"sessionId", s.id}});
    if (!call->done.WaitFor(s.cancel_grace)) {
      s.cl->mute(true);
      s.cl->setTurn(std::nullopt);
      s.late = std::move(call);
      return {Answer{s.cl->takeFinal(), true}, {}};
    }
  }
  s.cl->setTurn(std::nullopt);
  call->thread.join();
  Result<Json> res = std::move(call->result);

  Answer answer{s.cl->takeFinal(), false};
  if (!res) {
    if (ctx.Done()) {
      answer.cancelled = true;
      return {std::move(answer), {}};
    }
    if (authRequired(res.error())) {
      // Signed in now, the prompt goes again once; else every later one would fail the same way.
      if (s.authenticate(ctx)) return Prompt(ctx, text);
      base::Error err = s.signInNeeded(res.error());
      s.cleanup();
      return {std::move(answer), Fail(std::move(err))};
    }
    return {std::move(answer), Fail(s.callError(res.error(), "session/prompt"))};
  }
  const Json& reason = member(*res, "stopReason");
  if (!reason.is_string()) {
    return {std::move(answer), Fail("session/prompt: в ответе агента нет stopReason")};
  }
  answer.cancelled = reason.get<std::string>() == "cancelled";
  return {std::move(answer), {}};
}

namespace {

void selectMode(jsonrpc::Conn& conn, const Context& ctx, const std::string& id,
                const std::string& mode, const Json& answer) {
  if (mode.empty()) return;
  const Json& modes = member(answer, "modes");
  const Json& available = member(modes, "availableModes");
  if (!available.is_array() || available.empty()) return;
  if (StringField(modes, "currentModeId") == mode) return;
  bool offered = false;
  for (const auto& m : available) offered = offered || StringField(m, "id") == mode;
  if (!offered) return;
  (void)conn.Call(ctx, "session/set_mode", Json{{"sessionId", id}, {"modeId", mode}});
}

void selectModel(jsonrpc::Conn& conn, const Context& ctx, const std::string& id,
                 const std::string& config, const std::string& model, const Json& answer) {
  if (config.empty() || model.empty()) return;
  const Json& options = member(answer, "configOptions");
  if (!options.is_array()) return;
  for (const auto& o : options) {
    if (StringField(o, "type") != "select" || StringField(o, "id") != config) continue;
    auto value = matchConfigValue(o, model);
    if (!value || *value == StringField(o, "currentValue")) return;
    (void)conn.Call(ctx, "session/set_config_option",
                    Json{{"sessionId", id}, {"configId", config}, {"value", *value}});
    return;
  }
}

}  // namespace

Result<std::unique_ptr<Session>> Open(const Context& ctx, OpenOptions opts) {
  auto plan = resolveLaunch(opts.kind, opts.model);
  if (!plan) return Fail(plan.error());
  const Adapter* table = findAdapter(opts.kind);

  auto impl = std::make_unique<Session::Impl>();
  impl->cancel_grace = opts.cancel_grace;
  impl->late_answer_limit = opts.late_answer_limit;
  impl->tracer = NewTracer(opts.trace_dir);
  impl->cl = std::make_shared<Client>(opts.emit, opts.disp, opts.mcp_servers);

  std::vector<std::string> env = plan->env;
  std::vector<std::string> drop = plan->drop_env;
  for (const auto& [name, value] : opts.env) {
    env.push_back(name + "=" + value);
    drop.push_back(name);
  }
  std::vector<std::string> argv = resolveArgv0(plan->argv);
  auto proc = procgroup::Spawn(Context::Background(), argv, opts.cwd, env, drop);
  if (!proc) {
    impl->closed = true;
    if (impl->tracer) impl->tracer->Close();
    return Fail(base::Wrap(
        proc.error(), fmt::format("не удалось запустить агента {}: %w", base::Quote(argv.at(0)))));
  }
  impl->proc = std::move(*proc);

  jsonrpc::LineTaps taps;
  if (auto tr = impl->tracer) {
    auto splitter = std::make_shared<LineSplitter>(tr);
    taps.read = [splitter](std::string_view bytes) { splitter->Feed(bytes); };
    taps.write = [tr](std::string_view line) { TraceWrite(*tr, line); };
  }
  auto stream = jsonrpc::LineStream(impl->proc->Stdout.Release(), impl->proc->Stdin.Release(),
                                    std::move(taps));
  impl->conn = std::make_unique<jsonrpc::Conn>(
      std::move(stream),
      [cl = impl->cl](const Context& c, const std::string& m, const Json& p) {
        return cl->onRequest(c, m, p);
      },
      [cl = impl->cl, raw = impl.get()](const std::string& m, const Json& p) {
        // The agent gives up one of its requests (a permission question it no longer needs).
        if (m == "$/cancel_request") {
          if (const Json& id = member(p, "requestId"); id.is_string() || id.is_number_integer()) {
            raw->conn->CancelIncoming(id);
          }
          return;
        }
        cl->onNotification(m, p);
      });
  impl->conn->Start();
  std::unique_ptr<Session> session(new Session(std::move(impl)));
  Session::Impl& s = *session->impl_;

  // Terminal sign-in is announced so that an agent lists its terminal methods: we do not run
  // them, but tell the user the command.
  Json init{{"protocolVersion", kProtocolVersion},
            {"clientCapabilities",
             {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}},
              {"terminal", false},
              {"auth", {{"terminal", true}}}}}};
  Context init_ctx = ctx.WithTimeout(opts.initialize_limit);
  auto initialized = s.conn->Call(init_ctx, "initialize", init);
  if (!initialized) {
    base::Error err = s.callError(initialized.error(), "initialize");
    if (init_ctx.Done() && !ctx.Done()) {
      err = base::Wrap(initialized.error(),
                       fmt::format("initialize: {} не ответил за {} с — проверьте, что он "
                                   "установлен и запускается (%w)",
                                   table->label, opts.initialize_limit.count() / 1000));
    }
    session->Close();
    return Fail(err);
  }
  session->agent_name = StringField(member(*initialized, "agentInfo"), "name");
  s.auth_methods = readAuthMethods(member(*initialized, "authMethods"));
  s.env = opts.env;
  s.label = table->label;
  for (const auto& w : argv) s.command += (s.command.empty() ? "" : " ") + shellWord(w);

  Json servers = Json::array();
  if (opts.mcp) {
    Json caps = member(member(*initialized, "agentCapabilities"), "mcpCapabilities");
    auto got = opts.mcp(caps.is_object() ? caps : Json::object());
    if (!got) {
      session->Close();
      return Fail(got.error());
    }
    servers = std::move(*got);
  }

  std::string cwd = opts.cwd;
  if (std::error_code ec; !cwd.empty()) {
    auto abs = std::filesystem::absolute(platform::PathFromUTF8(cwd), ec);
    if (!ec) cwd = platform::PathToUTF8(abs);
  }
  // An agent that wants a sign-in first: once with a method that works here, then again.
  auto call = [&](const char* method, const Json& params) {
    auto got = s.conn->Call(ctx, method, params);
    if (!got && authRequired(got.error()) && s.authenticate(ctx)) {
      got = s.conn->Call(ctx, method, params);
    }
    return got;
  };
  Json new_params{{"cwd", cwd}, {"mcpServers", std::move(servers)}};
  Result<Json> created = Fail("no session yet");
  if (!opts.resume_session.empty()) {
    // The chat's earlier session, resumed where the agent offers it, else loaded; the replay of
    // a load is the earlier conversation, not this turn's, so it is not passed on.
    const Json& caps = member(*initialized, "agentCapabilities");
    Json params = new_params;
    params["sessionId"] = opts.resume_session;
    if (member(member(caps, "sessionCapabilities"), "resume").is_object()) {
      created = call("session/resume", params);
    }
    if (!created && member(caps, "loadSession") == true) {
      s.cl->mute(true);
      created = call("session/load", params);
      s.cl->mute(false);
      (void)s.cl->takeFinal();
    }
    if (created && created->is_object()) {
      s.id = opts.resume_session;
      s.continued = true;
    }
  }
  // Refused, or not offered: a new session (the history goes with the first prompt); a sign-in
  // that cannot be done here is not asked for again.
  const bool sign_in_failed = !created && authRequired(created.error()) && s.auth_tried;
  if (!s.continued && !sign_in_failed) created = call("session/new", new_params);
  if (!created) {
    base::Error err = s.callError(created.error(), "session/new");
    if (const auto* rpc = base::As<jsonrpc::RpcError>(created.error())) {
      if (rpc->code == kAuthRequired) {
        err = s.signInNeeded(created.error());
      } else {
        // An adapter whose agent program cannot start (most often: nobody has signed in to it
        // on this machine) answers with a bare internal error; say what to check.
        err = base::Wrap(err, fmt::format("%w — проверьте, что {} установлен и вход в него на "
                                          "этом компьютере выполнен, и откройте чат заново",
                                          table->label));
      }
    }
    session->Close();
    return Fail(err);
  }
  if (!s.continued) s.id = StringField(*created, "sessionId");
  if (s.id.empty()) {
    session->Close();
    return Fail("session/new: в ответе агента нет sessionId");
  }
  Context select = ctx.WithTimeout(kSelectLimit);
  selectMode(*s.conn, select, s.id, plan->mode, *created);
  selectModel(*s.conn, select, s.id, table->model_config, opts.model, *created);
  return session;
}

}  // namespace kelpwing::agent::acp
