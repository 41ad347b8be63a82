// Collectors on the stand-in pages in a real headless Chromium.
//
// 1. Listing a 10 000-member group with the Telegram collector (200 a page, the 300 ms pause
//    between pages skipped by a fast clock and reported separately), beside the reference: the
//    same 50 pages asked of the page's manager by bare evaluations. Prints members per second,
//    bridge calls per page and the ratio.
// 2. The filler's own cost per row: filling telegram_members for a board of N one-channel rows,
//    beside collecting the same N channels with the collector alone. The difference is what the
//    filler adds per row (reading the board, local writes, events).
//
// Run: scripts/build collectors_bench && build/bench/collectors_bench [rows]
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "desktop/social/social.h"
#include "grelkin/cdp/connect.h"
#include "grelkin/standin/standin.h"
#include "grelkin/tg/tg.h"
#include "net/httplib_server.h"

namespace {

using kelpwing::base::Context;
using kelpwing::base::Json;
using Clock = std::chrono::steady_clock;
namespace standin = grelkin::standin;
namespace tg = grelkin::tg;

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Counts the scripts evaluated through it.
class CountingPage : public grelkin::browser::Page {
 public:
  explicit CountingPage(grelkin::browser::Page& p) : p_(p) {}
  std::atomic<int64_t> evals{0};
  void Close() override { p_.Close(); }
  kelpwing::base::Status Eval(const Context& ctx, std::string_view fn,
                              const std::optional<Json>& arg, Json* out) override {
    ++evals;
    return p_.Eval(ctx, fn, arg, out);
  }
  kelpwing::base::Status EvalExpr(const Context& ctx, std::string_view expr, Json* out) override {
    ++evals;
    return p_.EvalExpr(ctx, expr, out);
  }
  kelpwing::base::Status Navigate(const Context& ctx, std::string_view url) override {
    return p_.Navigate(ctx, url);
  }
  kelpwing::base::Result<std::string> URL(const Context& ctx) override { return p_.URL(ctx); }

 private:
  grelkin::browser::Page& p_;
};

class NullSink : public kelpwing::agent::events::StatusSink {
 public:
  void Status(std::string_view, const Json&) override {}
};

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100;
  constexpr int kMembers = 10000;
  standin::Sites sites;
  Json peers = {{"big_group", {{"_", "channel"}, {"id", 1}, {"megagroup", true}}}};
  Json groups = {{"1", {{"generate", kMembers}}}};
  for (int i = 0; i < rows; i++) {
    peers[fmt::format("company_{:04}", i)] = {
        {"_", "channel"}, {"id", 100 + i}, {"megagroup", true}};
    groups[std::to_string(100 + i)] = {{"generate", 20}};
  }
  sites.SetTelegram({{"peers", peers}, {"groups", groups}});
  auto chromium = sites.StartChromium();
  if (!chromium) return fail(chromium.error().Message());
  auto ctx = Context::Background();
  grelkin::cdp::Options copts;
  copts.user_data_dir = (*chromium)->ProfileDir().string();
  auto browser = grelkin::cdp::Connect(ctx, copts);
  if (!browser) return fail(browser.error().Message());
  auto raw = browser->Open(ctx, "about:blank");
  if (!raw) return fail(raw.error().Message());
  CountingPage page(**raw);
  standin::FastClock clock;

  // 1. The collector.
  tg::Options opts;
  opts.clock = &clock;
  auto collector = tg::Open(ctx, page, opts);
  if (!collector) return fail(collector.error().Message());
  page.evals = 0;
  auto t0 = Clock::now();
  tg::Result r = collector->Collect(ctx, "https://t.me/big_group");
  const double collect_s = secondsSince(t0);
  if (r.status != tg::kStatusOK || r.members.size() != size_t(kMembers)) {
    return fail(fmt::format("collect: {} {} {}", r.status, r.members.size(), r.error));
  }
  Json pages;
  (void)page.EvalExpr(ctx, "window.__pages.length", &pages);
  const int64_t npages = pages.get<int64_t>();
  const double calls_per_page = double(page.evals.load() - 1) / double(npages);  // less resolve

  // Reference: the same pages asked of the manager directly, one evaluation each, returning
  // the members it lists (id, name, username joined from the page's users), as the collector
  // does, so both carry the same members back.
  t0 = Clock::now();
  size_t bare_members = 0;
  for (int64_t off = 0; off < kMembers; off += 200) {
    Json got;
    auto st = (*raw)->EvalExpr(
        ctx,
        fmt::format("rootScope.managers.appProfileManager.getParticipants(1, "
                    "{{_: 'channelParticipantsRecent'}}, 200, {}).then((r) => {{"
                    " const users = new Map((r.users || []).map((u) => [String(u.id), u]));"
                    " return r.participants.map((p) => {{"
                    "  const u = users.get(String(p.user_id)) || {{}};"
                    "  return {{user_id: String(p.user_id),"
                    "   name: [u.first_name, u.last_name].filter(Boolean).join(' '),"
                    "   username: u.username || ''}}; }}); }})",
                    off),
        &got);
    if (!st) return fail(st.error().Message());
    if (!got.is_array()) return fail("reference: no member list");
    bare_members += got.size();
  }
  const double bare_s = secondsSince(t0);
  if (bare_members != size_t(kMembers)) {
    return fail(fmt::format("reference: {} members", bare_members));
  }
  std::printf(
      "telegram collector, %d members in %lld pages: %.2f s, %.0f members/s, "
      "%.2f bridge calls per page\n",
      kMembers, static_cast<long long>(npages), collect_s, kMembers / collect_s, calls_per_page);
  std::printf(
      "  reference (bare page calls, same pages): %.2f s; ratio collector/reference "
      "%.2f\n",
      bare_s, collect_s / bare_s);
  std::printf("  production pauses between pages not counted above: %lld x 300 ms = %.1f s\n",
              static_cast<long long>(npages - 1), 0.3 * double(npages - 1));
  std::printf(
      "row:\ttelegram collector, %d members (pauses skipped)\t%.0f members/s\t"
      "bare page calls %.0f members/s\t%.2f\t-\n",
      kMembers, kMembers / collect_s, kMembers / bare_s, collect_s / bare_s);

  // 2. The filler's own cost per row, beside the collector alone on the same channels.
  t0 = Clock::now();
  for (int i = 0; i < rows; i++) {
    tg::Result one = collector->Collect(ctx, fmt::format("https://t.me/company_{:04}", i));
    if (one.status != tg::kStatusOK) return fail("collect row: " + one.status + " " + one.error);
  }
  const double alone_s = secondsSince(t0);
  collector->Close();

  Json board_rows = Json::array();
  for (int i = 0; i < rows; i++) {
    board_rows.push_back(
        {{"id", fmt::format("r{}", i)},
         {"cells",
          {{"inn", {{"value", fmt::format("77{:08}", i)}}},
           {"telegram", {{"value", fmt::format("https://t.me/company_{:04}", i)}}}}}});
  }
  const std::string board = Json{
      {"id", "b1"},
      {"name", "bench"},
      {"columns", Json::array()},
      {"rows", board_rows}}.dump();
  kelpwing::net::HttplibServer server;
  server.Server().Get("/datasets/b1", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(board, "application/json");
  });
  if (auto st = server.Start(); !st) return fail(st.error().Message());
  auto dir = std::filesystem::temp_directory_path() / fmt::format("kw-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto store = kelpwing::localstore::Store::Open(dir / "rizizided.db");
  if (!store) return fail(store.error().Message());
  (void)browser->Close();
  grelkin::cdp::Options holder_opts;
  holder_opts.user_data_dir = (*chromium)->ProfileDir().string();
  auto chrome = std::make_shared<kelpwing::chrome::Chrome>(holder_opts);
  kelpwing::social::Filler filler(kelpwing::social::Filler::Deps{
      std::make_shared<kelpwing::api::Client>(server.URL(), "t"),
      std::shared_ptr<kelpwing::localstore::Store>(std::move(*store)),
      kelpwing::social::ChromeBrowser(chrome), std::make_shared<NullSink>(), "", &clock});
  t0 = Clock::now();
  auto filled = filler.Fill(ctx, "b1", "telegram_members");
  const double fill_s = secondsSince(t0);
  std::filesystem::remove_all(dir);
  if (!filled || (*filled)["rows_filled"] != rows) {
    return fail("fill: " + (filled ? filled->dump() : filled.error().Message()));
  }
  std::printf(
      "filler, %d rows of one channel each: %.2f s (%.2f ms/row); collector alone on the "
      "same channels: %.2f s (%.2f ms/row)\n",
      rows, fill_s, 1000 * fill_s / rows, alone_s, 1000 * alone_s / rows);
  std::printf("  filler's own cost: %.2f ms/row; ratio filler/collector %.2f\n",
              1000 * (fill_s - alone_s) / rows, fill_s / alone_s);
  std::printf(
      "row:\ttelegram_members fill, %d one-channel rows\t%.2f ms/row\t"
      "collector alone %.2f ms/row\t%.2f\t-\n",
      rows, 1000 * fill_s / rows, 1000 * alone_s / rows, fill_s / alone_s);
  return 0;
}
