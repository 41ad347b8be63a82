#include "agent/egress/egress.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "base/log.h"
#include "base/text.h"

namespace kelpwing::agent::egress {

namespace {

// Address ranges that are not public.
constexpr const char* kNonPublic[] = {
    "0.0.0.0/8",     "10.0.0.0/8",      "100.64.0.0/10",  "127.0.0.0/8",    "169.254.0.0/16",
    "172.16.0.0/12", "192.0.0.0/24",    "192.0.2.0/24",   "192.88.99.0/24", "192.168.0.0/16",
    "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "224.0.0.0/4",    "240.0.0.0/4",
    "::/128",        "::1/128",         "::ffff:0:0/96",  "64:ff9b::/96",   "64:ff9b:1::/48",
    "100::/64",      "2001::/23",       "2001:db8::/32",  "2002::/16",      "3fff::/20",
    "5f00::/16",     "fc00::/7",        "fe80::/10",      "ff00::/8",
};

struct Address {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
};

std::optional<Address> parseAddress(std::string_view text) {
  std::string s(text);
  Address a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
  } else if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  return a;
}

struct Range {
  Address base;
  int bits = 0;
  bool Contains(const Address& a) const {
    if (a.family != base.family) return false;
    int full = bits / 8, rest = bits % 8;
    if (std::memcmp(a.bytes.data(), base.bytes.data(), static_cast<size_t>(full)) != 0)
      return false;
    if (rest == 0) return true;
    auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (a.bytes[static_cast<size_t>(full)] & mask) ==
           (base.bytes[static_cast<size_t>(full)] & mask);
  }
};

std::vector<Range> parseRanges() {
  std::vector<Range> out;
  for (std::string_view cidr : kNonPublic) {
    auto slash = cidr.find('/');
    auto base = parseAddress(cidr.substr(0, slash));
    int bits = slash == std::string_view::npos ? -1 : std::atoi(cidr.substr(slash + 1).data());
    int max = base && base->family == AF_INET ? 32 : 128;
    if (!base || bits < 0 || bits > max) {
      base::log::Fatal(fmt::format("egress: malformed address range {}", cidr));
    }
    out.push_back({*base, bits});
  }
  return out;
}

// Parsed when the program starts: a malformed entry stops it there.
const std::vector<Range> kRanges = parseRanges();

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

base::Error notAllowed() { return base::Error(kErrRouteNotAllowed); }

// Parses any scheme; nothing when the text is no absolute URL.
std::optional<std::pair<UrlHandle, URL>> parse(std::string_view text) {
  UrlHandle h(curl_url());
  if (!h) return std::nullopt;
  std::string s(text);
  if (curl_url_set(h.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  URL u;
  u.scheme = base::text::ToLower(part(h.get(), CURLUPART_SCHEME).value_or(""));
  u.host = part(h.get(), CURLUPART_HOST).value_or("");
  if (u.host.size() >= 2 && u.host.front() == '[' && u.host.back() == ']')
    u.host = u.host.substr(1, u.host.size() - 2);
  u.port = part(h.get(), CURLUPART_PORT).value_or("");
  u.path = part(h.get(), CURLUPART_PATH).value_or("");
  u.user = part(h.get(), CURLUPART_USER);
  u.password = part(h.get(), CURLUPART_PASSWORD);
  // Anything beyond the parts kept here makes the URL unacceptable to both checks.
  if (part(h.get(), CURLUPART_QUERY) || part(h.get(), CURLUPART_FRAGMENT) ||
      part(h.get(), CURLUPART_OPTIONS))
    return std::nullopt;
  u.text = part(h.get(), CURLUPART_URL).value_or(s);
  return std::pair{std::move(h), std::move(u)};
}

}  // namespace

std::string URL::WithoutCredentials() const {
  std::string host_part = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string out = scheme + "://" + host_part;
  if (!port.empty()) out += ":" + port;
  if (path != "/") out += path;
  return out;
}

base::Result<URL> GatewayURL(std::string_view text) {
  auto parsed = parse(base::text::TrimSpace(text));
  if (!parsed) return base::Fail(notAllowed());
  URL& u = parsed->second;
  if (u.scheme != "https" || u.host.empty() || u.user || u.password)
    return base::Fail(notAllowed());
  return std::move(u);
}

base::Result<URL> ProxyURL(std::string_view text, std::optional<std::string> user,
                           std::optional<std::string> password) {
  auto parsed = parse(base::text::TrimSpace(text));
  if (!parsed) return base::Fail(notAllowed());
  auto& [h, u] = *parsed;
  if (u.host.empty() || u.user || u.password || (u.path != "" && u.path != "/") ||
      (u.scheme != "http" && u.scheme != "https" && u.scheme != "socks5"))
    return base::Fail(notAllowed());
  if (user || password) {
    u.user = user.value_or("");
    u.password = password.value_or("");
    if (curl_url_set(h.get(), CURLUPART_USER, u.user->c_str(), CURLU_URLENCODE) != CURLUE_OK ||
        curl_url_set(h.get(), CURLUPART_PASSWORD, u.password->c_str(), CURLU_URLENCODE) !=
            CURLUE_OK)
      return base::Fail(notAllowed());
    u.text = part(h.get(), CURLUPART_URL).value_or(u.text);
  }
  return std::move(u);
}

net::CurlOptions NoRedirect(net::CurlOptions options) {
  options.redirects = net::CurlOptions::Redirects::kStop;
  return options;
}

bool IsPublicAddress(std::string_view ip) {
  auto a = parseAddress(ip);
  if (!a) return false;
  for (const Range& r : kRanges) {
    if (r.Contains(*a)) return false;
  }
  return true;
}

}  // namespace kelpwing::agent::egress
