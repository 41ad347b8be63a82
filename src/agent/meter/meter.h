// The usage meter: a net::Transport placed under the model client that accounts every model
// request on the Kelpwing server as an attempt. It describes the request from its body, asks the
// server to begin an attempt before sending (a refusal stops the request), sends it, and watches
// the answer body as the caller reads it for the model, the usage and the completion signal
// (plain JSON answers and event streams of both model APIs). The attempt's end is reported
// exactly once: when the body is read to its end, when reading fails, or when the body is closed
// or dropped early.
//
// A Meter may be used by any number of threads at once; each request keeps its own state. The
// body it hands back is read by one thread; closing it from another thread is safe.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/turns.h"
#include "base/context.h"
#include "base/error.h"
#include "llm/stream.h"
#include "net/http.h"

namespace kelpwing::agent::meter {

// What the server is told about a request before it is sent.
struct Request {
  std::string model;              // the body's "model"
  std::string api;                // "responses" or "chat_completions"
  int64_t input_bytes = 0;        // length of the request body
  int64_t max_output_tokens = 0;  // the output limit asked for; 0 when none
  std::string reasoning_effort;   // empty when none
  bool operator==(const Request&) const = default;
};

// Begins an attempt: its id, or the server's refusal.
using BeginFunc = std::function<base::Result<std::string>(const base::Context&, const Request&)>;
// Reports an attempt's end; failures are the function's own business.
using FinishFunc = std::function<void(const std::string& attempt, const api::AttemptFinish&)>;

// The detail of a refusal by Begin: the request was not sent. The error's chain holds Begin's
// error (the server's api::Error), so its code decides the turn's error code.
struct Refused {};
inline const base::ErrorKind kErrRefused{"usage meter: the attempt was refused"};

// The largest plain answer that is parsed for usage.
inline constexpr size_t kMaxWatched = 1u << 20;
// The longest event-stream line that is parsed for usage: the longest the model loop's decoders
// take, so every event the loop reads is accounted. A Responses answer repeats its whole output
// in the closing event that carries its usage, so a long answer has long lines.
inline constexpr size_t kMaxWatchedLine = llm::internal::kMaxEventLine;

class Meter : public net::Transport {
 public:
  Meter(std::shared_ptr<net::Transport> base, BeginFunc begin, FinishFunc finish)
      : base_(std::move(base)), begin_(std::move(begin)), finish_(std::move(finish)) {}
  base::Result<net::Response> RoundTrip(const base::Context& ctx, const net::Request& req) override;

 private:
  std::shared_ptr<net::Transport> base_;
  BeginFunc begin_;
  FinishFunc finish_;
};

// The description of a request to this URL with this body (exposed for tests).
Request Describe(std::string_view url, std::string_view body);

}  // namespace kelpwing::agent::meter
