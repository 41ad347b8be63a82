// vk_memory MODE N: finds 10 people among the N members of a community served page by page by
// the loopback stand-in (members made on demand, so the stand-in holds one page), then prints
// the process's peak resident memory in KiB.
//   paged: SearchPeople, which matches each page as it arrives.
//   whole: the reference, the whole list kept (FetchMembers) with a name set per member before
//          matching, as a search that reads everything first does.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "grelkin/vk/vk.h"
#include "grelkin/vk/vk_fake.h"

namespace vk = grelkin::vk;
using kelpwing::base::Json;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vk_memory paged|whole N\n");
    return 2;
  }
  const std::string mode = argv[1];
  const size_t n = std::strtoul(argv[2], nullptr, 10);
  const char* first[] = {"Иван", "Анна", "Сергей", "Ольга", "Пётр", "Мария", "Алексей", "Юлия"};
  const char* last[] = {"Смирнов", "Кузнецова", "Попов", "Соколова", "Лебедев", "Козлова"};
  vk::testing::FakeVK fake("bench-token");
  if (!fake.Start()) return 1;
  fake.SetGroup("acme", Json{{"groups", {{{"id", 77}, {"name", "Acme"}}}}});
  fake.SetMemberSource(n, [&](size_t i) {
    if (i == n / 2) return vk::testing::FakeVK::Member(int64_t(i + 1), "Дмитрий", "Орлов");
    if (i == n - 1) return vk::testing::FakeVK::Member(int64_t(i + 1), "Фёдор", "Ершов");
    return vk::testing::FakeVK::Member(int64_t(i + 1), first[i % 8],
                                       std::string(last[i % 6]) + (i % 2 ? "" : "-Старший"),
                                       i % 3 ? "" : "user" + std::to_string(i), "Москва");
  });
  vk::Config cfg;
  cfg.group_url = "https://vk.com/acme";
  cfg.people = {"Дмитрий Орлов", "Федор Ершов",  "Игорь Белов", "Ирина Волкова",   "Олег Титов",
                "Вера Ефимова",  "Павел Громов", "Роман Жуков", "Наталья Зайцева", "Ян Ли"};
  cfg.token = "bench-token";
  cfg.base = fake.Base();
  cfg.delay = std::chrono::milliseconds(1);
  auto ctx = kelpwing::base::Context::Background();
  size_t found = 0;
  if (mode == "paged") {
    for (const auto& r : vk::SearchPeople(ctx, nullptr, cfg)) found += r.status == "ok";
  } else if (mode == "whole") {
    auto listed = vk::FetchMembers(ctx, 77, nullptr, cfg);
    if (listed.error) return 1;
    std::vector<std::unordered_set<std::string>> names;
    names.reserve(listed.members.size());
    for (const auto& m : listed.members) {
      std::unordered_set<std::string> s = {m.first_name, m.last_name};
      names.push_back(std::move(s));
    }
    for (const auto& p : cfg.people) {
      for (const auto& m : listed.members) {
        if (vk::MatchPerson(p, m.first_name, m.last_name).score > 0) {
          ++found;
          break;
        }
      }
    }
  } else {
    return 2;
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("%s %zu members: found %zu, peak %ld KiB\n", mode.c_str(), n, found, ru.ru_maxrss);
  return found == 2 ? 0 : 1;
}
