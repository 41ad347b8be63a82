// The headless "chat" command: a whole agent chat session whose turns, token updates, permission
// answers and cancels come as command lines on standard input.
#include <fmt/format.h>

#include "agent/dispatcher/dispatcher.h"
#include "app/headless.h"
#include "desktop/chat/agentchat.h"
#include "desktop/chrome/chrome.h"
#include "desktop/social/social.h"
#include "platform/process.h"

namespace kelpwing::app {

base::Status chatCommand(const base::Context& ctx, const base::Json& args,
                         agent::ndjson::Emitter& em) {
  auto req = chat::ReadRequest(args);
  if (!req) {
    em.Error(fmt::format("Команда не разобралась: {}", req.error().Message()));
    return base::Fail(req.error());
  }
  agent::dispatcher::Dispatcher disp(req->auth_token, &em);
  disp.StartInput(platform::StdinHandle());
  // This run's own Chrome connection, made on first use and closed whatever the outcome.
  auto chrome = std::make_shared<kelpwing::chrome::Chrome>();
  base::Status st = chat::Run(ctx, em, disp, social::ChromeBrowser(chrome), *req);
  chrome->Close();
  return st;
}

}  // namespace kelpwing::app
