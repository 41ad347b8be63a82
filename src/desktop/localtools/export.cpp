#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

Result<std::string> writeCSV(const std::string& path, const std::vector<std::string>& headers,
                             const std::vector<std::string>& keys, const MergedTable& table) {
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
  int fd = ::open(fp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(osError("open", fp.string(), errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  // Where each key's value comes from: a merged column, or the row key / id.
  constexpr int kRowKey = -2, kId = -3;
  std::vector<int> src;
  for (const auto& k : keys) {
    int i = table.ColumnIndex(k);
    if (i < 0 && k == "row_key") i = kRowKey;
    if (i < 0 && k == "_id") i = kId;
    src.push_back(i);
  }
  std::string buf = "\xEF\xBB\xBF";
  auto flush = [&]() -> base::Status {
    size_t off = 0;
    while (off < buf.size()) {
      ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(osError("write", fp.string(), errno));
      }
      off += static_cast<size_t>(n);
    }
    buf.clear();
    return {};
  };
  for (size_t i = 0; i < headers.size(); ++i) {
    if (i > 0) buf.push_back(';');
    appendField(buf, headers[i]);
  }
  buf.push_back('\n');
  for (const auto& row : table.rows) {
    for (size_t i = 0; i < src.size(); ++i) {
      if (i > 0) buf.push_back(';');
      int s = src[i];
      if (s >= 0) {
        const Json& v = row.values[static_cast<size_t>(s)];
        if (v.is_string()) {
          appendField(buf, v.get_ref<const std::string&>());
        } else if (!v.is_null()) {
          appendField(buf, cellText(v));
        }
      } else if (s == kRowKey) {
        appendField(buf, row.row_key);
      } else if (s == kId) {
        appendField(buf, row.id);
      }
    }
    buf.push_back('\n');
    if (buf.size() >= (1u << 20)) {
      if (auto st = flush(); !st) return Fail(st.error());
    }
  }
  if (auto st = flush(); !st) return Fail(st.error());
  std::error_code ec;
  auto abs = stdfs::absolute(fp, ec);
  return (ec ? fp : abs).lexically_normal().string();
}

Result<ExportResult> State::exportTable(const Context& ctx, const std::string& path, bool amocrm) {
  auto id = resolveDatasetID(ctx);
  if (!id) return Fail(id.error());
  if (id->empty()) return Fail("таблицы ещё нет");
  auto table = merge(ctx, *id);
  if (!table) return Fail(table.error());
  std::vector<std::string> keys;
  std::vector<std::string> labels;
  for (const auto& c : table->columns) {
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
  ExportResult out;
  std::vector<std::string> final_keys;
  for (size_t i : order) {
    final_keys.push_back(keys[i]);
    std::string_view amo = amocrm ? amoHeader(keys[i]) : std::string_view();
    out.columns.push_back(amo.empty() ? labels[i] : std::string(amo));
  }
  std::string file = path;
  if (file.empty()) {
    std::string name = base::text::TrimSpace(table->name).empty() ? "leads" : table->name;
    file = defaultExportPath(name, amocrm ? "-amocrm.csv" : ".csv").string();
  }
  auto written = writeCSV(file, out.columns, final_keys, *table);
  if (!written) return Fail(written.error());
  out.out_file = *written;
  out.rows = table->row_count;
  return out;
}

}  // namespace kelpwing::localtools
