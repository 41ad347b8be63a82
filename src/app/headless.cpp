#include <fmt/format.h>

#include <atomic>

#include "app/headless_internal.h"
#include "base/json.h"
#include "base/json_line.h"
#include "base/text.h"
#include "desktop/localstore/localstore.h"
#include "platform/signals.h"

namespace kelpwing::app {

using agent::ndjson::Emitter;
using base::Fail;
using base::Json;

const CommandTable& Commands() {
  static const CommandTable table = {
      {"chat", chatCommand},
      {"get_local_cells", getLocalCells},
      {"install_acp_agent", installAcpAgent},
      {"list_acp_agents", listAcpAgents},
  };
  return table;
}

bool IsHeadlessArgument(std::string_view arg) {
  std::string_view trimmed = base::text::TrimSpace(arg);
  return !trimmed.empty() && trimmed.front() == '{';
}

base::Status dispatchHeadless(const base::Context& ctx, std::string_view name, const Json& args,
                              Emitter& em, const CommandTable& table) {
  auto it = table.find(name);
  if (it == table.end()) {
    std::string msg = fmt::format("Неизвестная команда {}.", base::Quote(name));
    em.Error(msg);
    return Fail(msg);
  }
  return it->second(ctx, args, em);
}

int RunHeadless(std::string_view arg, int out_fd, const CommandTable& table) {
  auto ctx = base::Context::Background().WithCancel();
  // Standard output is the controller's pipe: once it cannot be written, nobody waits for the
  // command any more.
  std::atomic<bool> gone = false;
  Emitter em(agent::ndjson::FdWriter(out_fd, [&gone, ctx] {
    gone = true;
    ctx.Cancel(base::Error(kErrControllerGone));
  }));
  auto parsed = base::ParseJson(arg);
  std::string why;
  if (!parsed) {
    why = parsed.error().Message();
  } else if (!parsed->is_object()) {
    why = "аргумент не JSON-объект";
  } else if (const Json* cmd = base::FindMember(*parsed, "command");
             cmd != nullptr && !cmd->is_null() && !cmd->is_string()) {
    // The argument cannot be read into the command object: its command is not a text.
    why = fmt::format("command должна быть текстом, а не {}", base::ToLine(*cmd));
  }
  if (!why.empty()) {
    em.Error(fmt::format("Команда не разобралась: {}", why));
    return kExitBadArgument;
  }
  // A missing command is an unknown (empty) command.
  std::string name = base::MemberString(*parsed, "command").value_or("");

  base::Status st;
  {
    platform::SignalWatcher watcher([&ctx] { ctx.Cancel(); });
    st = dispatchHeadless(ctx, name, *parsed, em, table);
  }
  return st && !gone ? kExitOK : kExitFailed;
}

base::Status getLocalCells(const base::Context& ctx, const Json& args, Emitter& em) {
  std::string dataset_id = base::MemberString(args, "dataset_id").value_or("");
  if (dataset_id.empty()) {
    em.Error("Не передан dataset_id.");
    return Fail("no dataset_id");
  }
  auto store = localstore::Store::Open();
  if (!store) {
    em.Error(fmt::format("Локальное хранилище недоступно: {}", store.error().Message()));
    return Fail(store.error());
  }
  return writeLocalCells(ctx, **store, dataset_id, em);
}

base::Status writeLocalCells(const base::Context& ctx, localstore::Store& store,
                             const std::string& dataset_id, Emitter& em) {
  // The event {"cells":[...],"dataset_id":...,"status":"local_cells"} with its keys in the
  // writer's (sorted) order, each cell's members too. It goes out in pieces as the rows are
  // read, so neither the board nor the whole line is ever held. A stored value already in the
  // line's form (as the store writes them) is copied as it stands; only other text is decoded.
  constexpr size_t kCheckEvery = 4096;  // cells between looks at the context
  auto written = em.WriteLongLine([&](agent::ndjson::LinePieces& out) -> base::Status {
    std::string& line = out.text();
    line += "{\"cells\":[";
    size_t n = 0;
    auto read = store.EachStoredCell(dataset_id, [&](const localstore::StoredCellView& c) {
      if (++n % kCheckEvery == 0) {
        if (auto err = ctx.Err()) return base::Status(Fail(*err));
      }
      if (n > 1) line.push_back(',');
      line += "{\"column_key\":";
      base::AppendJsonString(line, c.column_key);
      line += ",\"row_key\":";
      base::AppendJsonString(line, c.row_key);
      line += ",\"source\":";
      base::AppendJsonString(line, c.source);
      line += ",\"status\":";
      base::AppendJsonString(line, c.status);
      line += ",\"value\":";
      if (c.value_json && base::IsLineForm(*c.value_json)) {
        line += *c.value_json;
      } else {
        line += base::ToLine(localstore::DecodeValue(c.value_json));
      }
      line.push_back('}');
      out.Spill();
      return base::Status();
    });
    if (!read) return read;
    line += "],\"dataset_id\":";
    base::AppendJsonString(line, dataset_id);
    line += ",\"status\":\"local_cells\"}";
    return {};
  });
  if (!written) {
    em.Error(fmt::format("Не прочитались локальные ячейки: {}", written.error().Message()));
    return written;
  }
  return {};
}

}  // namespace kelpwing::app
