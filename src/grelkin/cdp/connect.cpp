#include "grelkin/cdp/connect.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/json.h"
#include "base/text.h"
#include "grelkin/cdp/internal.h"
#include "net/curl.h"
#include "platform/files.h"

#ifndef GRELKIN_OS
#error "GRELKIN_OS names the system the library is built for"
#endif

namespace grelkin::cdp {

using internal::wrapf;
using kelpwing::base::Fail;
using kelpwing::base::Quote;
namespace fs = std::filesystem;

namespace {

constexpr size_t kVersionBodyLimit = size_t{1} << 20;

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The transport for /json/version: a direct connection (the debugging port is on this machine
// or a host the user named, never behind a proxy), redirects not followed.
std::shared_ptr<kelpwing::net::Transport> versionTransport() {
  static const auto transport =
      kelpwing::net::NewCurlTransport({.redirects = kelpwing::net::CurlOptions::Redirects::kStop});
  return transport;
}

}  // namespace

Result<ParsedURL> ParseURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail("недопустимый управляющий символ в адресе");
    }
  }
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return Fail("в адресе нет схемы");
  std::string_view scheme = text.substr(0, sep);
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (!isSchemeChar(scheme[i], i == 0)) return Fail("неверная схема адреса");
  }
  ParsedURL u;
  u.scheme = asciiLower(scheme);
  std::string_view rest = text.substr(sep + 3);
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  auto auth_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, auth_end);
  rest = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  u.path = std::string(rest);
  u.authority = std::string(authority);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  if (authority.find(' ') != std::string_view::npos) return Fail("пробел в имени хоста");
  std::string_view host = authority, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail("в адресе IPv6 нет «]»");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail("неверный порт после адреса IPv6");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!port.empty() && (!allDigits(port) || port.size() > 5)) {
    return Fail(fmt::format("неверный порт {}", Quote(port)));
  }
  u.host = asciiLower(host);
  u.port = std::string(port);
  return u;
}

Result<std::string> ParseActivePort(std::string_view file, std::string_view content) {
  std::vector<std::string_view> lines;
  while (!content.empty() && lines.size() < 2) {
    auto nl = content.find('\n');
    std::string_view line = kelpwing::base::text::TrimSpace(content.substr(0, nl));
    content = nl == std::string_view::npos ? std::string_view() : content.substr(nl + 1);
    if (!line.empty()) lines.push_back(line);
  }
  if (lines.size() < 2) {
    return Fail(
        wrapf(Error(kErrChromeNotRunning), "", fmt::format(" (в {} нет порта и пути)", file)));
  }
  std::string_view port_line = lines[0];
  // Leading zeros are allowed; more than a handful of digits cannot be a port.
  std::string_view digits = port_line;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (!allDigits(digits) || digits.size() > 5 || std::stoi(std::string(digits)) < 1 ||
      std::stoi(std::string(digits)) > 65535) {
    return Fail(fmt::format("в {} неверный порт {}", file, Quote(port_line)));
  }
  // The path goes into a WebSocket address: control characters and blanks cannot be part of it.
  auto unusable = [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; };
  if (!lines[1].starts_with('/') || std::ranges::any_of(lines[1], unusable)) {
    return Fail(fmt::format("в {} неверный путь {}", file, Quote(lines[1])));
  }
  return fmt::format("ws://127.0.0.1:{}{}", std::stoi(std::string(digits)), lines[1]);
}

Result<std::string> ReadActivePort(const fs::path& user_data_dir) {
  const fs::path path = user_data_dir / "DevToolsActivePort";
  const std::string name = kelpwing::platform::PathToUTF8(path);
  auto content = kelpwing::platform::ReadFile(path, size_t{1} << 20);
  if (!content) {
    const Error& e = content.error();
    if (kelpwing::base::Is(e, kelpwing::platform::kErrNotFound)) {
      return Fail(wrapf(Error(kErrChromeNotRunning), "", fmt::format(" (нет файла {})", name)));
    }
    if (kelpwing::base::Is(e, kelpwing::platform::kErrAccessDenied)) {
      return Fail(wrapf(Error(kErrProfileAccess), "", fmt::format(" ({})", e.Message())));
    }
    return Fail(wrapf(e, fmt::format("не прочитать {}: ", name), ""));
  }
  return ParseActivePort(name, *content);
}

Result<fs::path> UserDataDirFor(std::string_view os, std::string_view channel,
                                const std::function<std::string(const char*)>& getenv,
                                const std::function<Result<fs::path>()>& home) {
  auto h = home();
  if (!h) return Fail(h.error());
  if (channel.empty()) channel = "stable";
  static const char* const kChannels[] = {"stable", "beta", "dev", "canary"};
  int idx = -1;
  for (int i = 0; i < 4; ++i) {
    if (channel == kChannels[i]) idx = i;
  }
  if (idx < 0) return Fail(fmt::format("неизвестный канал Chrome {}", Quote(channel)));
  if (os == "windows") {
    static const char* const kDirs[] = {"Chrome", "Chrome Beta", "Chrome Dev", "Chrome SxS"};
    fs::path base = kelpwing::platform::PathFromUTF8(getenv("LOCALAPPDATA"));
    if (base.empty()) base = *h / "AppData" / "Local";
    return base / "Google" / kDirs[idx] / "User Data";
  }
  if (os == "darwin") {
    static const char* const kDirs[] = {"Chrome", "Chrome Beta", "Chrome Dev", "Chrome Canary"};
    return *h / "Library" / "Application Support" / "Google" / kDirs[idx];
  }
  if (os == "linux") {
    static const char* const kDirs[] = {"google-chrome", "google-chrome-beta",
                                        "google-chrome-unstable", "google-chrome-canary"};
    fs::path base = kelpwing::platform::PathFromUTF8(getenv("XDG_CONFIG_HOME"));
    if (base.empty()) base = *h / ".config";
    return base / kDirs[idx];
  }
  return Fail(fmt::format("Chrome на {} не поддерживается: укажите адрес отладки вручную ({})", os,
                          kCdpURLEnv));
}

Result<fs::path> UserDataDir(std::string_view channel) {
  return UserDataDirFor(
      GRELKIN_OS, channel,
      [](const char* name) { return kelpwing::platform::Getenv(name).value_or(""); },
      [] { return kelpwing::platform::HomeDir(); });
}

kelpwing::base::Status RequirePlainWebSocket(std::string_view ws_url) {
  auto u = ParseURL(ws_url);
  if (u && u->scheme == "ws") return {};
  if (u && u->scheme == "wss") {
    return Fail(fmt::format(
        "адрес {} не поддерживается: Chrome отдаёт отладку без TLS, нужен адрес ws:// из "
        "DevToolsActivePort или http://127.0.0.1:порт",
        Quote(ws_url)));
  }
  return Fail(fmt::format("адрес {} не поддерживается: нужен ws://", Quote(ws_url)));
}

Result<std::string> ResolveURL(const Context& ctx, std::string_view given) {
  std::string addr(given);
  if (addr.find("://") == std::string::npos) addr = "http://" + addr;
  auto u = ParseURL(addr);
  if (!u) {
    return Fail(wrapf(u.error(), fmt::format("неверный адрес отладки {}: ", Quote(given)), ""));
  }
  if (u->scheme == "ws" || u->scheme == "wss") {
    if (auto st = RequirePlainWebSocket(addr); !st) return Fail(st.error());
    return addr;
  }
  if (u->scheme != "http" && u->scheme != "https") {
    return Fail(fmt::format("неверный адрес отладки {}: нужен ws:// или http://", Quote(given)));
  }
  std::string path = u->path;
  if (path.ends_with('/')) path.pop_back();
  path += "/json/version";
  const std::string version_url =
      u->scheme + "://" + u->authority + path + (u->query.empty() ? "" : "?" + u->query);
  kelpwing::net::Request req;
  req.url = version_url;
  auto a = versionTransport()->RoundTrip(ctx, req);
  if (!a) {
    if (kelpwing::base::Is(a.error(), kelpwing::net::kErrConnect)) {
      return Fail(wrapf(Error(kErrChromeNotRunning), "",
                        fmt::format(" (по адресу {} никто не слушает)", given)));
    }
    return Fail(wrapf(a.error(), fmt::format("не связаться с Chrome по {}: ", given), ""));
  }
  if (a->status != 200) {
    return Fail(fmt::format("{} ответил {}: укажите адрес ws:// из DevToolsActivePort", version_url,
                            kelpwing::net::StatusLine(a->status)));
  }
  auto body = kelpwing::net::ReadAll(*a->body, kVersionBodyLimit);
  if (!body)
    return Fail(wrapf(body.error(), fmt::format("не связаться с Chrome по {}: ", given), ""));
  auto j = kelpwing::base::ParseJson(*body);
  std::string ws;
  if (j && j->is_object()) {
    if (auto it = j->find("webSocketDebuggerUrl"); it != j->end() && it->is_string()) {
      ws = it->get<std::string>();
    }
  }
  if (ws.empty()) return Fail(fmt::format("{} не назвал адрес websocket", version_url));
  if (auto st = RequirePlainWebSocket(ws); !st) return Fail(st.error());
  return ws;
}

Result<std::string> FindEndpoint(const Context& ctx, const Options& opts) {
  std::string addr(kelpwing::base::text::TrimSpace(opts.url));
  if (addr.empty()) {
    addr = std::string(
        kelpwing::base::text::TrimSpace(kelpwing::platform::Getenv(kCdpURLEnv).value_or("")));
  }
  if (!addr.empty()) return ResolveURL(ctx, addr);
  fs::path dir = opts.user_data_dir;
  if (dir.empty()) {
    auto d = UserDataDir(opts.channel);
    if (!d) return Fail(d.error());
    dir = *d;
  }
  return ReadActivePort(dir);
}

Result<Browser> Connect(const Context& ctx, const Options& opts) {
  auto endpoint = FindEndpoint(ctx, opts);
  if (!endpoint) return Fail(endpoint.error());
  auto timeout = opts.approval_timeout > std::chrono::steady_clock::duration::zero()
                     ? opts.approval_timeout
                     : std::chrono::steady_clock::duration(kDefaultApprovalTimeout);
  auto conn = Conn::Dial(ctx, *endpoint, timeout, opts.on_awaiting_approval);
  if (!conn) return Fail(conn.error());
  return Browser(std::move(*conn), std::move(*endpoint));
}

}  // namespace grelkin::cdp
