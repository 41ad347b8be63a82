// ShellService: what the page cannot do by itself. It shows a file in the file manager, opens a
// link in the user's browser, receives the browser sign-in's redirect on a loopback port (each
// request there becomes the window event "oauth" carrying the request's path and query), gets a
// VK access token through VK's own login page in a second window, and saves the example CSV of
// the company import.
//
// Threads: the shell calls the methods from its worker threads at once; one lock guards the
// sign-in server and the VK window fields only, and stopping servers, closing windows and waiting
// happen outside it. SetApplication is called once at start, before the page can call.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "desktop/shell/shell.h"

namespace kelpwing::net {
class LoopbackServer;
}

namespace kelpwing::app {

// VK's OAuth host (authorisation page, its blank redirect page, and the capture script's check).
inline constexpr std::string_view kVKOAuthHost = "oauth.vk.com";
// The page the sign-in receiver answers every request with.
extern const std::string_view kSignInDonePage;
// The page of a sign-in redirect that is refused (status 400), with the reason (a fixed text).
std::string SignInRefusedPage(std::string_view reason);
// The example of the company import: one INN column.
inline constexpr std::string_view kCompanyImportExample = "inn\n7707083893\n";

struct VKToken {
  std::string access_token;
  std::string expires_in;
  std::string user_id;
};

struct ShellServiceOptions {
  // How long LoginVK waits for VK's redirect, and how often it runs the capture script.
  std::chrono::milliseconds vk_timeout = std::chrono::minutes(5);
  std::chrono::milliseconds vk_poll = std::chrono::milliseconds(500);
  // Shows a cleaned path in the file manager (the platform's by default).
  std::function<base::Status(const std::string& path)> reveal;
};

// VK's implicit-flow authorisation address for an application id (keys in ascending order).
std::string VKAuthorizeURL(std::string_view client_id);
// The script run in the VK window: posts the token (or VK's refusal) found in the blank page's
// address to `endpoint` with the nonce, and does nothing on any other page.
std::string VKCaptureScript(std::string_view endpoint, std::string_view nonce);

class ShellService {
 public:
  explicit ShellService(ShellServiceOptions options = {});
  ~ShellService();
  ShellService(const ShellService&) = delete;
  ShellService& operator=(const ShellService&) = delete;

  void SetApplication(shell::Shell* app);

  base::Status RevealFile(std::string_view path);
  base::Status OpenURL(std::string_view url);
  // Starts the sign-in receiver (replacing one already running); answers its port.
  base::Result<int> StartOAuth();
  void CancelOAuth();
  base::Result<VKToken> LoginVK(const base::Context& ctx, std::string_view client_id);
  void CloseVKLogin();
  // Asks where to save the example (dialog texts in English for "en", else Russian); false when
  // the user cancelled.
  base::Result<bool> SaveCompanyImportExample(std::string_view language);
  // Stops the sign-in receiver and closes the VK window.
  void Shutdown();

  // The methods under the name the page calls ("ShellService").
  shell::Service Bind();

 private:
  struct Capture;
  base::Result<VKToken> awaitVKToken(const base::Context& ctx, shell::WindowID window);

  ShellServiceOptions options_;
  std::atomic<shell::Shell*> app_{nullptr};
  std::mutex mu_;  // guards the two fields below
  std::unique_ptr<net::LoopbackServer> oauth_;
  std::optional<shell::WindowID> vk_window_;
};

}  // namespace kelpwing::app
