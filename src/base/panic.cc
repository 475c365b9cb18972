/*
 * Turns an error and the current call stack into one text, writes it and ends the process. Both
 * Panic overloads finish building the text before they write, and differ only in where it goes.
 */
#include "base/panic.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "base/output.h"

namespace base {

std::string PanicText(const Error& error, const std::string& trace) {
  return "panic: " + error.text + "\n\n" + trace;
}

namespace {

// backtrace_symbols gives "binary(mangled+0x1f) [0x4011d6]"; name the function
// in its demangled form where there is one.
std::string DescribeFrame(const char* symbol) {
  std::string s = symbol;
  auto open = s.find('(');
  // Searching from the parenthesis keeps a '+' in the binary's path from being taken for the start
  // of the offset.
  auto plus = s.find('+', open == std::string::npos ? 0 : open);
  auto close = s.find(')', open == std::string::npos ? 0 : open);
  std::string function;
  std::string offset;
  if (open != std::string::npos && close != std::string::npos) {
    auto name_end = plus != std::string::npos && plus < close ? plus : close;
    std::string mangled = s.substr(open + 1, name_end - open - 1);
    if (name_end < close) offset = s.substr(name_end, close - name_end);
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
    function = status == 0 && demangled ? demangled.get() : mangled;
  }
  std::string binary = open != std::string::npos ? s.substr(0, open) : s;
  // A frame without a symbol name, such as "app(+0x1f) [0x4011d6]", arrives here with an empty
  // name but still keeps "app" and "+0x1f".
  if (function.empty()) function = "??";
  return function + "\n\t" + binary + offset + "\n";
}

}  // namespace

std::string CallTrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  // The strings live in the same allocation as the array, so one free releases both.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
  std::string trace = "main thread [running]:\n";
  // Frame 0 is CallTrace itself.
  for (int i = 1; i < n; ++i)
    trace += symbols ? DescribeFrame(symbols.get()[i]) : std::string("??\n");
  return trace;
}

void Panic(const Error& error) {
  WriteWhole(STDERR_FILENO, PanicText(error, CallTrace()));
  // _Exit runs no destructors or atexit handlers, so the text has to be written before it.
  std::_Exit(2);
}

void Panic(const Error& error, Output& out, const Note& note) {
  out.Err(PanicText(error, CallTrace()), note);
  std::_Exit(2);
}

}  // namespace base
