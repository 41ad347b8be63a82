// The tab the collectors drive, and two timing helpers they share. A Page is one attached tab of
// the user's Chrome: navigate it, run scripts in it and get their JSON results back.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace grelkin::browser {

using kelpwing::base::Context;
using kelpwing::base::Error;
using kelpwing::base::Json;
using kelpwing::base::Result;
using kelpwing::base::Status;

class Page {
 public:
  virtual ~Page() = default;
  // Lets go of the tab; the tab itself stays open. Never fails.
  virtual void Close() = 0;
  // Calls the function whose source text is `fn` with `arg` (JSON-encoded; undefined when
  // absent), awaits its value and stores it in `out` when given.
  virtual Status Eval(const Context& ctx, std::string_view fn, const std::optional<Json>& arg,
                      Json* out) = 0;
  // Evaluates an expression, awaits its value and stores it in `out` when given.
  virtual Status EvalExpr(const Context& ctx, std::string_view expr, Json* out) = 0;
  // Opens the address in the tab and waits until the new document has loaded.
  virtual Status Navigate(const Context& ctx, std::string_view url) = 0;
  // The tab's current address.
  virtual Result<std::string> URL(const Context& ctx) = 0;
};

// A tab that can tell on its own that it is gone (its connection lost or the tab closed).
class ErrorSource {
 public:
  virtual ~ErrorSource() = default;
  virtual std::optional<Error> Err() const = 0;
};

// Waits for the duration, or returns the context's error as soon as it is done.
Status Sleep(const Context& ctx, std::chrono::steady_clock::duration d);

// The time the collectors' waits (pauses, flood waits, login waits) measure and sleep on. The
// program uses RealClock(); tests pass a clock that shortens the waits and records them, so the
// waits keep their real values in the code. Implementations are safe to call from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() const = 0;
  // Waits for the duration, or returns the context's error as soon as it is done.
  virtual Status Sleep(const Context& ctx, std::chrono::steady_clock::duration d) const = 0;
};
const Clock& RealClock();

// Checks `cond` at once and then after every `interval`: true as soon as it holds; false when a
// check comes after `timeout` has passed since the start, or when the context ends.
bool WaitUntil(const Context& ctx, std::chrono::steady_clock::duration timeout,
               std::chrono::steady_clock::duration interval, const std::function<bool()>& cond);
// The same, measured and slept on the given clock.
bool WaitUntil(const Context& ctx, const Clock& clock, std::chrono::steady_clock::duration timeout,
               std::chrono::steady_clock::duration interval, const std::function<bool()>& cond);

// The parts of a link that the collectors look at. A link without "://" is taken as https.
struct Link {
  std::string host;      // lower case, without port and brackets, one leading "www." dropped
  std::string path;      // as written, may be empty
  std::string fragment;  // without "#"
};
// Splits scheme://[userinfo@]host[:port][/path][?query][#fragment] after trimming white space;
// nothing for an empty text, a bad scheme or port, or spaces and control characters.
std::optional<Link> ParseLink(std::string_view text);

}  // namespace grelkin::browser
