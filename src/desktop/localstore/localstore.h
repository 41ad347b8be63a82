// The local store: a SQLite file holding the private ("local") columns of server boards and
// their cell values. Nothing here ever goes to the server. One Store may be used from many
// threads at once (each operation takes its own pooled connection), and several stores, in this
// or another process, may have the same file open together.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kelpwing::localstore {

using base::Json;

struct Cell {
  std::string row_key;
  std::string column_key;
  Json value;  // null when absent; numbers compare as doubles (3 reads back as 3.0)
  std::string status;
  std::string source;
};
void to_json(Json& j, const Cell& c);
// The cells as a JSON array, their texts moved rather than copied (for large reads).
Json CellsJson(std::vector<Cell> cells);

struct Column {
  std::string key;
  std::string label;
  std::string value_type;
  bool local_only = true;
};
void to_json(Json& j, const Column& c);

using CellKey = std::pair<std::string, std::string>;  // (row key, column key)

// One cell as its row is read (Store::EachCell): the texts point into SQLite's row and the value
// is decoded for this call (the callback may move it out); all of it is valid only during the
// callback.
struct CellView {
  std::string_view row_key;
  std::string_view column_key;
  Json& value;
  std::string_view status;
  std::string_view source;
};

// One cell as its row is read, its value as the stored text (Store::EachStoredCell): for a
// reader that writes the text on as it stands instead of decoding it. All of it points into
// SQLite's row and is valid only during the callback.
struct StoredCellView {
  std::string_view row_key;
  std::string_view column_key;
  std::optional<std::string_view> value_json;  // none when the value is NULL
  std::string_view status;
  std::string_view source;
};

// A stored value as JSON: null when absent; text that is not JSON, or nests too deeply to
// handle, as itself.
Json DecodeValue(std::optional<std::string_view> value_json);

// The data folder (~/.kelpwing, created, 0700) and the database file in it.
base::Result<std::filesystem::path> DataDir();
base::Result<std::filesystem::path> DefaultPath();

struct StoreOptions {
  // How long a write waits while another connection (of this or another process) writes, before
  // it fails. SQLite polls for the lock, so a writer that commits back to back can keep another
  // one waiting until it pauses.
  std::chrono::milliseconds busy_timeout{5000};
};

class Store {
 public:
  // Opens (creating if needed) the database at path; empty means DefaultPath().
  static base::Result<std::unique_ptr<Store>> Open(const std::filesystem::path& path = {},
                                                   StoreOptions options = {});
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  void Close();

  base::Result<std::vector<Cell>> Cells(const std::string& dataset_id);
  // The same cells in the same order, handed to `each` one at a time as the rows are read, so a
  // large board is never held whole; the first error `each` returns stops the read and is
  // returned.
  base::Status EachCell(const std::string& dataset_id,
                        const std::function<base::Status(const CellView&)>& each);
  // The same rows with their values undecoded (see StoredCellView).
  base::Status EachStoredCell(const std::string& dataset_id,
                              const std::function<base::Status(const StoredCellView&)>& each);
  // The cells of the given rows (at most kRowsPerLookup of them) in no set order, values
  // undecoded: for reading the local values of a large board a batch of rows at a time instead
  // of holding them all.
  static constexpr size_t kRowsPerLookup = 500;
  base::Status EachCellOfRows(const std::string& dataset_id,
                              const std::vector<std::string_view>& row_keys,
                              const std::function<base::Status(const StoredCellView&)>& each);
  base::Result<std::map<CellKey, Cell>> CellMap(const std::string& dataset_id);
  // Writes one value (as JSON). Empty status means "done", empty source "local".
  base::Status UpsertCell(const std::string& dataset_id, const std::string& row_key,
                          const std::string& column_key, const Json& value,
                          const std::string& status = "", const std::string& source = "");
  // Writes many values in one transaction: all of them or, on a failure, none. Much faster than
  // one UpsertCell per value, which waits for the disk each time.
  base::Status UpsertCells(const std::string& dataset_id, const std::vector<Cell>& cells);
  // Deletes the column's cells of the dataset, then the column itself (two statements).
  base::Status DeleteColumn(const std::string& dataset_id, const std::string& key);
  // Adds a column at the end, or changes the label and value type of an existing one.
  base::Status UpsertColumn(const std::string& dataset_id, const std::string& key,
                            const std::string& label, const std::string& value_type);
  // Columns ordered by position, then key.
  base::Result<std::vector<Column>> Columns(const std::string& dataset_id);

  // Runs `fn` inside one immediate transaction on one connection: every call of this Store that
  // `fn` makes on this thread uses it, so what it reads and then writes is one unit against every
  // other connection and process (their writes wait for it; UpsertCells inside keeps its
  // all-or-none per call with a savepoint). What `fn` wrote is committed whatever it returns, so
  // a failure part way keeps the writes before it, as it would without the transaction. Waits up
  // to `wait` for another writer to finish first.
  base::Status InOneTransaction(const std::function<base::Status()>& fn,
                                std::chrono::milliseconds wait = std::chrono::minutes(2));

  // The session an external agent keeps for a chat, so that a chat opened again continues it;
  // empty when none is kept.
  base::Result<std::string> AgentSession(const std::string& chat_id, const std::string& agent);
  base::Status SetAgentSession(const std::string& chat_id, const std::string& agent,
                               const std::string& session_id);

  // The decision makers of a company (by board and INN) as the filler last had them from the
  // server, so that a later fill does not pay for the lookup again; nothing when never kept.
  base::Result<std::optional<std::vector<std::string>>> DecisionMakers(
      const std::string& dataset_id, const std::string& inn);
  base::Status SetDecisionMakers(const std::string& dataset_id, const std::string& inn,
                                 const std::vector<std::string>& people);

  struct Conn;

 private:
  Store(std::filesystem::path path, StoreOptions options);
  class Lease;
  base::Result<Lease> lease();
  base::Result<std::unique_ptr<Conn>> acquire();
  void release(std::unique_ptr<Conn> conn);

  std::filesystem::path path_;
  StoreOptions options_;
  std::mutex mu_;  // guards idle_, closed_ and the pinned connection
  std::vector<std::unique_ptr<Conn>> idle_;
  bool closed_ = false;
  // The connection of a running InOneTransaction and its thread.
  Conn* pinned_ = nullptr;
  std::thread::id pinned_thread_;
};

}  // namespace kelpwing::localstore
