/*
 * Drives HomeDir and ExecDir through the real process environment, with small shell scripts in a
 * temporary directory taking the place of getent and sh. Each test sets HOME, PATH, the working
 * directory or gArgv0, makes the call, and compares the value or error text. All four are
 * process-wide state, so ScopedEnv and saved copies put them back for the tests that follow.
 */
#include "config/discovery.hpp"
#include "base/options.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace ferrulink {
namespace {

using test::TempDir;

// Sets (or unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied before the change, because the pointer from getenv may go stale once
  // setenv or unsetenv runs. A variable that was unset leaves old_ empty, which the destructor
  // tells apart from one set to "".
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

// The absolute /bin/sh in the first line lets a script run while PATH holds nothing but the
// temporary directory, even when the script itself is named sh. For the same reason, bodies should
// keep to shell built-ins such as echo and exit.
std::string writeScript(const TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.Write(name, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(HomeDir, HomeVariableIsTakenUnchanged) {
  ScopedEnv home("HOME", "/home//u/");
  Result<std::string> got = HomeDir();
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(got.value(), "/home//u/");
}

struct HomeCase {
  const char* name;
  const char* getent;               // script body, or nullptr for none on PATH
  const char* sh;                   // script body, or nullptr for none on PATH
  std::optional<std::string> home;  // nullopt: an error is expected
  std::string error;                // the expected error text (empty: any)
};

TEST(HomeDir, FallsBackToUserDatabaseThenShell) {
  // With uid 1000 the first row expects /srv/passwd-1000, which proves that getent got "passwd"
  // and the uid as its two arguments.
  const std::string uid = std::to_string(::getuid());
  const HomeCase cases[] = {
      {"sixth field, arguments passed", "echo \" u:x:1:1:g:/srv/$1-$2:/bin/sh \"", nullptr,
       "/srv/passwd-" + uid, ""},
      {"empty sixth field", "echo 'u:x:1:1:g::/bin/sh'", nullptr, "", ""},
      {"colons after the sixth field", "echo 'u:x:1:1:g:/h:/bin/sh:extra'", nullptr, "/h", ""},
      {"exactly six fields", "echo 'u:x:1:1:g:/six'", nullptr, "/six", ""},
      {"too few fields", "echo 'u:x:1'", "echo ' /from/sh\t'", "/from/sh", ""},
      {"blank entry", "printf '\\n \\t\\r\\n'", "echo /from/sh", "/from/sh", ""},
      {"getent fails", "exit 2", "echo /from/sh", std::nullopt, "exit status 2"},
      {"no getent", nullptr, "echo '/sh/home '", "/sh/home", ""},
      {"shell gives nothing", nullptr, "echo '  '", std::nullopt,
       "Blank output when reading home directory."},
      {"shell fails", nullptr, "exit 3", std::nullopt, "exit status 3"},
      {"neither", nullptr, nullptr, std::nullopt, ""},
  };
  for (const HomeCase& c : cases) {
    TempDir bin;
    if (c.getent) writeScript(bin, "getent", c.getent);
    if (c.sh) writeScript(bin, "sh", c.sh);
    // HOME must be unset for the lookup to start. Locals are destroyed in reverse order, so PATH
    // is back before the directory it names goes away.
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv path("PATH", bin.path());
    Result<std::string> got = HomeDir();
    if (c.home) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text;
      EXPECT_EQ(got.value(), *c.home) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name << ": " << got.value();
      if (!c.error.empty()) {
        EXPECT_EQ(got.error().text, c.error) << c.name;
      }
    }
  }
}

TEST(HomeDir, EmptyHomeVariableCountsAsUnset) {
  TempDir bin;
  writeScript(bin, "getent", "echo 'u:x:1:1:g:/db:/bin/sh'");
  ScopedEnv home("HOME", "");
  ScopedEnv path("PATH", bin.path());
  Result<std::string> got = HomeDir();
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(got.value(), "/db");
}

TEST(ExecDir, LooksUpArgumentZero) {
  TempDir dir;
  ::mkdir((dir / "bin").c_str(), 0755);
  writeScript(dir, "bin/prog", "true");
  dir.Write("bin/plain", "not executable");
  const std::string cwd = std::filesystem::current_path().string();

  struct Case {
    std::string argv0;
    std::string cwd;  // empty: unchanged
    std::optional<std::string> dir;
  };
  // Results are absolute and normalized: bin//prog, seen from the temporary directory, gives its
  // bin directory.
  const Case cases[] = {
      {dir / "bin/../bin/prog", "", dir / "bin"},
      {"./bin/prog", dir.path(), dir / "bin"},
      {"bin//prog", dir.path(), dir / "bin"},
      {"prog", "", dir / "bin"},  // found on PATH
      {"missing-prog", "", std::nullopt},
      {dir / "bin/plain", "", std::nullopt},
      {dir / "bin", "", std::nullopt},
      {"", "", std::nullopt},
  };
  ScopedEnv path("PATH", dir / "bin");
  std::string saved = gArgv0;
  for (const Case& c : cases) {
    std::filesystem::current_path(c.cwd.empty() ? cwd : c.cwd);
    gArgv0 = c.argv0;
    Result<std::string> got = ExecDir();
    // Goes back before the checks, since a failing ASSERT_TRUE leaves the test at once.
    std::filesystem::current_path(cwd);
    if (c.dir) {
      ASSERT_TRUE(got.ok()) << c.argv0 << ": " << got.error().text;
      EXPECT_EQ(got.value(), *c.dir) << c.argv0;
    } else {
      EXPECT_FALSE(got.ok()) << c.argv0 << ": " << got.value();
    }
  }
  gArgv0 = saved;
}

}  // namespace
}  // namespace ferrulink
