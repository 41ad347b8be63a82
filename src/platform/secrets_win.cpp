// The Windows side of the credential store: generic credentials of the Credential Manager,
// named "Kelpwing/<name>", kept for the local machine's user.
// clang-format off
#include "platform/win_text.h"  // windows.h, which wincred.h needs first
#include <wincred.h>
// clang-format on

#include <vector>

#include "platform/secrets.h"

namespace kelpwing::platform {

namespace {

std::wstring target(std::string_view name) { return win::Widen("Kelpwing/" + std::string(name)); }

base::Error storeError(DWORD code) {
  return base::Error(kErrNoKeyring,
                     "хранилище учётных данных Windows недоступно: " + win::SystemMessage(code));
}

}  // namespace

base::Result<std::optional<std::string>> LoadSecret(std::string_view name) {
  PCREDENTIALW cred = nullptr;
  std::wstring t = target(name);
  if (!::CredReadW(t.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
    DWORD code = ::GetLastError();
    if (code == ERROR_NOT_FOUND) return std::optional<std::string>();
    return std::unexpected(storeError(code));
  }
  std::string value(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
  ::CredFree(cred);
  return std::optional<std::string>(std::move(value));
}

base::Status StoreSecret(std::string_view name, std::string_view value) {
  std::wstring t = target(name);
  std::vector<BYTE> blob(value.begin(), value.end());
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = t.data();
  cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
  cred.CredentialBlob = blob.data();
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!::CredWriteW(&cred, 0)) return std::unexpected(storeError(::GetLastError()));
  return {};
}

base::Status DeleteSecret(std::string_view name) {
  std::wstring t = target(name);
  if (!::CredDeleteW(t.c_str(), CRED_TYPE_GENERIC, 0) && ::GetLastError() != ERROR_NOT_FOUND) {
    return std::unexpected(storeError(::GetLastError()));
  }
  return {};
}

}  // namespace kelpwing::platform
