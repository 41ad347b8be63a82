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

// Escapes a text as one URL path segment: every byte but the RFC 3986 unreserved characters
// (letters, digits, "-", ".", "_", "~") becomes %XX, so "/" and "?" cannot change the path.
std::string PathEscape(std::string_view s);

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
