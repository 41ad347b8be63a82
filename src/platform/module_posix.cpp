#include <dlfcn.h>

#include <system_error>

#include "platform/files.h"
#include "platform/module.h"

namespace kelpwing::platform {

base::Result<std::filesystem::path> ExecutableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Fail("путь к программе не прочитался: " + ec.message());
  return exe.parent_path();
}

base::Result<void*> LoadModuleFunction(const std::filesystem::path& path, const char* symbol) {
  // Local symbols: the module's copies of the packages never stand in for the executable's.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return base::Fail(why != nullptr ? why : "не загрузился " + PathToUTF8(path));
  }
  void* fn = ::dlsym(handle, symbol);
  if (fn == nullptr) {
    const char* why = ::dlerror();
    return base::Fail(why != nullptr ? why : PathToUTF8(path) + ": нет " + symbol);
  }
  return fn;
}

}  // namespace kelpwing::platform
