// localtools_export fill DB ROWS: writes 3 local columns for ROWS rows of board "bench" into the
// store at DB (1000 rows per transaction).
// localtools_export export BOARD_JSON DB OUT: serves BOARD_JSON as the backend's board "bench"
// on loopback (from the file, piece by piece), exports it with its local columns to OUT and prints
// the export's wall time and the process's peak memory.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "desktop/localtools/localtools.h"
#include "net/httplib_server.h"
#include "platform/files.h"

using namespace kelpwing;

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "fill" && argc == 4) {
    auto store = localstore::Store::Open(argv[2]);
    if (!store) return std::fprintf(stderr, "%s\n", store.error().Message().c_str()), 1;
    long rows = std::atol(argv[3]);
    (*store)->UpsertColumn("bench", "telegram_members", "Участники Telegram", "number");
    (*store)->UpsertColumn("bench", "vk_members", "ЛПР в VK", "number");
    (*store)->UpsertColumn("bench", "social_lpr", "ЛПР в соцсетях", "json");
    // In transactions of 1000 rows: one disk wait per batch, not per cell.
    const base::Json lpr{{"people", {{{"name", "Иван Петров"}, {"emails", {"ivan@example.ru"}}}}}};
    std::vector<localstore::Cell> batch;
    for (long i = 0; i < rows; ++i) {
      std::string key = std::to_string(7700000000 + i);
      batch.push_back({key, "telegram_members", i % 5000, "", ""});
      batch.push_back({key, "vk_members", i % 7, "", ""});
      batch.push_back({key, "social_lpr", lpr, "", ""});
      if (batch.size() >= 3000 || i + 1 == rows) {
        if (auto st = (*store)->UpsertCells("bench", batch); !st) {
          return std::fprintf(stderr, "%s\n", st.error().Message().c_str()), 1;
        }
        batch.clear();
      }
    }
    return 0;
  }
  if (mode != "export" || argc != 5) {
    std::fprintf(stderr, "usage: localtools_export fill DB ROWS | export BOARD_JSON DB OUT\n");
    return 2;
  }
  // The board is served from its file piece by piece, so this process's peak memory is the
  // export's, not the board's text.
  const std::string board_path = argv[2];
  std::error_code size_err;
  const auto board_size = std::filesystem::file_size(board_path, size_err);
  if (size_err) return std::fprintf(stderr, "%s\n", size_err.message().c_str()), 1;
  net::HttplibServer http;
  http.Server().Get("/datasets/bench", [&](const httplib::Request&, httplib::Response& res) {
    auto file = std::make_shared<std::ifstream>(board_path, std::ios::binary);
    res.set_content_provider(board_size, "application/json",
                             [file](size_t offset, size_t length, httplib::DataSink& sink) {
                               std::vector<char> buf(std::min<size_t>(length, 1 << 20));
                               file->seekg(std::streamoff(offset));
                               file->read(buf.data(), std::streamsize(buf.size()));
                               auto n = size_t(file->gcount());
                               return n > 0 && sink.write(buf.data(), n);
                             });
  });
  if (!http.Start()) return 1;
  auto store = localstore::Store::Open(argv[3]);
  if (!store) return std::fprintf(stderr, "%s\n", store.error().Message().c_str()), 1;
  auto state = std::make_shared<localtools::State>(localtools::State::Deps{
      api::Client::New(http.URL(), "t"), std::shared_ptr<localstore::Store>(std::move(*store)),
      nullptr, nullptr, nullptr, "", "bench"});
  auto t0 = std::chrono::steady_clock::now();
  auto r = state->exportTable(base::Context::Background(), argv[4], false);
  auto t1 = std::chrono::steady_clock::now();
  if (!r) return std::fprintf(stderr, "%s\n", r.error().Message().c_str()), 1;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("rows %zu columns %zu seconds %.3f peak_kb %ld\n", r->rows, r->columns.size(),
              std::chrono::duration<double>(t1 - t0).count(), ru.ru_maxrss);
  return 0;
}
