#include "platform/reveal.h"

namespace kelpwing::platform {

std::string ExplorerSelectCommand(std::string_view path) {
  std::string cmd = "explorer /select,\"";
  cmd += path;
  cmd += '"';
  return cmd;
}

}  // namespace kelpwing::platform
