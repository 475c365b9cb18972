// The error value that every operation returns on failure, and the result
// types built on it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// An error is its text, set once where the failure happens and passed up
// unchanged. `fault` names the VMware fault type when the error is a SOAP fault
// or a host Task's fault (so a caller can tell NotAuthenticated or
// InvalidPowerState apart); `privilege` is the privilegeId of a NoPermission
// fault, the privilege the account lacks; `taskFailed` tells that a host Task
// ended in state error, the host's own word that the operation failed (not a
// wait that ended without knowing). None of them changes the text.
struct Error {
  std::string text;
  std::string fault = {};
  std::string privilege = {};
  bool taskFailed = false;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning an error from a function that returns a Result.
inline std::unexpected<Error> Fail(std::string text, std::string fault = {}, std::string privilege = {}) {
  return std::unexpected(Error{std::move(text), std::move(fault), std::move(privilege)});
}

// `text` with its first letter in lower case, the form in which the system's
// and libraries' descriptions appear in error texts ("No such host" gives
// "no such host"). Only ASCII letters change.
std::string LowerFirst(std::string text);

// The system's description of errno value `err`, first letter in lower case:
// "no such file or directory".
std::string ErrnoText(int err);

// The error of a failed system call: "socket: permission denied".
Error SystemError(std::string_view call, int err);

}  // namespace base
