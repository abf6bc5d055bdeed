#pragma once
// An input/output error that displays like the operating system renders it:
// "No such file or directory (os error 2)", or a message of our own.
#include <string>
#include <system_error>

namespace kivo {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  TimedOut,
  // A file that is there but is not read: larger than any of its kind, or a link where a
  // recording's own file belongs.
  Refused,
  Other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int os_code = 0;       // errno value when the error came from the system, else 0
  std::string message;   // own message when os_code is 0

  static IoError from_errno(int code);
  static IoError from_error_code(const std::error_code& ec);
  static IoError custom(IoErrorKind kind, std::string message);
  static IoError invalid_data(std::string message) { return custom(IoErrorKind::InvalidData, std::move(message)); }
  static IoError other(std::string message) { return custom(IoErrorKind::Other, std::move(message)); }

  std::string to_string() const;
};

}  // namespace kivo
