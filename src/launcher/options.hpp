// Command-line options: process-wide, set once before any run mode begins.
#pragma once

#include <string>
#include <vector>

namespace ferrulink {

struct Options {
  bool Foreground = false;
  bool Daemon = false;
  bool ShowPid = false;
  bool ShowCfg = false;
  bool Passphrase = false;
  bool Help = false;
  bool Version = false;
  bool Mono = false;
  std::string Config;
};

extern Options gOptions;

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
