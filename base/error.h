#pragma once
// Errors travel as values. An Error keeps its own text and, when it wraps a
// lower-level failure, that failure as its cause ("context: cause").
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel {

// What kind of failure an error is, for code that must act on it; the text
// stays the user's. Code branches on the kind, never on the text.
enum class ErrorKind {
  Other,
  Timeout,
  NotFound,
  Closed,   // the other side or the resource is gone (a closed database, a lost link)
  Refused,
  Invalid,
  InUse,         // an address or a resource someone else holds
  Denied,        // no permission
  NotInstalled,  // a program the feature needs is not on this computer
};

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::Other) : text_(std::move(text)), kind_(kind) {}

  // "context: text", keeping *this as the cause.
  Error wrap(std::string_view context) const;
  // An error with a text of its own that still keeps a lower failure as its cause.
  static Error withCause(std::string text, const Error& cause);

  const std::string& text() const { return text_; }
  // The kind of this error, or of the nearest cause that has one.
  ErrorKind kind() const;
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain (itself when it has no cause).
  const Error& root() const;

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::Other;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected(Error(std::move(text), kind));
}
// The kind of a system error number.
ErrorKind errnoKind(int code);
// The system's text for the error number ("Address already in use"), with its kind.
Error systemError(int code);

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline Status ok() { return {}; }

}  // namespace quorvel
