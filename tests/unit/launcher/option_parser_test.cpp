#include "launcher/option_parser.hpp"

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace ferrulink {
namespace {

using test::kOptionListing;
using test::StripSgr;

// The options as one comparable text: the switches that are on, then the path.
std::string summary(const Options& o) {
  std::string s;
  auto add = [&](bool on, const char* name) {
    if (on) s += std::string(name) + " ";
  };
  add(o.Foreground, "foreground");
  add(o.Daemon, "daemon");
  add(o.ShowPid, "show-pid");
  add(o.ShowCfg, "showcfg");
  add(o.Passphrase, "passphrase");
  add(o.Help, "help");
  add(o.Version, "version");
  add(o.Mono, "mono");
  add(o.Check, "check");
  return s + "config=" + o.Config;
}

struct Accepted {
  std::vector<std::string> args;
  std::string options;
};

TEST(ParseOptions, Accepts) {
  const Accepted cases[] = {
      {{}, "config="},
      {{"-mono", "--show-pid"}, "show-pid mono config="},
      {{"--foreground", "-daemon", "--showcfg", "--passphrase", "--help", "--version"},
       "foreground daemon showcfg passphrase help version config="},
      {{"--config=/etc/x.json"}, "config=/etc/x.json"},
      {{"-check", "--mono"}, "mono check config="},
      {{"--check=1", "--check=false"}, "config="},
      {{"-config", "a.json"}, "config=a.json"},
      // The value is the next argument whatever it looks like.
      {{"--config", "--daemon"}, "config=--daemon"},
      {{"--config", "-h"}, "config=-h"},
      {{"--config", ""}, "config="},
      {{"--config=a=b"}, "config=a=b"},
      {{"--config=x", "--config="}, "config="},
      {{"--config=a", "--config", "b"}, "config=b"},
      // Later wins, and "=" values take only the twelve words.
      {{"--mono", "--mono=false"}, "config="},
      {{"--mono=0", "--mono=1"}, "mono config="},
      {{"-mono=t", "-daemon=T", "-help=TRUE", "-version=true", "-showcfg=True"},
       "daemon showcfg help version mono config="},
      {{"-mono", "-mono=f", "-help", "-help=F", "-daemon", "-daemon=FALSE", "-version", "-version=False"},
       "config="},
      // A separate word is not a switch's value: it ends the options.
      {{"--foreground", "--mono", "false"}, "foreground mono config="},
      {{"--mono", "x", "--bogus"}, "mono config="},
      {{"--mono", "-", "--bogus"}, "mono config="},
      {{"--mono", "--", "--bogus"}, "mono config="},
      {{"--", "--mono"}, "config="},
      {{"--config", "a", "b", "--mono"}, "config=a"},
  };
  for (const Accepted& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    ParseOutcome out = ParseOptions("prog", c.args);
    EXPECT_FALSE(out.stop) << joined << "\n" << out.report;
    EXPECT_EQ(summary(out.options), c.options) << joined;
  }
}

struct Rejected {
  std::vector<std::string> args;
  std::string line;  // the error line; empty for the bare usage of -h
  int exitCode;
};

TEST(ParseOptions, ReportsErrorsAndHelp) {
  const Rejected cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope", 2},
      {{"-nope=1"}, "flag provided but not defined: -nope", 2},
      {{"--Mono"}, "flag provided but not defined: -Mono", 2},
      {{"--mono", "--version", "--x"}, "flag provided but not defined: -x", 2},
      {{"---x"}, "bad flag syntax: ---x", 2},
      {{"-=x"}, "bad flag syntax: -=x", 2},
      {{"--=1"}, "bad flag syntax: --=1", 2},
      {{"---"}, "bad flag syntax: ---", 2},
      {{"--config"}, "flag needs an argument: -config", 2},
      {{"--mono", "-config"}, "flag needs an argument: -config", 2},
      {{"-mono=yes"}, "invalid boolean value \"yes\" for -mono: parse error", 2},
      {{"-mono="}, "invalid boolean value \"\" for -mono: parse error", 2},
      {{"--help=on"}, "invalid boolean value \"on\" for -help: parse error", 2},
      {{"--version= true"}, "invalid boolean value \" true\" for -version: parse error", 2},
      {{"--mono=a\"b\\c"}, "invalid boolean value \"a\\\"b\\\\c\" for -mono: parse error", 2},
      {{"--mono=\t\n\r\a\b\f\v\x01\x7f"},
       "invalid boolean value \"\\t\\n\\r\\a\\b\\f\\v\\x01\\x7f\" for -mono: parse error",
       2},
      // Invalid UTF-8 byte by byte; valid text kept, unprintable code points escaped.
      {{"--mono=\xff\xc3(\xc3\xa9"},
       "invalid boolean value \"\\xff\\xc3(\xc3\xa9\" for -mono: parse error",
       2},
      {{"--mono=\xc2\xa0\xc2\x85\xe2\x80\x8b\xf3\xb0\x80\x80"},
       "invalid boolean value \"\\u00a0\\u0085\\u200b\\U000f0000\" for -mono: parse error",
       2},
      {{"-h"}, "", 0},
      {{"--h"}, "", 0},
      {{"-h=1"}, "", 0},
      {{"--mono", "-h", "--nope"}, "", 0},
  };
  for (const Rejected& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    ParseOutcome out = ParseOptions("./bin/ferrulink", c.args);
    EXPECT_TRUE(out.stop) << joined;
    EXPECT_EQ(out.exitCode, c.exitCode) << joined;
    std::string head = c.line.empty() ? "" : c.line + "\n";
    EXPECT_EQ(out.report, head + "Usage of ./bin/ferrulink:\n" + kOptionListing) << joined;
  }
}

TEST(ParseOptions, HelpWordsAreTheProgramsOwnHelp) {
  for (const char* arg : {"-help", "--help", "--help=1"}) {
    ParseOutcome out = ParseOptions("p", {arg});
    EXPECT_FALSE(out.stop) << arg;
    EXPECT_TRUE(out.options.Help) << arg;
  }
}

}  // namespace
}  // namespace ferrulink
