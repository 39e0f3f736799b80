// Loading the certificate, key and CA files at start-up, seen from outside:
// `ferrulink --foreground` run on configurations in a temporary directory.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/keypair.hpp"
#include "base/paths.hpp"
#include "support/process.hpp"

namespace ferrulink::test {
namespace {

// Failures expects this as the closing line of standard error in each of its cases. It is compared
// character for character, so its spelling must match what the program prints.
const std::string kFatal = "ABORTED: Failed read certiticate or private key files.\n";
// Goes unquoted into a shell command, so it must hold no characters special to the shell. One
// Loaded case spells the same phrase out in its JSON and has to change with it.
constexpr const char* kPhrase = "s3cret";

// The key files are made once for the suite. Each test then composes JSON with certs() and
// tunnel(), has run() write it and start the program, and judges the exit code and standard error.
// Exit code 2 separates the two outcomes: Failures demands it, expectLoaded() rules it out.
class LoadFiles : public ::testing::Test {
 protected:
  // conf/ holds the certificate (s.pem), its plain key (k.pem), the key
  // encrypted (enc.pem, and a copy enc2.pem) and a CA certificate (ca.pem).
  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    std::string conf = dir->path() + "/conf";
    std::filesystem::create_directories(conf);
    // Each attempt rewrites all the files under the same names, so the certificate, its plain key
    // and both encrypted copies always belong together.
    for (int tries = 0; tries < 5; ++tries) {
      // The -traditional form encrypts the key inside the PEM block, where a wrong phrase shows
      // only through bad padding after decryption. The CA's key stays behind as cakey.pem, which
      // the mismatch case in Failures uses as a valid key for the wrong certificate.
      Shell("set -e; cd '" + conf + "'\n" +
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out s.pem -subj /CN=s -days 2 "
            "2>/dev/null\n"
            "openssl rsa -in k.pem -traditional -aes128 -passout pass:" +
            kPhrase +
            " -out enc.pem 2>/dev/null\n"
            "cp enc.pem enc2.pem\n"
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout cakey.pem -out ca.pem -subj /CN=ca "
            "-days 2 2>/dev/null\n");
      // A wrong phrase may, rarely, leave valid padding behind; such a key
      // would end the attempts early, so it is made again.
      if (wrongPhrasesDetected()) return;
    }
    FAIL() << "no usable encrypted key";
  }
  static void TearDownTestSuite() { dir.reset(); }

  // Tries phrases in process, through the same X509KeyPair call for each; bad1 and bad2 are the
  // lines that the wrong pass phrases case in Failures pipes in.
  static bool wrongPhrasesDetected() {
    auto cert = ReadWholeFile(dir->path() + "/conf/s.pem");
    auto key = ReadWholeFile(dir->path() + "/conf/enc.pem");
    // A file that openssl failed to write counts as an unusable key, which leads to another
    // attempt.
    if (!cert || !key) return false;
    for (const char* wrong : {"", "bad1", "bad2"}) {
      auto pair = X509KeyPair(cert.value(), key.value(), wrong);
      // Both a loaded pair and a different error disqualify the key: with padding that looks valid
      // by chance, the garbage behind it fails later, with another text than the one Failures
      // expects.
      if (pair || pair.error().text != kIncorrectPassword) return false;
    }
    return true;
  }

  // A tunnel on the busy port, with the given listen and connect members.
  std::string tunnel(const std::string& listen, const std::string& connect = "") const {
    // Both arguments are raw JSON members without a leading comma. With port 5000 and listen
    // "\"x\": 1", the listen object ends in "port": 5000, "x": 1}.
    return "{\"listen\": {\"address\": \"127.0.0.1\", \"port\": " + std::to_string(busy.port()) +
           (listen.empty() ? "" : ", " + listen) +
           "}, \"connect\": {\"address\": \"127.0.0.1\", \"port\": 9" +
           (connect.empty() ? "" : ", " + connect) + "}}";
  }
  // Must name the same addresses and ports as tunnel(), since Failures puts it where the program's
  // warnings identify a tunnel.
  std::string label() const { return "<127.0.0.1:" + std::to_string(busy.port()) + " -> 127.0.0.1:9>"; }

  // The names are pasted in unescaped, so a JSON escape can be passed through: \\t in a C++
  // literal reaches the program as a tab. A non-empty extra has to bring its own leading comma.
  static std::string certs(const std::string& cert, const std::string& key, const std::string& extra = "") {
    return "\"certs\": [{\"cert\": \"" + cert + "\", \"key\": \"" + key + "\"" + extra + "}]";
  }

  // Writes conf/t.json and runs the program on it from cwd (default: the
  // temporary directory) with the given --config value.
  Outcome run(const std::vector<std::string>& tunnels, const std::string& config = "conf/t.json",
              const std::string& cwd = "", const std::string& input = "") const {
    std::string json = "{\"tunnels\": [";
    for (size_t i = 0; i < tunnels.size(); ++i) json += (i ? ", " : "") + tunnels[i];
    // The file always goes to the same place; config only changes how the command line refers to
    // it.
    dir->Write("conf/t.json", json + "]}\n");
    Command c;
    c.argv = {ProgramPath(), "--foreground", "--mono", "--config", config};
    c.env = CleanEnv(dir->path());
    c.cwd = cwd.empty() ? dir->path() : cwd;
    c.input = input;
    c.stdinNull = input.empty();
    c.timeout = 15s;
    return test::Run(c);
  }

  // Got past the files: none of their messages, and not their exit code.
  static void expectLoaded(const Outcome& o) {
    EXPECT_NE(o.exitCode, 2) << o.err;
    // Fragments of the prompts and of the messages spelled out in Failures. The match is
    // case-sensitive, and other complaints, such as one about the port, are let through.
    for (const char* word : {"certificate", "private", "pass phrase", "Failed read"}) {
      EXPECT_EQ(o.err.find(word), std::string::npos) << o.err;
    }
  }

  static inline std::unique_ptr<TempDir> dir;
  // One per test, so tunnel() and label() agree on the port throughout a test.
  BusyPort busy;
};

TEST_F(LoadFiles, Loaded) {
  struct Case {
    std::string what, listen, connect, config, cwd, input;
  };
  const std::string abs = dir->path();
  // The directory conf/x does not exist, so " ./x/../s.pem " loads only if the name is trimmed and
  // reduced to s.pem as text before it is opened. Likewise nope.pem is never created, so the case
  // with "tls": false passes only if those names are left alone.
  const std::vector<Case> cases = {
      {"relative --config", certs("s.pem", "k.pem"), "", "conf/t.json", "", ""},
      {"absolute --config", certs("s.pem", "k.pem"), "", abs + "/conf/t.json", "/", ""},
      {"--config without a directory", certs("s.pem", "k.pem"), "", "t.json", abs + "/conf", ""},
      {"names trimmed and cleaned", certs(" ./x/../s.pem ", "..//conf/k.pem"), "", "conf/t.json", "", ""},
      {"absolute name", certs(" " + abs + "/conf/s.pem\\t", "k.pem"), "", "conf/t.json", "", ""},
      {"right pass phrase configured", certs("s.pem", "enc.pem", ", \"passphrase\": \"s3cret\""), "",
       "conf/t.json", "", ""},
      {"plain key with a pass phrase", certs("s.pem", "k.pem", ", \"passphrase\": \"x\""), "", "conf/t.json",
       "", ""},
      {"CA and a policy word",
       certs("s.pem", "k.pem") + ", \"client-auth\": \" Required \", \"ca\": [\"ca.pem\"]", "", "conf/t.json",
       "", ""},
      {"request needs no CA", certs("s.pem", "k.pem") + ", \"client-auth\": \"request\"", "", "conf/t.json",
       "", ""},
      {"plain backend's files untouched", "",
       "\"tls\": false, " + certs("nope.pem", "") + ", \"ca\": [\"nope.pem\", \"\"]", "conf/t.json", "", ""},
      {"client side", "", "\"tls\": true, " + certs("s.pem", "k.pem") + ", \"ca\": [\"ca.pem\"]",
       "conf/t.json", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expectLoaded(run({tunnel(c.listen, c.connect)}, c.config, c.cwd, c.input));
  }
}

// Every prompt takes the next line of the piped input.
TEST_F(LoadFiles, PromptedPassPhrase) {
  const std::string phrase = std::string(kPhrase) + "\n";
  const std::string prompt = "Enter enc.pem pass phrase: \n";
  struct Case {
    std::string what, listen, input, prompts;
  };
  // enc2.pem is a copy of enc.pem, so one phrase opens both, yet the expected prompts show it
  // being asked for once per key.
  const std::vector<Case> cases = {
      {"one key", certs("s.pem", "enc.pem"), phrase, prompt},
      {"wrong, then right", certs("s.pem", "enc.pem"), "bad\n" + phrase, prompt + prompt},
      {"two keys",
       "\"certs\": [{\"cert\": \"s.pem\", \"key\": \"enc.pem\"}, {\"cert\": \"s.pem\", \"key\": "
       "\"enc2.pem\"}]",
       phrase + phrase, prompt + "Enter enc2.pem pass phrase: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = run({tunnel(c.listen)}, "conf/t.json", "", c.input);
    EXPECT_EQ(o.err.substr(0, c.prompts.size()), c.prompts);
    // The expected prompts are cut off first because they contain "pass phrase", which
    // expectLoaded() forbids. One prompt too many would remain and fail there.
    expectLoaded(Outcome{o.exitCode, o.signal, o.timedOut, o.out, o.err.substr(c.prompts.size())});
  }
}

TEST_F(LoadFiles, Failures) {
  struct Case {
    std::string what;
    std::vector<std::string> tunnels;
    std::string config, input, err;  // err: all of standard error, %L the label
  };
  const std::string abs = dir->path();
  const std::string good = certs("s.pem", "k.pem");
  // One missing file gives two warnings: the failed read, and then a load that finds no PEM data.
  // The first carries the resolved path (%F), the second the name as configured.
  const std::string missing =
      "WARNING: Failed to read server certificate file: %F.\n"
      "         Error: open %F: No such file or directory.\n"
      "WARNING: Failed to load server certificate: missing.pem.\n"
      "         Error: tls: failed to find any PEM data in certificate input.\n";
  // Replaces until no %F is left, so file must not itself contain %F or the loop would not end.
  auto with = [](std::string s, const std::string& file) {
    for (size_t at; (at = s.find("%F")) != std::string::npos;) s.replace(at, 2, file);
    return s;
  };
  // In 0:%L - 0 the first number is the tunnel's index and the last the certificate's, both from
  // zero. The load warnings repeat a name with its blanks, hence the double space and the space
  // before the full stop. In the last case the second tunnel's missing.pem draws no warning:
  // checking ends with the first broken tunnel.
  const std::vector<Case> cases = {
      {"missing certificate",
       {tunnel(certs("missing.pem", "k.pem"))},
       "conf/t.json",
       "",
       with(missing, "conf/missing.pem") + kFatal},
      {"missing certificate, absolute --config",
       {tunnel(certs("missing.pem", "k.pem"))},
       abs + "/conf/t.json",
       "",
       with(missing, abs + "/conf/missing.pem") + kFatal},
      {"absolute name kept as written",
       {tunnel(certs(" " + abs + "//conf/missing.pem ", "k.pem"))},
       "conf/t.json",
       "",
       "WARNING: Failed to read server certificate file: " + abs +
           "//conf/missing.pem.\n"
           "         Error: open " +
           abs +
           "//conf/missing.pem: No such file or directory.\n"
           "WARNING: Failed to load server certificate:  " +
           abs +
           "//conf/missing.pem .\n"
           "         Error: tls: failed to find any PEM data in certificate input.\n" +
           kFatal},
      {"blank names",
       {tunnel(certs(" ", ""))},
       "conf/t.json",
       "",
       "WARNING: The server certificate file is required: 0:%L - 0.\n"
       "WARNING: The server private file is required: 0:%L - 0.\n"
       "WARNING: Failed to load server certificate:  .\n"
       "         Error: tls: failed to find any PEM data in certificate input.\n" +
           kFatal},
      {"CA required",
       {tunnel(good + ", \"client-auth\": \" Optional \"")},
       "conf/t.json",
       "",
       "WARNING: The CA certificate is required to validate client certificates: 0:%L.\n" + kFatal},
      {"CA file holding a key",
       {tunnel(good + ", \"ca\": [\"k.pem\"]")},
       "conf/t.json",
       "",
       "WARNING: Falied to load CA certificate file: conf/k.pem.\n" + kFatal},
      {"blank CA name",
       {tunnel("\"ca\": [\" \"]")},
       "conf/t.json",
       "",
       "WARNING: Failed to read CA certificate file: .\n"
       "         Error: open : No such file or directory.\n" +
           kFatal},
      {"key of another certificate",
       {tunnel(certs("s.pem", "cakey.pem"))},
       "conf/t.json",
       "",
       "WARNING: Failed to load server certificate: s.pem.\n"
       "         Error: tls: private key does not match public key.\n" +
           kFatal},
      {"wrong pass phrases",
       {tunnel(certs("s.pem", "enc.pem"))},
       "conf/t.json",
       "bad1\nbad2\n",
       "Enter enc.pem pass phrase: \nEnter enc.pem pass phrase: \n"
       "WARNING: Failed to load server certificate: s.pem.\n"
       "         Error: x509: decryption password incorrect.\n" +
           kFatal},
      {"client side",
       {tunnel("", "\"tls\": true, " + certs("s.pem", "missing.pem"))},
       "conf/t.json",
       "",
       "WARNING: Failed to read client private key file: conf/missing.pem.\n"
       "         Error: open conf/missing.pem: No such file or directory.\n"
       "WARNING: Failed to load client certificate: s.pem.\n"
       "         Error: tls: failed to find any PEM data in key input.\n" +
           kFatal},
      {"second tunnel broken",
       {tunnel(good), tunnel(good + ", \"client-auth\": \"any\"")},
       "conf/t.json",
       "",
       "WARNING: The CA certificate is required to validate client certificates: 1:%L.\n" + kFatal},
      {"first tunnel broken",
       {tunnel(good + ", \"client-auth\": \"any\""), tunnel(certs("missing.pem", ""))},
       "conf/t.json",
       "",
       "WARNING: The CA certificate is required to validate client certificates: 0:%L.\n" + kFatal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string want = c.err;
    // The label holds a port known only at run time, so the table carries a placeholder for it.
    for (size_t at; (at = want.find("%L")) != std::string::npos;) want.replace(at, 2, label());
    // The empty cwd means the temporary directory, which is why a relative --config gives paths
    // starting with conf/ in the expected text.
    Outcome o = run(c.tunnels, c.config, "", c.input);
    EXPECT_EQ(o.exitCode, 2);
    // Comparing the whole text also catches an extra warning, a missing one or a changed order.
    EXPECT_EQ(o.err, want);
  }
}

}  // namespace
}  // namespace ferrulink::test
