/*
 * Builds error chains and classifies them: a wrapper holds a shared copy of the error beneath it,
 * so a chain outlives the errors it was made from, and kind and root walk it from the outside in.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace quorvel {

Error Error::wrap(std::string_view context) const {
  // The wrapper's own kind stays Other, so kind() finds the one below: wrapping a NotFound error
  // still reports NotFound.
  Error outer(std::string(context) + ": " + text_);
  outer.cause_ = std::make_shared<const Error>(*this);
  return outer;
}

Error Error::withCause(std::string text, const Error& cause) {
  Error outer(std::move(text));
  outer.cause_ = std::make_shared<const Error>(cause);
  return outer;
}

ErrorKind Error::kind() const {
  for (const Error* e = this; e; e = e->cause_.get())
    if (e->kind_ != ErrorKind::Other) return e->kind_;
  return ErrorKind::Other;
}

const Error& Error::root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

ErrorKind errnoKind(int code) {
  switch (code) {
    case ENOENT:
    case ENOTDIR:
      return ErrorKind::NotFound;
    case EADDRINUSE:
    case EBUSY:
      return ErrorKind::InUse;
    case EACCES:
    case EPERM:
      return ErrorKind::Denied;
    case ETIMEDOUT:
      return ErrorKind::Timeout;
    case ECONNREFUSED:
      return ErrorKind::Refused;
    default:
      return ErrorKind::Other;
  }
}

Error systemError(int code) { return Error(std::strerror(code), errnoKind(code)); }

}  // namespace quorvel
