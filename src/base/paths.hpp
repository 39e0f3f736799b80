// Lexical path helpers, file status and whole-file reads, the search path.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ferrulink {

// Lexical cleaning: repeated "/" collapse, "." drops, ".." removes the
// element before it, no trailing "/"; "" becomes ".".
std::string CleanPath(std::string_view path);
// a + "/" + b, cleaned; an empty a leaves b (cleaned).
std::string JoinPath(std::string_view a, std::string_view b);
// Everything before the last "/", cleaned; "." without a "/".
std::string DirPath(std::string_view path);
// Absolute against the working directory, cleaned.
Result<std::string> AbsPath(std::string_view path);

// stat(2) of a path: errno kept in the error (ENOENT tells "does not exist").
struct FileStatus {
  bool isDir = false;
  bool isCharDevice = false;
};
Result<FileStatus> StatPath(const std::string& path);
Result<std::string> ReadWholeFile(const std::string& path);

// A configuration path naming an inherited descriptor ("/dev/fd/N", how the
// background process receives its configuration): N, or -1. Such a path is
// read from the descriptor itself, never opened again.
int InheritedConfigFd(std::string_view path);
// Reads descriptor fd to its end and closes it.
Result<std::string> ReadWholeFd(int fd, const std::string& name);

// A command found on PATH, or the error of the search ("exec: \"x\": ...").
Result<std::string> LookPath(std::string_view name);

}  // namespace ferrulink
