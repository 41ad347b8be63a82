#include "base/error.h"

namespace kelpwing::base {

Error::Error(std::string message)
    : node_(std::make_shared<Node>(
          Node{std::move(message), nullptr, nullptr, std::type_index(typeid(void)), nullptr})) {}

Error::Error(const ErrorKind& kind) : Error(kind, kind.text) {}

Error::Error(const ErrorKind& kind, std::string message)
    : node_(std::make_shared<Node>(
          Node{std::move(message), &kind, nullptr, std::type_index(typeid(void)), nullptr})) {}

Error Error::WithCause(Error cause) const {
  Error copy = *this;
  Node n = *node_;
  n.cause = std::make_shared<const Error>(std::move(cause));
  copy.node_ = std::make_shared<Node>(std::move(n));
  return copy;
}

namespace {
std::string substitute(const Error& cause, std::string_view format) {
  std::string msg(format);
  if (auto pos = msg.find("%w"); pos != std::string::npos) {
    msg.replace(pos, 2, cause.Message());
  }
  return msg;
}
}  // namespace

Error Wrap(const Error& cause, std::string_view format) {
  return Error(substitute(cause, format)).WithCause(cause);
}

Error Wrap(const Error& cause, const ErrorKind& kind, std::string_view format) {
  return Error(kind, substitute(cause, format)).WithCause(cause);
}

bool Is(const Error& err, const ErrorKind& kind) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->Kind() == &kind) return true;
  }
  return false;
}

Error NewCoded(std::string code, std::string message) {
  std::string text = message;
  return Error::WithDetail(std::move(text), CodedError{std::move(code), std::move(message)});
}

}  // namespace kelpwing::base
