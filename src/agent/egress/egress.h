// Rules for the addresses a user gives for model requests made on their own key: the gateway (an
// OpenAI-compatible base URL) must be HTTPS without credentials, query or fragment; a proxy is
// http, https or socks5 with at most "/" as its path, its credentials given separately. Model
// clients do not follow redirects: the redirect answer itself goes back to the caller.
//
// Also the address ranges that are not public (private, loopback, link-local, documentation,
// multicast and the like), parsed once at start; nothing here applies them to a connection.
//
// Everything here is a pure function, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/curl.h"

namespace kelpwing::agent::egress {

// Compared by identity; both count as the turn error "invalid_route".
inline const base::ErrorKind kErrRouteNotAllowed{"egress: route not allowed"};
inline const base::ErrorKind kErrNotPublic{"egress: destination is not a public address"};

// A parsed URL. `text` is the URL as curl writes it back (credentials included when set).
struct URL {
  std::string scheme;  // lowercase
  std::string host;    // without brackets for IPv6
  std::string port;    // empty when none was given
  std::string path;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string text;
  // The URL without its credentials (what may be logged or set as a proxy address).
  std::string WithoutCredentials() const;
};

// An acceptable gateway base URL, or kErrRouteNotAllowed.
base::Result<URL> GatewayURL(std::string_view text);

// An acceptable proxy URL with the given credentials put in (when a user name or a password is
// given, both are set; an empty password counts as given), or kErrRouteNotAllowed.
base::Result<URL> ProxyURL(std::string_view text, std::optional<std::string> user,
                           std::optional<std::string> password);

// Transport options that hand a redirect answer back instead of following it.
net::CurlOptions NoRedirect(net::CurlOptions options = {});

// Whether an IP address (IPv4 or IPv6 text) lies outside every non-public range. Text that is no
// IP address is not public either.
bool IsPublicAddress(std::string_view ip);

}  // namespace kelpwing::agent::egress
