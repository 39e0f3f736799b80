#include "launcher/usage.hpp"

#include <initializer_list>
#include <string>

#include "base/build.hpp"
#include "config/discovery.hpp"
#include "console/status.hpp"
#include "launcher/option_parser.hpp"

namespace ferrulink {
namespace {

constexpr std::string_view kBanner = "\033[0;34;1mferrulink\033[0m";

std::string option(std::string_view name) { return "\033[31m" + std::string(name) + "\033[0m"; }

std::string configLabel() { return option("--config") + "\033[38;5;28m=\033[0m<\033[35mCONFIG_FILE\033[0m>"; }

std::string optionLine(std::string_view label) { return "   " + std::string(label) + "\n"; }

// Each label gets a leading space, so the result can follow a heading's first part directly:
// labels a and b give " [a] [b]", and an empty list gives an empty string.
std::string bracketed(std::initializer_list<std::string> labels) {
  std::string out;
  for (const std::string& label : labels) out += " [" + label + "]";
  return out;
}

// Bold covers just the number, because kBanner starts and ends with a reset; bare and rest must
// therefore bring their own colours, and rest its own leading space.
std::string heading(std::string_view number, std::string_view bare, std::string_view rest) {
  return "\033[1m" + std::string(number) + ". " + std::string(kBanner) + " " + std::string(bare) +
         std::string(rest) + "\n\n";
}

}  // namespace

// Both branches print the same words and differ only in the escapes, so a change of wording has to
// be made in each.
void showVersion() {
  std::string n = std::to_string(BuildNumber());
  if (gOptions.Mono) {
    WriteOut("\nFerruLink (version " + std::string(kVersion) + ", build " + n + ")\n");
  } else {
    WriteOut("\n\033[38;5;13;1mFerruLink \033[0m(version \033[38;5;27m" + std::string(kVersion) +
             "\033[0m, build \033[38;5;33m" + n + "\033[0m)\n");
  }
}

// When execDirKnown is false, execDir is ignored and the entry describes the place in words;
// otherwise "/opt/x" is shown as "/opt/x/ferrulink.json".
std::string UsageText(const std::string& execDir, bool execDirKnown) {
  // The directory is spliced in as it is: a "%" in it is no conversion.
  std::string execLine =
      execDirKnown ? "      - \033[38;5;27m" + execDir +
                         "/ferrulink.json\033[0m\n        (directory where the command is located)\n"
                   : "      - \033[38;5;27mferrulink.json\033[0m in the directory where the command "
                     "is located\n";
  // Listed in the order in which readConfig tries them.
  std::string defaults =
      "     Specify a configuration file. By default, it uses the following files in order:\n"
      "      - \033[38;5;27m~/ferrulink.json\033[0m\n" +
      execLine + "      - \033[38;5;27m/etc/ferrulink/config.json\033[0m\n\n";
  // config and mono are made once because several sections repeat them; mono and defaults already
  // end in a blank line, so nothing is added after them.
  const std::string config = configLabel();
  const std::string mono = optionLine(option("--mono")) + "     Disable to colorize the output.\n\n";

  std::string s = "\033[1mUsage:\033[0m\n\n";
  s += heading(
      "1", config,
      bracketed({option("--mono"), option("--foreground"), option("--show-pid"), option("--daemon")}));
  s += "   Run as daemon service.\n\n";
  s += optionLine(config) + defaults;
  s += optionLine(option("--foreground")) + "     Running in the foreground, don't create fork process.\n\n";
  s += optionLine(option("--show-pid")) + "     Display process ID.\n\n";
  s += mono;
  s += optionLine(option("--daemon")) +
       "     Create fork process with configured user and group (internal used).\n\n";

  s += heading("2", option("--showcfg"), bracketed({config, option("--passphrase"), option("--mono")}));
  s += "   Display current configuration.\n\n";
  s += optionLine(option("--showcfg")) + "     Show current configuration.\n\n";
  s += optionLine(config) + defaults;
  s += optionLine(option("--passphrase")) +
       "     Whether to display pass phrase when displaying configuration.\n\n";
  s += mono;

  s += heading("3", option("--help"), "");
  s += "   Display usage.\n\n";
  s += optionLine(option("--help")) + "     Display the usage.\n\n";

  s += heading("4", option("--version"), bracketed({option("--mono")}));
  s += "   Display version information.\n\n";
  s += optionLine(option("--version")) + "      Display version information.\n\n";
  s += mono;
  return s;
}

// Always colored: --mono does not apply to the usage screen.
void showUsage() {
  // A failed lookup is not reported: the empty string only fills the argument, and the false flag
  // selects the wording without a path.
  Result<std::string> dir = ExecDir();
  WriteOut(UsageText(dir.ok() ? dir.value() : std::string(), dir.ok()));
}

}  // namespace ferrulink

FERRULINK_REVISION(FERRULINK_REV_USAGE)
