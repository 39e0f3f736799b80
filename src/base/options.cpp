/*
 * Defines the single instances of the process-wide command-line values.
 */
#include "base/options.hpp"

#include "base/build.hpp"

namespace ferrulink {

Options gOptions;
std::string gArgv0;

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_MAIN)
