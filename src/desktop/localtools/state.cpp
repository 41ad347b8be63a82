#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/text.h"
#include "desktop/localtools/localtools.h"

namespace kelpwing::localtools {

using base::Context;
using base::Fail;
using base::Result;

std::string RowKey(const api::DatasetRow& row) {
  if (auto it = row.cells.find("inn"); it != row.cells.end()) {
    const Json& v = it->second.value;
    std::string text;
    if (v.is_string()) {
      text = std::string(base::text::TrimSpace(v.get_ref<const std::string&>()));
    } else if (v.is_number()) {
      // An INN sent as a number keeps its digits.
      text = cellText(v);
    }
    // "<nil>" is how a server that printed a missing value writes it: no INN either.
    if (!text.empty() && text != "<nil>") return text;
  }
  return row.id;
}

int MergedTable::ColumnIndex(std::string_view key) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

Json MergedTable::RowMap(const MergedRow& row) const {
  Json m = Json::object();
  m["row_key"] = row.row_key;
  m["_id"] = row.id;
  for (size_t i = 0; i < columns.size(); ++i) m[columns[i].key] = row.values[i];
  return m;
}

Result<std::string> State::resolveDatasetID(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!resolved_.empty()) return resolved_;
    if (!d_.board.empty()) {
      resolved_ = d_.board;
      return resolved_;
    }
  }
  if (d_.session.empty() || !d_.api) return std::string();
  auto list = d_.api->DatasetsForSession(ctx, d_.session);
  if (!list) return Fail(list.error());
  if (list->empty()) return std::string();  // a board created later is found by the next call
  std::lock_guard lock(mu_);
  if (resolved_.empty()) resolved_ = list->front().id;
  return resolved_;
}

std::string State::DatasetID(const Context& ctx) {
  auto id = resolveDatasetID(ctx);
  return id ? *id : std::string();
}

Result<MergedTable> State::merge(const Context& ctx, const std::string& dataset_id) {
  if (!d_.api) return Fail("нет клиента сервера");
  auto ds = d_.api->GetDataset(ctx, dataset_id);
  if (!ds) return Fail(ds.error());
  std::map<localstore::CellKey, localstore::Cell> local;
  std::vector<localstore::Column> local_columns;
  if (d_.store) {
    if (auto cells = d_.store->CellMap(dataset_id)) local = std::move(*cells);
    if (auto cols = d_.store->Columns(dataset_id)) local_columns = std::move(*cols);
  }
  MergedTable t;
  t.id = ds->id;
  t.name = ds->name;
  // A server column is never treated as local, whatever the server says of it.
  for (const auto& c : ds->columns) t.columns.push_back({c.key, c.label, false});
  for (const auto& c : local_columns) t.columns.push_back({c.key, c.label, true});
  size_t n_server = ds->columns.size();
  t.rows.reserve(ds->rows.size());
  for (auto& row : ds->rows) {
    MergedRow m;
    m.row_key = RowKey(row);
    m.id = row.id;
    m.values.resize(t.columns.size());
    for (size_t i = 0; i < n_server; ++i) {
      if (auto it = row.cells.find(t.columns[i].key); it != row.cells.end()) {
        m.values[i] = std::move(it->second.value);
      }
    }
    for (size_t i = n_server; i < t.columns.size(); ++i) {
      // Copied: rows that share a row key (two rows with one INN) show the same value.
      if (auto it = local.find({m.row_key, t.columns[i].key}); it != local.end()) {
        m.values[i] = it->second.value;
      }
    }
    t.rows.push_back(std::move(m));
  }
  return t;
}

void State::record(const std::string& dataset_id, const std::string& key) {
  std::lock_guard lock(mu_);
  ledger_.emplace_back(dataset_id, key);
}

base::Status State::addLocalColumn(const std::string& dataset_id, const LocalColumnDef& def) {
  if (!d_.store) return {};
  // One lock over the check and the creation: two calls at once create and record it once.
  std::unique_lock lock(columns_mu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    if (d_.column_step) d_.column_step("waiting");
    lock.lock();
  }
  auto cols = d_.store->Columns(dataset_id);
  if (!cols) return Fail(cols.error());
  bool exists = std::any_of(cols->begin(), cols->end(),
                            [&](const localstore::Column& c) { return c.key == def.key; });
  if (d_.column_step) d_.column_step("checked");
  if (exists) return {};
  if (auto st = d_.store->UpsertColumn(dataset_id, def.key, def.label, def.value_type); !st) {
    return st;
  }
  record(dataset_id, def.key);
  return {};
}

void State::ResetTurn() {
  std::lock_guard lock(mu_);
  ledger_.clear();
}

int State::UndoTurn(const Context&) {
  std::vector<std::pair<std::string, std::string>> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(ledger_);
  }
  int removed = 0;
  if (!d_.store) return 0;
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    // A column that holds collected values stays (a store that cannot be read keeps it too).
    bool collected = false;
    auto read = d_.store->EachCell(it->first, [&](const localstore::CellView& c) -> base::Status {
      if (collected || c.column_key != it->second || c.value.is_null()) return {};
      collected = !(c.value.is_string() && c.value.get_ref<const std::string&>().empty());
      return {};
    });
    if (!read || collected) continue;
    if (d_.store->DeleteColumn(it->first, it->second)) ++removed;
  }
  return removed;
}

struct State::Call::Generation {
  Generation() : stop(base::Context::Background().WithCancel()) {}
  const base::Context stop;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;  // guarded by mu
};

State::Call::Call(std::shared_ptr<Generation> gen, base::Context ctx, base::Context stop)
    : gen_(std::move(gen)), ctx_(std::move(ctx)) {
  hook_ = stop.AfterFunc([c = ctx_] { c.Cancel(); });
}

State::Call::~Call() {
  hook_.Stop();
  std::lock_guard lock(gen_->mu);
  if (--gen_->running == 0) gen_->cv.notify_all();
}

std::unique_ptr<State::Call> State::BeginCall(const Context& ctx) {
  std::shared_ptr<Call::Generation> gen;
  {
    std::lock_guard lock(calls_mu_);
    if (!calls_) calls_ = std::make_shared<Call::Generation>();
    gen = calls_;
  }
  {
    std::lock_guard lock(gen->mu);
    ++gen->running;
  }
  base::Context stop = gen->stop;
  return std::unique_ptr<Call>(new Call(std::move(gen), ctx.WithCancel(), std::move(stop)));
}

void State::CancelCalls() {
  std::shared_ptr<Call::Generation> gen;
  {
    std::lock_guard lock(calls_mu_);
    if (!calls_) return;
    gen = calls_;
    stopping_.push_back(std::exchange(calls_, nullptr));
  }
  gen->stop.Cancel();
}

bool State::StopCalls(const Context& ctx) {
  CancelCalls();
  std::vector<std::shared_ptr<Call::Generation>> gens;
  {
    std::lock_guard lock(calls_mu_);
    gens.swap(stopping_);
  }
  for (const auto& gen : gens) {
    std::unique_lock lock(gen->mu);
    while (gen->running > 0) {
      if (ctx.Done()) return false;
      gen->cv.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  return true;
}

std::string State::StateSummary(const Context& ctx) {
  auto id = resolveDatasetID(ctx);
  if (!id || id->empty() || !d_.api) return "";
  auto ds = d_.api->GetDataset(ctx, *id);
  if (!ds) return "";
  std::vector<std::string> parts;
  for (const auto& c : ds->columns) {
    size_t done = 0;
    for (const auto& row : ds->rows) {
      if (auto it = row.cells.find(c.key); it != row.cells.end() && it->second.status == "done") {
        ++done;
      }
    }
    parts.push_back(fmt::format("{}({}/{})", c.key, done, ds->rows.size()));
  }
  if (d_.store) {
    if (auto cols = d_.store->Columns(*id)) {
      for (const auto& c : *cols) parts.push_back(c.key + "(local)");
    }
  }
  return fmt::format(
      "СОСТОЯНИЕ ДОСКИ ЧАТА: {} строк; колонки: {}. Доска уже есть — не создавай её заново, "
      "добавляй только недостающие колонки.",
      ds->rows.size(), fmt::join(parts, ", "));
}

Json localRows(const MergedTable& table, const std::vector<std::string>& columns, int64_t offset,
               int64_t limit) {
  std::vector<size_t> chosen;
  Json keys = Json::array();
  for (size_t i = 0; i < table.columns.size(); ++i) {
    const auto& c = table.columns[i];
    if (!c.local_only) continue;
    if (!columns.empty() && std::find(columns.begin(), columns.end(), c.key) == columns.end()) {
      continue;
    }
    chosen.push_back(i);
    keys.push_back(c.key);
  }
  int name_col = table.ColumnIndex("company_name");
  std::vector<const MergedRow*> items;
  for (const auto& row : table.rows) {
    bool any = false;
    for (size_t i : chosen) any = any || !row.values[i].is_null();
    if (any) items.push_back(&row);
  }
  if (limit <= 0) limit = 50;
  if (limit > 200) limit = 200;
  int64_t total = static_cast<int64_t>(items.size());
  if (offset < 0) offset = 0;
  if (offset > total) offset = total;
  int64_t end = std::min(total, offset + limit);
  Json rows = Json::array();
  for (int64_t k = offset; k < end; ++k) {
    const MergedRow& row = *items[static_cast<size_t>(k)];
    Json values = Json::object();
    for (size_t i : chosen) {
      if (!row.values[i].is_null()) values[table.columns[i].key] = row.values[i];
    }
    rows.push_back(
        Json{{"row_key", row.row_key},
             {"company_name", name_col >= 0 ? row.values[static_cast<size_t>(name_col)] : Json()},
             {"values", std::move(values)}});
  }
  return Json{{"columns", std::move(keys)},
              {"rows", std::move(rows)},
              {"total", total},
              {"offset", offset}};
}

}  // namespace kelpwing::localtools
