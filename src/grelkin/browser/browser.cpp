#include "grelkin/browser/browser.h"

#include <cctype>

#include "base/text.h"

namespace grelkin::browser {

namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    return std::chrono::steady_clock::now();
  }
  Status Sleep(const Context& ctx, std::chrono::steady_clock::duration d) const override {
    return kelpwing::base::SleepFor(ctx, d);
  }
};

}  // namespace

Status Sleep(const Context& ctx, std::chrono::steady_clock::duration d) {
  return kelpwing::base::SleepFor(ctx, d);
}

const Clock& RealClock() {
  static const SystemClock clock;
  return clock;
}

bool WaitUntil(const Context& ctx, std::chrono::steady_clock::duration timeout,
               std::chrono::steady_clock::duration interval, const std::function<bool()>& cond) {
  return WaitUntil(ctx, RealClock(), timeout, interval, cond);
}

bool WaitUntil(const Context& ctx, const Clock& clock, std::chrono::steady_clock::duration timeout,
               std::chrono::steady_clock::duration interval, const std::function<bool()>& cond) {
  const auto deadline = clock.Now() + timeout;
  for (;;) {
    if (cond()) return true;
    if (clock.Now() > deadline) return false;
    if (!clock.Sleep(ctx, interval)) return false;
  }
}

std::optional<Link> ParseLink(std::string_view text) {
  std::string_view s = kelpwing::base::text::TrimSpace(text);
  if (s.empty()) return std::nullopt;
  std::string_view rest = s;
  if (size_t at = s.find("://"); at != std::string_view::npos) {
    const std::string_view scheme = s.substr(0, at);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front())))
      return std::nullopt;
    for (char c : scheme) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
        return std::nullopt;
    }
    rest = s.substr(at + 3);
  }
  for (char c : rest) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  Link link;
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    link.fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  const size_t slash = rest.find('/');
  std::string_view host = rest.substr(0, slash);
  if (slash != std::string_view::npos) link.path = std::string(rest.substr(slash));
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view port = host.substr(close + 1);
    if (!port.empty() && port.front() != ':') return std::nullopt;
    host = host.substr(1, close - 1);
    if (!port.empty()) port.remove_prefix(1);
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    for (char c : host.substr(colon + 1)) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    }
    host = host.substr(0, colon);
  }
  link.host = kelpwing::base::text::ToLower(host);
  if (link.host.starts_with("www.")) link.host.erase(0, 4);
  return link;
}

}  // namespace grelkin::browser
