// Errors are values: an Error is an immutable, cheaply copied chain of nodes. Each node has a
// message, an optional kind (a process-lifetime sentinel compared by identity), an optional typed
// detail and an optional cause. Callers test kinds and details with Is and As, never the text.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>

namespace kelpwing::base {

// A kind of error. Define one per kind as a namespace-scope `inline const ErrorKind` and compare
// by address: `inline const ErrorKind kErrConnectionLost{"соединение с Chrome потеряно"};`
struct ErrorKind {
  const char* text;  // message used when an Error is made from the kind alone
};

class Error {
 public:
  // A plain error with a message.
  explicit Error(std::string message);
  // An error that is the kind itself; its message is the kind's text.
  Error(const ErrorKind& kind);  // NOLINT(google-explicit-constructor): kinds convert freely
  // An error of a kind with its own message.
  Error(const ErrorKind& kind, std::string message);

  // An error carrying a typed detail (found later with As<D>). The kind is optional.
  template <class D>
  static Error WithDetail(std::string message, D detail, const ErrorKind* kind = nullptr) {
    Error e(std::move(message));
    e.node_ = std::make_shared<Node>(Node{e.node_->message, kind,
                                          std::make_shared<const D>(std::move(detail)),
                                          std::type_index(typeid(D)), nullptr});
    return e;
  }

  const std::string& Message() const { return node_->message; }
  const ErrorKind* Kind() const { return node_->kind; }
  // The wrapped error, if any.
  const Error* Cause() const { return node_->cause.get(); }
  // This node's detail of type D, or null.
  template <class D>
  const D* Detail() const {
    if (!node_->detail || node_->detail_type != std::type_index(typeid(D))) return nullptr;
    return static_cast<const D*>(node_->detail.get());
  }

  // Returns a copy of this error whose cause is `cause` (the message is unchanged).
  Error WithCause(Error cause) const;

 private:
  struct Node {
    std::string message;
    const ErrorKind* kind = nullptr;
    std::shared_ptr<const void> detail;
    std::type_index detail_type = std::type_index(typeid(void));
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// Shorthands for returning failures: `return Fail("text");`, `return Fail(err);`.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) { return Fail(Error(std::move(message))); }
inline std::unexpected<Error> Fail(const char* message) { return Fail(Error(message)); }

// Wraps `cause`: the message is `format` with its first "%w" replaced by the cause's message
// (without "%w" the format is the whole message). The chain keeps the cause for Is and As.
Error Wrap(const Error& cause, std::string_view format);
// The same, giving the new node a kind of its own.
Error Wrap(const Error& cause, const ErrorKind& kind, std::string_view format);

// Whether the error or anything in its chain is of this kind.
bool Is(const Error& err, const ErrorKind& kind);

// The first detail of type D anywhere in the chain, or null.
template <class D>
const D* As(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const D* d = e->template Detail<D>()) return d;
  }
  return nullptr;
}

// An error with a machine-readable code (turn error codes and the like).
struct CodedError {
  std::string code;
  std::string message;
};
Error NewCoded(std::string code, std::string message);

}  // namespace kelpwing::base
