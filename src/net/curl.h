// The libcurl transport: the program's default HTTP client.
//
// Each request starts on its own transfer thread, which drives the exchange up to the final
// response head; RoundTrip returns as soon as that head has arrived. From then on Body::Read
// drives the transfer on the reader's thread and hands bytes over as they arrive, through a
// bounded buffer (a slow reader pauses the transfer, it never grows memory). The request's context
// aborts the transfer at once (connecting, sending, waiting for the head or streaming the body),
// and a context deadline works the same way. TLS peers are always verified.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "net/http.h"

namespace kelpwing::net {

struct CurlOptions {
  enum class Redirects {
    kFollow,  // follow up to max_redirects redirects, then fail
    kStop,    // hand the first 3xx answer back as the response
  };
  Redirects redirects = Redirects::kFollow;
  int max_redirects = 10;

  // Proxy URL: "http://host:port", "https://host:port" or "socks5://host:port" (names resolved by
  // the client) or "socks5h://host:port" (names resolved by the proxy). Credentials may sit in
  // the URL ("socks5://user:pass@host:1080") or in proxy_user/proxy_password, which win. Empty
  // means a direct connection; proxy variables of the environment are never consulted.
  std::string proxy;
  std::string proxy_user;
  std::string proxy_password;

  // An extra CA bundle (PEM file) trusted for servers and HTTPS proxies instead of the system
  // store. Verification of the peer and its host name stays on either way.
  std::string ca_file;

  // Limit for establishing the connection (zero: libcurl's default). The whole exchange is
  // limited only by the request's context.
  std::chrono::milliseconds connect_timeout{0};

  // How many received bytes may wait for the reader before the transfer pauses.
  size_t buffer_limit = 1 << 20;
};

// A transport safe for concurrent use by any number of threads. Idle connections are kept and
// reused between requests.
std::shared_ptr<Transport> NewCurlTransport(CurlOptions options = {});

// The shared default transport: redirects followed, no proxy.
std::shared_ptr<Transport> DefaultTransport();

}  // namespace kelpwing::net
