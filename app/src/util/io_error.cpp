/*
 * Turns errno values, standard error codes or plain text into one error value, whose os_code
 * decides whether its text comes from the system or from the stored message.
 */
#include "util/io_error.h"

#include <cerrno>

namespace kivo {

namespace {
IoErrorKind kind_of(int code) {
  switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EINVAL: return IoErrorKind::InvalidInput;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    // The code itself stays in os_code, so the text remains specific.
    default: return IoErrorKind::Other;
  }
}
}  // namespace

IoError IoError::from_errno(int code) {
  IoError e;
  e.kind = kind_of(code);
  e.os_code = code;
  return e;
}

IoError IoError::from_error_code(const std::error_code& ec) {
  // POSIX numbers both categories by errno; another category's number would be misread, so only
  // its text is kept.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return custom(IoErrorKind::Other, ec.message());
}

IoError IoError::custom(IoErrorKind kind, std::string message) {
  IoError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

std::string IoError::to_string() const {
  // from_errno(0) therefore renders as an empty text.
  if (os_code != 0) {
    return std::system_category().message(os_code) + " (os error " + std::to_string(os_code) + ")";
  }
  return message;
}

}  // namespace kivo
