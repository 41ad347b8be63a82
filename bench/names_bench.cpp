// Confidence over 1 000 000 (person, account) pairs: 1000 people against 1000 accounts, the
// accounts a mix of glued Latin usernames, Cyrillic and Latin full names and unrelated ones.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "grelkin/names/names.h"

namespace {

namespace names = grelkin::names;

const char* kFirst[] = {"Иван",  "Юлия", "Алексей", "Мария",  "Дмитрий",
                        "Ольга", "Пётр", "Анна",    "Сергей", "Ксения"};
const char* kLast[] = {"Петров", "Щукина",  "Смирнов", "Кузнецова", "Соколов",
                       "Попова", "Лебедев", "Козлова", "Новиков",   "Морозова"};

struct Account {
  std::string username, full_name, row_text;
};

std::vector<std::string> people(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(std::string(kFirst[i % 10]) + " " + kLast[(i / 10) % 10] + (i >= 100 ? "а" : ""));
  }
  return out;
}

std::vector<Account> accounts(size_t n) {
  std::vector<Account> out;
  for (size_t i = 0; i < n; ++i) {
    switch (i % 4) {
      case 0:
        out.push_back({"ivanpetrov" + std::to_string(i), "", ""});
        break;
      case 1:
        out.push_back({"shop_" + std::to_string(i),
                       std::string(kFirst[i % 10]) + " " + kLast[(i / 7) % 10],
                       "Директор, Москва"});
        break;
      case 2:
        out.push_back({"yulia.shchukina", "Yulia Shchukina", "marketing | spb"});
        break;
      default:
        out.push_back({"coffee.place." + std::to_string(i), "Coffee Place", "кофейня"});
    }
  }
  return out;
}

void BM_ConfidenceMillionPairs(benchmark::State& state) {
  auto ps = people(1000);
  auto as = accounts(1000);
  for (auto _ : state) {
    size_t high = 0;
    for (const auto& p : ps) {
      for (const auto& a : as) {
        high += names::Confidence(p, false, 8, a.username, a.full_name, a.row_text) == "high";
      }
    }
    benchmark::DoNotOptimize(high);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000 * 1000);
}
BENCHMARK(BM_ConfidenceMillionPairs)->Unit(benchmark::kSecond)->Iterations(1);

void BM_Confidence(benchmark::State& state) {
  auto ps = people(100);
  auto as = accounts(100);
  size_t i = 0;
  for (auto _ : state) {
    const auto& a = as[i % as.size()];
    benchmark::DoNotOptimize(names::Confidence(ps[(i / 100) % ps.size()], false, 8, a.username,
                                               a.full_name, a.row_text));
    ++i;
  }
}
BENCHMARK(BM_Confidence);

void BM_SearchQueries(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(names::SearchQueries("Юлия Щукина", false, 8));
}
BENCHMARK(BM_SearchQueries);

void BM_MatchScore(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(names::MatchScore("ivan petrov", "", "ivan.petrov", "Иван Петров"));
  }
}
BENCHMARK(BM_MatchScore);

}  // namespace

BENCHMARK_MAIN();
