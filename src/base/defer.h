// A scope guard: runs a function when the scope it lives in ends, however it ends.
#pragma once

#include <utility>

namespace kelpwing::base {

// Runs `fn` once when the guard goes out of scope (a return, an exception, the end of a block).
// `fn` must not throw. Guards in one scope run in reverse order of their making, like any locals.
//   base::Defer close_store([&] { if (store) store->Close(); });
template <typename F>
class [[nodiscard]] Defer {
 public:
  explicit Defer(F fn) : fn_(std::move(fn)) {}
  Defer(const Defer&) = delete;
  Defer& operator=(const Defer&) = delete;
  ~Defer() { fn_(); }

 private:
  F fn_;
};

}  // namespace kelpwing::base
