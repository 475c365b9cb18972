// The end of the process after a start-up failure.
#pragma once

#include <string>

#include "base/error.h"
#include "base/output.h"

namespace base {

// The text written for a start-up failure: "panic: ", the error's text, a line
// break, an empty line and `trace`.
std::string PanicText(const Error& error, const std::string& trace);

// A trace of the calls in progress, read from the real call stack, one frame a
// line, innermost first.
std::string CallTrace();

// Writes PanicText with the current CallTrace to standard error in one write
// and ends the process with exit status 2.
[[noreturn]] void Panic(const Error& error);
// The same through `out`, as one message with `note` (a journal keeps its
// priority and id).
[[noreturn]] void Panic(const Error& error, Output& out, const Note& note);

}  // namespace base
