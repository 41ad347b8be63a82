// The emitter of a chat in the desktop run: each event goes to the page as the window event
// "chat:" + thread id, with the event object as its data.
#pragma once

#include <string>
#include <string_view>

#include "agent/events/events.h"
#include "desktop/shell/shell.h"

namespace kelpwing::app {

class WindowEmitter final : public agent::events::Emitter {
 public:
  // `app` may be null: events are then dropped.
  WindowEmitter(shell::Shell* app, std::string_view thread_id);

  void Emit(const base::Json& value) override;
  const std::string& Topic() const { return topic_; }

 private:
  shell::Shell* app_;
  std::string topic_;
};

}  // namespace kelpwing::app
