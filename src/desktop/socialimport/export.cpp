// The companion tool's input CSV.
#include "base/text.h"
#include "desktop/socialimport/internal.h"
#include "desktop/socialimport/socialimport.h"

namespace kelpwing::socialimport {

namespace {

bool needsQuotes(std::string_view field) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  if (field.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  auto runes = base::text::Runes(field.substr(0, 4));
  return !runes.empty() && base::text::IsSpace(runes.front());
}

void writeRecord(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (auto f : fields) {
    if (!first) out += ',';
    first = false;
    if (!needsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
}

}  // namespace

base::Result<ExportResult> Export(const std::vector<BoardRow>& rows) {
  ExportResult r;
  writeRecord(r.bytes, {"inn", "company", "telegram", "instagram", "vk", "people"});
  for (const auto& row : rows) {
    std::string tg = cellString(row.cells, kTelegram);
    std::string ig = cellString(row.cells, kInstagram);
    std::string vk = cellString(row.cells, kVK);
    if (tg.empty() && ig.empty() && vk.empty()) continue;
    std::string people;
    for (const auto& p : boardPeople(row.cells)) {
      if (!people.empty()) people += "; ";
      people += p;
    }
    writeRecord(r.bytes, {cellString(row.cells, "inn"), cellString(row.cells, "company_name"), tg,
                          ig, vk, people});
    ++r.count;
  }
  return r;
}

}  // namespace kelpwing::socialimport
