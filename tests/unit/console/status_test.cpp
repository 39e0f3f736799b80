#include "console/status.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/build.hpp"

namespace ferrulink {
namespace {

struct StatusCase {
  const char* name;
  bool exitFlag;
  int code;
  bool mono;
  const char* format;
  std::vector<Arg> args;
  std::optional<std::string> error;
  std::string expected;
};

std::string render(const StatusCase& c) {
  Error e{c.error.value_or(""), 0};
  // initializer_list cannot be built from a vector; cover up to three args.
  const auto& a = c.args;
  const Error* ep = c.error ? &e : nullptr;
  switch (a.size()) {
    case 0: return StatusText(c.exitFlag, c.code, c.mono, c.format, {}, ep);
    case 1: return StatusText(c.exitFlag, c.code, c.mono, c.format, {a[0]}, ep);
    case 2: return StatusText(c.exitFlag, c.code, c.mono, c.format, {a[0], a[1]}, ep);
    default: return StatusText(c.exitFlag, c.code, c.mono, c.format, {a[0], a[1], a[2]}, ep);
  }
}

TEST(StatusText, BytesOfEveryForm) {
  const std::string esc = "\033";
  std::vector<StatusCase> cases = {
      {"mono success", false, 0, true, "Start successfully.", {}, {}, "SUCCESS: Start successfully.\n"},
      {"mono warning with text", false, -1, true, "Failed to start tunnel: %s.", {"<a:1 -> b:2>"}, {},
       "WARNING: Failed to start tunnel: <a:1 -> b:2>.\n"},
      {"mono fatal", true, 2, true, "Cannot find configuration file.", {}, {},
       "ABORTED: Cannot find configuration file.\n"},
      {"mono error line", false, -1, true, "Failed to read CA certificate file: %s.", {"ca.pem"},
       std::string("open ca.pem: No such file or directory"),
       "WARNING: Failed to read CA certificate file: ca.pem.\n         Error: open ca.pem: No such "
       "file or directory.\n"},
      {"percent signs in the error text stay literal", false, -1, true, "X %s.", {"a"},
       std::string("100%d %s"), "WARNING: X a.\n         Error: 100%d %s.\n"},
      {"colored warning (the worked example)", false, -1, false,
       "Falied to load CA certificate file: %s.", {"ca.pem"}, {},
       esc + "[38;5;166;1mWARNING: " + esc + "[0;38;5;208mFalied to load CA certificate file: " + esc +
           "[38;5;32mca.pem" + esc + "[38;5;208m." + esc + "[0m\n"},
      {"colored without placeholders", true, 1, false, "Plain.", {}, {},
       esc + "[38;5;124;1mABORTED: " + esc + "[0;38;5;9mPlain." + esc + "[0m\n"},
      {"colored success", false, 0, false, "Start successfully.", {}, {},
       esc + "[38;5;22;1mSUCCESS: " + esc + "[0;38;5;28mStart successfully." + esc + "[0m\n"},
      {"colored two texts and a number", false, -1, false, "%d:%s - %s", {3, "x", "y"}, {},
       esc + "[38;5;166;1mWARNING: " + esc + "[0;38;5;208m" + esc + "[38;5;36m3" + esc +
           "[38;5;208m:" + esc + "[38;5;32mx" + esc + "[38;5;208m - " + esc + "[38;5;32my" + esc +
           "[38;5;208m" + esc + "[0m\n"},
      {"colored error line", true, 3, false, "Failed: %s.", {"f"}, std::string("50% %s"),
       esc + "[38;5;124;1mABORTED: " + esc + "[0;38;5;9mFailed: " + esc + "[38;5;32mf" + esc +
           "[38;5;9m." + esc + "[0m\n         " + esc + "[38;5;1;1mError: " + esc + "[0m" + esc +
           "[38;5;196m50% %s" + esc + "[38;5;196m." + esc + "[0m\n"},
      {"exit flag with code 0 is a success", true, 0, true, "Done.", {}, {}, "SUCCESS: Done.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c), c.expected) << c.name;
}

TEST(FormatArgs, FillsAndReportsMismatches) {
  EXPECT_EQ(FormatArgs("%s:%d", {"a", -5}), "a:-5");
  EXPECT_EQ(FormatArgs("100%% %s", {"x"}), "100% x");
  EXPECT_EQ(FormatArgs("%5d|%-3s|", {42, "a"}), "   42|a  |");
  EXPECT_EQ(FormatArgs("%s %s", {"a"}), "a %!s(MISSING)");
  EXPECT_EQ(FormatArgs("%d", {"a"}), "%!d(string=a)");
  EXPECT_EQ(FormatArgs("x", {1}), "x%!(EXTRA int=1)");
  std::string big(2000, 'z');
  EXPECT_EQ(FormatArgs("<%s>", {big}), "<" + big + ">");
}

TEST(CheckError, NoErrorPrintsNothingEvenWhenFatal) {
  EXPECT_FALSE(CheckError(std::nullopt, true, 4, true, "never"));
}

// A message that ends the process is the last on standard error, whatever
// other threads report at that moment.
TEST(OutputError, FatalMessageIsTheLastLine) {
  const std::string busy = StatusText(false, -1, true, "busy", {});
  const std::string fatal = StatusText(true, 4, true, "end", {});
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(fds[1], STDERR_FILENO);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, STDOUT_FILENO);
      close(fds[0]);
      std::atomic<bool> started{false};
      std::thread([&started] {
        for (int i = 0; i < 20000; ++i) {
          OutputError(false, -1, true, "busy");
          started = true;
        }
      }).detach();
      while (!started) sched_yield();
      OutputError(true, 4, true, "end");
    }
    close(fds[1]);
    std::string err;
    char chunk[65536];
    for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) err.append(chunk, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4);
    ASSERT_GE(err.size(), fatal.size());
    EXPECT_EQ(err.substr(err.size() - fatal.size()), fatal);
    EXPECT_EQ((err.size() - fatal.size()) % busy.size(), 0u) << "a message cut in two";
  }
}

TEST(Build, StampsFoldToTheLargestRevision) {
  EXPECT_EQ(BuildNumber(), 6137);
  GetBuild("no colon 99999");
  GetBuild("$Rev:    $");
  GetBuild("$Rev:$");
  EXPECT_EQ(BuildNumber(), 6137);
  EXPECT_EQ(AtoiDef("12", 0), 12);
  EXPECT_EQ(AtoiDef("-7", 0), -7);
  EXPECT_EQ(AtoiDef("+7", 0), 7);
  EXPECT_EQ(AtoiDef("7x", -1), -1);
  EXPECT_EQ(AtoiDef("", -1), -1);
  EXPECT_EQ(AtoiDef("99999999999", -1), -1);
}

}  // namespace
}  // namespace ferrulink
