#include "desktop/chat/builtintools.h"

#include "agent/mcptools/mcptools.h"
#include "base/chan.h"
#include "jsonrpc/jsonrpc.h"

namespace kelpwing::chat {

using agent::localchan::Result;
using base::Context;
using base::Json;

namespace {

// Everything the undo of a cancelled turn may take.
constexpr auto kUndoLimit = std::chrono::seconds(15);

// Starts one of the tools' threads; a thread the system refuses is an error for the caller.
base::Result<std::jthread> startThread(const BuiltinOptions& o, std::function<void()> fn) {
  auto t = base::StartThread(o.start_thread, std::move(fn));
  if (!t) return base::Fail("Не удалось запустить локальные инструменты: " + t.error().Message());
  return t;
}

}  // namespace

const std::string& Instructions() {
  static const std::string text =
      "Локальные инструменты Келпвинга работают на компьютере пользователя. Доски, колонки, "
      "поиск компаний и выгрузки без локальных данных — это инструменты сервера.\n"
      "Колонки telegram_members, instagram_lpr и vk_members, а также social_lpr (находки "
      "навыка grelkin) собираются и хранятся только здесь, в локальной базе; сервер о них не "
      "знает, поэтому их нет ни в чтении строк с сервера, ни в серверных выгрузках. Их "
      "значения получай только по запросу через read_local_cells или export_local_table и "
      "никогда не переноси в серверные колонки, строки или формы.\n"
      "Для telegram_members, instagram_lpr и vk_members у строк должна быть колонка telegram, "
      "instagram или vk (её добавляют инструментом сервера).\n"
      "telegram_members и instagram_lpr читаются из Chrome пользователя: перед первым таким "
      "сбором в диалоге вызови open_social_login.";
  return text;
}

base::Result<std::shared_ptr<BuiltinTools>> BuiltinTools::Open(BuiltinOptions o) {
  auto store = localstore::Store::Open();
  if (!store) return base::Fail(store.error());
  std::shared_ptr<BuiltinTools> t(new BuiltinTools());
  t->store_ = std::move(*store);
  t->api_ = api::Client::New(o.api_base, o.token);
  t->api_->BindChat(o.chat_id);
  auto filler = std::make_shared<social::Filler>(social::Filler::Deps{
      .api = t->api_,
      .store = t->store_,
      .browser = o.browser,
      .emit = o.emit,
      .vk_token = o.vk_token,
  });
  t->state_ = std::make_shared<localtools::State>(
      localtools::State::Deps{t->api_, t->store_, o.emit, filler, filler, o.chat_id, o.board_id});

  auto [client_end, server_end] = jsonrpc::Pipe();
  // A thread's function is copyable: the server's end of the pipe is held in a shared box.
  auto end = std::make_shared<std::unique_ptr<jsonrpc::Stream>>(std::move(server_end));
  auto server = startThread(o, [ctx = t->server_ctx_, server = localtools::NewServer(t->state_),
                                end] { (void)server->Serve(ctx, std::move(*end)); });
  if (!server) {
    t->Close();
    return base::Fail(server.error());
  }
  t->server_ = std::move(*server);
  auto session = mcp::Client::Connect(Context::Background().WithTimeout(std::chrono::seconds(30)),
                                      mcp::StreamClientTransport(std::move(client_end)),
                                      {"kelpwing-builtin", "", "1"});
  if (!session) {
    t->Close();
    return base::Fail(session.error());
  }
  t->session_ = std::move(*session);
  return t;
}

BuiltinTools::~BuiltinTools() { Close(); }

base::Result<std::pair<std::vector<agent::localchan::Tool>, std::string>> BuiltinTools::Describe(
    const Context& ctx) {
  auto listed = session_->ListTools(ctx);
  if (!listed) return base::Fail(listed.error());
  std::vector<agent::localchan::Tool> tools;
  for (auto& t : *listed) {
    tools.push_back({.name = t.name,
                     .description = t.description,
                     .input_schema = t.input_schema.is_object() ? t.input_schema : Json::object()});
  }
  return std::pair{std::move(tools), Instructions()};
}

Result BuiltinTools::Call(const Context& ctx, const std::string& turn, const std::string& tool,
                          const std::string& args) {
  std::lock_guard call(call_mu_);
  if (closed_) return {"Локальный инструмент не выполнился: инструменты чата закрыты", true};
  Context stop = [&] {
    std::lock_guard lk(state_mu_);
    if (turn != turn_) {
      turn_ = turn;
      state_->ResetTurn();
    }
    return stop_;
  }();
  Context call_ctx = ctx.WithCancel();
  auto watcher = stop.AfterFunc([call_ctx] { call_ctx.Cancel(); });

  auto parsed = base::ParseJson(args.empty() ? std::string_view("{}") : std::string_view(args));
  base::Result<mcp::CallToolResult> r =
      parsed ? session_->CallTool(call_ctx, tool, *parsed)
             : base::Result<mcp::CallToolResult>(base::Fail(parsed.error()));
  if (!r) {
    if (call_ctx.Done()) return {std::string(kStopped), true};
    return {"Локальный инструмент не выполнился: " + r.error().Message(), true};
  }
  return {agent::mcptools::Text(*r), r->is_error};
}

void BuiltinTools::TurnCancelled(const std::string& turn) {
  {
    std::lock_guard lk(state_mu_);
    if (turn.empty() || turn != turn_) return;
  }
  std::lock_guard call(call_mu_);
  if (closed_) return;
  state_->UndoTurn(Context::Background().WithTimeout(kUndoLimit));
}

void BuiltinTools::Cancel() {
  std::lock_guard lk(state_mu_);
  stop_.Cancel();
  stop_ = Context::Background().WithCancel();
}

void BuiltinTools::Close() {
  Cancel();
  server_ctx_.Cancel();
  if (session_) session_->Close();
  if (server_.joinable()) server_.join();
  std::lock_guard call(call_mu_);
  if (closed_) return;
  closed_ = true;
  if (store_) store_->Close();
}

void BuiltinTools::SetToken(std::string token) { api_->SetToken(std::move(token)); }

std::string BuiltinTools::Token() const { return api_->Token(); }

// ---- LocalTools ----

LocalTools::~LocalTools() { Close(); }

void LocalTools::Close() {
  run_ctx_.Cancel();
  if (run_.joinable()) run_.join();
  if (tools_) tools_->Close();
}

base::Result<std::pair<std::unique_ptr<LocalTools>, bool>> OpenLocalTools(LocalToolsOptions o) {
  auto tools = BuiltinTools::Open(o.builtin);
  if (!tools) return base::Fail(tools.error());
  auto described = (*tools)->Describe(Context::Background().WithTimeout(std::chrono::seconds(30)));
  if (!described) {
    (*tools)->Close();
    return base::Fail(described.error());
  }

  std::unique_ptr<LocalTools> lt(new LocalTools());
  lt->tools_ = std::move(*tools);
  // The first of: attached, the channel ended (refused), the wait ran out.
  auto outcome = std::make_shared<base::Chan<std::optional<base::Error>>>(2);
  std::weak_ptr<BuiltinTools> weak = lt->tools_;
  auto client = std::make_shared<agent::localchan::Client>(agent::localchan::Client::Options{
      .url = o.agent_url,
      .chat = o.builtin.chat_id,
      .token =
          [weak] {
            auto t = weak.lock();
            return t ? t->Token() : std::string();
          },
      .attach = {.tools = std::move(described->first), .instructions = described->second},
      .exec = lt->tools_,
      .http = o.http,
      .backoff = o.backoff,
      .on_ready = [outcome] { outcome->TrySend(std::nullopt); },
  });
  auto run = startThread(o.builtin, [client, ctx = lt->run_ctx_, outcome] {
    auto st = client->Run(ctx);
    outcome->TrySend(st ? base::Error("localchan: channel ended") : st.error());
  });
  if (!run) {
    lt->Close();
    return base::Fail(run.error());
  }
  lt->run_ = std::move(*run);

  auto first = outcome->RecvFor(o.wait);
  if (!first) return std::pair{std::move(lt), false};
  if (*first) {
    base::Error err = **first;
    lt->Close();
    return base::Fail(std::move(err));
  }
  return std::pair{std::move(lt), true};
}

}  // namespace kelpwing::chat
