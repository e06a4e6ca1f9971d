// Errors as values: a text, an optional cause and an optional typed payload.
//
// Wrapping keeps the cause reachable, so callers recognise a shared error value
// by identity (Is) or an error kind by type (As) through any number of layers.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace base {

class Error {
 public:
  // A new error with its own identity and no cause.
  explicit Error(std::string text);

  // A new error whose text is `text` and whose cause is `cause`
  // (the shape of Go's fmt.Errorf with %w).
  static Error WithCause(std::string text, const Error& cause);

  // An error that carries a value of type T, recognised later with As<T>.
  template <typename T>
  static Error WithPayload(std::string text, T value) {
    Error e(std::move(text));
    auto node = std::make_shared<Node>(*e.node_);
    node->payload = std::make_shared<const T>(std::move(value));
    node->payload_type = &typeid(T);
    e.node_ = std::move(node);
    return e;
  }

  const std::string& Text() const { return node_->text; }
  // The wrapped cause, if any.
  std::optional<Error> Cause() const;

  // True when this error or a cause in its chain is the very same error value
  // as `target` (identity, never text).
  bool Is(const Error& target) const;

  // The payload of the first error in the chain that carries a T.
  template <typename T>
  const T* As() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n->payload_type != nullptr && *n->payload_type == typeid(T)) {
        return static_cast<const T*>(n->payload.get());
      }
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const void> payload;
    const std::type_info* payload_type = nullptr;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// "<context>: <cause text>", with the cause kept recognisable.
Error Wrap(std::string_view context, const Error& cause);

// "<cause text>: <detail>", with the cause kept recognisable (Go's "%w: %s"),
// as in "package not found: org.example.App".
Error WithDetail(const Error& cause, std::string_view detail);

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <typename T>
const T* As(const Error& err) {
  return err.As<T>();
}

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return Fail(err);`.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

// Result<void> on success.
inline Result<void> Ok() { return {}; }

// Wraps the error of a failed result with a context; passes success through.
template <typename T>
Result<T> WrapResult(std::string_view context, Result<T> r) {
  if (r) return r;
  return Fail(Wrap(context, r.error()));
}

}  // namespace base
