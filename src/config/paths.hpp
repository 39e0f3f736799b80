// Lexical path helpers and whole-file reads shared by the configuration code.
#pragma once

#include <string>
#include <string_view>

#include "console/error.hpp"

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
bool HasPrefix(std::string_view s, std::string_view prefix);

// Unicode-agnostic trims: ASCII white space (and, for TrimSpace, the
// Latin-1/Unicode spaces encoded in UTF-8).
std::string_view TrimSpace(std::string_view s);
std::string ToLowerAscii(std::string_view s);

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
