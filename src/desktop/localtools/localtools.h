// The local tools of a chat: an MCP server ("kelpwing_local") with the tools that only this
// machine can answer (the Chrome login check, collecting a private column, importing the
// companion tool's findings, reading private values, exporting the board with them), over one
// State per chat that resolves the chat's board, merges server rows with local cells and keeps
// the ledger of local columns created in the current turn.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/events/events.h"
#include "api/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/localstore/localstore.h"
#include "mcp/mcp.h"

namespace kelpwing::localtools {

using base::Json;

// Collects one private column of a board and answers a map of result fields (with its own
// "status" and "message").
class LocalFiller {
 public:
  virtual ~LocalFiller() = default;
  virtual base::Result<Json> Fill(const base::Context& ctx, const std::string& dataset_id,
                                  const std::string& operation_key) = 0;
};

// Checks the user's Chrome login for "telegram" or "instagram"; the map's "status" is "ready",
// "browser_unavailable", "login_required" or "error", with a "message".
class SocialLogin {
 public:
  virtual ~SocialLogin() = default;
  virtual base::Result<Json> CheckLogin(const base::Context& ctx, const std::string& network) = 0;
};

struct LocalColumnDef {
  const char* key;
  const char* label;
  const char* value_type;
};
// The only columns this server creates; all local-only.
inline constexpr LocalColumnDef kLocalColumns[] = {
    {"telegram_members", "Участники Telegram", "number"},
    {"instagram_lpr", "ЛПР в Instagram", "number"},
    {"vk_members", "ЛПР в VK", "number"},
    {"social_lpr", "ЛПР в соцсетях", "json"},
};

// The row key of a server row: its trimmed "inn" cell when present and not blank (nor "<nil>"),
// else its id. Every user of local cells (the tools, the export, the filler) keys them this way.
std::string RowKey(const api::DatasetRow& row);

struct MergedColumn {
  std::string key;
  std::string label;
  bool local_only = false;
};

struct MergedRow {
  std::string row_key;
  std::string id;
  std::vector<Json> values;  // one per merged column, null when there is no value
};

// The chat's board as the tools see it: server columns, then local columns.
struct MergedTable {
  std::string id;
  std::string name;
  std::vector<MergedColumn> columns;
  std::vector<MergedRow> rows;

  // Index of a column key, or -1.
  int ColumnIndex(std::string_view key) const;
  // A row as a map: row_key, _id and one entry per merged column.
  Json RowMap(const MergedRow& row) const;
};

struct ExportResult {
  std::string out_file;  // absolute path
  size_t rows = 0;
  std::vector<std::string> columns;  // header texts in file order
};

class State {
 public:
  struct Deps {
    std::shared_ptr<api::Client> api;
    std::shared_ptr<localstore::Store> store;         // may be null
    std::shared_ptr<agent::events::StatusSink> emit;  // may be null
    std::shared_ptr<LocalFiller> filler;              // may be null
    std::shared_ptr<SocialLogin> login;               // may be null
    std::string session;                              // the chat id
    std::string board;                                // dataset id given at chat start
    // Tests only: called by addLocalColumn with "waiting" when another call holds the column
    // lock (before waiting for it) and with "checked" between the check and the creation (the
    // lock held), so a test can make two calls overlap for certain.
    std::function<void(std::string_view step)> column_step;
  };
  explicit State(Deps deps) : d_(std::move(deps)) {}

  // The chat's dataset id, or empty (errors read as empty).
  std::string DatasetID(const base::Context& ctx);
  // Starts a new turn's ledger.
  void ResetTurn();
  // Removes the local columns created in this turn (last first) that hold no collected value;
  // the number removed. A column with values keeps them: they are the user's data, and a later
  // "продолжай" goes on from them.
  int UndoTurn(const base::Context& ctx);
  // Cancels the tool calls running now and waits until they have returned (or ctx ends); true
  // when none is left. Calls that start later run as usual. A cancelled turn stops its calls
  // this way before anything of it is rolled back.
  bool StopCalls(const base::Context& ctx);
  // Cancels the tool calls running now without waiting for them (safe in a context's hook);
  // a later StopCalls waits for them too.
  void CancelCalls();

  // One tool call in progress: its context ends with the caller's or at StopCalls.
  class Call {
   public:
    Call(Call&&) = delete;
    ~Call();
    const base::Context& Context() const { return ctx_; }

   private:
    friend class State;
    struct Generation;
    Call(std::shared_ptr<Generation> gen, base::Context ctx, base::Context stop);
    std::shared_ptr<Generation> gen_;
    base::Context ctx_;
    base::AfterFuncHandle hook_;
  };
  std::unique_ptr<Call> BeginCall(const base::Context& ctx);
  // One line about the board for the assistant, or empty.
  std::string StateSummary(const base::Context& ctx);

  const Deps& deps() const { return d_; }

  // Building blocks of the tools.
  base::Result<std::string> resolveDatasetID(const base::Context& ctx);
  base::Result<MergedTable> merge(const base::Context& ctx, const std::string& dataset_id);
  void record(const std::string& dataset_id, const std::string& key);
  // Adds a local column to the store unless it is there, recording it for this turn's rollback;
  // atomic among the calls of this State. Nothing without a store.
  base::Status addLocalColumn(const std::string& dataset_id, const LocalColumnDef& def);
  base::Result<ExportResult> exportTable(const base::Context& ctx, const std::string& path,
                                         bool amocrm);

 private:
  Deps d_;
  std::mutex columns_mu_;  // held over a column's check and creation (SQLite only, no network)
  std::mutex mu_;          // guards resolved_ and ledger_
  std::string resolved_;
  std::vector<std::pair<std::string, std::string>> ledger_;
  std::mutex calls_mu_;                                      // guards calls_
  std::shared_ptr<Call::Generation> calls_;                  // the calls StopCalls would stop next
  std::vector<std::shared_ptr<Call::Generation>> stopping_;  // cancelled, not yet waited for
};

// The MCP server with the five tools registered.
std::shared_ptr<mcp::Server> NewServer(std::shared_ptr<State> state);
// Serves one NewServer instance to every request over stateless streamable HTTP.
mcp::HttpHandlerFunc Handler(std::shared_ptr<State> state);

// The page of local values for read_local_cells.
Json localRows(const MergedTable& table, const std::vector<std::string>& columns, int64_t offset,
               int64_t limit);

// ---- table export ----

// amoCRM's header for a column key, or empty.
std::string_view amoHeader(std::string_view key);
std::filesystem::path defaultExportPath(std::string_view board_name, std::string_view suffix);
std::string safeFilename(std::string_view text);
std::string cellText(const Json& value);
std::string joinTexts(const Json& list, std::string_view sep);
// One CSV field, quoted when needed.
void appendField(std::string& out, std::string_view field);

}  // namespace kelpwing::localtools
