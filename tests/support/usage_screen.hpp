// The usage screen as a user sees it, transcribed piece by piece, for the
// unit and the end-to-end tests of --help.
#pragma once

#include <string>

namespace ferrulink::test {

// The executable-directory line when the directory is known, and when not.
inline std::string ExecDirLine(const std::string& dir) {
  return "      - \033[38;5;27m" + dir +
         "/ferrulink.json\033[0m\n        (directory where the command is located)\n";
}
inline const std::string kUnknownExecDirLine =
    "      - \033[38;5;27mferrulink.json\033[0m in the directory where the command is located\n";

// The whole screen with dirLine as the executable-directory line of both
// default-location blocks, which list the places in the order searched.
inline std::string UsageScreen(const std::string& dirLine) {
  const std::string defaults =
      "     Specify a configuration file. By default, it uses the following files in order:\n"
      "      - \033[38;5;27m~/ferrulink.json\033[0m\n" +
      dirLine + "      - \033[38;5;27m/etc/ferrulink/config.json\033[0m\n\n";
  return "\033[1mUsage:\033[0m\n\n"
         "\033[1m1. \033[0;34;1mferrulink\033[0m "
         "\033[31m--config\033[0m\033[38;5;28m=\033[0m<\033[35mCONFIG_FILE\033[0m>"
         " [\033[31m--mono\033[0m] [\033[31m--foreground\033[0m] [\033[31m--show-pid\033[0m] "
         "[\033[31m--daemon\033[0m]\n\n"
         "   Run as daemon service.\n\n"
         "   \033[31m--config\033[0m\033[38;5;28m=\033[0m<\033[35mCONFIG_FILE\033[0m>\n" +
         defaults +
         "   \033[31m--foreground\033[0m\n"
         "     Running in the foreground, don't create fork process.\n\n"
         "   \033[31m--show-pid\033[0m\n"
         "     Display process ID.\n\n"
         "   \033[31m--mono\033[0m\n"
         "     Disable to colorize the output.\n\n"
         "   \033[31m--daemon\033[0m\n"
         "     Create fork process with configured user and group (internal used).\n\n"
         "\033[1m2. \033[0;34;1mferrulink\033[0m \033[31m--showcfg\033[0m"
         " [\033[31m--config\033[0m\033[38;5;28m=\033[0m<\033[35mCONFIG_FILE\033[0m>] "
         "[\033[31m--passphrase\033[0m]"
         " [\033[31m--mono\033[0m]\n\n"
         "   Display current configuration.\n\n"
         "   \033[31m--showcfg\033[0m\n"
         "     Show current configuration.\n\n"
         "   \033[31m--config\033[0m\033[38;5;28m=\033[0m<\033[35mCONFIG_FILE\033[0m>\n" +
         defaults +
         "   \033[31m--passphrase\033[0m\n"
         "     Whether to display pass phrase when displaying configuration.\n\n"
         "   \033[31m--mono\033[0m\n"
         "     Disable to colorize the output.\n\n"
         "\033[1m3. \033[0;34;1mferrulink\033[0m \033[31m--help\033[0m\n\n"
         "   Display usage.\n\n"
         "   \033[31m--help\033[0m\n"
         "     Display the usage.\n\n"
         "\033[1m4. \033[0;34;1mferrulink\033[0m \033[31m--version\033[0m [\033[31m--mono\033[0m]\n\n"
         "   Display version information.\n\n"
         "   \033[31m--version\033[0m\n"
         "      Display version information.\n\n"
         "   \033[31m--mono\033[0m\n"
         "     Disable to colorize the output.\n\n";
}

}  // namespace ferrulink::test
