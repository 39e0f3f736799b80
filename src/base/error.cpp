/*
 * Builds the error value for a failed system call from a prefix, strerror's text and the errno
 * itself.
 */
#include "base/error.hpp"

#include <cstring>

#include "base/build.hpp"

namespace ferrulink {

Error SysError(std::string_view what, int errnum) {
  std::string text(what);
  if (!text.empty()) text += ": ";
  text += std::strerror(errnum);
  return Error{std::move(text), errnum};
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_COMMON)
