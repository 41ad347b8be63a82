#include "desktop/localstore/localstore.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>
#include <unordered_map>

#include "platform/files.h"

namespace kelpwing::localstore {

using base::Fail;
using base::Result;
using base::Status;

namespace {
// Builds the object member by member: much cheaper than an initializer list, which copies every
// value once more, and lets CellsJson move the strings in.
Json cellJson(std::string row_key, std::string column_key, Json value, std::string status,
              std::string source) {
  Json::object_t o;
  o.emplace("row_key", std::move(row_key));
  o.emplace("column_key", std::move(column_key));
  o.emplace("value", std::move(value));
  o.emplace("status", std::move(status));
  o.emplace("source", std::move(source));
  return Json(std::move(o));
}
}  // namespace

void to_json(Json& j, const Cell& c) {
  j = cellJson(c.row_key, c.column_key, c.value, c.status, c.source);
}

Json CellsJson(std::vector<Cell> cells) {
  Json::array_t list;
  list.reserve(cells.size());
  for (auto& c : cells) {
    list.push_back(cellJson(std::move(c.row_key), std::move(c.column_key), std::move(c.value),
                            std::move(c.status), std::move(c.source)));
  }
  return Json(std::move(list));
}

void to_json(Json& j, const Column& c) {
  j = Json{{"key", c.key},
           {"label", c.label},
           {"value_type", c.value_type},
           {"local_only", c.local_only}};
}

Result<std::filesystem::path> DataDir() { return platform::DataDir(); }

Result<std::filesystem::path> DefaultPath() {
  auto dir = DataDir();
  if (!dir) return Fail(dir.error());
  return *dir / "rizizided.db";
}

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS local_rows (
  dataset_id TEXT NOT NULL,
  row_key TEXT NOT NULL,
  label TEXT,
  position INTEGER,
  PRIMARY KEY (dataset_id, row_key)
);
CREATE TABLE IF NOT EXISTS local_columns (
  dataset_id TEXT NOT NULL,
  key TEXT NOT NULL,
  label TEXT,
  value_type TEXT,
  operation_key TEXT,
  params_json TEXT,
  local_only INTEGER DEFAULT 1,
  position INTEGER,
  PRIMARY KEY (dataset_id, key)
);
CREATE TABLE IF NOT EXISTS local_cells (
  dataset_id TEXT NOT NULL,
  row_key TEXT NOT NULL,
  column_key TEXT NOT NULL,
  value_json TEXT,
  status TEXT DEFAULT 'done',
  source TEXT,
  updated_at REAL,
  PRIMARY KEY (dataset_id, row_key, column_key)
);
CREATE TABLE IF NOT EXISTS agent_sessions (
  chat_id TEXT NOT NULL,
  agent TEXT NOT NULL,
  session_id TEXT NOT NULL,
  updated_at REAL,
  PRIMARY KEY (chat_id, agent)
);
CREATE TABLE IF NOT EXISTS decision_makers (
  dataset_id TEXT NOT NULL,
  inn TEXT NOT NULL,
  people_json TEXT NOT NULL,
  updated_at REAL,
  PRIMARY KEY (dataset_id, inn)
);
)sql";

constexpr const char* kSelectCells =
    "SELECT row_key, column_key, value_json, status, source FROM local_cells WHERE dataset_id = ?";
constexpr const char* kUpsertCell =
    "INSERT INTO local_cells (dataset_id, row_key, column_key, value_json, status, source, "
    "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (dataset_id, row_key, column_key) DO "
    "UPDATE SET value_json = excluded.value_json, status = excluded.status, source = "
    "excluded.source, updated_at = excluded.updated_at";
constexpr const char* kDeleteColumnCells =
    "DELETE FROM local_cells WHERE dataset_id = ? AND column_key = ?";
constexpr const char* kDeleteColumn = "DELETE FROM local_columns WHERE dataset_id = ? AND key = ?";
constexpr const char* kUpsertColumn =
    "INSERT INTO local_columns (dataset_id, key, label, value_type, local_only, position) "
    "VALUES (?1, ?2, ?3, ?4, 1, (SELECT COALESCE(MAX(position), 0) + 1 FROM local_columns "
    "WHERE dataset_id = ?1)) ON CONFLICT (dataset_id, key) DO UPDATE SET label = "
    "excluded.label, value_type = excluded.value_type";
constexpr const char* kSelectColumns =
    "SELECT key, label, value_type, local_only FROM local_columns WHERE dataset_id = ? "
    "ORDER BY position, key";

std::string columnText(sqlite3_stmt* st, int col) {
  const unsigned char* t = sqlite3_column_text(st, col);
  if (t == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(t),
                     static_cast<size_t>(sqlite3_column_bytes(st, col)));
}

}  // namespace

// One SQLite connection with its prepared statements, used by one thread at a time.
struct Store::Conn {
  sqlite3* db = nullptr;
  std::unordered_map<const char*, sqlite3_stmt*> statements;

  ~Conn() {
    for (auto& [sql, st] : statements) sqlite3_finalize(st);
    if (db != nullptr) sqlite3_close_v2(db);
  }

  base::Error error() const { return base::Error(sqlite3_errmsg(db)); }

  Status exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      base::Error e(msg != nullptr ? msg : sqlite3_errmsg(db));
      sqlite3_free(msg);
      return Fail(e);
    }
    return {};
  }

  // A prepared statement for sql (cached per connection), reset and with bindings cleared.
  Result<sqlite3_stmt*> prepare(const char* sql) {
    auto it = statements.find(sql);
    if (it != statements.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
      return Fail(error());
    }
    statements.emplace(sql, st);
    return st;
  }

  // Writes one cell (see UpsertCell) with `now` as its update time.
  Status upsert(const std::string& dataset_id, const Cell& c, double now);

  static Result<std::unique_ptr<Conn>> Open(const std::filesystem::path& path,
                                            const StoreOptions& options) {
    auto c = std::make_unique<Conn>();
    int rc =
        sqlite3_open_v2(path.c_str(), &c->db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      base::Error e(c->db != nullptr ? sqlite3_errmsg(c->db) : sqlite3_errstr(rc));
      return Fail(base::Wrap(e, "открыть " + path.string() + ": %w"));
    }
    sqlite3_busy_timeout(c->db, static_cast<int>(options.busy_timeout.count()));
    // WAL lets readers go on while one writer writes. Synchronous stays at SQLite's default
    // (FULL): a committed value survives a power loss. Writers that need speed batch their
    // statements in one transaction (UpsertCells).
    if (auto st = c->exec("PRAGMA journal_mode=WAL;"); !st) return Fail(st.error());
    return c;
  }
};

namespace {

// Binds text parameters 1..n and resets the statement when the scope ends.
class Bound {
 public:
  Bound(sqlite3_stmt* st, std::initializer_list<std::string_view> texts) : st_(st) {
    int i = 1;
    for (auto t : texts) {
      sqlite3_bind_text(st_, i++, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    }
  }
  ~Bound() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  sqlite3_stmt* get() const { return st_; }

 private:
  sqlite3_stmt* st_;
};

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::filesystem::path& path,
                                           StoreOptions options) {
  std::filesystem::path p = path;
  if (p.empty()) {
    auto def = DefaultPath();
    if (!def) return Fail(def.error());
    p = *def;
  }
  auto conn = Conn::Open(p, options);
  if (!conn) return Fail(conn.error());
  if (auto st = (*conn)->exec(kSchema); !st) {
    return Fail(base::Wrap(st.error(), "схема локального хранилища: %w"));
  }
  std::unique_ptr<Store> store(new Store(p, options));
  store->idle_.push_back(std::move(*conn));
  return store;
}

Store::Store(std::filesystem::path path, StoreOptions options)
    : path_(std::move(path)), options_(options) {}

Store::~Store() { Close(); }

void Store::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
}

Result<std::unique_ptr<Store::Conn>> Store::acquire() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail("локальное хранилище закрыто");
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  return Conn::Open(path_, options_);
}

void Store::release(std::unique_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  if (!closed_) idle_.push_back(std::move(conn));
}

// A pooled connection held for one operation; it goes back to the pool when the lease ends. On
// the thread of a running InOneTransaction, the lease is of that transaction's connection.
class Store::Lease {
 public:
  Lease(Store* store, std::unique_ptr<Conn> conn)
      : store_(store), conn_(std::move(conn)), raw_(conn_.get()) {}
  Lease(Store* store, Conn* pinned) : store_(store), raw_(pinned) {}
  Lease(Lease&&) noexcept = default;
  ~Lease() {
    if (conn_) store_->release(std::move(conn_));
  }
  Conn* operator->() const { return raw_; }
  bool Pinned() const { return !conn_; }

 private:
  Store* store_;
  std::unique_ptr<Conn> conn_;
  Conn* raw_;
};

Result<Store::Lease> Store::lease() {
  {
    std::lock_guard lock(mu_);
    if (pinned_ != nullptr && pinned_thread_ == std::this_thread::get_id()) {
      return Lease(this, pinned_);
    }
  }
  auto conn = acquire();
  if (!conn) return Fail(conn.error());
  return Lease(this, std::move(*conn));
}

Status Store::InOneTransaction(const std::function<Status()>& fn, std::chrono::milliseconds wait) {
  auto conn = acquire();
  if (!conn) return Fail(conn.error());
  {
    std::lock_guard lock(mu_);
    if (pinned_ != nullptr && pinned_thread_ == std::this_thread::get_id()) {
      release(std::move(*conn));
      return fn();  // already inside one
    }
  }
  // The connection's busy timeout covers a short wait; another process's long import is waited
  // for here, up to `wait`.
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int rc = sqlite3_exec((*conn)->db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) break;
    if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
      Status st = Fail((*conn)->error());
      release(std::move(*conn));
      return st;
    }
  }
  {
    std::lock_guard lock(mu_);
    pinned_ = conn->get();
    pinned_thread_ = std::this_thread::get_id();
  }
  Status result;
  try {
    result = fn();
  } catch (...) {
    (void)(*conn)->exec("ROLLBACK");
    std::lock_guard lock(mu_);
    pinned_ = nullptr;
    throw;
  }
  {
    std::lock_guard lock(mu_);
    pinned_ = nullptr;
  }
  if (auto st = (*conn)->exec("COMMIT"); !st) {
    (void)(*conn)->exec("ROLLBACK");
    release(std::move(*conn));
    return st;
  }
  release(std::move(*conn));
  return result;
}

Result<std::vector<Cell>> Store::Cells(const std::string& dataset_id) {
  std::vector<Cell> cells;
  auto st = EachCell(dataset_id, [&](const CellView& c) -> Status {
    cells.push_back(Cell{.row_key = std::string(c.row_key),
                         .column_key = std::string(c.column_key),
                         .value = std::move(c.value),
                         .status = std::string(c.status),
                         .source = std::string(c.source)});
    return {};
  });
  if (!st) return Fail(st.error());
  return cells;
}

Json DecodeValue(std::optional<std::string_view> value_json) {
  if (!value_json) return nullptr;
  auto v = base::ParseJson(*value_json);
  if (!v) return std::string(*value_json);
  return std::move(*v);
}

Status Store::EachCell(const std::string& dataset_id,
                       const std::function<Status(const CellView&)>& each) {
  return EachStoredCell(dataset_id, [&each](const StoredCellView& c) {
    Json value = DecodeValue(c.value_json);
    return each(CellView{c.row_key, c.column_key, value, c.status, c.source});
  });
}

namespace {

// Steps a SELECT of (row_key, column_key, value_json, status, source) to its end, handing each
// row to `each` as it lies in the statement; `failed` gives the connection's error.
template <class Failed>
Status stepStoredCells(sqlite3_stmt* st, const std::function<Status(const StoredCellView&)>& each,
                       Failed&& failed) {
  auto text = [st](int col) -> std::optional<std::string_view> {
    const unsigned char* t = sqlite3_column_text(st, col);
    if (t == nullptr) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(t),
                            static_cast<size_t>(sqlite3_column_bytes(st, col)));
  };
  for (;;) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return Fail(failed());
    StoredCellView cell{text(0).value_or(""), text(1).value_or(""), text(2), text(3).value_or(""),
                        text(4).value_or("")};
    if (auto r = each(cell); !r) return r;
  }
}

}  // namespace

Status Store::EachStoredCell(const std::string& dataset_id,
                             const std::function<Status(const StoredCellView&)>& each) {
  auto conn = lease();
  if (!conn) return Fail(conn.error());
  auto st = (*conn)->prepare(kSelectCells);
  if (!st) return Fail(st.error());
  Bound b(*st, {dataset_id});
  return stepStoredCells(b.get(), each, [&] { return (*conn)->error(); });
}

Status Store::EachCellOfRows(const std::string& dataset_id,
                             const std::vector<std::string_view>& row_keys,
                             const std::function<Status(const StoredCellView&)>& each) {
  if (row_keys.size() > kRowsPerLookup) return Fail("слишком много строк в одном запросе");
  if (row_keys.empty()) return {};
  // One statement for every batch: the places of absent rows are bound to NULL, which matches
  // no row.
  static const std::string sql = [] {
    std::string q =
        "SELECT row_key, column_key, value_json, status, source FROM local_cells WHERE "
        "dataset_id = ? AND row_key IN (?";
    for (size_t i = 1; i < kRowsPerLookup; ++i) q += ",?";
    return q + ")";
  }();
  auto conn = lease();
  if (!conn) return Fail(conn.error());
  auto st = (*conn)->prepare(sql.c_str());
  if (!st) return Fail(st.error());
  Bound b(*st, {dataset_id});
  for (size_t i = 0; i < row_keys.size(); ++i) {
    sqlite3_bind_text(b.get(), int(i) + 2, row_keys[i].data(), int(row_keys[i].size()),
                      SQLITE_TRANSIENT);
  }
  return stepStoredCells(b.get(), each, [&] { return (*conn)->error(); });
}

Result<std::map<CellKey, Cell>> Store::CellMap(const std::string& dataset_id) {
  auto cells = Cells(dataset_id);
  if (!cells) return Fail(cells.error());
  std::map<CellKey, Cell> out;
  for (auto& c : *cells) {
    CellKey key{c.row_key, c.column_key};
    out.insert_or_assign(std::move(key), std::move(c));
  }
  return out;
}

namespace {
double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}
}  // namespace

Status Store::Conn::upsert(const std::string& dataset_id, const Cell& c, double now) {
  auto st = prepare(kUpsertCell);
  if (!st) return Fail(st.error());
  std::string value_json = base::Dump(c.value);
  Bound b(*st, {dataset_id, c.row_key, c.column_key, value_json,
                c.status.empty() ? "done" : c.status, c.source.empty() ? "local" : c.source});
  sqlite3_bind_double(b.get(), 7, now);
  if (sqlite3_step(b.get()) != SQLITE_DONE) return Fail(error());
  return {};
}

Status Store::UpsertCell(const std::string& dataset_id, const std::string& row_key,
                         const std::string& column_key, const Json& value,
                         const std::string& status, const std::string& source) {
  auto conn = lease();
  if (!conn) return Fail(conn.error());
  return (*conn)->upsert(dataset_id, Cell{row_key, column_key, value, status, source}, unixNow());
}

Status Store::UpsertCells(const std::string& dataset_id, const std::vector<Cell>& cells) {
  if (cells.empty()) return {};
  auto conn = lease();
  if (!conn) return Fail(conn.error());
  // Inside InOneTransaction a savepoint keeps this call's all-or-none.
  const bool nested = conn->Pinned();
  const char* begin = nested ? "SAVEPOINT upsert_cells" : "BEGIN IMMEDIATE";
  const char* undo = nested ? "ROLLBACK TO upsert_cells; RELEASE upsert_cells" : "ROLLBACK";
  const char* done = nested ? "RELEASE upsert_cells" : "COMMIT";
  if (auto st = (*conn)->exec(begin); !st) return st;
  double now = unixNow();
  for (const auto& c : cells) {
    if (auto st = (*conn)->upsert(dataset_id, c, now); !st) {
      (void)(*conn)->exec(undo);
      return st;
    }
  }
  if (auto st = (*conn)->exec(done); !st) {
    (void)(*conn)->exec(undo);
    return st;
  }
  return {};
}

Status Store::DeleteColumn(const std::string& dataset_id, const std::string& key) {
  auto conn = lease();
  if (!conn) return Fail(conn.error());
  for (const char* sql : {kDeleteColumnCells, kDeleteColumn}) {
    auto st = (*conn)->prepare(sql);
    if (!st) return Fail(st.error());
    Bound b(*st, {dataset_id, key});
    if (sqlite3_step(b.get()) != SQLITE_DONE) return Fail((*conn)->error());
  }
  return {};
}

Result<std::string> Store::AgentSession(const std::string& chat_id, const std::string& agent) {
  auto conn = lease();
  if (!conn) return Fail(conn.error());
  auto st =
      (*conn)->prepare("SELECT session_id FROM agent_sessions WHERE chat_id = ? AND agent = ?");
  if (!st) return Fail(st.error());
  Bound b(*st, {chat_id, agent});
  int rc = sqlite3_step(b.get());
  if (rc == SQLITE_DONE) return std::string();
  if (rc != SQLITE_ROW) return Fail((*conn)->error());
  const auto* text = sqlite3_column_text(b.get(), 0);
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

Status Store::SetAgentSession(const std::string& chat_id, const std::string& agent,
                              const std::string& session_id) {
  auto conn = lease();
  if (!conn) return Fail(conn.error());
  auto st = (*conn)->prepare(
      "INSERT INTO agent_sessions (chat_id, agent, session_id, updated_at) VALUES (?, ?, ?, "
      "(julianday('now') - 2440587.5) * 86400.0) ON CONFLICT (chat_id, agent) DO UPDATE SET "
      "session_id = "
      "excluded.session_id, updated_at = excluded.updated_at");
  if (!st) return Fail(st.error());
  Bound b(*st, {chat_id, agent, session_id});
  if (sqlite3_step(b.get()) != SQLITE_DONE) return Fail((*conn)->error());
  return {};
}

Status Store::UpsertColumn(const std::string& dataset_id, const std::string& key,
                           const std::string& label, const std::string& value_type) {
  auto conn = lease();
  if (!conn) return Fail(conn.error());
  auto st = (*conn)->prepare(kUpsertColumn);
  if (!st) return Fail(st.error());
  Bound b(*st, {dataset_id, key, label, value_type});
  if (sqlite3_step(b.get()) != SQLITE_DONE) return Fail((*conn)->error());
  return {};
}

Result<std::vector<Column>> Store::Columns(const std::string& dataset_id) {
  auto conn = lease();
  if (!conn) return Fail(conn.error());
  auto st = (*conn)->prepare(kSelectColumns);
  if (!st) return Fail(st.error());
  Bound b(*st, {dataset_id});
  std::vector<Column> cols;
  for (;;) {
    int rc = sqlite3_step(b.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return Fail((*conn)->error());
    Column c;
    c.key = columnText(b.get(), 0);
    c.label = columnText(b.get(), 1);
    c.value_type = columnText(b.get(), 2);
    c.local_only =
        sqlite3_column_type(b.get(), 3) == SQLITE_NULL || sqlite3_column_int(b.get(), 3) != 0;
    cols.push_back(std::move(c));
  }
  return cols;
}

Result<std::optional<std::vector<std::string>>> Store::DecisionMakers(const std::string& dataset_id,
                                                                      const std::string& inn) {
  auto conn = lease();
  if (!conn) return Fail(conn.error());
  auto st =
      (*conn)->prepare("SELECT people_json FROM decision_makers WHERE dataset_id = ? AND inn = ?");
  if (!st) return Fail(st.error());
  Bound b(*st, {dataset_id, inn});
  int rc = sqlite3_step(b.get());
  if (rc == SQLITE_DONE) return std::optional<std::vector<std::string>>();
  if (rc != SQLITE_ROW) return Fail((*conn)->error());
  // What does not read as a list of names counts as never asked.
  auto parsed = base::ParseJson(columnText(b.get(), 0));
  if (!parsed || !parsed->is_array()) return std::optional<std::vector<std::string>>();
  std::vector<std::string> people;
  for (const Json& p : *parsed) {
    if (!p.is_string()) return std::optional<std::vector<std::string>>();
    people.push_back(p.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(people));
}

Status Store::SetDecisionMakers(const std::string& dataset_id, const std::string& inn,
                                const std::vector<std::string>& people) {
  auto conn = lease();
  if (!conn) return Fail(conn.error());
  auto st = (*conn)->prepare(
      "INSERT INTO decision_makers (dataset_id, inn, people_json, updated_at) VALUES (?, ?, ?, "
      "(julianday('now') - 2440587.5) * 86400.0) ON CONFLICT (dataset_id, inn) DO UPDATE SET "
      "people_json = excluded.people_json, updated_at = excluded.updated_at");
  if (!st) return Fail(st.error());
  Bound b(*st,
          {dataset_id, inn, Json(people).dump(-1, ' ', false, Json::error_handler_t::replace)});
  if (sqlite3_step(b.get()) != SQLITE_DONE) return Fail((*conn)->error());
  return {};
}

}  // namespace kelpwing::localstore
