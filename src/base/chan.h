// Chan<T>: a channel between threads. Capacity 0 is an unbuffered hand-over (a send returns once
// a receiver has taken the value); capacity N is a bounded queue. Close() wakes every waiter:
// senders fail with kChanClosed, receivers drain what is queued and then get nothing.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace kelpwing::base {

inline const ErrorKind kChanClosed{"channel closed"};

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Sends v; blocks while the queue is full (or, unbuffered, until a receiver takes it).
  Status Send(T v) { return Send(Context::Background(), std::move(v)); }
  Status Send(const Context& ctx, T v) {
    auto hook = ctx.AfterFunc([this] { wake(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || ctx.Done() || queue_.size() < slots(); });
    if (closed_) return Fail(kChanClosed);
    if (ctx.Done()) return Fail(*ctx.Err());
    uint64_t ticket = ++sent_;
    queue_.push_back(std::move(v));
    cv_.notify_all();
    if (capacity_ == 0) {
      // Wait for the hand-over; a value nobody took is withdrawn on cancel or close.
      cv_.wait(lock, [&] { return taken_ >= ticket || closed_ || ctx.Done(); });
      if (taken_ < ticket) {
        queue_.pop_back();
        --sent_;
        cv_.notify_all();
        if (closed_) return Fail(kChanClosed);
        return Fail(*ctx.Err());
      }
    }
    return {};
  }

  // Sends without waiting; false when the queue is full, nobody waits (unbuffered) or closed.
  bool TrySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (capacity_ == 0) {
      if (receivers_ == 0 || !queue_.empty()) return false;
    } else if (queue_.size() >= capacity_) {
      return false;
    }
    ++sent_;
    queue_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // Receives a value; nothing once the channel is closed and drained.
  std::optional<T> Recv() {
    auto r = Recv(Context::Background());
    return r ? std::move(*r) : std::nullopt;
  }
  // Receives a value, or the context's error. A closed, drained channel gives nothing.
  Result<std::optional<T>> Recv(const Context& ctx) {
    auto hook = ctx.AfterFunc([this] { wake(); });
    std::unique_lock lock(mu_);
    ++receivers_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !queue_.empty() || closed_ || ctx.Done(); });
    --receivers_;
    if (!queue_.empty()) return std::optional<T>(take());
    if (closed_) return std::optional<T>();
    return Fail(*ctx.Err());
  }
  // Receives with a time limit: nothing on time-out or when closed and drained.
  std::optional<T> RecvFor(Context::Clock::duration timeout) {
    std::unique_lock lock(mu_);
    ++receivers_;
    cv_.notify_all();
    cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
    --receivers_;
    if (!queue_.empty()) return take();
    return std::nullopt;
  }
  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    if (queue_.empty()) return std::nullopt;
    return take();
  }

  // Closes the channel; further sends fail. Closing twice does nothing.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  size_t slots() const { return capacity_ == 0 ? 1 : capacity_; }
  T take() {
    T v = std::move(queue_.front());
    queue_.pop_front();
    ++taken_;
    cv_.notify_all();
    return v;
  }
  void wake() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
  size_t receivers_ = 0;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
};

}  // namespace kelpwing::base
