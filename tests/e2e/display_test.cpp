// --showcfg end to end: what the display shows, hides, masks and refuses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "console/status.hpp"
#include "support/process.hpp"

namespace ferrulink::test {
namespace {

namespace fs = std::filesystem;

// Runs the real program with --showcfg and compares its exit code, standard output and standard
// error with expected text. A Fixture writes one configuration into its own temporary directory,
// runs the program there and also asks it for its version line, so the build's version isn't fixed
// here. Successful output is put together in order: version line, path header, the JSON with
// defaults filled in, and a final line feed. plainConfig supplies that JSON for kConfig and takes
// the first pass phrase as its argument, so the masked, revealed and blank cases share one
// expected layout.
const std::string kCustom(200, 'c');

// Two pass phrases (one non-blank with surrounding blanks, one blank), PEM
// texts under every PEM key, a missing "ca" and an empty one, HTML-escaped
// characters and a value long enough to wrap.
const std::string kConfig = R"({
  "user": "nobody",
  "tunnels": [{
    "listen": {
      "address": "127.0.0.1", "port": 8443,
      "certs": [
        {"cert": "s.crt", "key": "s.key", "cert_pem": "PEM-CERT", "key_pem": "PEM-KEY",
         "passphrase": "  a "},
        {"cert": "t.crt", "key": "t.key", "passphrase": "   "}
      ],
      "ca_pem": [{"cert": "c.crt", "cert_pem": "PEM-CA"}],
      "custom": ")" + kCustom +
                            R"("
    },
    "connect": {"address": "::1", "port": 80, "tls": true, "server-name": "a&b<c>d", "ca": []}
  }]
}
)";

// Expected display of kConfig, with phrase put in unescaped as the first certificate's pass
// phrase. The second stays three blanks whatever phrase is, since a blank pass phrase is shown as
// it is even when the other is masked. Members missing from kConfig appear with empty values, such
// as "group" as "" and "timeout" as 0. The 200 bytes of kCustom wrap as 91 + 91 + 18, and the
// opening quote makes up the 92 on the first line.
std::string plainConfig(const std::string& phrase) {
  return "{\n"
         "    \"user\": \"nobody\",\n"
         "    \"group\": \"\",\n"
         "    \"tunnels\": [\n"
         "        {\n"
         "            \"listen\": {\n"
         "                \"address\": \"127.0.0.1\",\n"
         "                \"port\": 8443,\n"
         "                \"certs\": [\n"
         "                    {\n"
         "                        \"cert\": \"s.crt\",\n"
         "                        \"key\": \"s.key\",\n"
         "                        \"passphrase\": \"" +
         phrase +
         "\"\n"
         "                    },\n"
         "                    {\n"
         "                        \"cert\": \"t.crt\",\n"
         "                        \"key\": \"t.key\",\n"
         "                        \"passphrase\": \"   \"\n"
         "                    }\n"
         "                ],\n"
         "                \"client-auth\": \"\",\n"
         "                \"client-verify\": \"\",\n"
         "                \"ca\": [],\n"
         // Key width 26: first line holds 92 bytes, continuations 91 after 27 spaces.
         "                \"custom\": \"" +
         kCustom.substr(0, 91) + " \n" + std::string(27, ' ') + kCustom.substr(91, 91) + " \n" +
         std::string(27, ' ') + kCustom.substr(182) +
         "\"\n"
         "            },\n"
         "            \"connect\": {\n"
         "                \"address\": \"::1\",\n"
         "                \"port\": 80,\n"
         "                \"timeout\": 0,\n"
         "                \"tls\": true,\n"
         "                \"server-name\": \"a&b<c>d\",\n"
         "                \"certs\": [],\n"
         "                \"server-verify\": \"\",\n"
         "                \"ca\": [],\n"
         "                \"custom\": \"\"\n"
         "            }\n"
         "        }\n"
         "    ]\n"
         "}\n";
}

// The configuration lives where an unprivileged user can read it.
struct Fixture {
  // Must stay declared before path: members are initialized in declaration order, and path's
  // initializer calls dir.Write.
  TempDir dir;
  std::string path;

  explicit Fixture(const std::string& config) : path(dir.Write("c.json", config)) {
    fs::permissions(dir.path(), fs::perms(0755));
    fs::permissions(path, fs::perms(0644));
  }

  // With unprivileged set, setpriv switches to user and group 65534 and drops the supplementary
  // groups before it starts the program. That switch itself needs root, so callers ask for it only
  // when getuid() is 0.
  Outcome run(std::vector<std::string> args, bool unprivileged = false) const {
    Command c;
    if (unprivileged) c.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    c.argv.push_back(ProgramPath());
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = CleanEnv(dir.path());
    c.cwd = dir.path();
    return Run(c);
  }

  // What the version line and its line feed look like in this color mode.
  std::string versionPrefix(bool mono) const {
    Outcome v =
        run(mono ? std::vector<std::string>{"--version", "--mono"} : std::vector<std::string>{"--version"});
    EXPECT_EQ(v.exitCode, 0);
    // Drops the last byte, the final line feed that belongs to the --version run, so that callers
    // can append what --showcfg prints next. The empty check keeps size() - 1 from wrapping around
    // when nothing was printed.
    return v.out.substr(0, v.out.empty() ? 0 : v.out.size() - 1);
  }
};

std::string monoHeader(const std::string& path) { return "Configuration file: " + path + "\n"; }
std::string colorHeader(const std::string& path) {
  return "\033[1;1mConfiguration file: \033[0m\033[38;5;19m" + path + "\033[0m\n";
}

TEST(ShowConfig, PlainMasksAndHides) {
  Fixture f(kConfig);
  Outcome o = f.run({"--showcfg", "--mono", "--config", f.path});
  ASSERT_EQ(o.exitCode, 0) << o.err;
  // Two line feeds end the output: one closes plainConfig's last brace, the other is added here
  // for the mode itself.
  EXPECT_EQ(o.out, f.versionPrefix(true) + monoHeader(f.path) + plainConfig("****") + "\n");
  EXPECT_EQ(o.out.find('\033'), std::string::npos);
  // kConfig's PEM values all start with "PEM-" and their keys all contain "_pem", so these two
  // searches cover both the texts and the key names.
  EXPECT_EQ(o.out.find("PEM-"), std::string::npos);
  EXPECT_EQ(o.out.find("_pem"), std::string::npos);
  EXPECT_EQ(o.err, "");
}

TEST(ShowConfig, ColoredIsThePlainFormWithColors) {
  Fixture f(kConfig);
  Outcome o = f.run({"--showcfg", "--config", f.path});
  ASSERT_EQ(o.exitCode, 0) << o.err;
  std::string prefix = f.versionPrefix(false) + colorHeader(f.path);
  // Fatal on purpose: the substr(prefix.size()) below throws if the output is shorter than the
  // prefix.
  ASSERT_EQ(o.out.substr(0, prefix.size()), prefix);
  // ColorJSON ends with an empty line, then comes the mode's line feed.
  EXPECT_EQ(StripSgr(o.out.substr(prefix.size())), plainConfig("****") + "\n\n");
  // The key's color also spans its indentation. As "passphrase" is the last member of its object,
  // no comma follows, and the punctuation color is switched on and off around nothing.
  EXPECT_NE(o.out.find("\033[34m                        \"passphrase\"\033[31;1m: \033[0m"
                       "\033[38;5;33m\"****\"\033[0m\033[31;1m\033[0m\n"),
            std::string::npos);
  EXPECT_NE(o.out.find("\033[38;5;33m\"a&b<c>d\"\033[0m"), std::string::npos);
}

TEST(ShowConfig, PassphraseShownToRoot) {
  if (getuid() != 0) GTEST_SKIP() << "needs the superuser";
  Fixture f(kConfig);
  Outcome o = f.run({"--showcfg", "--passphrase", "--mono", "--config", f.path});
  ASSERT_EQ(o.exitCode, 0) << o.err;
  EXPECT_EQ(o.out, f.versionPrefix(true) + monoHeader(f.path) + plainConfig("  a ") + "\n");
}

TEST(ShowConfig, PassphraseRefusedToOtherUsers) {
  // Root has to step down for this test, while any other user already lacks the privilege, so the
  // same value serves as run's unprivileged argument.
  bool root = getuid() == 0;
  Fixture f(kConfig);
  for (bool mono : {true, false}) {
    std::vector<std::string> args = {"--showcfg", "--passphrase", "--config", f.path};
    if (mono) args.push_back("--mono");
    Outcome o = f.run(args, root);
    EXPECT_EQ(o.exitCode, 3);
    // The refusal comes before the path header: standard output stops after the version line and
    // the mode's line feed.
    EXPECT_EQ(o.out, f.versionPrefix(mono) + "\n");
    EXPECT_EQ(o.err, StatusText(true, 3, mono, "Displaying pass phrases requires running as root.", {}));
  }
}

TEST(ShowConfig, BlankPassphrasesNeedNoPrivilege) {
  std::string config = kConfig;
  // Six bytes are replaced: two quotes, three blanks and the letter a. Both pass phrases are then
  // blank, one empty and one of three blanks, so --passphrase has nothing secret to reveal and
  // must succeed without root.
  config.replace(config.find("\"  a \""), 6, "\"\"");
  Fixture f(config);
  Outcome o = f.run({"--showcfg", "--passphrase", "--mono", "--config", f.path}, getuid() == 0);
  ASSERT_EQ(o.exitCode, 0) << o.err;
  EXPECT_EQ(o.out, f.versionPrefix(true) + monoHeader(f.path) + plainConfig("") + "\n");
}

TEST(ShowConfig, RelativePathShownAsTyped) {
  Fixture f(kConfig);
  // The path goes through sub, so the directory has to exist for the system to resolve "sub/..".
  // The relative path starts from the fixture's directory, which is the program's working
  // directory.
  fs::create_directory(f.dir / "sub");
  Outcome o = f.run({"--showcfg", "--mono", "--config", "./sub/../c.json"});
  ASSERT_EQ(o.exitCode, 0) << o.err;
  EXPECT_EQ(o.out, f.versionPrefix(true) + monoHeader("./sub/../c.json") + plainConfig("****") + "\n");
}

TEST(ShowConfig, AbsentTunnelsStayNull) {
  // A missing "tunnels" is shown as null, unlike a missing "ca", which plainConfig expects as [],
  // or a missing "group", expected as "".
  Fixture f("{\"user\": \"u\"}");
  Outcome o = f.run({"--showcfg", "--mono", "--config", f.path});
  ASSERT_EQ(o.exitCode, 0) << o.err;
  EXPECT_EQ(o.out, f.versionPrefix(true) + monoHeader(f.path) +
                       "{\n    \"user\": \"u\",\n    \"group\": \"\",\n    \"tunnels\": null\n}\n\n");
}

}  // namespace
}  // namespace ferrulink::test
