// --help end to end: the usage screen with the executable's real directory,
// and without one when the program cannot be found by its argument zero.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/process.hpp"
#include "support/usage_screen.hpp"

namespace ferrulink::test {
namespace {

namespace fs = std::filesystem;

// Runs program with argument zero argv0, through bash so that a bare
// program name is searched on the child's PATH.
Outcome runProgram(const std::string& argv0, const std::string& program, const std::string& option,
                   const std::string& mono, const TempDir& dir, const std::string& path) {
  Command c;
  c.argv = {"/bin/bash", "-c", "exec -a \"$0\" \"$1\" \"${@:2}\"", argv0, program, option};
  if (!mono.empty()) c.argv.push_back(mono);
  c.env = CleanEnv(dir.path());
  c.env.back() = "PATH=" + path;
  c.cwd = dir.path();
  c.stdinNull = true;
  return Run(c);
}

TEST(Usage, ScreenByteForByte) {
  TempDir dir;
  const std::string bin = fs::path(ProgramPath()).parent_path().string();
  const std::string copyDir = dir / "a%sb%d%%";
  fs::create_directory(copyDir);
  fs::copy_file(ProgramPath(), copyDir + "/ferrulink");
  struct Case {
    const char* name;
    std::string argv0, program, path, dirLine;
  };
  const Case cases[] = {
      {"found through PATH", "ferrulink", "ferrulink", bin + ":/usr/bin:/bin", ExecDirLine(bin)},
      {"percent signs in the directory", copyDir + "/ferrulink", copyDir + "/ferrulink", "/usr/bin:/bin",
       ExecDirLine(copyDir)},
      {"bare name not on PATH", "ferrulink-not-on-path", ProgramPath(), "/usr/bin:/bin", kUnknownExecDirLine},
      {"path naming no file", dir / "gone/ferrulink", ProgramPath(), "/usr/bin:/bin", kUnknownExecDirLine},
  };
  for (const Case& c : cases) {
    // --mono changes the version line only.
    for (std::string mono : {"", "--mono"}) {
      SCOPED_TRACE(std::string(c.name) + " " + mono);
      Outcome version = runProgram(c.argv0, c.program, "--version", mono, dir, c.path);
      Outcome help = runProgram(c.argv0, c.program, "--help", mono, dir, c.path);
      ASSERT_EQ(version.exitCode, 0) << version.err;
      ASSERT_EQ(help.exitCode, 0) << help.err;
      ASSERT_FALSE(version.out.empty());
      // --help writes what --version writes, with the screen before the
      // final line feed.
      std::string prefix = version.out.substr(0, version.out.size() - 1);
      EXPECT_EQ(help.out, prefix + UsageScreen(c.dirLine) + "\n");
      EXPECT_EQ(help.err, "");
    }
  }
}

}  // namespace
}  // namespace ferrulink::test
