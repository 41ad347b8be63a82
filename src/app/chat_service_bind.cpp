// ChatService's methods as the page calls them: arguments by position from the call's JSON list,
// results as JSON (null for none). A text argument that is missing or null counts as empty; one
// of another type is refused.
#include <functional>

#include "app/chat_service.h"
#include "base/text.h"

namespace kelpwing::app {

using base::Fail;
using base::Json;

namespace {

constexpr std::string_view kBadArguments = "неверные аргументы вызова";

// The call's arguments, read by position.
class Args {
 public:
  explicit Args(const Json& args) : args_(args) {}

  std::string Text(size_t i) {
    const Json* v = at(i);
    if (v == nullptr || v->is_null()) return {};
    if (!v->is_string()) {
      ok_ = false;
      return {};
    }
    return v->get<std::string>();
  }
  // A text that goes into the server's request headers (a chat id, a token): one with a control
  // character is refused by Check.
  std::string HeaderText(size_t i, std::string_view field) {
    std::string v = Text(i);
    if (bad_field_.empty() && base::text::HasControl(v)) bad_field_ = field;
    return v;
  }
  chat::Choice Choice(size_t i) {
    chat::Choice c;
    const Json* v = at(i);
    if (v == nullptr || v->is_null()) return c;
    if (!v->is_object()) {
      ok_ = false;
      return c;
    }
    from_json(*v, c);
    return c;
  }
  std::vector<socialimport::BoardRow> Rows(size_t i) {
    std::vector<socialimport::BoardRow> rows;
    const Json* v = at(i);
    if (v == nullptr || v->is_null()) return rows;
    if (!v->is_array()) {
      ok_ = false;
      return rows;
    }
    rows.reserve(v->size());
    for (const Json& r : *v) {
      socialimport::BoardRow row;
      from_json(r, row);
      rows.push_back(std::move(row));
    }
    return rows;
  }
  // Whether every argument read so far had its type.
  base::Status Check() const {
    if (!args_.is_array() || !ok_) return Fail(std::string(kBadArguments));
    if (!bad_field_.empty()) return Fail(base::text::ControlRefusal(bad_field_));
    return {};
  }

 private:
  const Json* at(size_t i) const {
    if (!args_.is_array() || i >= args_.size()) return nullptr;
    return &args_[i];
  }
  const Json& args_;
  bool ok_ = true;
  std::string bad_field_;
};

base::Result<Json> none(const base::Status& st) {
  if (!st) return Fail(st.error());
  return Json(nullptr);
}

}  // namespace

shell::Service ChatService::Bind() {
  shell::Service svc{.name = "ChatService", .methods = {}};
  using Call = std::function<base::Result<Json>(const base::Context&, Args&)>;
  // Every method reads its arguments first, then runs only when they all had their types.
  auto bind = [&svc](std::string name, Call fn) {
    svc.Bind(
        std::move(name),
        [fn = std::move(fn)](const base::Context& ctx, const Json& json) -> base::Result<Json> {
          Args args(json);
          return fn(ctx, args);
        });
  };

  bind("OpenChat", [this](const base::Context&, Args& a) -> base::Result<Json> {
    auto thread = a.HeaderText(0, "thread_id"), board = a.Text(1), agent = a.Text(2),
         token = a.HeaderText(3, "auth_token"), base = a.Text(4), instructions = a.Text(5),
         vk = a.Text(6);
    if (auto st = a.Check(); !st) return Fail(st.error());
    return none(OpenChat(thread, board, agent, token, base, instructions, vk));
  });
  bind("SendTurn", [this](const base::Context&, Args& a) -> base::Result<Json> {
    auto thread = a.HeaderText(0, "thread_id"), text = a.Text(1),
         token = a.HeaderText(2, "auth_token");
    if (auto st = a.Check(); !st) return Fail(st.error());
    return none(SendTurn(thread, std::move(text), std::move(token)));
  });
  bind("CancelTurn", [this](const base::Context&, Args& a) -> base::Result<Json> {
    CancelTurn(a.Text(0));
    return Json(nullptr);
  });
  bind("AnswerPermission", [this](const base::Context&, Args& a) -> base::Result<Json> {
    auto thread = a.Text(0), request = a.Text(1), option = a.Text(2);
    AnswerPermission(thread, request, option);
    return Json(nullptr);
  });
  bind("CloseChat", [this](const base::Context&, Args& a) -> base::Result<Json> {
    CloseChat(a.Text(0));
    return Json(nullptr);
  });
  bind("ListAgents",
       [](const base::Context&, Args&) -> base::Result<Json> { return ListAgents(); });
  bind("InstallAgent", [this](const base::Context& ctx, Args& a) -> base::Result<Json> {
    auto agent = a.Text(0);
    if (auto st = a.Check(); !st) return Fail(st.error());
    auto [output, st] = InstallAgent(ctx, agent);
    if (!st) return Fail(st.error());
    return Json(std::move(output));
  });

  bind("LocalCells", [this](const base::Context&, Args& a) -> base::Result<Json> {
    auto board = a.Text(0);
    if (auto st = a.Check(); !st) return Fail(st.error());
    auto cells = LocalCells(board);
    if (!cells) return Fail(cells.error());
    return localstore::CellsJson(std::move(*cells));
  });
  bind("LocalColumns", [this](const base::Context&, Args& a) -> base::Result<Json> {
    auto board = a.Text(0);
    if (auto st = a.Check(); !st) return Fail(st.error());
    auto columns = LocalColumns(board);
    if (!columns) return Fail(columns.error());
    Json out = Json::array();
    for (const auto& c : *columns) out.push_back(c);
    return out;
  });
  bind("DeleteLocalColumn", [this](const base::Context&, Args& a) -> base::Result<Json> {
    auto board = a.Text(0), key = a.Text(1);
    if (auto st = a.Check(); !st) return Fail(st.error());
    return none(DeleteLocalColumn(board, key));
  });

  bind("OpenLocalTools", [this](const base::Context&, Args& a) -> base::Result<Json> {
    auto thread = a.HeaderText(0, "thread_id"), board = a.Text(1), base = a.Text(2),
         agent_url = a.Text(3), token = a.HeaderText(4, "auth_token"), vk = a.Text(5);
    if (auto st = a.Check(); !st) return Fail(st.error());
    auto attached = OpenLocalTools(thread, board, base, agent_url, token, vk);
    if (!attached) return Fail(attached.error());
    return Json(*attached);
  });
  bind("SetLocalToken", [this](const base::Context&, Args& a) -> base::Result<Json> {
    auto thread = a.HeaderText(0, "thread_id"), token = a.HeaderText(1, "auth_token");
    if (auto st = a.Check(); !st) return Fail(st.error());
    SetLocalToken(thread, token);
    return Json(nullptr);
  });
  bind("CancelLocalTools", [this](const base::Context&, Args& a) -> base::Result<Json> {
    CancelLocalTools(a.Text(0));
    return Json(nullptr);
  });
  bind("CloseLocalTools", [this](const base::Context&, Args& a) -> base::Result<Json> {
    CloseLocalTools(a.Text(0));
    return Json(nullptr);
  });

  bind("OpenLocalAgent", [this](const base::Context&, Args& a) -> base::Result<Json> {
    auto thread = a.HeaderText(0, "thread_id"), board = a.Text(1), base = a.Text(2),
         token = a.HeaderText(3, "auth_token"), vk = a.Text(4);
    if (auto st = a.Check(); !st) return Fail(st.error());
    return none(OpenLocalAgent(thread, board, base, token, vk));
  });
  bind("StartLocalTurn", [this](const base::Context&, Args& a) -> base::Result<Json> {
    auto thread = a.HeaderText(0, "thread_id"), text = a.Text(1),
         token = a.HeaderText(2, "auth_token");
    auto choice = a.Choice(3);
    if (auto st = a.Check(); !st) return Fail(st.error());
    return none(StartLocalTurn(thread, text, token, choice));
  });
  bind("FollowLocalTurn", [this](const base::Context&, Args& a) -> base::Result<Json> {
    auto thread = a.HeaderText(0, "thread_id"), turn = a.Text(1),
         token = a.HeaderText(2, "auth_token");
    auto choice = a.Choice(3);
    if (auto st = a.Check(); !st) return Fail(st.error());
    auto answer = FollowLocalTurn(thread, turn, token, choice);
    if (!answer) return Fail(answer.error());
    return Json(std::move(*answer));
  });
  bind("CancelLocalTurn", [this](const base::Context&, Args& a) -> base::Result<Json> {
    CancelLocalTurn(a.Text(0));
    return Json(nullptr);
  });
  bind("CloseLocalAgent", [this](const base::Context&, Args& a) -> base::Result<Json> {
    CloseLocalAgent(a.Text(0));
    return Json(nullptr);
  });

  bind("ExportSocialInput", [this](const base::Context&, Args& a) -> base::Result<Json> {
    auto name = a.Text(0);
    auto rows = a.Rows(1);
    if (auto st = a.Check(); !st) return Fail(st.error());
    auto path = ExportSocialInput(name, rows);
    if (!path) return Fail(path.error());
    return Json(std::move(*path));
  });
  bind("ImportSocialResults", [this](const base::Context&, Args& a) -> base::Result<Json> {
    auto board = a.Text(0);
    auto rows = a.Rows(1);
    if (auto st = a.Check(); !st) return Fail(st.error());
    auto summary = ImportSocialResults(board, rows);
    if (!summary) return Fail(summary.error());
    if (!*summary) return Json(nullptr);
    return Json(**summary);
  });
  return svc;
}

}  // namespace kelpwing::app
