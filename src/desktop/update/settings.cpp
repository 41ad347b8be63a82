// The build's update settings.
#include "desktop/update/update.h"
#include "platform/files.h"

#ifndef KELPWING_UPDATE_URL
#define KELPWING_UPDATE_URL ""
#endif
#ifndef KELPWING_UPDATE_KEY
#define KELPWING_UPDATE_KEY ""
#endif

namespace kelpwing::update {

std::string DefaultManifestURL() {
  if (auto env = platform::Getenv("KELPWING_UPDATE_URL"); env && !env->empty()) return *env;
  return KELPWING_UPDATE_URL;
}

std::string BuiltInKey() { return KELPWING_UPDATE_KEY; }

}  // namespace kelpwing::update
