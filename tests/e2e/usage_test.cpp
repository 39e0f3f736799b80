// --help end to end: the usage screen with the executable's real directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "launcher/usage.hpp"
#include "support/process.hpp"

namespace ferrulink::test {
namespace {

namespace fs = std::filesystem;

Outcome runProgram(const std::string& program, const std::string& options, const TempDir& dir,
                   const std::string& path) {
  Command c;
  // Through a shell so that a bare name is searched on the child's PATH.
  c.argv = {"/bin/sh", "-c", "exec " + program + " " + options};
  c.env = CleanEnv(dir.path());
  c.env.back() = "PATH=" + path;
  c.cwd = dir.path();
  return Run(c);
}

// --help writes what --version writes, but the usage screen in place of the
// final line feed; with --mono only the version line changes.
void expectScreen(const std::string& program, const std::string& execDir, const TempDir& dir,
                  const std::string& path) {
  for (std::string mono : {"", "--mono"}) {
    Outcome version = runProgram(program, "--version " + mono, dir, path);
    Outcome help = runProgram(program, "--help " + mono, dir, path);
    ASSERT_EQ(version.exitCode, 0) << version.err;
    ASSERT_EQ(help.exitCode, 0) << help.err;
    ASSERT_FALSE(version.out.empty());
    std::string prefix = version.out.substr(0, version.out.size() - 1);
    EXPECT_EQ(help.out, prefix + UsageText(execDir, true) + "\n") << program << " " << mono;
    EXPECT_EQ(help.err, "");
  }
}

TEST(Usage, FoundThroughPath) {
  TempDir dir;
  std::string bin = fs::path(ProgramPath()).parent_path().string();
  expectScreen("ferrulink", bin, dir, bin + ":/usr/bin:/bin");
}

TEST(Usage, CopiedIntoADirectoryWithPercentSigns) {
  TempDir dir;
  std::string copyDir = dir / "a%sb%d%%";
  fs::create_directory(copyDir);
  fs::copy_file(ProgramPath(), copyDir + "/ferrulink");
  expectScreen("'" + copyDir + "/ferrulink'", copyDir, dir, "/usr/bin:/bin");
}

}  // namespace
}  // namespace ferrulink::test
