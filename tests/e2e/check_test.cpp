// The configuration check, seen from outside: `ferrulink --check` run on
// broken and good configurations in a temporary directory. It reports every
// problem with the foreground mode's messages, ends with the code that mode
// would have ended with, never prompts, and binds nothing.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "base/keypair.hpp"
#include "base/paths.hpp"
#include "support/process.hpp"

namespace ferrulink::test {
namespace {

const std::string kVersion = "\nFerruLink (version 1.1, build 6137)\n";
constexpr const char* kPhrase = "s3cret";

class Check : public ::testing::Test {
 protected:
  // s.pem with its key k.pem, the key encrypted (enc.pem), another key
  // (other.pem) and a CA certificate (ca.pem).
  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    for (int tries = 0; tries < 5; ++tries) {
      Shell("set -e; cd '" + dir->path() + "'\n" +
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out s.pem -subj /CN=s -days 2 "
            "2>/dev/null\n"
            "openssl rsa -in k.pem -traditional -aes128 -passout pass:" +
            kPhrase +
            " -out enc.pem 2>/dev/null\n"
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other.pem 2>/dev/null\n"
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout cakey.pem "
            "-out ca.pem -subj /CN=ca -days 2 2>/dev/null\n");
      // A wrong phrase may, rarely, leave valid padding behind; the key
      // would then fail for another reason.
      auto cert = ReadWholeFile(dir->path() + "/s.pem");
      auto key = ReadWholeFile(dir->path() + "/enc.pem");
      ASSERT_TRUE(cert && key);
      auto empty = X509KeyPair(cert.value(), key.value(), "");
      auto bad = X509KeyPair(cert.value(), key.value(), "bad");
      if (!empty && empty.error().text == kIncorrectPassword && !bad &&
          bad.error().text == kIncorrectPassword) {
        return;
      }
    }
    FAIL() << "no usable encrypted key";
  }
  static void TearDownTestSuite() { dir.reset(); }

  static std::string file(const std::string& name) { return dir->path() + "/" + name; }

  static std::string certs(const std::string& cert, const std::string& key, const std::string& extra = "") {
    return "\"certs\": [{\"cert\": \"" + cert + "\", \"key\": \"" + key + "\"" + extra + "}]";
  }

  // A tunnel from port to 127.0.0.1:9 with the given members added.
  static std::string tunnel(int port, const std::string& listen, const std::string& connect = "") {
    return "{\"listen\": {\"address\": \"127.0.0.1\", \"port\": " + std::to_string(port) +
           (listen.empty() ? "" : ", " + listen) +
           "}, \"connect\": {\"address\": \"127.0.0.1\", \"port\": 9" +
           (connect.empty() ? "" : ", " + connect) + "}}";
  }
  static std::string label(int port) { return "<127.0.0.1:" + std::to_string(port) + " -> 127.0.0.1:9>"; }

  // Writes t.json and checks it. The pass phrase waits on standard input,
  // so a prompt would take it and succeed.
  static Outcome check(const std::string& json, std::vector<std::string> extra = {"--mono"}) {
    std::string config = dir->Write("t.json", json);
    Command c;
    c.argv = {ProgramPath(), "--check", "--config", config};
    c.argv.insert(c.argv.end(), extra.begin(), extra.end());
    c.env = CleanEnv(dir->path());
    c.cwd = dir->path();
    c.input = std::string(kPhrase) + "\n";
    return test::Run(c);
  }

  static std::string config(const std::vector<std::string>& tunnels, const std::string& top = "") {
    std::string json = "{" + top + (top.empty() ? "" : ", ") + "\"tunnels\": [";
    for (size_t i = 0; i < tunnels.size(); ++i) json += (i ? ", " : "") + tunnels[i];
    return json + "]}\n";
  }

  static inline std::unique_ptr<TempDir> dir;
};

TEST_F(Check, BrokenConfigurations) {
  const int p = 1, q = 2;  // never bound, so any number serves
  const std::string tls9 = "\"custom\": \"minversion: tls9.9\"";
  const std::string failed = "ABORTED: Configuration check failed: " + file("t.json") + ".\n";
  const std::string passed = "SUCCESS: Configuration check passed: " + file("t.json") + ".\n";
  struct Case {
    std::string what, json;
    std::vector<std::string> messages;  // each found in standard error, in this order
    int code;
  };
  const std::vector<Case> cases = {
      {"missing certificate file",
       config({tunnel(p, certs("missing.pem", "k.pem"))}),
       {"WARNING: Failed to read server certificate file: " + file("missing.pem") + ".\n         Error: open",
        "WARNING: Failed to load server certificate: missing.pem.\n"},
       2},
      {"a key that does not match",
       config({tunnel(p, certs("s.pem", "other.pem"))}),
       {"WARNING: Failed to load server certificate: s.pem.\n         Error: "},
       2},
      {"minversion tls9.9 on the listen side",
       config({tunnel(p, certs("s.pem", "k.pem") + ", " + tls9)}),
       {"WARNING: Tunnel " + label(p) +
        " listen settings is invalid.\n         Error: Invalid custom setting: \"minVersion: tls9.9\".\n"},
       2},
      {"minversion tls9.9 on the connect side",
       config({tunnel(p, "", "\"tls\": true, " + tls9)}),
       {"WARNING: Tunnel " + label(p) +
        " connect settings is invalid.\n         Error: Invalid custom setting: \"minVersion: tls9.9\".\n"},
       2},
      {"misspelled keys, by record",
       "{\"tunnels\": [{\"listen\": {\"adress\": \"127.0.0.1\", \"port\": 1, " +
           certs("s.pem", "k.pem", ", \"passfrase\": \"\"") +
           "}, \"connect\": {\"port\": 9}}], \"Users\": \"x\"}\n",
       {"WARNING: Unknown key \"adress\" in tunnels[0].listen.\n",
        "WARNING: Unknown key \"passfrase\" in tunnels[0].listen.certs[0].\n",
        "WARNING: Unknown key \"Users\" at the top level.\n"},
       0},
      {"unknown run-as user",
       config({tunnel(p, "")}, "\"user\": \"no-such-user-ferrulink\""),
       {"WARNING: Failed to get user no-such-user-ferrulink information.\n         Error: "},
       4},
      {"unknown run-as group",
       config({tunnel(p, "")}, "\"group\": \"no-such-group-ferrulink\""),
       {"WARNING: Failed to get user "},
       4},
      {"encrypted key without a pass phrase: reported, not prompted",
       config({tunnel(p, certs("s.pem", "enc.pem"))}),
       {"WARNING: Failed to load server certificate: s.pem.\n"
        "         Error: x509: the key is encrypted and no pass phrase is configured.\n"},
       2},
      {"wrong pass phrase",
       config({tunnel(p, certs("s.pem", "enc.pem", ", \"passphrase\": \"bad\""))}),
       {"WARNING: Failed to load server certificate: s.pem.\n"
        "         Error: x509: decryption password incorrect.\n"},
       2},
      {"a CA file without a certificate",
       config({tunnel(p, "", "\"tls\": true, \"ca\": [\"k.pem\"]")}),
       {"WARNING: Falied to load CA certificate file: " + file("k.pem") + ".\n"},
       2},
      // The foreground mode would have stopped at the first of them, with
      // its code; the check goes on through every tunnel and side.
      {"two problems in two tunnels",
       config({tunnel(p, certs("missing.pem", "k.pem")), tunnel(q, "", "\"tls\": true, " + tls9)}),
       {"WARNING: Failed to read server certificate file: " + file("missing.pem") + ".\n",
        "WARNING: Tunnel " + label(q) + " connect settings is invalid.\n"},
       2},
      {"two problems of one tunnel",
       config({tunnel(p, certs("missing.pem", "k.pem") + ", " + tls9)}),
       {"WARNING: Failed to load server certificate: missing.pem.\n",
        "WARNING: Tunnel " + label(p) + " listen settings is invalid.\n"},
       2},
      {"unknown key, run-as user and custom: the run-as code",
       config({tunnel(p, "\"prot\": 1", "\"tls\": true, " + tls9)}, "\"user\": \"no-such-user-ferrulink\""),
       {"WARNING: Unknown key \"prot\" in tunnels[0].listen.\n", "WARNING: Failed to get user ",
        "connect settings is invalid."},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = check(c.json);
    EXPECT_EQ(o.exitCode, c.code) << o.err;
    size_t at = 0;
    for (const std::string& m : c.messages) {
      size_t found = o.err.find(m, at);
      EXPECT_NE(found, std::string::npos) << "missing or out of order: " << m << "\n" << o.err;
      if (found != std::string::npos) at = found + m.size();
    }
    // One closing line, after every problem (unknown keys alone fail
    // nothing); the per-tunnel fatal line of the files is not printed, and
    // nothing is prompted.
    const std::string& last = c.code == 0 ? passed : failed;
    EXPECT_TRUE(o.err.ends_with(last)) << o.err;
    EXPECT_EQ(o.err.find(c.code == 0 ? "SUCCESS" : "ABORTED"), o.err.size() - last.size()) << o.err;
    EXPECT_EQ(o.err.find("Enter"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, kVersion + "\n\n");
  }
}

// A good configuration passes without binding: its ports stay free (one is
// even held by the test, which the service would find taken).
TEST_F(Check, GoodConfigurations) {
  BusyPort busy;
  const int free = FreePort();
  struct Case {
    std::string what, json;
  };
  const std::vector<Case> cases = {
      {"no tunnels", "{\"tunnels\": []}\n"},
      {"no tunnel list", "{}\n"},
      {"plain tunnels, keys in any letter case",
       "{\"USER\": \"\", \"tunnels\": [{\"Listen\": {\"ADDRESS\": \"127.0.0.1\", \"Port\": " +
           std::to_string(free) + "}, \"connect\": {\"address\": \"127.0.0.1\", \"port\": 9}}]}\n"},
      {"a port that is taken", config({tunnel(busy.port(), "")})},
      {"TLS on both sides with every file",
       config({tunnel(free,
                      certs("s.pem", "enc.pem", ", \"passphrase\": \"s3cret\"") +
                          ", \"client-auth\": \"required\", \"ca\": [\"ca.pem\"], \"custom\": \"minversion: "
                          "tls1.2; ciphersuites: ecdhe_rsa-aes_128_gcm_sha256\"",
                      "\"tls\": true, " + certs("s.pem", "k.pem") +
                          ", \"ca\": [\"ca.pem\"], \"custom\": \"maxversion: tls1.3; nextprotos: h2\"")})},
      // Settings the service never reads are not checked either.
      {"custom of a plain side",
       config({tunnel(free, "\"custom\": \"minversion: tls9.9\"", "\"custom\": \"bogus: 1\"")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = check(c.json);
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(o.err, "SUCCESS: Configuration check passed: " + file("t.json") + ".\n");
    EXPECT_EQ(o.out, kVersion + "\n\n");
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(free));
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "port " << free << " is taken";
  close(fd);
}

TEST_F(Check, ColoredAndCombined) {
  Outcome o = check("{\"tunnels\": []}\n", {});
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_EQ(StripSgr(o.err), "SUCCESS: Configuration check passed: " + file("t.json") + ".\n");
  EXPECT_NE(o.err, StripSgr(o.err));

  // Beside a mode: its own message; two of the five modes keep theirs.
  const std::string combined =
      "ABORTED: Option --check cannot be combined with --foreground, --daemon, --showcfg, --help or "
      "--version.\n";
  for (const char* mode : {"--foreground", "--daemon", "--showcfg", "--help", "--version"}) {
    SCOPED_TRACE(mode);
    o = check("{\"tunnels\": []}\n", {mode, "--mono"});
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_EQ(o.err, combined);
    EXPECT_EQ(o.out, "\n");
  }
  o = check("{\"tunnels\": []}\n", {"--help", "--version", "--mono"});
  EXPECT_EQ(o.exitCode, 1);
  EXPECT_EQ(
      o.err,
      "ABORTED: Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive.\n");

  // A file that cannot be decoded ends the check as it ends every mode.
  o = check("{\"tunnels\": [}\n");
  EXPECT_EQ(o.exitCode, 3);
  EXPECT_TRUE(o.err.starts_with("ABORTED: Failed to read configuration file: " + file("t.json") + ".\n"))
      << o.err;
}

}  // namespace
}  // namespace ferrulink::test
