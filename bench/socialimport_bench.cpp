// Import driver for bench/socialimport.sh.
//   socialimport_bench gen FILE MB      writes about MB megabytes of findings for the board
//   socialimport_bench import FILE DB   imports FILE into a fresh board of 10 000 rows in DB and
//                                       prints the time, the throughput and the peak memory
//   either with a last argument ROWS    a board of ROWS rows instead of 10 000
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "desktop/socialimport/socialimport.h"

namespace si = kelpwing::socialimport;
using kelpwing::base::Json;

namespace {

int kRows = 10000;  // the board's rows; the optional last argument
const char* kSurnames[] = {"Иванов", "Петров",  "Сидоров", "Кузнецов", "Смирнов", "Попов",
                           "Волков", "Лебедев", "Козлов",  "Новиков",  "Морозов", "Соколов"};
const char* kFirst[] = {"Иван",   "Пётр", "Алексей", "Дмитрий", "Сергей", "Андрей",
                        "Михаил", "Юрий", "Олег",    "Максим",  "Роман",  "Денис"};
const char* kLatinFirst[] = {"ivan",    "petr",  "alexey", "dmitriy", "sergey", "andrey",
                             "mikhail", "yuriy", "oleg",   "maxim",   "roman",  "denis"};
const char* kLatinSurnames[] = {"ivanov", "petrov",  "sidorov", "kuznetsov", "smirnov", "popov",
                                "volkov", "lebedev", "kozlov",  "novikov",   "morozov", "sokolov"};

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Resident memory now, from /proc/self/statm.
double residentMB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::string inn(int i) { return fmt::format("77{:08}", i); }
std::string person(int i, int k) {
  return fmt::format("{} {}", kSurnames[(i + k) % 12], kFirst[(i * 7 + k) % 12]);
}

std::vector<si::BoardRow> board() {
  std::vector<si::BoardRow> rows;
  for (int i = 0; i < kRows; ++i) {
    si::BoardRow r;
    r.row_key = inn(i);
    r.cells["inn"] = inn(i);
    r.cells["company_name"] = fmt::format("Компания {}", i);
    r.cells["telegram"] = fmt::format("@company_{}", i);
    r.cells["instagram"] = fmt::format("https://www.instagram.com/company.{}/", i);
    r.cells["vk"] = fmt::format("https://vk.com/club{}", 100000 + i);
    r.cells["decision_makers"] = Json{{"executives", {person(i, 0) + " (генеральный директор)"}},
                                      {"founders", {Json{{"name", person(i, 1)}}}}};
    rows.push_back(std::move(r));
  }
  return rows;
}

int gen(const char* path, long mb) {
  FILE* f = std::fopen(path, "w");
  if (!f) return 1;
  std::mt19937 rng(42);
  long target = mb * 1000 * 1000, written = 0;
  for (int round = 0; written < target; ++round) {
    for (int i = 0; i < kRows && written < target; ++i) {
      std::string out;
      // Telegram channel members: most of the bulk.
      Json members = Json::array();
      int n = 40;
      for (int m = 0; m < n; ++m) {
        int s = int(rng() % 12), fn = int(rng() % 12);
        bool latin = rng() % 3 == 0;
        std::string name = latin ? fmt::format("{} {}", kLatinFirst[fn], kLatinSurnames[s])
                                 : fmt::format("{} {}", kFirst[fn], kSurnames[s]);
        members.push_back({{"user_id", std::to_string(rng() % 100000000)},
                           {"name", name},
                           {"username", m % 4 == 0 ? "" : fmt::format("user{}_{}", i, m)},
                           {"phone", ""},
                           {"is_bot", m == 7},
                           {"is_premium", m % 5 == 0},
                           {"is_admin", m == 0},
                           {"role", m == 0 ? "channelParticipantCreator" : "channelParticipant"},
                           {"bio", ""}});
      }
      out += Json{{"source", fmt::format("https://t.me/company_{}", i)},
                  {"channel", fmt::format("@company_{}", i)},
                  {"members", members},
                  {"total", n},
                  {"status", round % 2 == 0 ? "ok" : "members_not_found"}}
                 .dump();
      out += '\n';
      // Instagram followers search.
      Json matches = Json::array();
      for (int k = 0; k < 2; ++k) {
        matches.push_back({{"person", person(i, k)},
                           {"query", "q"},
                           {"username", fmt::format("{}.{}", kLatinFirst[k], i)},
                           {"full_name", person(i, k)},
                           {"profile_url", fmt::format("https://www.instagram.com/p{}_{}/", i, k)},
                           {"matched_text", person(i, k)},
                           {"score", 90},
                           {"confidence", k == 0 ? "high" : "medium"}});
      }
      out += Json{{"source", ""},
                  {"profile", fmt::format("https://instagram.com/company.{}", i)},
                  {"matches", matches},
                  {"status", i % 10 == 0 ? "rate_limited" : "ok"}}
                 .dump();
      out += '\n';
      // VK community search per decision maker, and a search by INN.
      for (int k = 0; k < 2; ++k) {
        out += Json{
            {"source_vk_url", fmt::format("https://m.vk.com/club{}", 100000 + i)},
            {"resolved_group_id", std::to_string(100000 + i)},
            {"target_person", person(i, k)},
            {"found_user_id", std::to_string(i * 10 + k)},
            {"found_first_name", kFirst[(i * 7 + k) % 12]},
            {"found_last_name", kSurnames[(i + k) % 12]},
            {"found_profile_url", fmt::format("https://vk.com/id{}", i * 10 + k)},
            {"status", k == 0 ? "ok" : "not_found"},
            {"confidence", "high"},
            {"error",
             ""}}.dump();
        out += '\n';
      }
      out += Json{
          {"source", inn(i)},
          {"inn", inn(i)},
          {"company", fmt::format("Компания {}", i)},
          {"target_person", person(i, 0)},
          {"candidates",
           {{{"profile_url", "https://vk.com/id1"}, {"name", "x"}, {"confidence", "low"}}}},
          {"status",
           "ok"}}.dump();
      out += '\n';
      std::fwrite(out.data(), 1, out.size(), f);
      written += long(out.size());
    }
  }
  return std::fclose(f) == 0 ? 0 : 1;
}

int import(const char* path, const char* db) {
  auto rows = board();
  std::filesystem::remove(db);
  auto store = kelpwing::localstore::Store::Open(db);
  if (!store) {
    fmt::print(stderr, "store: {}\n", store.error().Message());
    return 1;
  }
  int fd = ::open(path, O_RDONLY);
  if (fd < 0) return 1;
  auto size = std::filesystem::file_size(path);
  // The board built above is the base; what the import adds on top of it is its own memory.
  const double base_mb = residentMB();
  auto cpu0 = cpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  auto sum =
      si::Import(**store, "bench", rows, {si::FdInput(fd)}, std::chrono::system_clock::now());
  auto t1 = std::chrono::steady_clock::now();
  double cpu = cpuSeconds() - cpu0;
  ::close(fd);
  if (!sum) {
    fmt::print(stderr, "import: {}\n", sum.error().Message());
    return 1;
  }
  double secs = std::chrono::duration<double>(t1 - t0).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  fmt::print("import: {:.1f} MB in {:.3f} s ({:.3f} s CPU), {:.1f} MB/s, peak RSS {:.1f} MB\n",
             double(size) / 1e6, secs, cpu, double(size) / 1e6 / secs,
             double(ru.ru_maxrss) / 1024.0);
  const double peak_mb = double(ru.ru_maxrss) / 1024.0;
  fmt::print("import's own peak: {:.1f} MB above a base of {:.1f} MB, {:.2f} KB per matched row\n",
             peak_mb - base_mb, base_mb,
             sum->rows > 0 ? (peak_mb - base_mb) * 1024.0 / double(sum->rows) : 0.0);
  fmt::print("summary: {}\n", kelpwing::base::Dump(Json(*sum)));
  fmt::print("seconds={:.6f} cpu={:.6f}\n", secs, cpu);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5) kRows = std::max(1, std::atoi(argv[4]));
  if (argc >= 4 && argc <= 5 && std::string(argv[1]) == "gen") {
    return gen(argv[2], std::stol(argv[3]));
  }
  if (argc >= 4 && argc <= 5 && std::string(argv[1]) == "import") return import(argv[2], argv[3]);
  fmt::print(stderr, "usage: socialimport_bench gen FILE MB [ROWS] | import FILE DB [ROWS]\n");
  return 2;
}
