// The command line, the version line and the search for the configuration
// file, seen from outside: the built program run with HOME and TMPDIR in a
// temporary directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "support/process.hpp"

namespace ferrulink::test {
namespace {

// Runs the built program with many argument lists and compares exit code, standard output and
// standard error with exact text. The CommandLine tests walk tables of cases through run(), which
// starts the program with a clean environment built from a temporary directory. The Discovery
// tests work on a fixture that puts a copy of the program and a home directory under one root, so
// that files placed there decide which ferrulink.json is found. The expected messages are shared
// constants, completed with paths at run time.
const std::string kMonoVersion = "\nFerruLink (version 1.1, build 6137)\n";
// Without its escape sequences this reads the same as kMonoVersion, so a new version or build
// number has to be changed in both.
const std::string kColorVersion =
    "\n\033[38;5;13;1mFerruLink \033[0m(version \033[38;5;27m1.1\033[0m, build "
    "\033[38;5;33m6137\033[0m)\n";
// Kept without a line feed because the colour form puts its reset sequence between the text and
// the line feed.
const std::string kExclusive =
    "Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive.";
const std::string kValidConfig = "{\"tunnels\": []}\n";
// A missing comma between two lines.
const std::string kBrokenConfig = "{\n  \"user\": \"nobody\"\n  \"group\": \"nogroup\"\n}\n";
// Lies outside the temporary directory, so the tests neither create nor hide it; they can only ask
// whether it exists.
const std::string kSystemPlace = "/etc/ferrulink/config.json";

// Brackets keep argument boundaries visible in failure output: {"--mono", "false"} gives
// [--mono][false].
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a + "]";
  return s;
}

// The program becomes argv[0] as given, which lets a caller vary how it is named; args follow it
// unchanged.
Outcome run(const std::string& envDir, std::vector<std::string> args,
            const std::string& program = ProgramPath(), const std::string& cwd = "") {
  Command c;
  c.argv = {program};
  c.argv.insert(c.argv.end(), args.begin(), args.end());
  c.env = CleanEnv(envDir);
  c.cwd = cwd;
  c.stdinNull = true;
  return Run(c);
}

TEST(CommandLine, VersionLine) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The rows also fix the switch syntax: one or two dashes, an optional value after "=", and the
  // last setting wins. "--mono --mono=False" therefore gives colour, and "--help --help=false"
  // leaves version as the only mode.
  const Case cases[] = {
      {{"--version", "--mono"}, kMonoVersion + "\n\n"},
      {{"-version", "-mono=T"}, kMonoVersion + "\n\n"},
      {{"--version"}, kColorVersion + "\n\n"},
      {{"--mono=0", "--version"}, kColorVersion + "\n\n"},
      {{"--mono", "--mono=False", "--version"}, kColorVersion + "\n\n"},
      // The configuration is not read in version mode.
      {{"--version", "--mono", "--config=missing.json"}, kMonoVersion + "\n\n"},
      {{"--help", "--help=false", "--version", "--mono"}, kMonoVersion + "\n\n"},
      // A word after a switch ends the options; what follows is ignored.
      {{"--version", "--mono", "false", "--bogus"}, kMonoVersion + "\n\n"},
      {{"--version", "--mono", "--", "--help"}, kMonoVersion + "\n\n"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    Outcome o = run(dir.path(), c.args);
    EXPECT_EQ(o.exitCode, 0) << joined(c.args) << "\n" << o.err;
    EXPECT_EQ(o.out, c.out) << joined(c.args);
    EXPECT_EQ(o.err, "") << joined(c.args);
  }
}

TEST(CommandLine, ModesAreMutuallyExclusive) {
  struct Case {
    std::vector<std::string> args;
    bool mono;
  };
  // The row with missing.json expects the exclusivity message, not a read failure, so the modes
  // must be checked before the configuration is read.
  const Case cases[] = {
      {{"--help", "--version", "--mono"}, true},
      {{"--daemon", "--foreground", "--mono", "--config=missing.json"}, true},
      {{"-showcfg=1", "-version=true", "-mono"}, true},
      {{"--foreground", "--daemon", "--showcfg", "--help", "--version"}, false},
  };
  TempDir dir;
  for (const auto& [args, mono] : cases) {
    Outcome o = run(dir.path(), args);
    EXPECT_EQ(o.exitCode, 1) << joined(args);
    EXPECT_EQ(o.out, "\n") << joined(args);
    if (mono) {
      EXPECT_EQ(o.err, "ABORTED: " + kExclusive + "\n") << joined(args);
    } else {
      EXPECT_EQ(o.err, "\033[38;5;124;1mABORTED: \033[0;38;5;9m" + kExclusive + "\033[0m\n");
    }
  }
}

TEST(CommandLine, OptionErrorsPrintTheListing) {
  struct Case {
    std::vector<std::string> args;
    // Holds only the first line of standard error; the option listing is appended when comparing.
    std::string line;  // empty: -h, the listing alone
    int exitCode;
  };
  // An unknown option is reported with one dash however it was typed (--nope becomes -nope), while
  // a syntax error repeats the argument as typed. In the last row parsing stops at --h, so --bogus
  // is never reported.
  const Case cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope", 2},
      {{"--version", "--mono", "-x=1"}, "flag provided but not defined: -x", 2},
      {{"---x"}, "bad flag syntax: ---x", 2},
      {{"-=x"}, "bad flag syntax: -=x", 2},
      {{"--mono", "--config"}, "flag needs an argument: -config", 2},
      {{"-mono="}, "invalid boolean value \"\" for -mono: parse error", 2},
      {{"--help=\"x\""}, "invalid boolean value \"\\\"x\\\"\" for -help: parse error", 2},
      {{"-h"}, "", 0},
      {{"--version", "--h", "--bogus"}, "", 0},
  };
  TempDir dir;
  // The listing names the program as it was started, here ProgramPath(), the default argv[0] of
  // run().
  const std::string usage = "Usage of " + ProgramPath() + ":\n" + kOptionListing;
  for (const Case& c : cases) {
    Outcome o = run(dir.path(), c.args);
    EXPECT_EQ(o.exitCode, c.exitCode) << joined(c.args);
    EXPECT_EQ(o.out, "") << joined(c.args);
    EXPECT_EQ(o.err, (c.line.empty() ? "" : c.line + "\n") + usage) << joined(c.args);
  }
}

// A home directory and a directory holding a copy of the program, both in
// one temporary directory that is also the working directory.
class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(root.path() + "/home");
    std::filesystem::create_directories(root.path() + "/bin");
    // A copy lets a test put ferrulink.json beside the program without touching the build
    // directory. copy_file fails if the target exists, which holds off here because each test gets
    // a new fixture and root.
    std::filesystem::copy_file(ProgramPath(), program());
    ::chmod(program().c_str(), 0755);
  }
  std::string home() const { return root / "home"; }
  std::string bin() const { return root / "bin"; }
  std::string program() const { return root / "bin/ferrulink"; }
  // Running in the root makes relative --config values resolve below it, as
  // ConfigOptionNamesTheOnlyFile expects.
  Outcome runCopy(const std::vector<std::string>& args) const {
    return run(root.path() + "/home", args, program(), root.path());
  }
  static bool systemPlaceExists() { return std::filesystem::exists(kSystemPlace); }

  TempDir root;
};

const std::string kRequired = "ABORTED: The --config option is required.\n";
const std::string kNotFound = "ABORTED: Cannot find configuration file.\n";
// Only the beginning of a message, unlike the two above: the path and an error line follow.
const std::string kReadFailed = "ABORTED: Failed to read configuration file: ";

// The daemon mode without --config reads the configuration and only then
// fails for the missing option: exit code 1 says a file was found and read.
TEST_F(Discovery, DefaultPlacesInOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> homeFile;  // "/" makes ferrulink.json a directory
    std::optional<std::string> binFile;
    int exitCode;
    std::string errPrefix;  // {home} and {bin} stand for the directories
    // Set for rows where neither file ends the search, since a file at kSystemPlace could then
    // change the result.
    bool needsNoSystemFile = false;
  };
  // The other file is chosen to expose a wrong order: in the first row, reading the broken file
  // beside the program would give 3 instead of 1. A file that exists but cannot be read ends the
  // search, whereas one with a missing include lets it go on.
  const Case cases[] = {
      {"home first", kValidConfig, kBrokenConfig, 1, kRequired},
      {"beside the program", std::nullopt, kValidConfig, 1, kRequired},
      {"home file broken", kBrokenConfig, kValidConfig, 3, kReadFailed + "{home}/ferrulink.json.\n"},
      {"home file not decodable", "{\"user\": 5}\n", kValidConfig, 3,
       kReadFailed + "{home}/ferrulink.json.\n"},
      {"home file is a directory", "/", kValidConfig, 3, kReadFailed + "{home}/ferrulink.json.\n"},
      {"missing include passes over", "%missing.json\n", kValidConfig, 1, kRequired},
      {"missing include, then broken", "%missing.json\n", kBrokenConfig, 3,
       kReadFailed + "{bin}/ferrulink.json.\n"},
      {"nothing anywhere", std::nullopt, std::nullopt, 2, kNotFound, true},
      {"only a missing include", "%missing.json\n", std::nullopt, 2, kNotFound, true},
  };
  for (const Case& c : cases) {
    if (c.needsNoSystemFile && systemPlaceExists()) continue;
    // remove_all, because the previous row may have left either a file or a directory under this
    // name.
    std::filesystem::remove_all(home() + "/ferrulink.json");
    std::filesystem::remove_all(bin() + "/ferrulink.json");
    // An empty optional compares unequal to "/", so it falls through both branches and no file is
    // made.
    if (c.homeFile == "/") {
      std::filesystem::create_directories(home() + "/ferrulink.json");
    } else if (c.homeFile) {
      root.Write("home/ferrulink.json", *c.homeFile);
    }
    if (c.binFile) root.Write("bin/ferrulink.json", *c.binFile);

    Outcome o = runCopy({"--daemon", "--mono"});
    std::string prefix = c.errPrefix;
    // Paths are known only at run time. One replacement per key is enough, as no row repeats a
    // placeholder.
    for (auto [key, value] : {std::pair{"{home}", home()}, std::pair{"{bin}", bin()}}) {
      std::string_view k = key;
      if (auto at = prefix.find(k); at != std::string::npos) prefix.replace(at, k.size(), value);
    }
    EXPECT_EQ(o.exitCode, c.exitCode) << c.name << "\n" << o.err;
    EXPECT_EQ(o.out, "\n\n") << c.name;
    EXPECT_EQ(o.err.substr(0, prefix.size()), prefix) << c.name << "\n" << o.err;
    // The error detail after the path is left open, so only the prefix is compared. Searching from
    // position 1 skips the expected ABORTED and finds a second one, which would mean the run went
    // on after the failure.
    if (c.exitCode == 3) {
      EXPECT_EQ(o.err.find("ABORTED", 1), std::string::npos) << o.err;
    } else {
      EXPECT_EQ(o.err, prefix) << c.name;
    }
  }
}

TEST_F(Discovery, HomeDirectoryIsCleanedWhenJoined) {
  root.Write("home/ferrulink.json", kBrokenConfig);
  Command c;
  c.argv = {program(), "--daemon", "--mono"};
  // The doubled slash and the "/./" must not show up in the reported path, which is compared with
  // the plain home().
  c.env = CleanEnv(root.path() + "//home/./");
  c.stdinNull = true;
  // Qualified because the test body is a member of a class derived from testing::Test, whose own
  // Run would be found first.
  Outcome o = test::Run(c);
  EXPECT_EQ(o.exitCode, 3) << o.err;
  std::string prefix = kReadFailed + home() + "/ferrulink.json.\n         Error: ";
  EXPECT_EQ(o.err.substr(0, prefix.size()), prefix) << o.err;
}

TEST_F(Discovery, FindsTheFileBesideTheProgramHoweverStarted) {
  root.Write("bin/ferrulink.json", kValidConfig);
  for (const std::string& argv0 :
       {program(), std::string("./bin/ferrulink"), std::string("bin/../bin//ferrulink")}) {
    // The relative names resolve against the root passed as working directory. The home directory
    // holds no file, so kRequired shows that the one in bin was read.
    Outcome o = run(home(), {"--daemon", "--mono"}, argv0, root.path());
    EXPECT_EQ(o.exitCode, 1) << argv0 << "\n" << o.err;
    EXPECT_EQ(o.err, kRequired) << argv0;
    EXPECT_EQ(o.out, "\n\n") << argv0;
  }
}

// --config names one file: the default places are not tried, and the message
// shows the path made absolute against the working directory.
TEST_F(Discovery, ConfigOptionNamesTheOnlyFile) {
  // Valid files in both default places would turn exit code 3 into 1 if the search fell back to
  // them.
  root.Write("home/ferrulink.json", kValidConfig);
  root.Write("bin/ferrulink.json", kValidConfig);
  root.Write("broken.json", kBrokenConfig);
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string file;  // below the working directory
  };
  // No directory "sub" exists, so sub/../missing.json must be shortened as text. In the last row
  // --daemon is consumed as the file name, so no mode is set and the version line appears, which
  // daemon mode does not print.
  const Case cases[] = {
      {{"--config", "missing.json", "--daemon", "--mono"}, "\n\n", "missing.json"},
      {{"--daemon", "--mono", "-config=sub/../missing.json"}, "\n\n", "missing.json"},
      {{"--mono", "--showcfg", "--config", "broken.json"}, kMonoVersion + "\n\n", "broken.json"},
      {{"--mono", "--config", "home"}, kMonoVersion + "\n\n", "home"},
      // The value is the next argument, even one that looks like an option.
      {{"--config", "--daemon", "--mono"}, kMonoVersion + "\n\n", "--daemon"},
  };
  for (const Case& c : cases) {
    Outcome o = runCopy(c.args);
    std::string prefix = kReadFailed + root.path() + "/" + c.file + ".\n         Error: ";
    EXPECT_EQ(o.exitCode, 3) << joined(c.args) << "\n" << o.err;
    EXPECT_EQ(o.out, c.out) << joined(c.args);
    EXPECT_EQ(o.err.substr(0, prefix.size()), prefix) << joined(c.args) << "\n" << o.err;
  }
  Outcome abs = runCopy({"--daemon", "--mono", "--config", root / "missing.json"});
  EXPECT_EQ(abs.exitCode, 3) << abs.err;
}

TEST_F(Discovery, ConfigPathThatCannotBeMadeAbsolute) {
  std::filesystem::create_directories(root / "gone");
  Command c;
  // The shell enters the directory, removes it and then becomes the program, which so starts in a
  // working directory that no longer exists. "sh" fills $0, making the directory $1 and the
  // program $2. The name x.json must stay relative, or no working directory would be needed.
  c.argv = {
      "/bin/sh", "-c",          "cd \"$1\" && rmdir \"$1\" && exec \"$2\" --daemon --mono --config x.json",
      "sh",      root / "gone", program()};
  c.env = CleanEnv(home());
  c.stdinNull = true;
  Outcome o = test::Run(c);
  std::string prefix = "ABORTED: Cannot get the absolute path to configuration file: x.json.\n";
  // 1 and not 3: the failure comes before any attempt to read the file.
  EXPECT_EQ(o.exitCode, 1) << o.err;
  EXPECT_EQ(o.out, "\n\n");
  EXPECT_EQ(o.err.substr(0, prefix.size()), prefix) << o.err;
}

}  // namespace
}  // namespace ferrulink::test
