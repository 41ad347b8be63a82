// Downloads and the page's language in a real window under X: the page saves a blob and inline
// data through <a download>; the save dialog is the test's stand-in, which picks a file or
// cancels; the page reports what it heard and the test reads the files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "desktop/shell/app.h"

namespace kelpwing::shell {
namespace {

// Sets environment variables for the life of a test and restores them after.
class EnvScope {
 public:
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvScope() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>downloads</title></head>
<body><script src="/page.js"></script></body></html>)HTML";

// Bytes that survive no text round trip: a BOM, Russian text, CR LF, NUL and 0xFF.
constexpr const char* kPageJS = R"JS(
const bytes = new Uint8Array([0xEF, 0xBB, 0xBF, ...new TextEncoder().encode('inn;название\r\n7707083893;"Сбер, ПАО"\r\n'), 0x00, 0xFF]);
function save(href, name) {
  const heard = new Promise((resolve) => {
    const off = window.__kelpwing.on('download', (d) => { off(); resolve(d); });
  });
  const a = document.createElement('a');
  a.href = href;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  return heard;
}
(async () => {
  const out = { language: navigator.language };
  try {
    const blob = URL.createObjectURL(new Blob([bytes], { type: 'text/csv' }));
    out.blobURL = blob;
    out.saved = await save(blob, 'лиды.csv');
    out.cancelled = await save(URL.createObjectURL(new Blob(['не нужно'])), 'second.csv');
    out.data = await save('data:text/plain;base64,' + btoa('inn\n7707083893\n'), 'companies.csv');
  } catch (e) {
    out.error = String(e);
  }
  await window.__kelpwing.services.TestService.Report(out);
})();
)JS";

TEST(AppWindow, PageDownloadsGoWhereTheUserSaysAndThePageHears) {
  EnvScope env;
  // The page follows the user's language even though this locale is not installed here.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) env.Set(name, nullptr);
  env.Set("LANG", "ru_RU.UTF-8");

  auto dir =
      std::filesystem::temp_directory_path() / ("kw_downloads_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "saved");
  std::mutex mu;
  std::vector<DialogOptions> asked;
  std::optional<Json> report;
  App* app = nullptr;

  Service test{"TestService", {}};
  test.Bind("Report", [&](const base::Context&, const Json& args) -> base::Result<Json> {
    std::lock_guard lock(mu);
    report = args.empty() ? Json() : args[0];
    app->Quit();
    return nullptr;
  });
  AppOptions opts{
      .name = "kelpwing-test",
      .services = {test},
      .assets = FileServer(FileTree({{"index.html", kPage}, {"page.js", kPageJS}})),
      .data_dir = (dir / "webview").string(),
      // The first download goes to a name of the user's own, the second is cancelled, the third
      // keeps the suggested name.
      .save_download = [&](const DialogOptions& o) -> base::Result<std::string> {
        std::lock_guard lock(mu);
        asked.push_back(o);
        switch (asked.size()) {
          case 1:
            return (dir / "saved" / "мой экспорт.csv").string();
          case 2:
            return std::string();
          default:
            return (dir / "saved" / o.file_name).string();
        }
      },
  };
  auto made = App::New(std::move(opts));
  if (!made) GTEST_SKIP() << "no X server: " << made.error().Message();
  app = made->get();
  auto id = app->NewWindow(WindowOptions{.title = "Downloads", .width = 640, .height = 480});
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  auto watch = base::Context::Background().WithCancel();
  std::jthread watchdog([&] {
    if (!watch.WaitFor(std::chrono::seconds(120))) app->Quit();
  });
  auto st = app->Run();
  watch.Cancel();
  watchdog.join();
  made->reset();
  ASSERT_TRUE(st.has_value()) << st.error().Message();

  std::lock_guard lock(mu);
  ASSERT_TRUE(report.has_value()) << "the page never reported (watchdog ended the run)";
  const Json& r = *report;
  EXPECT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["language"], "ru-RU");

  // The dialog was asked with the page's name, in Russian.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].file_name, "лиды.csv");
  EXPECT_EQ(asked[0].title, "Сохранить файл");
  ASSERT_EQ(asked[0].filters.size(), 1u);
  EXPECT_EQ(asked[0].filters[0].pattern, "*.csv");

  auto chosen = dir / "saved" / "мой экспорт.csv";
  EXPECT_EQ(r["saved"], (Json{{"status", "saved"},
                              {"file_name", "лиды.csv"},
                              {"path", chosen.string()},
                              {"url", r["blobURL"]}}));
  std::ifstream in(chosen, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr char kBytes[] = "\xEF\xBB\xBFinn;название\r\n7707083893;\"Сбер, ПАО\"\r\n\0\xFF";
  EXPECT_EQ(got, std::string(kBytes, sizeof kBytes - 1));

  // A cancelled dialog writes nothing, and the page hears it.
  EXPECT_EQ(r["cancelled"]["status"], "cancelled");
  EXPECT_EQ(r["cancelled"]["file_name"], "second.csv");
  // Inline data is saved too; its address is not echoed back.
  EXPECT_EQ(r["data"], (Json{{"status", "saved"},
                             {"file_name", "companies.csv"},
                             {"path", (dir / "saved" / "companies.csv").string()}}));
  std::ifstream data_in(dir / "saved" / "companies.csv", std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(data_in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(data, "inn\n7707083893\n");

  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir / "saved")) {
    files.push_back(e.path().filename().string());
  }
  std::ranges::sort(files);
  EXPECT_EQ(files, (std::vector<std::string>{"companies.csv", "мой экспорт.csv"}));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace kelpwing::shell
