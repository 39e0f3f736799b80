// Comment, include and continuation lines on top of JSON, joined into one
// line with every junction between lines checked.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace ferrulink {

// path names the file for messages and is the base of relative includes.
Result<std::string> PreprocessJson(std::string_view text, const std::string& path);

// The junction check between the gathered text and a new segment.
Err checkJsonError(std::string_view gathered, std::string_view segment, const std::string& path, int line);

}  // namespace ferrulink
