#pragma once
// The one error type of the platform layer: a failed system call or system service, rendered as
// the system's message, a blank, and the code in parentheses as "0x" with eight upper-case
// hexadecimal digits ("Broken pipe (0x00000020)"), or the code alone when there is no message.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <system_error>

namespace kivo::platform {

struct SystemError {
  std::string message;
  std::uint32_t code = 0;

  // An errno value, with the system's message for it.
  static SystemError from_errno(int code) {
    return {std::system_category().message(code), static_cast<std::uint32_t>(code)};
  }

  std::string to_string() const {
    return message.empty() ? fmt::format("0x{:08X}", code) : fmt::format("{} (0x{:08X})", message, code);
  }
};

}  // namespace kivo::platform
