#include "launcher/usage.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ferrulink {
namespace {

// The screen transcribed piece by piece; @DIR@ stands for the
// executable-directory line.
const std::string kScreen =
    "\033[1mUsage:\033[0m\n\n"
    "\033[1m1. \033[0;34;1mferrulink\033[0m \033[31m--config\033[0m\033[38;5;28m=\033[0m<\033[35mCONFIG_FILE\033[0m>"
    " [\033[31m--mono\033[0m] [\033[31m--foreground\033[0m] [\033[31m--show-pid\033[0m] [\033[31m--daemon\033[0m]\n\n"
    "   Run as daemon service.\n\n"
    "   \033[31m--config\033[0m\033[38;5;28m=\033[0m<\033[35mCONFIG_FILE\033[0m>\n"
    "     Specify a configuration file. By default, it uses the following files in order:\n"
    "@DIR@"
    "      - \033[38;5;27m~/ferrulink.json\033[0m\n"
    "      - \033[38;5;27m/etc/ferrulink/config.json\033[0m\n\n"
    "   \033[31m--foreground\033[0m\n"
    "     Running in the foreground, don't create fork process.\n\n"
    "   \033[31m--show-pid\033[0m\n"
    "     Display process ID.\n\n"
    "   \033[31m--mono\033[0m\n"
    "     Disable to colorize the output.\n\n"
    "   \033[31m--daemon\033[0m\n"
    "     Create fork process with configured user and group (internal used).\n\n"
    "\033[1m2. \033[0;34;1mferrulink\033[0m \033[31m--showcfg\033[0m"
    " [\033[31m--config\033[0m\033[38;5;28m=\033[0m<\033[35mCONFIG_FILE\033[0m>] [\033[31m--passphrase\033[0m]"
    " [\033[31m--mono\033[0m]\n\n"
    "   Display current configuration.\n\n"
    "   \033[31m--showcfg\033[0m\n"
    "     Show current configuration.\n\n"
    "   \033[31m--config\033[0m\033[38;5;28m=\033[0m<\033[35mCONFIG_FILE\033[0m>\n"
    "     Specify a configuration file. By default, it uses the following files in order:\n"
    "@DIR@"
    "      - \033[38;5;27m~/ferrulink.json\033[0m\n"
    "      - \033[38;5;27m/etc/ferrulink/config.json\033[0m\n\n"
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

std::string screenWith(const std::string& dirLine) {
  std::string s = kScreen;
  for (size_t at; (at = s.find("@DIR@")) != std::string::npos;) s.replace(at, 5, dirLine);
  return s;
}

TEST(UsageText, BothFormsOfTheExecutableDirectoryLine) {
  struct Case {
    const char* name;
    std::string dir;
    bool known;
    std::string line;
  } cases[] = {
      {"known", "/opt/bin", true,
       "      - \033[38;5;27m/opt/bin/ferrulink.json\033[0m\n        (directory where the command is located)\n"},
      {"percent signs stay", "/tmp/a%sb%d%%", true,
       "      - \033[38;5;27m/tmp/a%sb%d%%/ferrulink.json\033[0m\n        (directory where the command is located)\n"},
      {"unknown", "", false,
       "      - \033[38;5;27mferrulink.json\033[0m in the directory where the command is located\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(UsageText(c.dir, c.known), screenWith(c.line)) << c.name;
}

}  // namespace
}  // namespace ferrulink
