// The private column filler: fills one of the three private columns of a board ("telegram_members",
// "instagram_lpr", "vk_members") with values collected on this machine, through the user's Chrome
// (Telegram Web, Instagram) or the user's VK token, and keeps them only in the local store. It
// reads the board and the companies' decision makers from the server, skips rows that already
// have a value, writes each row's value as soon as it is known (so a cancellation or a lost
// Chrome keeps every row written), and reports progress as status events. It also checks
// whether the user is logged in to a network in Chrome.
//
// A Filler keeps no state between calls: a second Fill after a cancellation fills only the rows
// still without a value. Fill and CheckLogin may be called from any thread, one call at a time per
// Filler; the event sink may also be called from a timer thread (the Chrome approval callback).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "agent/events/events.h"
#include "api/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/chrome/chrome.h"
#include "desktop/localstore/localstore.h"
#include "desktop/localtools/localtools.h"
#include "grelkin/browser/browser.h"
#include "grelkin/vk/vk.h"

namespace kelpwing::social {

using base::Json;

// Where the filler gets its tabs: in the program the Chrome holder.
class Browser {
 public:
  virtual ~Browser() = default;
  // A tab of the network ("telegram" or "instagram"); `on_awaiting_approval` runs while Chrome
  // asks the user to allow the connection. The caller closes the tab.
  virtual base::Result<std::unique_ptr<grelkin::browser::Page>> Page(
      const base::Context& ctx, std::string_view network,
      std::function<void()> on_awaiting_approval) = 0;
};

// The Chrome holder as a Browser.
std::shared_ptr<Browser> ChromeBrowser(std::shared_ptr<chrome::Chrome> chrome);

class Filler : public localtools::LocalFiller, public localtools::SocialLogin {
 public:
  struct Deps {
    std::shared_ptr<api::Client> api;
    std::shared_ptr<localstore::Store> store;         // may be null (could not be opened)
    std::shared_ptr<Browser> browser;                 // null in modes without Chrome
    std::shared_ptr<agent::events::StatusSink> emit;  // may be null
    std::string vk_token;                             // may be empty
    // The clock of the collectors' pauses and waits; null: the real one. Tests pass a fast one.
    const grelkin::browser::Clock* clock = nullptr;
    // The VK search's settings other than the community, the people and the token (endpoint,
    // pauses, transport); left empty, the real API with its own pauses. Tests point it at a
    // stand-in of the API.
    grelkin::vk::Config vk;
    // How long one Fill may collect before it answers with what it did (the rest stays pending
    // for the next call); zero: 45 s, below the 60 s after which agents give up on a tool call.
    std::chrono::steady_clock::duration budget{};
  };
  explicit Filler(Deps deps) : d_(std::move(deps)) {}

  // Fills the column `operation_key` of the board; the result record for the tool caller, or an
  // error when the fill could not start (see social.cpp).
  base::Result<Json> Fill(const base::Context& ctx, const std::string& dataset_id,
                          const std::string& operation_key) override;
  // {"status": "ready" | "browser_unavailable" | "login_required" | "error", "network", "message"}
  base::Result<Json> CheckLogin(const base::Context& ctx, const std::string& network) override;

  struct Row {
    std::string key;
    std::string inn;
    std::string telegram;
    std::string instagram;
    std::string vk;
  };

 private:
  struct Target {
    Row row;
    std::string link;
    std::vector<std::string> people;
  };
  struct Pending {
    std::vector<Row> rows;
    int64_t already_done = 0;
    // Rows whose value was cut short before (stored as partial): their value so far.
    std::map<std::string, int64_t, std::less<>> partial;
  };
  struct Tally;

  void emit(std::string_view name, Json fields = Json::object()) const;
  base::Result<Pending> pending(const base::Context& ctx, const std::string& dataset_id,
                                const std::string& column);
  base::Result<std::vector<std::string>> peopleFor(const base::Context& ctx,
                                                   const std::string& dataset_id,
                                                   std::string_view inn);
  bool write(const std::string& dataset_id, const std::string& row_key, const std::string& column,
             int64_t value, const Pending& p, bool partial = false);
  base::Result<Json> fillTelegram(const base::Context& ctx, const std::string& dataset_id,
                                  const Pending& p);
  base::Result<Json> fillInstagram(const base::Context& ctx, const std::string& dataset_id,
                                   const Pending& p);
  static int64_t rowsOf(const std::map<std::string, std::vector<std::string>>& keys,
                        const std::vector<std::string>& links, size_t from);
  std::chrono::steady_clock::duration budget() const;
  base::Result<Json> fillVK(const base::Context& ctx, const std::string& dataset_id,
                            const Pending& p);

  Deps d_;
};

// Whether a column key is one of the three the filler collects.
bool IsLocal(std::string_view column_key);

}  // namespace kelpwing::social
