// The command-line option parser.
#pragma once

#include <string>
#include <vector>

#include "base/options.hpp"

namespace ferrulink {

// What parsing a command line came to. On an error or -h the parser's own
// report (for standard error) is in report and the process must end with
// exitCode.
struct ParseOutcome {
  Options options;
  bool stop = false;
  int exitCode = 0;
  std::string report;
};

// args excludes the program name; program is used in "Usage of %s:".
ParseOutcome ParseOptions(const std::string& program, const std::vector<std::string>& args);

}  // namespace ferrulink
