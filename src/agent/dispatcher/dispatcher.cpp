#include "agent/dispatcher/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/text.h"

namespace kelpwing::agent::dispatcher {

namespace {

std::string asciiLower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

}  // namespace

Dispatcher::Dispatcher(std::string token, events::Emitter* errors)
    : errors_(errors), stop_(base::Context::Background().WithCancel()), token_(std::move(token)) {}

Dispatcher::~Dispatcher() {
  End();
  stop_.Cancel();
  // reader_ joins here; a read from StartInput has been interrupted by stop_.
}

void Dispatcher::Start(ndjson::Reader reader) {
  if (reader_.joinable()) return;
  reader_ = std::jthread([this, reader = std::move(reader)] {
    base::Status st =
        ndjson::Lines(reader, [this](std::string_view line) { return handleLine(line); });
    if (!st && !stop_.Done()) {
      if (base::Is(st.error(), ndjson::kErrLineTooLong)) {
        reportError("Строка команды длиннее 16 МиБ — приём команд остановлен.");
      } else {
        reportError(fmt::format("Не удалось прочитать команды: {} — приём команд остановлен.",
                                st.error().Message()));
      }
    }
    End();
  });
}

void Dispatcher::StartInput(platform::NativeHandle input) {
  Start([input, stop = stop_](char* buf, size_t cap) {
    return platform::ReadInput(input, buf, cap, stop);
  });
}

// A bad command line is a warning: it ends nothing, so a controller that reads until a turn's
// end (or an error) is not misled while a turn runs.
void Dispatcher::reportError(std::string_view message) {
  if (errors_ != nullptr) errors_->Status("warning", base::Json{{"message", message}});
}

// One command line; false stops reading.
bool Dispatcher::handleLine(std::string_view line) {
  auto parsed = base::ParseJson(line);
  if (!parsed || !parsed->is_object()) {
    reportError("Строка команды пропущена: нужен объект JSON в одной строке.");
    return true;
  }
  const base::Json& obj = *parsed;
  // A member of the wrong type counts as absent, and the controller hears about it.
  auto text = [&](std::string_view name) -> std::optional<std::string> {
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
      reportError(fmt::format("Поле {} в строке команды должно быть строкой — оно пропущено.",
                              base::Quote(name)));
      return std::nullopt;
    }
    return it->get<std::string>();
  };

  // A token goes into the server's request headers: one with a control character is refused
  // and the one held stays.
  if (auto token = text("auth_token")) {
    if (base::text::HasControl(*token)) {
      reportError(base::text::ControlRefusal("auth_token"));
    } else {
      SetToken(std::move(*token));
    }
  }
  std::string command = asciiLower(text("command").value_or(""));
  if (command == "cancel") {
    Cancel();
    return true;
  }
  if (std::find(kStopWords.begin(), kStopWords.end(), command) != kStopWords.end()) return false;
  if (auto id = text("request_id"); id && !id->empty()) {
    Reply(*id, text("option_id").value_or(""));
    return true;
  }
  for (std::string_view key : {"message", "request", "prompt"}) {
    if (auto turn = text(key); turn && !turn->empty()) {
      // Waits until the session takes it; a closed queue (the session is ending) drops it.
      (void)turns_.Send(stop_, std::move(*turn));
      break;
    }
  }
  return true;
}

base::Status Dispatcher::PushTurn(std::string text) { return turns_.Send(stop_, std::move(text)); }

void Dispatcher::SetToken(std::string token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

std::string Dispatcher::Token() const {
  std::lock_guard lock(mu_);
  return token_;
}

std::pair<base::Context, std::function<void()>> Dispatcher::BeginTurn(const base::Context& parent) {
  base::Context turn = parent.WithCancel();
  bool pending;
  uint64_t seq;
  {
    std::lock_guard lock(mu_);
    running_ = turn;
    seq = ++turn_seq_;
    pending = std::exchange(cancel_pending_, false);
  }
  if (pending) turn.Cancel();
  auto end = [this, turn, seq] {
    {
      std::lock_guard lock(mu_);
      if (turn_seq_ == seq) running_.reset();
    }
    turn.Cancel();  // releases the turn's context
  };
  return {turn, end};
}

void Dispatcher::Cancel() {
  std::optional<base::Context> running;
  {
    std::lock_guard lock(mu_);
    running = running_;
    if (!running) cancel_pending_ = true;
  }
  if (running) running->Cancel();
}

std::pair<Dispatcher::Slot, std::function<void()>> Dispatcher::Await(
    const std::string& request_id) {
  auto slot = std::make_shared<base::Chan<Answer>>(1);
  bool ended;
  {
    std::lock_guard lock(mu_);
    ended = ended_;
    if (!ended) answers_[request_id] = slot;
  }
  if (ended) slot->Close();
  auto remove = [this, request_id, slot] {
    std::lock_guard lock(mu_);
    auto it = answers_.find(request_id);
    if (it != answers_.end() && it->second == slot) answers_.erase(it);
  };
  return {slot, remove};
}

void Dispatcher::Reply(const std::string& request_id, const std::string& option_id) {
  Slot slot;
  {
    std::lock_guard lock(mu_);
    if (auto it = answers_.find(request_id); it != answers_.end()) slot = it->second;
  }
  if (slot) (void)slot->TrySend(Answer{request_id, option_id});
}

void Dispatcher::End() {
  std::map<std::string, Slot> waiting;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    waiting = answers_;
  }
  turns_.Close();
  // No answer can come any more: the questions still waiting hear so.
  for (auto& [id, slot] : waiting) slot->Close();
}

}  // namespace kelpwing::agent::dispatcher
