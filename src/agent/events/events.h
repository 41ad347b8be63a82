// Events: the small JSON records through which everything that happens in a chat reaches the
// user. Three shapes: a status event {"status": name, ...fields}, a token event {"token": text}
// and the error event {"status": "error", "message": text}.
//
// Producers see one of three sink interfaces, from the narrowest up; every emitter implements
// the widest, so it can be passed wherever any of them is expected:
//   StatusSink  - Status(name, fields)                 (local tools, the private column filler)
//   StreamSink  - + Token(text)                        (the turn host and model loop)
//   Emitter     - + Emit(value), Error(message)        (agent chats, the ACP client)
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kelpwing::agent::events {

using base::Json;

class StatusSink {
 public:
  virtual ~StatusSink() = default;
  // Emits {"status": name} plus the fields. A field named "status" is overwritten by the name;
  // the caller's map is never changed.
  virtual void Status(std::string_view name, const Json& fields) = 0;
  void Status(std::string_view name) { Status(name, Json::object()); }
};

class StreamSink : public StatusSink {
 public:
  using StatusSink::Status;
  // Emits {"token": text}.
  virtual void Token(std::string_view text) = 0;
};

class Emitter : public StreamSink {
 public:
  // Emits one value as one event.
  virtual void Emit(const Json& value) = 0;
  // Status("error", {"message": message}).
  void Error(std::string_view message) { Status("error", Json{{"message", message}}); }

  void Status(std::string_view name, const Json& fields) override {
    Emit(StatusObject(name, fields));
  }
  using StreamSink::Status;
  // The same for fields the producer hands over (no copy of a large event).
  void Status(std::string_view name, Json&& fields) {
    if (!fields.is_object()) fields = Json::object();
    fields["status"] = name;
    Emit(fields);
  }
  void Token(std::string_view text) override { Emit(Json{{"token", text}}); }

  // The status event object for a name and fields.
  static Json StatusObject(std::string_view name, const Json& fields);
};

// An emitter that keeps every event (tests and collectors of results).
class Recorder : public Emitter {
 public:
  void Emit(const Json& value) override;
  std::vector<Json> Events() const;

 private:
  mutable std::mutex mu_;
  std::vector<Json> events_;
};

}  // namespace kelpwing::agent::events
