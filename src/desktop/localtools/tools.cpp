#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/defer.h"
#include "desktop/localtools/localtools.h"
#include "desktop/socialimport/socialimport.h"
#include "platform/files.h"

namespace kelpwing::localtools {

using base::Context;
using base::Fail;
using base::Result;
using mcp::CallToolResult;

namespace {

constexpr const char* kInstructions =
    "Это локальные инструменты Келпвинга на компьютере пользователя. Доски, колонки, поиск "
    "компаний и выгрузки без локальных данных — в серверных инструментах; здесь только то, что "
    "живёт на этой машине.\n\n"
    "Колонки telegram_members, instagram_lpr, vk_members и social_lpr (находки скилла grelkin) "
    "собираются и хранятся только здесь: сервер о них не знает, поэтому в серверном чтении строк "
    "и в серверной выгрузке их нет. Значения отдаются только по запросу через read_local_cells "
    "или export_local_table. Не переписывай их в серверные колонки, строки или формы.\n\n"
    "Для сбора трёх колонок у строк должна быть колонка telegram, instagram или vk (её добавляет "
    "серверная операция). telegram_members и instagram_lpr читаются из Chrome пользователя, "
    "поэтому перед первым таким сбором в диалоге вызови open_social_login.";

constexpr const char* kLoginDescription =
    "Подключается к Chrome пользователя, открывает вкладку Telegram Web или Instagram и "
    "проверяет вход. Вызывай перед первым сбором telegram_members или instagram_lpr в диалоге. "
    "status ready — можно собирать. Иначе (browser_unavailable, login_required) перескажи "
    "пользователю message: что включить на странице удалённой отладки Chrome, нажать "
    "«Разрешить» в Chrome или войти во вкладке; попроси сказать, когда будет готово, и до этого "
    "не собирай.";

constexpr const char* kCollectDescription =
    "Добавляет приватную колонку на доску чата и собирает её на этой машине: telegram_members — "
    "участники Telegram-канала строки; instagram_lpr — ЛПР среди подписчиков Instagram; "
    "vk_members — ЛПР среди подписчиков сообщества VK. Колонка и значения остаются в локальной "
    "базе, сервер их не знает. У строки должна быть колонка telegram, instagram или vk с каналом, "
    "профилем или сообществом; кого искать, берётся из ЛПР доски. Повторный вызов дособирает "
    "строки, которых ещё нет (так же «продолжай» после Стопа).";

constexpr const char* kImportDescription =
    "Кладёт находки скилла grelkin (его JSONL-файлы --out) в приватную колонку social_lpr доски "
    "чата. Строки сопоставляются по ссылкам Telegram, Instagram и VK, находки vk-search — по ИНН. "
    "Повторный импорт заменяет прежние находки тех же источников. Значения остаются на этой "
    "машине. В ответе сводка: сколько строк получили находки и сколько записей не нашли строку.";

constexpr const char* kReadDescription =
    "Читает значения приватных колонок доски чата (telegram_members, instagram_lpr, vk_members, "
    "social_lpr), которых нет в серверном чтении строк. Возвращает только строки, где есть хотя "
    "бы одно локальное значение: row_key (ИНН), company_name и значения. Вызывай, когда "
    "пользователь спрашивает о них; дальше чата их не переноси.";

constexpr const char* kExportDescription =
    "Выгружает доску чата в CSV на этой машине вместе со значениями приватных колонок (серверная "
    "выгрузка их не содержит). amocrm=true — заголовки и порядок колонок для импорта в amoCRM. "
    "path необязателен, по умолчанию папка «Загрузки». В ответе абсолютный путь out_file — "
    "ОБЯЗАТЕЛЬНО повтори его целиком в ответе — интерфейс превращает путь в кнопку «открыть "
    "папку».";

Json strProp(const char* description) {
  return Json{{"type", "string"}, {"description", description}};
}

Json objectSchema(Json properties, std::vector<std::string> required) {
  Json s = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) s["required"] = required;
  return s;
}

CallToolResult errorEnvelope(const std::string& message) {
  Json obj = {{"status", "error"}, {"message", message}};
  return mcp::TextResult(obj.dump(-1, ' ', false, Json::error_handler_t::replace), true);
}

CallToolResult okEnvelope(const Json& fields) {
  Json obj = {{"status", "ok"}};
  if (fields.is_object()) {
    for (const auto& [k, v] : fields.items()) obj[k] = v;
  }
  try {
    return mcp::TextResult(obj.dump(-1, ' ', false, Json::error_handler_t::strict));
  } catch (const std::exception& e) {
    return errorEnvelope(e.what());
  }
}

std::string argString(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t argInt(const Json& args, const char* key) {
  auto it = args.find(key);
  return it == args.end() ? 0 : base::ClampedInteger(*it, 0);
}

bool collectable(const std::string& key) {
  return key == "telegram_members" || key == "instagram_lpr" || key == "vk_members";
}

const LocalColumnDef* localColumn(const std::string& key) {
  for (const auto& c : kLocalColumns) {
    if (key == c.key) return &c;
  }
  return nullptr;
}

using Handler = std::function<CallToolResult(const Context&, const Json&)>;

mcp::ToolHandler wrap(Handler h) {
  return [h = std::move(h)](const Context& ctx, const Json& args) -> Result<CallToolResult> {
    return h(ctx, args);
  };
}

CallToolResult openSocialLogin(State& s, const Context& ctx, const Json& args) {
  std::string network = argString(args, "network");
  if (network != "telegram" && network != "instagram") {
    return errorEnvelope("network должен быть telegram или instagram");
  }
  if (!s.deps().login) return errorEnvelope("сбор через Chrome в этом режиме недоступен");
  auto fields = s.deps().login->CheckLogin(ctx, network);
  if (!fields) return errorEnvelope(fields.error().Message());
  return okEnvelope(*fields);
}

CallToolResult collectSocialColumn(State& s, const Context& ctx, const Json& args) {
  std::string key = argString(args, "operation_key");
  if (!collectable(key)) {
    return errorEnvelope(
        "здесь собираются только telegram_members, instagram_lpr и vk_members; остальные колонки "
        "добавляет серверный инструмент");
  }
  auto id = s.resolveDatasetID(ctx);
  if (!id) return errorEnvelope(id.error().Message());
  if (id->empty()) return errorEnvelope("у чата ещё нет доски — сначала найди компании");
  if (!s.deps().filler) return errorEnvelope("локальный сбор в этом режиме недоступен");
  if (auto st = s.addLocalColumn(*id, *localColumn(key)); !st) {
    return errorEnvelope(
        fmt::format("колонка не добавилась в локальную базу: {}", st.error().Message()));
  }
  auto fields = s.deps().filler->Fill(ctx, *id, key);
  if (!fields) return errorEnvelope(fields.error().Message());
  return okEnvelope(*fields);
}

std::string expandHome(const std::string& path) {
  if (path.empty() || path[0] != '~') return path;
  auto home = platform::HomeDir();
  if (!home || home->empty()) return path;
  std::string rest = path.substr(1);
  while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
  return (*home / rest).string();
}

CallToolResult importSocialFindings(State& s, const Context& ctx, const Json& args) {
  std::vector<std::string> files;
  if (auto it = args.find("files"); it != args.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (f.is_string()) files.push_back(f.get<std::string>());
    }
  }
  if (files.empty()) return errorEnvelope("передай files — пути к JSONL-файлам скилла");
  if (!s.deps().store) return errorEnvelope("локальная база недоступна");
  if (!s.deps().api) return errorEnvelope("нет клиента сервера");
  auto id = s.resolveDatasetID(ctx);
  if (!id) return errorEnvelope(id.error().Message());
  if (id->empty()) return errorEnvelope("у чата ещё нет доски");
  auto ds = s.deps().api->GetDataset(ctx, *id);
  if (!ds) return errorEnvelope(ds.error().Message());

  std::vector<int> opened;
  base::Defer close_opened([&] {
    for (int fd : opened) ::close(fd);
  });
  std::vector<socialimport::Input> inputs;
  for (const auto& f : files) {
    std::string path = expandHome(f);
    // Only regular files: a FIFO or a device would hold this call in the kernel, deaf to cancel.
    auto fd = platform::OpenRegularFile(path);
    if (!fd) {
      std::string text = fd.error().Message();
      if (auto colon = text.rfind(": "); colon != std::string::npos) text = text.substr(colon + 2);
      if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z')
        text[0] = static_cast<char>(text[0] + 32);
      return errorEnvelope(fmt::format("не удалось открыть {}: open {}: {}",
                                       std::filesystem::path(path).filename().string(), path,
                                       text));
    }
    opened.push_back(*fd);
    int fd_value = *fd;
    inputs.push_back(socialimport::FdInput(fd_value));
  }
  std::vector<socialimport::BoardRow> rows;
  rows.reserve(ds->rows.size());
  for (const auto& row : ds->rows) {
    socialimport::BoardRow br;
    br.row_key = RowKey(row);
    for (const auto& [k, cell] : row.cells) {
      if (!cell.value.is_null()) br.cells[k] = cell.value;
    }
    rows.push_back(std::move(br));
  }
  auto summary =
      socialimport::Import(*s.deps().store, *id, rows, inputs, std::chrono::system_clock::now());
  if (!summary) return errorEnvelope(summary.error().Message());
  return okEnvelope(Json{{"status", "imported"}, {"summary", Json(*summary)}});
}

CallToolResult readLocalCells(State& s, const Context& ctx, const Json& args) {
  auto id = s.resolveDatasetID(ctx);
  if (!id) return errorEnvelope(id.error().Message());
  if (id->empty()) return errorEnvelope("у чата ещё нет доски");
  auto table = s.merge(ctx, *id);
  if (!table) return errorEnvelope(table.error().Message());
  std::vector<std::string> columns;
  if (auto it = args.find("columns"); it != args.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (c.is_string()) columns.push_back(c.get<std::string>());
    }
  }
  return okEnvelope(localRows(*table, columns, argInt(args, "offset"), argInt(args, "limit")));
}

CallToolResult exportLocalTable(State& s, const Context& ctx, const Json& args) {
  bool amocrm = false;
  if (auto it = args.find("amocrm"); it != args.end() && it->is_boolean()) amocrm = it->get<bool>();
  auto r = s.exportTable(ctx, argString(args, "path"), amocrm);
  if (!r) return errorEnvelope(r.error().Message());
  if (s.deps().emit) {
    s.deps().emit->Status("saved", Json{{"out_file", r->out_file}, {"rows", r->rows}});
  }
  return okEnvelope(Json{
      {"status", "done"}, {"out_file", r->out_file}, {"rows", r->rows}, {"columns", r->columns}});
}

}  // namespace

std::shared_ptr<mcp::Server> NewServer(std::shared_ptr<State> state) {
  auto server = std::make_shared<mcp::Server>(
      mcp::ServerOptions{{"kelpwing_local", "Kelpwing on this machine", "0.2.0"}, kInstructions});
  auto bind = [state](CallToolResult (*fn)(State&, const Context&, const Json&)) {
    return wrap([state, fn](const Context& ctx, const Json& args) {
      auto call = state->BeginCall(ctx);  // a cancelled turn stops it (StopCalls)
      return fn(*state, call->Context(), args);
    });
  };
  server->AddTool({"open_social_login", "Проверить вход в соцсеть", kLoginDescription,
                   objectSchema(Json{{"network", strProp("telegram или instagram")}}, {"network"})},
                  bind(openSocialLogin));
  server->AddTool({"collect_social_column", "Собрать приватную колонку", kCollectDescription,
                   objectSchema(Json{{"operation_key",
                                      strProp("telegram_members | instagram_lpr | vk_members")}},
                                {"operation_key"})},
                  bind(collectSocialColumn));
  server->AddTool(
      {"import_social_findings", "Импортировать находки grelkin", kImportDescription,
       objectSchema(
           Json{{"files",
                 {{"type", "array"},
                  {"items", {{"type", "string"}}},
                  {"description", "пути к JSONL-файлам, которые записал скилл grelkin (--out)"}}}},
           {"files"})},
      bind(importSocialFindings));
  server->AddTool(
      {"read_local_cells", "Прочитать приватные значения", kReadDescription,
       objectSchema(Json{{"columns",
                          {{"type", "array"},
                           {"items", {{"type", "string"}}},
                           {"description", "ключи локальных колонок; пусто — все"}}},
                         {"offset",
                          {{"type", "integer"},
                           {"description", "сколько строк с локальными значениями пропустить"}}},
                         {"limit",
                          {{"type", "integer"},
                           {"description", "сколько строк вернуть, до 200; по умолчанию 50"}}}},
                    {})},
      bind(readLocalCells));
  server->AddTool(
      {"export_local_table", "Выгрузить доску с приватными колонками", kExportDescription,
       objectSchema(Json{{"path", strProp("путь к файлу; пусто — папка «Загрузки»")},
                         {"amocrm",
                          {{"type", "boolean"},
                           {"description", "заголовки и порядок колонок для импорта в amoCRM"}}}},
                    {})},
      bind(exportLocalTable));
  return server;
}

mcp::HttpHandlerFunc Handler(std::shared_ptr<State> state) {
  return mcp::HttpHandler(NewServer(std::move(state)));
}

}  // namespace kelpwing::localtools
