// Finding the user's Chrome and connecting to it: an explicit debugging address (the option or
// GRELKIN_CDP_URL), else the DevToolsActivePort file that Chrome writes into its profile folder
// once remote debugging is turned on. Every failure whose cause is known carries one of the
// connection error kinds of cdp.h.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "grelkin/cdp/cdp.h"

namespace grelkin::cdp {

// Chrome's release channel: "stable" (also when empty), "beta", "dev" or "canary".
using Channel = std::string;

struct Options {
  std::string url;            // explicit debugging address; empty: discover it
  Channel channel;            // empty means "stable"
  std::string user_data_dir;  // empty: the channel's default profile folder
  std::chrono::steady_clock::duration approval_timeout{};  // zero or negative: 60 s
  std::function<void()> on_awaiting_approval;              // optional
};

inline constexpr std::chrono::seconds kDefaultApprovalTimeout{60};
inline constexpr std::string_view kCdpURLEnv = "GRELKIN_CDP_URL";

// Finds the browser's WebSocket address and connects to it.
Result<Browser> Connect(const Context& ctx, const Options& opts);

// The WebSocket address Connect would dial.
Result<std::string> FindEndpoint(const Context& ctx, const Options& opts);

// Turns an explicit debugging address into a WebSocket address: ws:// stands as it is; http://
// (also a bare host:port) is asked for /json/version. A wss:// address, given or named by the
// browser, is refused here with a clear message: the client speaks WebSocket without TLS.
Result<std::string> ResolveURL(const Context& ctx, std::string_view address);

// Success for a ws:// address; a clear error for wss:// or any other scheme.
kelpwing::base::Status RequirePlainWebSocket(std::string_view ws_url);

// The default profile folder of a channel on the running system.
Result<std::filesystem::path> UserDataDir(std::string_view channel);
// The same for a named system ("windows", "darwin", "linux"), with the given environment lookup
// and home folder lookup.
Result<std::filesystem::path> UserDataDirFor(
    std::string_view os, std::string_view channel,
    const std::function<std::string(const char*)>& getenv,
    const std::function<Result<std::filesystem::path>()>& home);

// Reads DevToolsActivePort in the profile folder; returns the browser's WebSocket address.
Result<std::string> ReadActivePort(const std::filesystem::path& user_data_dir);
// Parses the file's text; `file` names it in errors.
Result<std::string> ParseActivePort(std::string_view file, std::string_view content);

// The parts of an absolute URL that this package looks at.
struct ParsedURL {
  std::string scheme;     // lower case
  std::string authority;  // as written: [userinfo@]host[:port]
  std::string host;       // without brackets for IPv6; lower case
  std::string port;       // empty when not given
  std::string path;       // may be empty
  std::string query;      // without "?"
};
// Parses scheme://[userinfo@]host[:port][/path][?query][#fragment]; rejects control characters,
// spaces, a bad scheme or a non-numeric port.
Result<ParsedURL> ParseURL(std::string_view text);

}  // namespace grelkin::cdp
