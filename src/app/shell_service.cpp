#include "app/shell_service.h"

#include <filesystem>
#include <system_error>

#include "base/chan.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "desktop/shell/links.h"
#include "desktop/winsize/winsize.h"
#include "net/http.h"
#include "net/loopback.h"
#include "platform/files.h"
#include "platform/reveal.h"

namespace kelpwing::app {

const std::string_view kSignInDonePage =
    "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width, initial-scale=1\"><title>Kelpwing</title></head><body "
    "style=\"margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "font-family:system-ui,sans-serif;color:#1b1b24\"><p>Готово — можно вернуться в приложение "
    "Kelpwing.</p></body></html>";

std::string SignInRefusedPage(std::string_view reason) {
  return "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
         "content=\"width=device-width, initial-scale=1\"><title>Kelpwing</title></head><body "
         "style=\"margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
         "font-family:system-ui,sans-serif;color:#1b1b24\"><p>Вход не выполнен: " +
         std::string(reason) + " Начните вход в приложении Kelpwing заново.</p></body></html>";
}

namespace {

using base::Json;

constexpr size_t kMaxCaptureBody = 65536;

// A text argument of a page call.
base::Result<std::string> textArg(const Json& args, size_t i) {
  if (!args.is_array() || args.size() <= i || !args[i].is_string()) {
    return base::Fail("неверные аргументы вызова");
  }
  return args[i].get<std::string>();
}

}  // namespace

std::string VKAuthorizeURL(std::string_view client_id) {
  std::string redirect = "https://" + std::string(kVKOAuthHost) + "/blank.html";
  return "https://" + std::string(kVKOAuthHost) +
         "/authorize?client_id=" + net::QueryEscape(client_id) +
         "&display=page&redirect_uri=" + net::QueryEscape(redirect) +
         "&response_type=token&revoke=1&scope=groups%2Coffline&v=5.199";
}

std::string VKCaptureScript(std::string_view endpoint, std::string_view nonce) {
  return "(function(){try{var ep=" + Json(std::string(endpoint)).dump() +
         ",nonce=" + Json(std::string(nonce)).dump() +
         ",host=" + Json(std::string(kVKOAuthHost)).dump() +
         R"(;var l=window.location;if(l.hostname!==host||l.pathname.indexOf("blank.html")<0)return;)"
         R"(var s=l.hash.replace(/^#/,"");if(!s)s=l.search.replace(/^\?/,"");if(!s)return;)"
         R"(var p=new URLSearchParams(s);if(!p.has("access_token")&&!p.has("error"))return;)"
         R"(var g=function(k){return p.get(k)||""};)"
         R"(fetch(ep,{method:"POST",headers:{"Content-Type":"text/plain"},body:JSON.stringify({)"
         R"(nonce:nonce,access_token:g("access_token"),expires_in:g("expires_in"),user_id:g("user_id"),)"
         R"(error:g("error"),error_description:g("error_description")})}).catch(function(){});)"
         R"(}catch(e){}})();)";
}

struct ShellService::Capture {
  std::string access_token, expires_in, user_id, error, error_description;
};

ShellService::ShellService(ShellServiceOptions options) : options_(std::move(options)) {
  if (!options_.reveal) options_.reveal = platform::RevealInFileManager;
}

ShellService::~ShellService() { Shutdown(); }

void ShellService::SetApplication(shell::Shell* app) { app_.store(app); }

base::Status ShellService::RevealFile(std::string_view path) {
  if (path.empty()) return base::Fail("не передан путь");
  if (path.find('"') != std::string_view::npos) return base::Fail("в пути не может быть кавычки");
  std::string cleaned = platform::PathToUTF8(platform::PathFromUTF8(path).lexically_normal());
  return options_.reveal(cleaned);
}

base::Status ShellService::OpenURL(std::string_view url) {
  if (auto st = shell::CheckLink(url); !st) return st;
  shell::Shell* app = app_.load();
  if (!app) return base::Fail("приложение ещё не запущено");
  return app->OpenURL(url);
}

base::Result<int> ShellService::StartOAuth() {
  CancelOAuth();
  auto srv = std::make_unique<net::LoopbackServer>();
  srv->Handle("*", [this](const net::LoopbackRequest& req, net::LoopbackResponse& res) {
    // The tokens go into request headers later: a redirect that carries one with a control
    // character goes no further than this page.
    for (const char* name : {"access_token", "refresh_token"}) {
      auto [from, to] = req.params.equal_range(name);
      for (auto it = from; it != to; ++it) {
        if (base::text::HasControl(it->second)) {
          res.status = 400;
          res.SetContent(SignInRefusedPage(base::text::ControlRefusal(name)),
                         "text/html; charset=utf-8");
          return;
        }
      }
    }
    if (shell::Shell* app = app_.load()) app->Emit("oauth", Json(req.target));
    res.SetContent(std::string(kSignInDonePage), "text/html; charset=utf-8");
  });
  if (auto st = srv->Start(); !st) return std::unexpected(st.error());
  int port = srv->Port();
  std::lock_guard lock(mu_);
  oauth_ = std::move(srv);
  return port;
}

void ShellService::CancelOAuth() {
  std::unique_ptr<net::LoopbackServer> srv;
  {
    std::lock_guard lock(mu_);
    srv = std::move(oauth_);
  }
  if (srv) srv->Stop();
}

base::Result<VKToken> ShellService::LoginVK(const base::Context& ctx, std::string_view client_id) {
  std::string id(base::text::TrimSpace(client_id));
  if (id.empty()) return base::Fail("не задан client_id приложения VK");
  shell::Shell* app = app_.load();
  if (!app) return base::Fail("приложение ещё не запущено");

  std::unique_lock lock(mu_);
  if (vk_window_ && app->ShowWindow(*vk_window_) && app->FocusWindow(*vk_window_)) {
    shell::WindowID window = *vk_window_;
    lock.unlock();
    return awaitVKToken(ctx, window);
  }
  auto window = app->NewWindow(winsize::Fit(*app, shell::WindowOptions{.name = "vk-oauth",
                                                                       .title = "ВКонтакте — вход",
                                                                       .width = 680,
                                                                       .height = 820,
                                                                       .url = VKAuthorizeURL(id)}));
  if (!window) return std::unexpected(window.error());
  vk_window_ = *window;
  lock.unlock();
  auto token = awaitVKToken(ctx, *window);
  CloseVKLogin();
  return token;
}

base::Result<VKToken> ShellService::awaitVKToken(const base::Context& ctx, shell::WindowID window) {
  auto deadline = std::chrono::steady_clock::now() + options_.vk_timeout;
  std::string nonce = base::RandomHex(16);
  if (nonce.size() != 32) return base::Fail("не удалось получить случайное число");

  base::Chan<Capture> slot(1);
  net::LoopbackServer srv(
      net::LoopbackOptions{.max_body = kMaxCaptureBody, .head_timeout = std::chrono::seconds(5)});
  srv.Handle("*", [&slot, &nonce](const net::LoopbackRequest& req, net::LoopbackResponse& res) {
    res.AddHeader("Access-Control-Allow-Origin", "*");
    if (req.method == "OPTIONS") {
      res.AddHeader("Access-Control-Allow-Headers", "content-type");
      res.AddHeader("Access-Control-Allow-Private-Network", "true");
      return;
    }
    if (req.method != "POST") return;
    auto body = base::ParseJson(req.body);
    if (!body || !body->is_object()) return;
    auto text = [&](const char* key) {
      auto it = body->find(key);
      return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (!base::SameSecret(text("nonce"), nonce)) return;
    // A slot of one: while a capture waits to be taken, further ones are dropped.
    slot.TrySend(Capture{text("access_token"), text("expires_in"), text("user_id"), text("error"),
                         text("error_description")});
  });
  if (auto st = srv.Start(); !st) return std::unexpected(st.error());
  std::string script = VKCaptureScript(srv.URL() + "/vk", nonce);

  shell::Shell* app = app_.load();
  for (;;) {
    if (app) (void)app->RunScript(window, script);  // a page between loads refuses; try again
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return base::Fail("вход в VK не завершён");
    if (ctx.Done()) return base::Fail(*ctx.Err());
    auto capture = slot.RecvFor(
        std::min<std::chrono::steady_clock::duration>(options_.vk_poll, deadline - now));
    if (!capture) continue;
    if (!capture->error.empty()) {
      return base::Fail("VK отказал во входе: " + (capture->error_description.empty()
                                                       ? capture->error
                                                       : capture->error_description));
    }
    if (capture->access_token.empty()) return base::Fail("VK не вернул токен");
    return VKToken{capture->access_token, capture->expires_in, capture->user_id};
  }
}

void ShellService::CloseVKLogin() {
  std::optional<shell::WindowID> window;
  {
    std::lock_guard lock(mu_);
    window = std::exchange(vk_window_, std::nullopt);
  }
  shell::Shell* app = app_.load();
  if (window && app) (void)app->CloseWindow(*window);
}

base::Result<bool> ShellService::SaveCompanyImportExample(std::string_view language) {
  shell::Shell* app = app_.load();
  if (!app) return base::Fail("приложение ещё не готово");
  bool en = language == "en";
  auto path = app->SaveFileDialog(
      shell::DialogOptions{.title = en ? "Save CSV example" : "Сохранить пример CSV",
                           .button = en ? "Save" : "Сохранить",
                           .file_name = "companies.csv",
                           .directory = {},
                           .filters = {{"CSV", "*.csv"}},
                           .can_create_folders = true});
  if (!path) return std::unexpected(path.error());
  if (path->empty()) return false;
  auto file = platform::PathFromUTF8(*path);
  auto st = platform::WriteFile(file, kCompanyImportExample);
  if (st) {
    std::error_code ec;
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
        std::filesystem::perm_options::replace, ec);
  }
  if (!st) return std::unexpected(base::Wrap(st.error(), "не удалось сохранить пример CSV: %w"));
  return true;
}

void ShellService::Shutdown() {
  CancelOAuth();
  CloseVKLogin();
}

shell::Service ShellService::Bind() {
  shell::Service svc{.name = "ShellService", .methods = {}};
  auto status = [](const base::Status& st) -> base::Result<Json> {
    if (!st) return std::unexpected(st.error());
    return Json(nullptr);
  };
  svc.Bind("RevealFile",
           [this, status](const base::Context&, const Json& args) -> base::Result<Json> {
             auto path = textArg(args, 0);
             if (!path) return std::unexpected(path.error());
             return status(RevealFile(*path));
           });
  svc.Bind("OpenURL", [this, status](const base::Context&, const Json& args) -> base::Result<Json> {
    auto url = textArg(args, 0);
    if (!url) return std::unexpected(url.error());
    return status(OpenURL(*url));
  });
  svc.Bind("StartOAuth", [this](const base::Context&, const Json&) -> base::Result<Json> {
    auto port = StartOAuth();
    if (!port) return std::unexpected(port.error());
    return Json(*port);
  });
  svc.Bind("CancelOAuth", [this](const base::Context&, const Json&) -> base::Result<Json> {
    CancelOAuth();
    return Json(nullptr);
  });
  svc.Bind("LoginVK", [this](const base::Context& ctx, const Json& args) -> base::Result<Json> {
    auto id = textArg(args, 0);
    if (!id) return std::unexpected(id.error());
    auto token = LoginVK(ctx, *id);
    if (!token) return std::unexpected(token.error());
    return Json{{"access_token", token->access_token},
                {"expires_in", token->expires_in},
                {"user_id", token->user_id}};
  });
  svc.Bind("CloseVKLogin", [this](const base::Context&, const Json&) -> base::Result<Json> {
    CloseVKLogin();
    return Json(nullptr);
  });
  svc.Bind("SaveCompanyImportExample",
           [this](const base::Context&, const Json& args) -> base::Result<Json> {
             auto lang = textArg(args, 0);
             auto saved = SaveCompanyImportExample(lang ? *lang : std::string("ru"));
             if (!saved) return std::unexpected(saved.error());
             return Json(*saved);
           });
  return svc;
}

}  // namespace kelpwing::app
