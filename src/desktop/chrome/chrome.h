// The program's one connection to the user's Chrome. The holder connects on first use (waiting,
// under its lock, for the user to allow the connection in Chrome), hands out one tab per social
// network, replaces a connection that died since the last use, and turns every connection
// failure into an instruction for the user (Explain).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "grelkin/browser/browser.h"
#include "grelkin/cdp/cdp.h"
#include "grelkin/cdp/connect.h"

namespace kelpwing::chrome {

class Chrome {
 public:
  // An empty holder; the program passes empty options (discovery through GRELKIN_CDP_URL or
  // DevToolsActivePort, approval timeout 60 s).
  explicit Chrome(grelkin::cdp::Options opts = {});
  Chrome(const Chrome&) = delete;
  Chrome& operator=(const Chrome&) = delete;
  ~Chrome();

  // A tab of the network ("telegram" or "instagram"): the first open tab of that site, or a new
  // one. `on_awaiting_approval` runs when Chrome is asking the user to allow the connection.
  // The caller closes the tab (which detaches without closing it in Chrome).
  base::Result<std::unique_ptr<grelkin::browser::Page>> Page(
      const base::Context& ctx, std::string_view network,
      std::function<void()> on_awaiting_approval = nullptr);

  // Closes the held connection, if any.
  void Close();

 private:
  base::Result<grelkin::cdp::Browser> connect(const base::Context& ctx,
                                              std::function<void()> on_awaiting_approval);

  const grelkin::cdp::Options opts_;
  // A one-slot channel used as the lock that serialises connecting and closing: holding the slot
  // is holding the lock, and waiting for it ends with the caller's context.
  base::Chan<int> mu_{1};
  std::optional<grelkin::cdp::Browser> browser_;  // guarded by mu_
};

// The text for the user: an instruction for each connection error kind, else the error's own
// text; empty for no error.
std::string Explain(const base::Error& err);
std::string Explain(const std::optional<base::Error>& err);

// Whether the network has a site in the table.
bool Known(std::string_view network);
// Whether the error is one of the Chrome connection kinds.
bool Unavailable(const base::Error& err);
// The tab's own error (connection lost or tab closed) when the tab can tell, else nothing.
std::optional<base::Error> Lost(const grelkin::browser::Page& page);

}  // namespace kelpwing::chrome
