// One line from standard input, with terminal echo off while it is typed.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ferrulink {

struct PasswordResult {
  std::string text;  // trimmed
  Err err;
};

// Writes prompt to writerFd, reads a line, then always writes "\n" there.
PasswordResult GetPassword(std::string_view prompt, int writerFd);

}  // namespace ferrulink
