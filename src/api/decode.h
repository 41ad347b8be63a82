// Readers for the server's records, shared by the package's decoders (internal to api). A value
// of the wrong type throws nlohmann's type_error, which the client turns into "ответ не
// разобрался"; a missing or null member leaves the field as it is.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace kelpwing::api::internal {

using base::Json;

// Fails the decoding of `record` unless `ok`.
inline void check(bool ok, const char* record) {
  if (!ok) throw Json::type_error::create(302, std::string("cannot decode ") + record, nullptr);
}

// Requires an object; null leaves the record as it is, like a missing value.
inline bool objectOrNull(const Json& j, const char* record) {
  if (j.is_null()) return false;
  check(j.is_object(), record);
  return true;
}

template <class T>
void field(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->template get<T>();
}

// A text member that may be absent or null.
inline void optionalText(const Json& j, const char* key, std::optional<std::string>& out,
                         const char* record) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  check(it->is_string(), record);
  out = it->get<std::string>();
}

}  // namespace kelpwing::api::internal
