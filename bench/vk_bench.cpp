// SearchPeople: 10 people against a 100 000-member community served by the loopback stand-in
// (100 pages over real HTTP, 1 ms pause between pages), and the matching alone.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "grelkin/vk/vk.h"
#include "grelkin/vk/vk_fake.h"

namespace {

namespace vk = grelkin::vk;
using kelpwing::base::Json;

constexpr int kMembers = 100000;
const char* kToken = "bench-token";

std::vector<Json> community() {
  const char* first[] = {"Иван", "Анна", "Сергей", "Ольга", "Пётр", "Мария", "Алексей", "Юлия"};
  const char* last[] = {"Смирнов", "Кузнецова", "Попов", "Соколова", "Лебедев", "Козлова"};
  std::vector<Json> out;
  out.reserve(kMembers);
  for (int i = 0; i < kMembers; ++i) {
    // A name per member; most share first names and surnames, none of the people below
    // except where placed.
    std::string surname = std::string(last[i % 6]) + (i % 2 ? "" : "-Старший");
    out.push_back(vk::testing::FakeVK::Member(i + 1, first[i % 8], surname,
                                              i % 3 ? "" : "user" + std::to_string(i), "Москва"));
  }
  // Five of the ten people are members, spread over the list.
  out[1200] = vk::testing::FakeVK::Member(1201, "Дмитрий", "Орлов");
  out[35000] = vk::testing::FakeVK::Member(35001, "Веснина", "Екатерина");
  out[61000] = vk::testing::FakeVK::Member(61001, "Роман", "Жуков");
  out[88000] = vk::testing::FakeVK::Member(88001, "Наталья", "Зайцева");
  out[99999] = vk::testing::FakeVK::Member(100000, "Фёдор", "Ершов");
  return out;
}

std::vector<std::string> people() {
  return {"Дмитрий Орлов", "Екатерина Веснина", "Роман Жуков", "Наталья Зайцева", "Федор Ершов",
          "Игорь Белов",   "Ирина Волкова",     "Олег Титов",  "Вера Ефимова",    "Павел Громов"};
}

void BM_SearchPeople100k(benchmark::State& state) {
  vk::testing::FakeVK fake(kToken);
  if (!fake.Start()) {
    state.SkipWithError("stand-in did not start");
    return;
  }
  fake.SetGroup("acme", Json{{"groups", {{{"id", 77}, {"name", "Acme"}}}}});
  fake.SetMembers(community());
  vk::Config cfg;
  cfg.group_url = "https://vk.com/acme";
  cfg.people = people();
  cfg.token = kToken;
  cfg.base = fake.Base();
  cfg.delay = std::chrono::milliseconds(1);
  auto ctx = kelpwing::base::Context::Background();
  size_t found = 0;
  for (auto _ : state) {
    auto rows = vk::SearchPeople(ctx, nullptr, cfg);
    found = 0;
    for (const auto& r : rows) found += r.status == "ok";
  }
  if (found != 5) state.SkipWithError("expected 5 people found");
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_SearchPeople100k)->Unit(benchmark::kMillisecond)->Iterations(5);

// Matching alone: 10 people against 100 000 members through MatchPerson.
void BM_MatchPerson100kBy10(benchmark::State& state) {
  auto members = community();
  auto ps = people();
  for (auto _ : state) {
    int found = 0;
    for (const auto& p : ps) {
      for (const auto& m : members) {
        if (vk::MatchPerson(p, m["first_name"].get_ref<const std::string&>(),
                            m["last_name"].get_ref<const std::string&>())
                .score > 0) {
          ++found;
          break;
        }
      }
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_MatchPerson100kBy10)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
