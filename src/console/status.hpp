// Labelled status messages on standard error and the exit-code convention.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"

namespace ferrulink {

// One argument of a message format: %s takes a text, %d an integer.
struct Arg {
  Arg(std::string_view s) : isText(true), text(s) {}
  Arg(const char* s) : isText(true), text(s) {}
  Arg(const std::string& s) : isText(true), text(s) {}
  template <class I, std::enable_if_t<std::is_integral_v<I>, int> = 0>
  Arg(I i) : isText(false), number(static_cast<long long>(i)) {}

  bool isText;
  std::string text;
  long long number = 0;
};

using Args = std::initializer_list<Arg>;

// Prints a status message; with exitFlag on, writes "\n" to standard output
// and ends the process with code, from any thread. Code 0 is SUCCESS.
// Before StartStatusWriter the message is written before this returns;
// afterwards it is handed to the writer thread (see there).
void OutputError(bool exitFlag, int32_t code, bool mono, std::string_view format, Args args = {});

// Reports err (if any) like OutputError, with the error's text on a second
// line. Returns true when there was an error.
bool CheckError(const Err& err, bool exitFlag, int32_t code, bool mono, std::string_view format,
                Args args = {});

// The same with the intent in the name, so that no call site passes a bare
// (false, -1) and the compiler knows which calls end the process: a
// warning (code -1, the process goes on), a SUCCESS line (code 0), and a
// fatal message that ends the process with code (FatalIf: only when err
// holds an error).
inline void Warn(bool mono, std::string_view format, Args args = {}) {
  OutputError(false, -1, mono, format, args);
}
inline bool Warn(const Err& err, bool mono, std::string_view format, Args args = {}) {
  return CheckError(err, false, -1, mono, format, args);
}
inline void Succeed(bool mono, std::string_view format, Args args = {}) {
  OutputError(false, 0, mono, format, args);
}
[[noreturn]] void Fatal(int32_t code, bool mono, std::string_view format, Args args = {});
void FatalIf(const Err& err, int32_t code, bool mono, std::string_view format, Args args = {});

// The exact bytes OutputError/CheckError write to standard error.
std::string StatusText(bool exitFlag, int32_t code, bool mono, std::string_view format, Args args,
                       const Error* err = nullptr);

// printf-style filling of %s, %d and %v (the only conversions the program
// uses); any other conversion is passed to snprintf.
std::string FormatArgs(std::string_view format, Args args);

// Whole writes to standard output and error, unbuffered, so nothing is lost
// when the process ends with _exit.
void WriteOut(std::string_view bytes);
void WriteErr(std::string_view bytes);
void WriteFd(int fd, std::string_view bytes);

// Ends the process at once: no static destructors run while other threads
// may still be using the objects they would destroy.
[[noreturn]] void ExitProcess(int code);

// Writes the closing "\n" to standard output and ends the process with code;
// no status message of another thread comes after it.
[[noreturn]] void EndProcess(int code);

// From now on a thread of its own writes the status messages, so that no
// caller waits on a standard error that nobody reads. Called once by the
// service before its other threads start; until then every message is
// written by its caller, in order with standard output. A message keeps its
// bytes and its single write. Warnings that find kStatusQueueBytes already
// waiting are dropped and counted, and the count is reported (kDroppedFormat)
// as soon as there is room again. A fatal message waits up to kFatalWait for
// the writer to write it last, EndProcess up to kShutdownWait for the
// messages still waiting; then the process ends, written or not.
void StartStatusWriter();

// Warnings dropped so far, reported or not (for the metrics).
uint64_t WarningsDropped();

inline constexpr std::string_view kDroppedFormat =
    "Warnings dropped because standard error could not keep up: %d.";
inline constexpr size_t kStatusQueueBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds kFatalWait{1000};
inline constexpr std::chrono::milliseconds kShutdownWait{200};

}  // namespace ferrulink
