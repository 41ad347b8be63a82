#include "agent/events/events.h"

namespace kelpwing::agent::events {

Json Emitter::StatusObject(std::string_view name, const Json& fields) {
  Json obj = fields.is_object() ? fields : Json::object();
  obj["status"] = name;
  return obj;
}

void Recorder::Emit(const Json& value) {
  std::lock_guard lock(mu_);
  events_.push_back(value);
}

std::vector<Json> Recorder::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

}  // namespace kelpwing::agent::events
