#include "desktop/social/social.h"

#include <fmt/format.h>

#include <map>
#include <set>

#include "base/defer.h"
#include "base/text.h"
#include "grelkin/ig/ig.h"
#include "grelkin/names/names.h"
#include "grelkin/tg/tg.h"
#include "grelkin/vk/vk.h"

namespace kelpwing::social {

namespace {

using base::Fail;
using grelkin::browser::Page;

constexpr std::string_view kTelegram = "telegram_members";
constexpr std::string_view kInstagram = "instagram_lpr";
constexpr std::string_view kVK = "vk_members";

constexpr std::string_view kCancelledNote =
    "остановлено; скажи «продолжай», чтобы дособрать остальные строки";
constexpr std::string_view kNoChromeText = "сбор через Chrome в этом режиме недоступен";
// A value cut short (a stop, the call's budget, a hang-up): kept, shown as such, collected again.
constexpr std::string_view kPartial = "partial";
constexpr auto kDefaultBudget = std::chrono::seconds(45);

class chromeBrowser final : public Browser {
 public:
  explicit chromeBrowser(std::shared_ptr<chrome::Chrome> c) : chrome_(std::move(c)) {}
  base::Result<std::unique_ptr<grelkin::browser::Page>> Page(
      const base::Context& ctx, std::string_view network,
      std::function<void()> on_awaiting_approval) override {
    return chrome_->Page(ctx, network, std::move(on_awaiting_approval));
  }

 private:
  std::shared_ptr<chrome::Chrome> chrome_;
};

// The text of a cell's value: a string as itself, other values in their JSON form; empty when
// the cell is missing or null.
std::string cellString(const api::DatasetRow& row, const std::string& key) {
  auto it = row.cells.find(key);
  if (it == row.cells.end() || it->second.value.is_null()) return "";
  const Json& v = it->second.value;
  return std::string(base::text::TrimSpace(v.is_string() ? v.get<std::string>() : base::Dump(v)));
}

// Closes the tab on every way out.
auto tabCloser(std::unique_ptr<Page>& tab) {
  return base::Defer([&tab] {
    if (tab) tab->Close();
  });
}

std::string loginMessage(std::string_view network, const base::Error& err) {
  if (chrome::Unavailable(err)) return chrome::Explain(err);
  return fmt::format("{} (вкладка {} открыта в Chrome)", err.Message(),
                     network == "instagram" ? "Instagram" : "Telegram");
}

// The message that stops an Instagram fill when a profile's search met the account's own block
// (a check, a rate limit, a lost login); none for a block of that one profile.
std::optional<std::string> accountBlock(const grelkin::ig::Result& r) {
  if (r.status == grelkin::ig::kStatusCaptcha) {
    return fmt::format(
        "Instagram просит подтвердить, что это вы ({}) — сбор остановлен, чтобы не рисковать "
        "аккаунтом. Пройдите проверку во вкладке Instagram в Chrome и потом скажите «продолжай»; "
        "уже собранное сохранено.",
        r.error);
  }
  if (r.status == grelkin::ig::kStatusRateLimited) {
    return fmt::format(
        "Instagram ограничил действия аккаунта ({}) — сбор остановлен, чтобы не рисковать "
        "аккаунтом. Повторите через несколько часов командой «продолжай»; уже собранное "
        "сохранено.",
        r.error);
  }
  if (r.status == grelkin::ig::kStatusLoginRequired) {
    return std::string(
        "Instagram просит войти заново — сбор остановлен. Войдите во вкладке Instagram в Chrome "
        "и скажите «продолжай»; уже собранное сохранено.");
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<Browser> ChromeBrowser(std::shared_ptr<chrome::Chrome> chrome) {
  return std::make_shared<chromeBrowser>(std::move(chrome));
}

bool IsLocal(std::string_view column_key) {
  return column_key == kTelegram || column_key == kInstagram || column_key == kVK;
}

// What a fill has done so far, and how its result record is made.
struct Filler::Tally {
  std::string column;
  int64_t already_done = 0;
  int64_t rows_filled = 0;
  int64_t blocked = 0;

  Json result(std::string_view status) const {
    return Json{{"status", status},
                {"column", column},
                {"local_only", true},
                {"rows_filled", rows_filled},
                {"already_done", already_done}};
  }
  Json done(std::string_view note) const {
    Json r = result("done");
    if (!note.empty()) r["note"] = note;
    return r;
  }
  Json cancelled() const {
    Json r = result("cancelled");
    r["note"] = kCancelledNote;
    return r;
  }
  // The call's time budget ran out: what was done, and how many rows are left for the next call.
  Json outOfTime(int64_t rows_left) const {
    Json r = cancelled();
    r["time_budget_reached"] = true;
    r["rows_left"] = rows_left;
    return r;
  }
  Json error(std::string message) const {
    Json r = result("error");
    r["message"] = std::move(message);
    return r;
  }
};

void Filler::emit(std::string_view name, Json fields) const {
  if (d_.emit) d_.emit->Status(name, fields);
}

bool Filler::write(const std::string& dataset_id, const std::string& row_key,
                   const std::string& column, int64_t value, const Pending& p, bool partial) {
  if (partial) {
    // A second cut-short try that got less than the first keeps the first's count.
    if (auto it = p.partial.find(row_key); it != p.partial.end())
      value = std::max(value, it->second);
  }
  return d_.store && d_.store->UpsertCell(dataset_id, row_key, column, Json(value),
                                          partial ? std::string(kPartial) : "", "local");
}

base::Result<Filler::Pending> Filler::pending(const base::Context& ctx,
                                              const std::string& dataset_id,
                                              const std::string& column) {
  auto board = d_.api->GetDataset(ctx, dataset_id);
  if (!board) return Fail(board.error());
  // The rows that already have a value; a store that cannot be read stops the fill rather than
  // collect (and overwrite) every row again.
  std::set<std::string, std::less<>> done;
  Pending p;
  auto read = d_.store->EachCell(dataset_id, [&](const localstore::CellView& c) -> base::Status {
    if (c.column_key != column || c.value.is_null()) return {};
    if (c.value.is_string() && c.value.get_ref<const std::string&>().empty()) return {};
    if (c.status == kPartial) {
      p.partial.emplace(std::string(c.row_key),
                        c.value.is_number_integer() ? c.value.get<int64_t>() : 0);
      return {};
    }
    done.emplace(c.row_key);
    return {};
  });
  if (!read) return Fail(read.error());
  p.already_done = int64_t(done.size());
  for (const api::DatasetRow& r : board->rows) {
    std::string key = localtools::RowKey(r);
    if (key.empty() || done.contains(key)) continue;
    p.rows.push_back(Row{std::move(key), cellString(r, "inn"), cellString(r, "telegram"),
                         cellString(r, "instagram"), cellString(r, "vk")});
  }
  return p;
}

base::Result<std::vector<std::string>> Filler::peopleFor(const base::Context& ctx,
                                                         const std::string& dataset_id,
                                                         std::string_view inn) {
  std::vector<std::string> out;
  if (base::text::TrimSpace(inn).empty()) return out;
  // The lookup is a paid enrichment: its answer is kept per board and INN, and a later fill (or
  // «продолжай») takes it from there. A store that cannot be read only costs a lookup.
  const std::string key(inn);
  if (d_.store) {
    if (auto kept = d_.store->DecisionMakers(dataset_id, key); kept && *kept) return **kept;
  }
  auto dm = d_.api->DecisionMakers(ctx, inn);
  if (!dm) return Fail(dm.error());
  std::set<std::string> seen;
  for (const auto* list : {&dm->executives, &dm->founders}) {
    for (const std::string& raw : *list) {
      std::string name(base::text::TrimSpace(raw));
      if (name.empty() || seen.contains(name)) continue;
      if (!grelkin::names::Split(name, true).ok) continue;
      seen.insert(name);
      out.push_back(std::move(name));
    }
  }
  if (d_.store) (void)d_.store->SetDecisionMakers(dataset_id, key, out);
  return out;
}

base::Result<Json> Filler::Fill(const base::Context& ctx, const std::string& dataset_id,
                                const std::string& operation_key) {
  if (!IsLocal(operation_key)) {
    return Fail(fmt::format("операция {} собирается не здесь", base::Quote(operation_key)));
  }
  if (!d_.store) return Fail("локальное хранилище недоступно");
  auto p = pending(ctx, dataset_id, operation_key);
  if (!p) return Fail(p.error());
  if (p->rows.empty()) {
    Tally t{operation_key, p->already_done};
    return t.done("всё уже собрано раньше");
  }
  if (operation_key != kTelegram) {
    int64_t usable = 0;
    for (const Row& r : p->rows) {
      if (r.inn.empty()) continue;
      const bool link = operation_key == kInstagram
                            ? !grelkin::ig::NormalizeProfileURL(r.instagram).empty()
                            : !grelkin::vk::NormalizeGroupURL(r.vk).empty();
      if (!link) continue;
      // A company whose decision makers are kept costs nothing more.
      if (auto kept = d_.store->DecisionMakers(dataset_id, r.inn); kept && *kept) continue;
      ++usable;
    }
    auto est = d_.api->EstimateWork(ctx, {"decision_makers"}, usable);
    if (!est) return Fail(est.error());
    emit("quota_estimate",
         Json{{"platform_upper_bound", est->platform_upper_bound},
              {"can_reserve", est->can_reserve ? Json(*est->can_reserve) : Json(nullptr)}});
    if (est->can_reserve && !*est->can_reserve) {
      return Fail("недостаточно обогащений для поиска ЛПР");
    }
  }
  emit("social_start", Json{{"operation", operation_key}, {"rows", p->rows.size()}});
  if (operation_key == kVK) return fillVK(ctx, dataset_id, *p);
  if (!d_.browser) return Fail(std::string(kNoChromeText));
  if (operation_key == kTelegram) return fillTelegram(ctx, dataset_id, *p);
  return fillInstagram(ctx, dataset_id, *p);
}

base::Result<Json> Filler::fillTelegram(const base::Context& ctx, const std::string& dataset_id,
                                        const Pending& p) {
  const std::string column(kTelegram);
  Tally t{column, p.already_done};
  std::vector<std::string> links;
  std::map<std::string, std::vector<std::string>> keys;
  for (const Row& r : p.rows) {
    if (r.telegram.empty() || !grelkin::tg::Collectable(r.telegram)) continue;
    auto [it, added] = keys.try_emplace(r.telegram);
    if (added) links.push_back(r.telegram);
    it->second.push_back(r.key);
  }
  if (links.empty()) {
    return t.done("ни у одной строки нет телеграм-канала — сначала добавь колонку telegram");
  }
  // The budget bounds the collection; connecting and the login check have limits of their own
  // and are not cut by it (a cut login check would read as a missing login).
  const base::Context work = ctx.WithTimeout(budget());

  auto tab = d_.browser->Page(ctx, "telegram", [this] { emit("browser_approval"); });
  if (!tab) return t.error(chrome::Explain(tab.error()));
  auto closer = tabCloser(*tab);
  grelkin::tg::Options opts;
  opts.progress = [this](std::string_view name, const Json& fields) { emit(name, fields); };
  opts.clock = d_.clock;
  auto collector = grelkin::tg::Open(ctx, **tab, opts);
  if (!collector) return t.error(loginMessage("telegram", collector.error()));

  emit("tg_members_start", Json{{"channels", links.size()}, {"local_only", true}});
  for (size_t i = 0; i < links.size(); i++) {
    const std::string& link = links[i];
    if (ctx.Done()) return t.cancelled();
    if (work.Done()) return t.outOfTime(rowsOf(keys, links, i));
    emit("tg_collecting", Json{{"channel", link}, {"index", i + 1}, {"total", links.size()}});
    grelkin::tg::Result r = collector->Collect(work, link);
    if (auto lost = chrome::Lost(**tab)) return t.error(chrome::Explain(*lost));
    if (r.status == grelkin::tg::kStatusOK) {
      // A listing cut short is kept as partial and collected again next time.
      for (const std::string& key : keys[link]) {
        if (write(dataset_id, key, column, int64_t(r.members.size()), p, r.partial)) {
          ++t.rows_filled;
        }
      }
      Json done{{"channel", link}, {"members", r.members.size()}};
      if (r.partial) done["partial"] = true;
      emit("tg_done", done);
    } else {
      emit("tg_error", Json{{"channel", link}, {"error", r.error.empty() ? r.status : r.error}});
    }
  }
  return t.done("");
}

// Rows of the links from index `from` on (what a fill that stops there leaves for later).
int64_t Filler::rowsOf(const std::map<std::string, std::vector<std::string>>& keys,
                       const std::vector<std::string>& links, size_t from) {
  int64_t n = 0;
  for (size_t i = from; i < links.size(); i++) n += int64_t(keys.at(links[i]).size());
  return n;
}

std::chrono::steady_clock::duration Filler::budget() const {
  return d_.budget > std::chrono::steady_clock::duration::zero() ? d_.budget : kDefaultBudget;
}

base::Result<Json> Filler::fillInstagram(const base::Context& ctx, const std::string& dataset_id,
                                         const Pending& p) {
  const std::string column(kInstagram);
  Tally t{column, p.already_done};
  // Rows with a profile and an INN; their people are looked up in turn.
  std::vector<Target> candidates;
  bool any_profile = false;
  for (const Row& r : p.rows) {
    std::string profile = grelkin::ig::NormalizeProfileURL(r.instagram);
    if (profile.empty()) continue;
    any_profile = true;
    if (!base::text::TrimSpace(r.inn).empty()) {
      candidates.push_back(Target{r, std::move(profile), {}});
    }
  }
  if (!any_profile) {
    return t.done("ни у одной строки нет профиля Instagram — сначала добавь колонку instagram");
  }
  const base::Context work = ctx.WithTimeout(budget());

  // A row's decision makers are looked up (a paid enrichment) only when its profile is next.
  size_t next = 0;
  auto nextTarget = [&]() -> base::Result<Target*> {
    for (; next < candidates.size(); next++) {
      if (ctx.Done() || work.Done()) return nullptr;
      // A lookup is paid once started: the budget only decides whether the next one starts,
      // and one under way runs to its end. One the user's stop cut short is asked again later.
      auto people = peopleFor(ctx, dataset_id, candidates[next].row.inn);
      if (!people && ctx.Done()) return nullptr;
      if (!people) return Fail(people.error());
      if (people->empty()) continue;
      candidates[next].people = std::move(*people);
      return &candidates[next++];
    }
    return nullptr;
  };
  auto first = nextTarget();
  if (!first) return Fail(first.error());
  if (!*first) {
    if (ctx.Done()) return t.cancelled();
    if (work.Done()) return t.outOfTime(int64_t(candidates.size() - next));
    return t.done("профили есть, но по этим компаниям не нашлось ЛПР в реестре — искать некого");
  }

  auto tab = d_.browser->Page(ctx, "instagram", [this] { emit("browser_approval"); });
  if (!tab) return t.error(chrome::Explain(tab.error()));
  auto closer = tabCloser(*tab);
  grelkin::ig::Options opts;
  opts.surname_first = true;
  opts.progress = [this](std::string_view name, const Json& fields) { emit(name, fields); };
  opts.clock = d_.clock;
  auto searcher = grelkin::ig::Open(ctx, **tab, opts);
  if (!searcher) return t.error(loginMessage("instagram", searcher.error()));

  emit("ig_lpr_start", Json{{"rows", candidates.size()}, {"local_only", true}});
  for (Target* target = *first; target != nullptr;) {
    const size_t index = size_t(target - candidates.data());
    if (ctx.Done()) return t.cancelled();
    if (work.Done()) return t.outOfTime(int64_t(candidates.size() - index));
    emit("ig_searching",
         Json{{"profile", target->link}, {"index", index + 1}, {"total", candidates.size()}});
    grelkin::ig::Result r = searcher->Search(work, target->link, target->people);
    if (auto lost = chrome::Lost(**tab)) return t.error(chrome::Explain(*lost));
    if (r.Blocked()) {
      emit("ig_blocked", Json{{"profile", target->link}, {"kind", r.status}, {"detail", r.error}});
      ++t.blocked;
      // A check, a limit or a lost login is about the account, not the profile: every next
      // profile would meet it too, and pressing on puts the user's account at risk.
      if (auto message = accountBlock(r)) {
        Json out = t.error(*message);
        out["blocked"] = t.blocked;
        return out;
      }
    } else {
      // A search cut short (a stop, the budget, the searcher's own limit) keeps what it found
      // as partial; it is searched again next time.
      const bool partial = r.status == grelkin::ig::kStatusCancelled;
      if (write(dataset_id, target->row.key, column, int64_t(r.matches.size()), p, partial)) {
        ++t.rows_filled;
      }
      Json done{{"profile", target->link}, {"matches", r.matches.size()}};
      if (partial) done["partial"] = true;
      emit("ig_done", done);
    }
    auto following = nextTarget();
    if (!following) return Fail(following.error());
    target = *following;
  }
  if (ctx.Done()) return t.cancelled();
  if (work.Done() && next < candidates.size()) {
    return t.outOfTime(int64_t(candidates.size() - next));
  }
  if (t.blocked == 0) return t.done("");
  Json r = t.done(
      "часть профилей Instagram не открылась (капча, лимит или регион) — повтори позже командой "
      "«продолжай»");
  r["blocked"] = t.blocked;
  return r;
}

base::Result<Json> Filler::fillVK(const base::Context& ctx, const std::string& dataset_id,
                                  const Pending& p) {
  const std::string column(kVK);
  Tally t{column, p.already_done};
  std::vector<Target> candidates;
  bool any_group = false;
  for (const Row& r : p.rows) {
    if (grelkin::vk::NormalizeGroupURL(r.vk).empty()) continue;
    any_group = true;
    if (!base::text::TrimSpace(r.inn).empty()) {
      candidates.push_back(Target{r, std::string(base::text::TrimSpace(r.vk)), {}});
    }
  }
  if (!any_group) return t.done("ни у одной строки нет сообщества VK — сначала добавь колонку vk");
  const base::Context work = ctx.WithTimeout(budget());
  size_t next = 0;
  auto nextTarget = [&]() -> base::Result<Target*> {
    for (; next < candidates.size(); next++) {
      if (ctx.Done() || work.Done()) return nullptr;
      // A lookup is paid once started: the budget only decides whether the next one starts,
      // and one under way runs to its end. One the user's stop cut short is asked again later.
      auto people = peopleFor(ctx, dataset_id, candidates[next].row.inn);
      if (!people && ctx.Done()) return nullptr;
      if (!people) return Fail(people.error());
      if (people->empty()) continue;
      candidates[next].people = std::move(*people);
      return &candidates[next++];
    }
    return nullptr;
  };
  auto first = nextTarget();
  if (!first) return Fail(first.error());
  if (!*first) {
    if (ctx.Done()) return t.cancelled();
    if (work.Done()) return t.outOfTime(int64_t(candidates.size() - next));
    return t.done("сообщества есть, но по этим компаниям не нашлось ЛПР в реестре — искать некого");
  }
  const std::string token(base::text::TrimSpace(d_.vk_token));
  if (token.empty()) {
    return Json{{"status", "error"},
                {"column", column},
                {"local_only", true},
                {"message", "Нет токена VK — откройте настройки и войдите во ВКонтакте."}};
  }

  emit("vk_lpr_start", Json{{"rows", candidates.size()}, {"local_only", true}});
  for (Target* target = *first; target != nullptr;) {
    const size_t index = size_t(target - candidates.data());
    if (ctx.Done()) return t.cancelled();
    if (work.Done()) return t.outOfTime(int64_t(candidates.size() - index));
    emit("vk_searching", Json{{"group", target->link},
                              {"index", index + 1},
                              {"total", candidates.size()},
                              {"people", target->people}});
    grelkin::vk::Config cfg = d_.vk;
    cfg.group_url = target->link;
    cfg.people = target->people;
    cfg.token = token;
    auto rows = grelkin::vk::SearchPeople(
        work, [this](std::string_view name, const Json& fields) { emit(name, fields); }, cfg);
    // A listing the stop or the budget cut short says nothing of the community: it is searched
    // again next time.
    if (work.Done()) {
      if (ctx.Done()) return t.cancelled();
      return t.outOfTime(int64_t(candidates.size() - index));
    }
    int64_t found = 0;
    std::string detail;
    for (const auto& row : rows) {
      if (row.status == grelkin::vk::kStatusOK) ++found;
      if (detail.empty() && row.Blocked()) detail = row.error.empty() ? row.status : row.error;
    }
    if (!detail.empty()) {
      emit("vk_blocked", Json{{"group", target->link}, {"detail", detail}});
      ++t.blocked;
    } else {
      if (write(dataset_id, target->row.key, column, found, p)) ++t.rows_filled;
      emit("vk_done", Json{{"group", target->link}, {"matches", found}});
    }
    auto following = nextTarget();
    if (!following) return Fail(following.error());
    target = *following;
  }
  if (ctx.Done()) return t.cancelled();
  if (work.Done() && next < candidates.size()) {
    return t.outOfTime(int64_t(candidates.size() - next));
  }
  if (t.blocked == 0) return t.done("");
  Json r = t.done(
      "часть сообществ VK не открылась (закрытая группа, лимит или протухший токен) — повтори "
      "позже командой «продолжай»");
  r["blocked"] = t.blocked;
  return r;
}

base::Result<Json> Filler::CheckLogin(const base::Context& ctx, const std::string& network) {
  auto answer = [&](std::string_view status, std::string message) {
    return Json{{"status", status}, {"network", network}, {"message", std::move(message)}};
  };
  if (!chrome::Known(network)) {
    return answer("error", "network должен быть telegram или instagram");
  }
  if (!d_.browser) return answer("error", std::string(kNoChromeText));
  auto tab = d_.browser->Page(ctx, network, [this] { emit("browser_approval"); });
  if (!tab) return answer("browser_unavailable", chrome::Explain(tab.error()));
  auto closer = tabCloser(*tab);
  auto progress = [this](std::string_view name, const Json& fields) { emit(name, fields); };
  std::optional<base::Error> err;
  if (network == "telegram") {
    grelkin::tg::Options opts;
    opts.progress = progress;
    opts.clock = d_.clock;
    if (auto c = grelkin::tg::Open(ctx, **tab, opts); !c) err = c.error();
  } else {
    grelkin::ig::Options opts;
    opts.progress = progress;
    opts.clock = d_.clock;
    if (auto s = grelkin::ig::Open(ctx, **tab, opts); !s) err = s.error();
  }
  if (auto lost = chrome::Lost(**tab)) err = *lost;
  if (err) {
    return answer(chrome::Unavailable(*err) ? "browser_unavailable" : "login_required",
                  loginMessage(network, *err));
  }
  return answer("ready", "Chrome подключён, вход выполнен — можно собирать");
}

}  // namespace kelpwing::social
