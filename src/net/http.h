// HTTP messages and the Transport interface every HTTP user in the program goes through.
// A Response's body is pulled by the caller (Read as bytes arrive), so wrappers can watch the
// bytes a caller reads (the usage meter) and event streams are read as they come.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kelpwing::net {

// Header fields in order; names compare without regard to ASCII letter case.
class Headers {
 public:
  // Replaces every field of that name.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  std::optional<std::string> Get(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
};

// A response body read by pulling.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to cap bytes into buf; 0 at the end of the body; an error when the transfer fails
  // or the request's context ends.
  virtual base::Result<size_t> Read(char* buf, size_t cap) = 0;
  // Stops the transfer; reading after Close gives 0. Safe to call twice.
  virtual void Close() = 0;

  // A body that keeps what it received in a buffer of its own may hand the bytes out in place
  // instead of copying them: then CanView is true, and ReadView gives the next bytes as a view
  // valid until the next call on the body (empty at the end of the body), and fails as Read
  // does. Line and event readers use it when they can.
  virtual bool CanView() const { return false; }
  virtual base::Result<std::string_view> ReadView() {
    return base::Fail("this body cannot hand out its bytes in place");
  }
};

// A body over bytes already in memory.
class StringBody : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t cap) override;
  void Close() override { pos_ = data_.size(); }

 private:
  std::string data_;
  size_t pos_ = 0;
};

inline const base::ErrorKind kErrBodyTooLarge{"response body too large"};
// Nobody accepted the connection (refused, or no route to the host).
inline const base::ErrorKind kErrConnect{"could not connect"};

// Escapes a text as a URL query value (form encoding: a space becomes "+", unreserved
// characters stay, everything else is %XX).
std::string QueryEscape(std::string_view s);

// The URL without credentials, query or fragment ("https://host:8443/path"), for error texts
// and logs: "https://user:pw@host/p?token=x#f" gives "https://host/p".
std::string RedactURL(std::string_view url);

// Escapes a text as one URL path segment: RFC 3986 unreserved characters stay, everything else
// (including "/", "?", "#", "%" and "+") is %XX. A segment that is only dots ("." or "..") has
// them escaped too, so no path normalisation can take it for a step up.
std::string PathEscape(std::string_view segment);

// "404 Not Found": the status code and its standard reason phrase ("599" alone when unknown).
std::string StatusLine(int status);

// Reads the body to its end; more than `limit` bytes fails with kErrBodyTooLarge.
base::Result<std::string> ReadAll(Body& body, size_t limit = SIZE_MAX);

struct Response {
  int status = 0;
  Headers headers;
  std::unique_ptr<Body> body;  // never null on success
};

// Sends one request. The context covers the whole exchange, reading the body included: once it
// ends, RoundTrip and Body::Read return promptly with its error. A transport does not judge
// statuses: any answer, 3xx and errors included, is a Response.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) = 0;
};

}  // namespace kelpwing::net
