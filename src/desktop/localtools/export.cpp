#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>

#include "base/random.h"
#include "base/text.h"
#include "desktop/localtools/localtools.h"
#include "platform/files.h"

namespace kelpwing::localtools {

using base::Context;
using base::Error;
using base::Fail;
using base::Result;
namespace stdfs = std::filesystem;

namespace {

constexpr std::pair<std::string_view, std::string_view> kAmoHeaders[] = {
    {"company_name", "Компания"},
    {"phone", "Рабочий телефон"},
    {"email", "Рабочий email"},
    {"site", "Web"},
    {"inn", "ИНН"},
    {"telegram", "Telegram"},
    {"instagram", "Instagram"},
    {"revenue_year", "Выручка за год"},
    {"headcount", "Сотрудников"},
    {"okved", "ОКВЭД"},
    {"fns_status", "Статус в ФНС"},
    {"price_min", "Мин. цена"},
    {"pricing", "Услуг в прайсе"},
    {"telegram_members", "Участники Telegram"},
    {"instagram_lpr", "ЛПР в Instagram"},
    {"vk", "VK"},
    {"vk_members", "ЛПР в VK"},
};
constexpr std::string_view kAmoLeadOrder[] = {"company_name", "phone",    "email",    "site",
                                              "inn",          "telegram", "instagram"};

// Shortest text that reads back as the same double, in fixed notation.
std::string numberText(const Json& v) {
  if (v.is_number_integer()) return v.dump();
  double d = v.get<double>();
  std::string s = fmt::format("{}", d);
  auto e = s.find_first_of("eE");
  if (e == std::string::npos) return s;
  int exp = std::stoi(s.substr(e + 1));
  std::string mant = s.substr(0, e);
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  int point = static_cast<int>(mant.size());
  for (size_t i = 0; i < mant.size(); ++i) {
    if (mant[i] == '.') {
      point = static_cast<int>(i);
    } else {
      digits.push_back(mant[i]);
    }
  }
  int pos = point + exp;  // digits before the decimal point
  std::string out;
  if (pos <= 0) {
    out = "0." + std::string(static_cast<size_t>(-pos), '0') + digits;
  } else if (pos >= static_cast<int>(digits.size())) {
    out = digits + std::string(static_cast<size_t>(pos) - digits.size(), '0');
  } else {
    out =
        digits.substr(0, static_cast<size_t>(pos)) + "." + digits.substr(static_cast<size_t>(pos));
  }
  return neg ? "-" + out : out;
}

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error osError(const char* op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, errnoText(err)));
}

// Creates the folder and its missing parents with mode 0755.
base::Status makeDirs(const stdfs::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (stdfs::is_directory(dir, ec)) return {};
  if (auto st = makeDirs(dir.parent_path()); !st) return st;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Fail(osError("mkdir", dir.string(), errno));
  }
  return {};
}

}  // namespace

std::string_view amoHeader(std::string_view key) {
  for (const auto& [k, h] : kAmoHeaders) {
    if (k == key) return h;
  }
  return {};
}

std::string cellText(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return numberText(value);
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::array:
      return joinTexts(value, ", ");
    case Json::value_t::object: {
      if (auto it = value.find("people"); it != value.end() && it->is_array()) {
        return joinTexts(*it, "; ");
      }
      if (auto it = value.find("name"); it != value.end() && it->is_string()) {
        std::string out = it->get<std::string>();
        std::string contact;
        if (auto e = value.find("emails"); e != value.end()) contact = cellText(*e);
        if (contact.empty()) {
          if (auto e = value.find("email"); e != value.end()) contact = cellText(*e);
        }
        if (!contact.empty()) out += ": " + contact;
        return out;
      }
      // nlohmann keeps object keys in ascending byte order.
      std::vector<std::string> parts;
      for (const auto& [k, v] : value.items()) {
        if (k == "sources") continue;
        std::string t = cellText(v);
        if (!t.empty()) parts.push_back(std::move(t));
      }
      return fmt::format("{}", fmt::join(parts, "; "));
    }
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    default:
      return value.dump();
  }
}

std::string joinTexts(const Json& list, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const auto& v : list) {
    std::string t = cellText(v);
    if (t.empty()) continue;
    if (!first) out += sep;
    out += t;
    first = false;
  }
  return out;
}

void appendField(std::string& out, std::string_view field) {
  bool quote = field == "\\.";
  if (!quote && !field.empty()) {
    quote = field.find_first_of(";\"\r\n") != std::string_view::npos;
    if (!quote) {
      auto first = base::text::Runes(base::text::CutAtBoundary(field, 4));
      quote = !first.empty() && base::text::IsSpace(first[0]);
    }
  }
  if (!quote) {
    out += field;
    return;
  }
  out.push_back('"');
  for (char c : field) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

std::string safeFilename(std::string_view text) {
  std::string out;
  for (auto r : base::text::Runes(base::text::TrimSpace(text))) {
    if (base::text::IsLetter(r) || base::text::IsDigit(r) || r == '(' || r == ')' || r == '-' ||
        r == '_') {
      base::text::AppendRune(out, r);
    } else {
      out.push_back('_');
    }
  }
  auto trim = [](std::string s) {
    size_t a = s.find_first_not_of('_');
    if (a == std::string::npos) return std::string();
    size_t b = s.find_last_not_of('_');
    return s.substr(a, b - a + 1);
  };
  out = trim(std::move(out));
  if (out.empty()) return "leads";
  return trim(std::string(base::text::CutAtBoundary(out, 80)));
}

stdfs::path defaultExportPath(std::string_view board_name, std::string_view suffix) {
  std::string file = safeFilename(board_name) + std::string(suffix);
  auto home = platform::HomeDir();
  if (!home || home->empty()) return file;
  std::error_code ec;
  stdfs::path folder = *home;
  if (stdfs::is_directory(*home / "Downloads", ec)) folder = *home / "Downloads";
  return folder / file;
}

namespace {

// Where an export goes: "~" at the start is the home folder, the name ends in ".csv", and the
// folders are created.
Result<stdfs::path> exportPath(const std::string& path) {
  std::string p = path;
  if (!p.empty() && p[0] == '~') {
    if (auto home = platform::HomeDir(); home && !home->empty()) {
      std::string rest = p.substr(1);
      while (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
      p = (*home / rest).string();
    }
  }
  stdfs::path fp(p);
  std::string name = fp.filename().string();
  auto dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  if (base::text::ToLower(ext) != ".csv") {
    if (dot != std::string::npos) name.erase(dot);
    fp.replace_filename(name + ".csv");
  }
  if (auto st = makeDirs(fp.parent_path()); !st) return Fail(st.error());
  return fp;
}

// A CSV file written through a temporary file beside it that is renamed into place only when
// the whole file is written: a failed export leaves no half-written file (and an older file of
// that name stays as it was).
class CsvFile {
 public:
  static Result<std::unique_ptr<CsvFile>> Create(stdfs::path target) {
    std::unique_ptr<CsvFile> f(new CsvFile);
    f->target_ = std::move(target);
    for (int attempt = 0; f->fd_ < 0; ++attempt) {
      f->temp_ = f->target_;
      f->temp_ += ".part-" + base::RandomHex(4);
      f->fd_ = ::open(f->temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (f->fd_ < 0 && (errno != EEXIST || attempt == 10)) {
        return Fail(osError("open", f->target_.string(), errno));
      }
    }
    f->buf_ = "\xEF\xBB\xBF";
    return f;
  }
  ~CsvFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
  }
  CsvFile(const CsvFile&) = delete;
  CsvFile& operator=(const CsvFile&) = delete;

  // The line being built; written out in large pieces.
  std::string& Buffer() { return buf_; }
  base::Status FlushIfFull() { return buf_.size() >= (1u << 20) ? flush() : base::Status{}; }

  // Writes what is left and puts the file in place; its absolute path.
  Result<std::string> Commit() {
    if (auto st = flush(); !st) return Fail(st.error());
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return Fail(osError("write", target_.string(), errno));
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      return Fail(osError("rename", target_.string(), errno));
    }
    committed_ = true;
    std::error_code ec;
    auto abs = stdfs::absolute(target_, ec);
    return (ec ? target_ : abs).lexically_normal().string();
  }

 private:
  CsvFile() = default;
  base::Status flush() {
    size_t off = 0;
    while (off < buf_.size()) {
      ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(osError("write", target_.string(), errno));
      }
      off += static_cast<size_t>(n);
    }
    buf_.clear();
    return {};
  }

  stdfs::path target_, temp_;
  int fd_ = -1;
  bool committed_ = false;
  std::string buf_;
};

// Where each key's value comes from: a merged column, or the row key / id.
constexpr int kRowKey = -2, kId = -3;
std::vector<int> valueSources(const std::vector<std::string>& keys,
                              const std::vector<MergedColumn>& columns) {
  std::vector<int> src;
  for (const auto& k : keys) {
    int i = -1;
    for (size_t c = 0; c < columns.size() && i < 0; ++c) {
      if (columns[c].key == k) i = static_cast<int>(c);
    }
    if (i < 0 && k == "row_key") i = kRowKey;
    if (i < 0 && k == "_id") i = kId;
    src.push_back(i);
  }
  return src;
}

void appendHeader(std::string& out, const std::vector<std::string>& headers) {
  for (size_t i = 0; i < headers.size(); ++i) {
    if (i > 0) out.push_back(';');
    appendField(out, headers[i]);
  }
  out.push_back('\n');
}

void appendRow(std::string& out, const std::vector<int>& src, const MergedRow& row) {
  for (size_t i = 0; i < src.size(); ++i) {
    if (i > 0) out.push_back(';');
    int s = src[i];
    if (s >= 0) {
      const Json& v = row.values[static_cast<size_t>(s)];
      if (v.is_string()) {
        appendField(out, v.get_ref<const std::string&>());
      } else if (!v.is_null()) {
        appendField(out, cellText(v));
      }
    } else if (s == kRowKey) {
      appendField(out, row.row_key);
    } else if (s == kId) {
      appendField(out, row.id);
    }
  }
  out.push_back('\n');
}

// The file's columns: the merged columns' keys in file order and their header texts.
void exportColumns(const std::vector<MergedColumn>& columns, bool amocrm,
                   std::vector<std::string>& keys_out, std::vector<std::string>& headers_out) {
  std::vector<std::string> keys;
  std::vector<std::string> labels;
  for (const auto& c : columns) {
    keys.push_back(c.key);
    labels.push_back(base::text::TrimSpace(c.label).empty() ? c.key : c.label);
  }
  std::vector<size_t> order;
  if (amocrm) {
    for (auto lead : kAmoLeadOrder) {
      for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == lead && std::find(order.begin(), order.end(), i) == order.end()) {
          order.push_back(i);
          break;
        }
      }
    }
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (std::find(order.begin(), order.end(), i) == order.end()) order.push_back(i);
  }
  for (size_t i : order) {
    keys_out.push_back(keys[i]);
    std::string_view amo = amocrm ? amoHeader(keys[i]) : std::string_view();
    headers_out.push_back(amo.empty() ? labels[i] : std::string(amo));
  }
}

}  // namespace

Result<ExportResult> State::exportTable(const Context& ctx, const std::string& path, bool amocrm) {
  auto id = resolveDatasetID(ctx);
  if (!id) return Fail(id.error());
  if (id->empty()) return Fail("таблицы ещё нет");
  if (!d_.api) return Fail("нет клиента сервера");

  // The local columns; their values are looked up a batch of rows at a time as the server's
  // rows arrive, so neither the board nor its local values are ever held whole.
  std::vector<localstore::Column> local_columns;
  std::unordered_map<std::string, size_t> local_index;
  if (d_.store) {
    if (auto cols = d_.store->Columns(*id)) local_columns = std::move(*cols);
    for (size_t i = 0; i < local_columns.size(); ++i) local_index.emplace(local_columns[i].key, i);
  }

  std::vector<MergedColumn> columns;
  size_t n_server = 0;
  std::vector<int> src;
  std::unique_ptr<CsvFile> file;
  ExportResult out;
  auto head = [&](const api::Dataset& ds) -> base::Status {
    // A server column is never treated as local, whatever the server says of it.
    for (const auto& c : ds.columns) columns.push_back({c.key, c.label, false});
    for (const auto& c : local_columns) columns.push_back({c.key, c.label, true});
    n_server = ds.columns.size();
    std::vector<std::string> keys;
    exportColumns(columns, amocrm, keys, out.columns);
    std::string target = path;
    if (target.empty()) {
      std::string name = base::text::TrimSpace(ds.name).empty() ? "leads" : ds.name;
      target = defaultExportPath(name, amocrm ? "-amocrm.csv" : ".csv").string();
    }
    auto fp = exportPath(target);
    if (!fp) return Fail(fp.error());
    auto created = CsvFile::Create(*fp);
    if (!created) return Fail(created.error());
    file = std::move(*created);
    src = valueSources(keys, columns);
    appendHeader(file->Buffer(), out.columns);
    return {};
  };
  std::vector<MergedRow> pending;  // rows waiting for their local values
  pending.reserve(localstore::Store::kRowsPerLookup);
  auto writePending = [&]() -> base::Status {
    if (pending.empty()) return {};
    if (!local_columns.empty()) {
      std::unordered_multimap<std::string_view, size_t> at;
      std::vector<std::string_view> keys;
      for (size_t k = 0; k < pending.size(); ++k) {
        if (at.find(pending[k].row_key) == at.end()) keys.push_back(pending[k].row_key);
        at.emplace(pending[k].row_key, k);
      }
      auto st = d_.store->EachCellOfRows(*id, keys,
                                         [&](const localstore::StoredCellView& c) -> base::Status {
                                           auto col = local_index.find(std::string(c.column_key));
                                           if (col == local_index.end()) return {};
                                           auto [from, to] = at.equal_range(c.row_key);
                                           for (auto it = from; it != to; ++it) {
                                             pending[it->second].values[n_server + col->second] =
                                                 localstore::DecodeValue(c.value_json);
                                           }
                                           return {};
                                         });
      if (!st) return Fail(base::Wrap(st.error(), "локальные значения не читаются: %w"));
    }
    for (const auto& m : pending) {
      appendRow(file->Buffer(), src, m);
      ++out.rows;
      if (auto st = file->FlushIfFull(); !st) return st;
    }
    pending.clear();
    return {};
  };
  auto row = [&](api::DatasetRow&& r) -> base::Status {
    if (auto err = ctx.Err()) return Fail(*err);
    MergedRow& m = pending.emplace_back();
    m.row_key = RowKey(r);
    m.id = std::move(r.id);
    m.values.assign(columns.size(), Json());
    for (size_t i = 0; i < n_server; ++i) {
      if (auto it = r.cells.find(columns[i].key); it != r.cells.end()) {
        m.values[i] = std::move(it->second.value);
      }
    }
    if (pending.size() < localstore::Store::kRowsPerLookup) return {};
    return writePending();
  };
  if (auto st = d_.api->ReadDataset(ctx, *id, head, row); !st) {
    if (base::Is(st.error(), api::kErrAnswerTooLarge)) {
      return Fail(fmt::format(
          "таблица больше предела ответа сервера ({} МиБ), выгрузить её нельзя; файл не записан",
          d_.api->GetLimits().dataset_answer >> 20));
    }
    return Fail(st.error());
  }
  if (auto st = writePending(); !st) return Fail(st.error());
  auto written = file->Commit();
  if (!written) return Fail(written.error());
  out.out_file = *written;
  return out;
}

}  // namespace kelpwing::localtools
