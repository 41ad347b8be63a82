#include "desktop/chrome/chrome.h"

#include <fmt/format.h>

#include "base/defer.h"

namespace kelpwing::chrome {

namespace cdp = grelkin::cdp;
using base::Fail;
using base::Is;

namespace {

const cdp::Site* siteOf(std::string_view network) {
  if (network == "telegram") return &cdp::kTelegramWeb;
  if (network == "instagram") return &cdp::kInstagramWeb;
  return nullptr;
}

// Releases the holder's lock slot when it goes out of scope.
auto unlocker(base::Chan<int>& mu) {
  return base::Defer([&mu] { (void)mu.TryRecv(); });
}

}  // namespace

Chrome::Chrome(cdp::Options opts) : opts_(std::move(opts)) {}

Chrome::~Chrome() { Close(); }

base::Result<cdp::Browser> Chrome::connect(const base::Context& ctx,
                                           std::function<void()> on_awaiting_approval) {
  // Held through the whole handshake, including the wait for the user's approval, so that
  // concurrent callers share one connection.
  if (auto st = mu_.Send(ctx, 0); !st) return Fail(st.error());
  auto unlock = unlocker(mu_);
  if (browser_ && !browser_->Connection()->Err()) return *browser_;
  if (browser_) {
    (void)browser_->Close();
    browser_.reset();
  }
  cdp::Options opts = opts_;
  opts.on_awaiting_approval = std::move(on_awaiting_approval);
  auto b = cdp::Connect(ctx, opts);
  if (!b) return Fail(b.error());
  browser_ = *b;
  return *b;
}

base::Result<std::unique_ptr<grelkin::browser::Page>> Chrome::Page(
    const base::Context& ctx, std::string_view network,
    std::function<void()> on_awaiting_approval) {
  const cdp::Site* site = siteOf(network);
  if (!site) return Fail(fmt::format("неизвестная соцсеть {}", base::Quote(network)));
  auto b = connect(ctx, on_awaiting_approval);
  if (!b) return Fail(b.error());
  auto page = b->Page(ctx, *site);
  if (!page && Is(page.error(), cdp::kErrConnectionLost)) {
    // Chrome was closed, or debugging turned off, since the last use: connect once more.
    b = connect(ctx, on_awaiting_approval);
    if (!b) return Fail(b.error());
    page = b->Page(ctx, *site);
  }
  if (!page) return Fail(page.error());
  return std::unique_ptr<grelkin::browser::Page>(std::move(*page));
}

void Chrome::Close() {
  // Closing must not be refused: wait for a connect in progress to finish.
  (void)mu_.Send(0);
  auto unlock = unlocker(mu_);
  if (browser_) {
    (void)browser_->Close();
    browser_.reset();
  }
}

std::string Explain(const base::Error& err) {
  static const std::string page(cdp::kRemoteDebuggingPage);
  if (Is(err, cdp::kErrChromeNotRunning)) {
    return "Не удалось подключиться к Chrome. Запустите Chrome версии 144 или новее, откройте в "
           "нём " +
           page +
           ", включите удалённую отладку и повторите. Chrome спросит, разрешить ли подключение, "
           "— нажмите «Разрешить».";
  }
  if (Is(err, cdp::kErrProfileAccess)) {
    return "Нет доступа к папке профиля Chrome. На macOS разрешите Kelpwing (или программе, "
           "которая его запустила) доступ в «Системные настройки → Конфиденциальность и "
           "безопасность → Файлы и папки» и повторите.";
  }
  if (Is(err, cdp::kErrAwaitingApproval)) {
    return "Chrome ждёт разрешения на подключение. Нажмите «Разрешить» в окне Chrome с вопросом об "
           "удалённой отладке и повторите.";
  }
  if (Is(err, cdp::kErrApprovalRejected)) {
    return "Chrome отклонил подключение. Повторите и в окне Chrome с вопросом об удалённой отладке "
           "нажмите «Разрешить».";
  }
  if (Is(err, cdp::kErrSessionGone)) {
    return "Вкладка соцсети в Chrome закрылась. Повторите — Kelpwing откроет её снова; уже "
           "собранное сохранено.";
  }
  if (Is(err, cdp::kErrConnectionLost)) {
    return "Связь с Chrome потеряна: Chrome закрыт или удалённая отладка выключена. Откройте "
           "Chrome, проверьте " +
           page + " и повторите; уже собранное сохранено.";
  }
  return err.Message();
}

std::string Explain(const std::optional<base::Error>& err) { return err ? Explain(*err) : ""; }

bool Known(std::string_view network) { return siteOf(network) != nullptr; }

bool Unavailable(const base::Error& err) {
  for (const base::ErrorKind* k :
       {&cdp::kErrChromeNotRunning, &cdp::kErrProfileAccess, &cdp::kErrAwaitingApproval,
        &cdp::kErrApprovalRejected, &cdp::kErrSessionGone, &cdp::kErrConnectionLost}) {
    if (Is(err, *k)) return true;
  }
  return false;
}

std::optional<base::Error> Lost(const grelkin::browser::Page& page) {
  if (auto* src = dynamic_cast<const grelkin::browser::ErrorSource*>(&page)) return src->Err();
  return std::nullopt;
}

}  // namespace kelpwing::chrome
