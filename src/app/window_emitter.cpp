#include "app/window_emitter.h"

namespace kelpwing::app {

WindowEmitter::WindowEmitter(shell::Shell* app, std::string_view thread_id)
    : app_(app), topic_("chat:" + std::string(thread_id)) {}

// No lock here: the shell's event delivery takes concurrent calls and keeps each event whole.
void WindowEmitter::Emit(const base::Json& value) {
  if (app_ != nullptr) app_->Emit(topic_, value);
}

}  // namespace kelpwing::app
