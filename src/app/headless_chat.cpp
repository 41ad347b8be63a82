// The headless "chat" command: a whole agent chat session whose turns, token updates, permission
// answers and cancels come as command lines on standard input.
#include <fmt/format.h>

#include "agent/dispatcher/dispatcher.h"
#include "app/headless_internal.h"
#include "base/text.h"
#include "desktop/chat/agentchat.h"
#include "desktop/chrome/chrome.h"
#include "desktop/social/social.h"
#include "platform/files.h"
#include "platform/process.h"

namespace kelpwing::app {

base::Status chatCommand(const base::Context& ctx, const base::Json& args,
                         agent::ndjson::Emitter& em) {
  auto req = chat::ReadRequest(args);
  // A controller may keep the token off the command line (which every local user can read):
  // without "auth_token" in the argument it comes from the environment.
  const base::Json* given = base::FindMember(args, "auth_token");
  if (req && (given == nullptr || given->is_null())) {
    if (auto env = platform::Getenv(kAuthTokenVariable)) {
      if (base::text::HasControl(*env)) {
        req = base::Fail(base::text::ControlRefusal(kAuthTokenVariable));
      } else {
        req->auth_token = *env;
      }
    }
  }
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
