#include "app/desktop.h"

#include "base/log.h"

namespace kelpwing::app {

int runApp(int, char**) {
  base::log::Fatal("не удалось запустить приложение: окно в этой сборке ещё не поддерживается");
}

}  // namespace kelpwing::app
