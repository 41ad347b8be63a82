// The Secret Service side of the credential store (libsecret's synchronous calls).
#include <libsecret/secret.h>

#include "platform/secrets.h"

namespace kelpwing::platform {

namespace {

const SecretSchema* schema() {
  static const SecretSchema kSchema = [] {
    SecretSchema s{};
    s.name = "org.kelpwing.Desktop";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"name", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &kSchema;
}

// The store's failure as kErrNoKeyring with libsecret's reason; frees the GError.
base::Error storeError(GError* err) {
  std::string reason = err != nullptr && err->message != nullptr ? err->message : "нет ответа";
  if (err != nullptr) g_error_free(err);
  return base::Error(kErrNoKeyring,
                     "хранилище паролей системы (Secret Service) недоступно: " + reason);
}

}  // namespace

base::Result<std::optional<std::string>> LoadSecret(std::string_view name) {
  std::string key(name);
  GError* err = nullptr;
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &err, "name", key.c_str(), nullptr);
  if (err != nullptr) return std::unexpected(storeError(err));
  if (value == nullptr) return std::optional<std::string>();
  std::string out(value);
  secret_password_free(value);
  return std::optional<std::string>(std::move(out));
}

base::Status StoreSecret(std::string_view name, std::string_view value) {
  std::string key(name), text(value), label = "Kelpwing: " + key;
  GError* err = nullptr;
  if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
                                  nullptr, &err, "name", key.c_str(), nullptr)) {
    return std::unexpected(storeError(err));
  }
  return {};
}

base::Status DeleteSecret(std::string_view name) {
  std::string key(name);
  GError* err = nullptr;
  secret_password_clear_sync(schema(), nullptr, &err, "name", key.c_str(), nullptr);
  if (err != nullptr) return std::unexpected(storeError(err));
  return {};
}

}  // namespace kelpwing::platform
