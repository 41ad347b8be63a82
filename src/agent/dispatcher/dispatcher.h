// The turn dispatcher of one chat session: collects the session's input (new turns, a fresh
// access token, answers to the agent's permission requests, the order to cancel the running
// turn) from command lines on an input (headless mode) or from service calls (desktop mode), and
// hands it to the session. It owns the cancellation of the running turn, including a cancel that
// arrives just before the turn has registered: that one cancels the turn as soon as it begins.
//
// Every operation may be called from any thread: the reader thread, the session's thread
// (Turns, Token, BeginTurn and the end function), the agent connection's callback threads
// (Await) and the window shell's worker threads (SetToken, Cancel, Reply, PushTurn). One lock
// guards the token, the running turn's cancel, the pending flag and the answer slots; nothing is
// called or awaited under it.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "agent/events/events.h"
#include "agent/ndjson/ndjson.h"
#include "base/chan.h"
#include "base/context.h"
#include "platform/process.h"

namespace kelpwing::agent::dispatcher {

// The user's answer to one permission request; an empty option id means no choice.
struct Answer {
  std::string request_id;
  std::string option_id;
};

// Commands that end reading (compared with the lower-cased "command").
inline constexpr std::array<std::string_view, 4> kStopWords = {"end", "exit", "quit", "stop"};

class Dispatcher {
 public:
  // A slot that holds at most one answer.
  using Slot = std::shared_ptr<base::Chan<Answer>>;

  // `token` is the initial access token. Malformed command lines are reported on `errors` as
  // "warning" events (when given; it must outlive the dispatcher) and reading goes on.
  explicit Dispatcher(std::string token, events::Emitter* errors = nullptr);
  // Closes the turn queue, stops the reader (interrupting a read from StartInput) and joins it.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Starts the reader thread on command lines from `reader`. Call at most once. The thread ends
  // at the end of input, a stop word or a read error, and then closes the turn queue.
  void Start(ndjson::Reader reader);
  // Start on a native input (platform::StdinHandle() in headless mode); the read is interrupted
  // when the dispatcher is destroyed, so a session that ends on its own never waits for input.
  void StartInput(platform::NativeHandle input);

  // The turn queue: an unbuffered hand-over of turn texts, closed when no more turns will come.
  base::Chan<std::string>& Turns() { return turns_; }
  // Queues one turn and waits until the session takes it; kChanClosed (the turn is dropped) when
  // the queue is or becomes closed.
  base::Status PushTurn(std::string text);

  void SetToken(std::string token);
  std::string Token() const;

  // Called by the session right before it hands a prompt to the agent: the turn's context (a
  // child of `parent`, already cancelled when a cancel is pending) and the end function, which
  // the session calls right after the agent has answered.
  std::pair<base::Context, std::function<void()>> BeginTurn(const base::Context& parent);
  // Cancels the running turn, or remembers the cancel for the next turn.
  void Cancel();

  // Registers an answer slot for a permission request; the function removes it. Once End has
  // been called (the input is over) no answer can come: the slot is closed, now or then.
  std::pair<Slot, std::function<void()>> Await(const std::string& request_id);
  // Offers an answer to a registered request without waiting; an answer for an unknown request,
  // or to a slot that already holds one, is dropped.
  void Reply(const std::string& request_id, const std::string& option_id);

  // Closes the turn queue and every answer slot; later calls do nothing. A running turn is not
  // affected.
  void End();

 private:
  bool handleLine(std::string_view line);
  void reportError(std::string_view message);

  events::Emitter* errors_;
  base::Chan<std::string> turns_;
  base::Context stop_;  // ends when the dispatcher is destroyed

  mutable std::mutex mu_;  // guards token_, running_, turn_seq_, cancel_pending_, answers_, ended_
  std::string token_;
  std::optional<base::Context> running_;  // the running turn's context, none between turns
  uint64_t turn_seq_ = 0;                 // numbers the turns, so a late end leaves a newer one
  bool cancel_pending_ = false;
  std::map<std::string, Slot> answers_;
  bool ended_ = false;

  std::jthread reader_;
};

}  // namespace kelpwing::agent::dispatcher
