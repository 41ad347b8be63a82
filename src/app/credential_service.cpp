#include "app/credential_service.h"

#include "platform/secrets.h"

namespace kelpwing::app {

namespace {

using base::Json;

constexpr std::string_view kPrefix = "kelpwing.";

base::Result<std::string> nameArg(const Json& args) {
  if (!args.is_array() || args.empty() || !args[0].is_string() ||
      !CredentialName(args[0].get<std::string>())) {
    return base::Fail("неверное имя записи хранилища паролей");
  }
  return args[0].get<std::string>();
}

}  // namespace

bool CredentialName(std::string_view name) {
  if (!name.starts_with(kPrefix)) return false;
  std::string_view rest = name.substr(kPrefix.size());
  if (rest.empty() || rest.size() > 64) return false;
  for (char c : rest) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

shell::Service CredentialService() {
  shell::Service svc{.name = "CredentialService", .methods = {}};
  svc.Bind("Get", [](const base::Context&, const Json& args) -> base::Result<Json> {
    auto name = nameArg(args);
    if (!name) return std::unexpected(name.error());
    auto value = platform::LoadSecret(*name);
    if (!value) return std::unexpected(value.error());
    return Json(value->value_or(""));
  });
  svc.Bind("Set", [](const base::Context&, const Json& args) -> base::Result<Json> {
    auto name = nameArg(args);
    if (!name) return std::unexpected(name.error());
    if (args.size() < 2 || !args[1].is_string() ||
        args[1].get_ref<const std::string&>().size() > kMaxCredentialBytes) {
      return base::Fail("значение для хранилища паролей должно быть текстом до 64 КиБ");
    }
    auto st = platform::StoreSecret(*name, args[1].get_ref<const std::string&>());
    if (!st) return std::unexpected(st.error());
    return Json(nullptr);
  });
  svc.Bind("Delete", [](const base::Context&, const Json& args) -> base::Result<Json> {
    auto name = nameArg(args);
    if (!name) return std::unexpected(name.error());
    auto st = platform::DeleteSecret(*name);
    if (!st) return std::unexpected(st.error());
    return Json(nullptr);
  });
  return svc;
}

}  // namespace kelpwing::app
