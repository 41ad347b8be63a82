#include "app/desktop.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "app/agentlink_service.h"
#include "app/chat_service.h"
#include "app/credential_service.h"
#include "app/desktop_internal.h"
#include "app/shell_service.h"
#include "app/update_service.h"
#include "app/window_trace.h"
#include "base/json.h"
#include "base/log.h"
#include "desktop/shell/app.h"
#include "desktop/update/layout.h"
#include "desktop/winsize/winsize.h"
#include "platform/files.h"
#include "platform/module.h"

namespace kelpwing::app {

namespace {

constexpr const char* kAppName = "Kelpwing";
constexpr const char* kAppDescription = "Лидогенерация: поиск компаний, обогащение, контакты ЛПР";

// With KELPWING_TEST_DIALOG_DIR set (by the window's own tests, never by a user), the file
// choosers are not shown: a save dialog answers the proposed name in that folder, an open dialog
// the files of its "open" subfolder. Nothing else changes.
std::function<base::Result<std::vector<std::string>>(const shell::DialogOptions&, bool)>
testDialogAnswers() {
  const char* dir = std::getenv("KELPWING_TEST_DIALOG_DIR");
  if (dir == nullptr || *dir == '\0') return nullptr;
  std::filesystem::path folder = platform::PathFromUTF8(dir);
  return
      [folder](const shell::DialogOptions& o, bool save) -> base::Result<std::vector<std::string>> {
        if (save) {
          if (o.file_name.empty()) return std::vector<std::string>{};
          return std::vector<std::string>{
              platform::PathToUTF8(folder / platform::PathFromUTF8(o.file_name))};
        }
        std::vector<std::string> paths;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(folder / "open", ec)) {
          if (e.is_regular_file(ec)) paths.push_back(platform::PathToUTF8(e.path()));
        }
        std::ranges::sort(paths);
        return paths;
      };
}

[[noreturn]] void startFailed(const base::Error& err) {
  base::log::Fatal(fmt::format("не удалось запустить приложение: {}", err.Message()));
}

// Whether the last segment of a "/"-trimmed path has an extension: scanning from the end, a "."
// comes before any "/".
bool hasExtension(std::string_view path) {
  for (auto i = path.size(); i > 0; --i) {
    if (path[i - 1] == '/') return false;
    if (path[i - 1] == '.') return true;
  }
  return false;
}

}  // namespace

shell::WindowOptions mainWindowOptions() {
  return shell::WindowOptions{.name = "",
                              .title = "Kelpwing",
                              .width = 1400,
                              .height = 900,
                              .url = "/",
                              .start_state = shell::WindowState::kMaximised};
}

shell::AssetHandler spaFallback(const shell::FileTree& files, shell::AssetHandler assets) {
  auto dist = files.Sub("frontend/dist");
  shell::FileTree tree = dist ? *dist : files;
  return [tree = std::move(tree), assets = std::move(assets)](const shell::AssetRequest& req) {
    std::string_view path = req.path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (!path.empty() && !hasExtension(path) && !tree.Exists(path)) {
      shell::AssetRequest root{
          .method = req.method, .path = std::string(1, '/'), .raw_path = {}, .query = req.query};
      return assets(root);
    }
    return assets(req);
  };
}

shell::AssetHandler withConfig(std::optional<std::string> api_url, shell::AssetHandler assets) {
  if (!api_url || api_url->empty()) return assets;
  std::string script =
      "window.__KELPWING_CONFIG__ = " + base::Json{{"apiUrl", *api_url}}.dump() + ";\n";
  return [script = std::move(script), assets = std::move(assets)](const shell::AssetRequest& req) {
    if (req.path != "/config.js") return assets(req);
    return shell::AssetResponse{.status = 200,
                                .content_type = shell::ContentType("config.js"),
                                .text = script,
                                .embedded = std::nullopt};
  };
}

int RunApp(int argc, char** argv) {
  // Shutdown steps of the services, in the order they must run once the window has closed;
  // each service adds its step when it is registered.
  std::vector<std::function<void()>> shutdown;

  const shell::FileTree& embedded = EmbeddedUI();
  auto dist = embedded.Sub("frontend/dist");
  shell::AssetHandler assets =
      withConfig(platform::Getenv("KELPWING_API_URL"),
                 spaFallback(embedded, shell::FileServer(dist ? *dist : embedded)));

  // Services live until Run returns; their shutdown steps run from the shutdown hook in the order
  // they are added here, the chats (agent chats, local tools, local agents) first, and last of all
  // the Chrome connection the chats shared.
  ChatService chat_service;
  ShellService shell_service;
  shutdown.push_back([&chat_service] { chat_service.Shutdown(); });
  shutdown.push_back([&shell_service] { shell_service.Shutdown(); });
  UpdateOptions update_options = DefaultUpdateOptions();
  update_options.restart_args.assign(argv, argv + argc);
  UpdateService update_service(std::move(update_options));
  shutdown.push_back([&update_service] { update_service.Shutdown(); });
  AgentLinkService agentlink_service;
  shutdown.push_back([&agentlink_service] { agentlink_service.Shutdown(); });

  std::string data_dir;
  if (auto dir = platform::DataDir()) data_dir = platform::PathToUTF8(*dir / "webview");

  auto app = shell::App::New(shell::AppOptions{
      .name = kAppName,
      .description = kAppDescription,
      .services = {chat_service.Bind(), shell_service.Bind(), update_service.Bind(),
                   CredentialService(), agentlink_service.Bind()},
      .assets = std::move(assets),
      .on_shutdown =
          [&shutdown, &chat_service] {
            for (auto& step : shutdown) step();
            chat_service.CloseBrowser();
          },
      .data_dir = data_dir,
      .answer_dialogs = testDialogAnswers(),
      .on_start_step = StartTraced() ? std::function<void(std::string_view, double)>(
                                           [](std::string_view step, double epoch_ms) {
                                             TraceStart(step, epoch_ms);
                                           })
                                     : nullptr,
  });
  if (!app) startFailed(app.error());
  chat_service.SetApplication(app->get());
  shell_service.SetApplication(app->get());
  update_service.Start(app->get());
  agentlink_service.SetApplication(app->get());
  agentlink_service.RetryGrelkin();

  auto window = (*app)->NewWindow(winsize::Fit(**app, mainWindowOptions()));
  if (!window) startFailed(window.error());
  if (auto dir = platform::ExecutableDir()) update::ConfirmStart(*dir);
  if (auto st = (*app)->Run(); !st) startFailed(st.error());
  if (auto st = update_service.RestartIfAsked(); !st) {
    base::log::Line(fmt::format("перезапуск после обновления: {}", st.error().Message()));
  }
  return 0;
}

}  // namespace kelpwing::app
