/*
 * Compares UsageText with whole expected screens that differ in the line about the executable
 * directory.
 */
#include "launcher/usage.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/usage_screen.hpp"

namespace ferrulink {
namespace {

using test::ExecDirLine;
using test::UsageScreen;

TEST(UsageText, BothFormsOfTheExecutableDirectoryLine) {
  // One path holds %s and %d, so using it as a format string would change the screen.
  struct Case {
    const char* name;
    std::string dir;
    bool known;
    std::string line;
  } cases[] = {
      {"known", "/opt/bin", true, ExecDirLine("/opt/bin")},
      {"percent signs stay", "/tmp/a%sb%d%%", true, ExecDirLine("/tmp/a%sb%d%%")},
      {"unknown", "", false, test::kUnknownExecDirLine},
  };
  for (const Case& c : cases) EXPECT_EQ(UsageText(c.dir, c.known), UsageScreen(c.line)) << c.name;
}

}  // namespace
}  // namespace ferrulink
