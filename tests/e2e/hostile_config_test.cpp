// Hostile and broken configuration input, seen from outside: every case ends
// with its message and exit code, never a crash, a hang or a partial start.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace ferrulink::test {
namespace {

// Feeds the program broken, oversized or unusable configurations and checks the exit code and
// messages that result. The fixture makes one temporary directory of certificates, keys and junk
// for the whole suite; small builders assemble JSON around those files, and run writes it as
// c.json and starts the program on it. The exit code tells how far the program got: 3 when the
// configuration couldn't be read, 2 when a certificate, key or CA file failed, 4 when no tunnel
// could listen, and 0 on success. Each run overwrites c.json, and files written by earlier cases
// stay in the directory.
const std::string kMonoVersion = "\nFerruLink (version 1.1, build 6137)\n";
const std::string kReadFailed = "ABORTED: Failed to read configuration file: ";
const std::string kFilesFailed = "ABORTED: Failed read certiticate or private key files.\n";
const std::string kNoTunnels = "ABORTED: No tunnels were activated.\n";

// Reserves the full size first, so megabyte inputs are built without repeated reallocation. With n
// of 0 the result is empty.
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A connected socket, or -1; the caller closes it.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  ::close(fd);
  return -1;
}

// The directory is shared by all tests of the suite because key generation and the large files are
// costly, so a test must not change anything under files/.
class HostileConfig : public ::testing::Test {
 protected:
  // files/ holds a certificate (s.pem) with its RSA key (k.pem), the key's
  // public half (pub.pem), an EC key (ec.pem) and broken files.
  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    std::string files = dir->path() + "/files";
    std::filesystem::create_directories(files);
    // set -e stops at the first failing command. The first 700 bytes of s.pem keep its BEGIN line
    // but not its END line, so truncated.pem holds no complete PEM block. huge.pem is 16 MiB of
    // random bytes.
    Shell(
        "set -e; cd '" + files +
        "'\n"
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out s.pem -subj /CN=s -days 2 2>/dev/null\n"
        "openssl pkey -in k.pem -pubout -out pub.pem\n"
        "openssl ecparam -name prime256v1 -genkey -noout -out ec.pem\n"
        "head -c 4096 /dev/urandom > binary.pem\n"
        "head -c 16777216 /dev/urandom > huge.pem\n"
        "head -c 700 s.pem > truncated.pem\n"
        ": > empty.pem\n"
        "printf 'no certificates here\\n' > text.pem\n");
    // Two thousand copies of the same certificate. The first one is the leaf and matches k.pem, so
    // the chain is valid input that is merely very long.
    Shell("cd '" + files + "' && for i in $(seq 2000); do cat s.pem; done > chain.pem");
  }
  static void TearDownTestSuite() { dir.reset(); }

  // Writes the configuration as c.json and runs the program on it.
  static Outcome run(const std::string& mode, const std::string& config) {
    dir->Write("c.json", config);
    return runOn(mode, dir->path() + "/c.json");
  }
  // The working directory is also the one that holds c.json, so relative names such as files/s.pem
  // mean the same file from either starting point. The timeout bounds a run that would otherwise
  // hang the suite.
  static Outcome runOn(const std::string& mode, const std::string& path) {
    Command c;
    c.argv = {ProgramPath(), mode, "--mono", "--config", path};
    c.env = CleanEnv(dir->path());
    c.cwd = dir->path();
    c.stdinNull = true;
    c.timeout = 60s;
    // The namespace is needed: inside this class a plain Run would find the member of
    // testing::Test first.
    return test::Run(c);
  }

  // Takes extra members for "listen" as JSON text without braces and puts the comma in front only
  // if there are some. The port is a long long so that values no real port can have, such as -1 or
  // 2147483648, reach the program unchanged.
  static std::string tunnel(const std::string& listen, long long port = 9) {
    return "{\"listen\": {\"address\": \"127.0.0.1\", \"port\": " + std::to_string(port) +
           (listen.empty() ? "" : ", " + listen) +
           "}, \"connect\": {\"address\": \"127.0.0.1\", \"port\": 9}}";
  }
  static std::string config(const std::string& tunnels) { return "{\"tunnels\": [" + tunnels + "]}\n"; }
  // Gives one "certs" member, without outer braces, to be passed to tunnel. Both names are taken
  // to lie in files/.
  static std::string certs(const std::string& cert, const std::string& key) {
    return "\"certs\": [{\"cert\": \"files/" + cert + "\", \"key\": \"files/" + key + "\"}]";
  }

  // The configuration was refused before anything started: the version line,
  // the mode's and the fatal message's line feeds, and the two lines of the
  // message.
  static void expectUnreadable(const Outcome& o, const std::string& path, const std::string& fragment) {
    EXPECT_EQ(o.exitCode, 3) << o.err;
    EXPECT_EQ(o.out, kMonoVersion + "\n\n");
    std::string head = kReadFailed + path + ".\n         Error: ";
    EXPECT_EQ(o.err.substr(0, head.size()), head) << o.err;
    // The search starts after the head, so a path in the first line can't satisfy it. An empty
    // fragment matches right there and leaves the wording of the error open.
    EXPECT_NE(o.err.find(fragment, head.size()), std::string::npos) << o.err;
    // The first line feed after the head must be the last byte, so the error text is a single line
    // and nothing follows it.
    EXPECT_EQ(o.err.find('\n', head.size()), o.err.size() - 1) << o.err;
  }

  static inline std::unique_ptr<TempDir> dir;
};

TEST_F(HostileConfig, UnusableConfigurationFiles) {
  struct Case {
    std::string what;
    std::map<std::string, std::string> files;  // c.json first
    std::string fragment;                      // %D: the temporary directory
  };
  // A line that starts with % includes the file it names. The binary case passes its length of 6
  // because the string contains a zero byte, which would otherwise end it after two characters.
  // 2147483648 is one more than the largest signed 32-bit value. In the cycle through two files
  // c.json is not part of the loop, so the error names a.json, the first file to come round again.
  const std::vector<Case> cases = {
      {"missing comma", {{"c.json", "{\"user\": \"u\" \"group\": \"g\"}"}}, "parse error"},
      {"wrong delimiter across lines",
       {{"c.json", "{\n\"user\": \"u\"\n\"group\": \"g\"\n}"}},
       "Invalid quotatine mark (\") in line 3 of file %D/c.json"},
      {"empty file", {{"c.json", ""}}, "json: "},
      {"binary bytes", {{"c.json", std::string("{\"\0\xff\xfe\x01", 6) + "\"}"}}, "json: "},
      {"unterminated string", {{"c.json", "{\"user\": \"u"}}, "json: "},
      {"wrong type", {{"c.json", "{\"tunnels\": {}}"}}, "tunnels"},
      {"port beyond 32 bits", {{"c.json", config(tunnel("", 2147483648))}}, "2147483648"},
      {"nested too deep", {{"c.json", repeat("[", 200000) + repeat("]", 200000)}}, "depth"},
      {"includes itself", {{"c.json", "{\n%c.json\n}"}}, "%D/c.json"},
      {"include cycle through two files",
       {{"c.json", "{\"tunnels\": [\n%a.json\n]}"}, {"a.json", "%b.json\n"}, {"b.json", "%a.json\n"}},
       "%D/a.json"},
      {"missing include",
       {{"c.json", "{\"tunnels\": [\n%missing.json\n]}"}},
       "%D/missing.json: No such file or directory"},
      {"include of a directory", {{"c.json", "{\"tunnels\": [\n%files/\n]}"}}, "%D/files isn't a file"},
      {"include of an endless device",
       {{"c.json", "{\"tunnels\": [\n%/dev/zero\n]}"}},
       "read /dev/zero: File too large"},
      {"broken included file",
       {{"c.json", "{\"tunnels\": [\n%a.json\n]}"}, {"a.json", "{\n,\n}"}},
       "Invalid comma (,) in line 2 of file %D/a.json"},
  };
  for (const Case& c : cases) {
    // Files of earlier cases are still there, so each case has to write every file it includes by
    // name and expects to exist; missing.json must not be written by any of them.
    for (const auto& [name, text] : c.files) dir->Write(name, text);
    std::string fragment = c.fragment;
    // Replaces each %D in turn until none is left; at is set by the condition before the body uses
    // it.
    for (size_t at; (at = fragment.find("%D")) != std::string::npos;) fragment.replace(at, 2, dir->path());
    // Displaying and starting must refuse the same input with the same message.
    for (const char* mode : {"--showcfg", "--foreground"}) {
      SCOPED_TRACE(c.what + " " + mode);
      expectUnreadable(runOn(mode, dir->path() + "/c.json"), dir->path() + "/c.json", fragment);
    }
  }
}

// The text is one object that closes with its very last byte, so every shorter piece of it is
// incomplete JSON. Lengths go 1, 4, 7 and so on to limit the number of runs; length 0 is the
// "empty file" case above.
TEST_F(HostileConfig, TruncatedConfiguration) {
  const std::string whole =
      "{\n  \"user\": \"nobody\",\n  \"tunnels\": [\n    {\"listen\": {\"address\": "
      "\"127.0.0.1\", \"port\": 1, \"ca\": [\"a.pem\"]},\n     \"connect\": {\"tls\": true}}\n"
      "  ]\n}";
  for (size_t len = 1; len < whole.size(); len += 3) {
    SCOPED_TRACE(whole.substr(0, len));
    for (const char* mode : {"--showcfg", "--foreground"}) {
      expectUnreadable(run(mode, whole.substr(0, len)), dir->path() + "/c.json", "");
    }
  }
}

TEST_F(HostileConfig, LargeConfigurations) {
  struct Case {
    std::string what, config, shown;
  };
  // Tunnel i listens on port i + 1, so ports run from 1 to 40000 and stay within the valid range.
  std::string many;
  for (int i = 0; i < 40000; ++i)
    many += (i ? "," : "") + tunnel("\"custom\": \"" + repeat("x", 60) + "\"", i + 1);
  // Each shown text lies at or after the bulk of its input: the last tunnel's port, the closing
  // quote after 5242880 letters, and the key that follows the nested arrays. Finding it shows that
  // the display got through to the end. Nesting of 5000 is accepted here, whereas 200000 is
  // refused for its depth in UnusableConfigurationFiles.
  const std::vector<Case> cases = {
      {"forty thousand tunnels", config(many), "\"port\": 40000,"},
      {"a five megabyte text", "{\"user\": \"" + repeat("u", 5 << 20) + "\", \"tunnels\": []}", "uuuuu\","},
      {"deep nesting in an unknown key",
       "{\"x\": " + repeat("[", 5000) + repeat("]", 5000) + ", \"user\": \"deep\"}", "\"user\": \"deep\","},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Guards the builders: even the smallest case has 5000 + 5000 brackets plus the text around
    // them.
    ASSERT_GT(c.config.size(), 10000u);
    Outcome o = run("--showcfg", c.config);
    EXPECT_EQ(o.exitCode, 0) << o.err.substr(0, 500);
    EXPECT_EQ(o.err, "");
    EXPECT_NE(o.out.find(c.shown), std::string::npos);
  }
  // Loading stops at the first tunnel whose files fail, long before the rest.
  std::string failing;
  for (int i = 0; i < 40000; ++i) failing += (i ? "," : "") + tunnel(certs("missing.pem", "k.pem"), i + 1);
  Outcome o = run("--foreground", config(failing));
  EXPECT_EQ(o.exitCode, 2);
  EXPECT_EQ(o.err.find("<127.0.0.1:2 "), std::string::npos) << o.err;
  EXPECT_EQ(o.err.substr(o.err.size() - kFilesFailed.size()), kFilesFailed);
}

TEST_F(HostileConfig, BrokenCertificateKeyAndCAFiles) {
  struct Case {
    std::string what, listen, err;  // err: standard error before the fatal line
  };
  const std::string good = certs("s.pem", "k.pem");
  const std::string noCert = "         Error: tls: failed to find any PEM data in certificate input.\n";
  const std::string noKey = "         Error: tls: failed to find any PEM data in key input.\n";
  // Certificate names are reported as written in the configuration, whereas failedCA expects the
  // full path.
  auto failedCert = [](const std::string& name) {
    return "WARNING: Failed to load server certificate: files/" + name + ".\n";
  };
  auto failedCA = [](const std::string& name) {
    return "WARNING: Falied to load CA certificate file: " + dir->path() + "/files/" + name + ".\n";
  };
  // Starts from a matching certificate and key, so that the CA file is the one thing that can
  // fail.
  auto ca = [&](const std::string& name) { return good + ", \"ca\": [\"files/" + name + "\"]"; };
  // The 16 MiB file is read and then found to hold no PEM, while the endless devices are refused
  // as too large, so the size limit must lie above 16 MiB. An unreadable certificate gives two
  // warnings, one for reading and one for loading its missing contents; an unreadable CA file
  // gives the reading one alone.
  const std::vector<Case> cases = {
      {"empty certificate", certs("empty.pem", "k.pem"), failedCert("empty.pem") + noCert},
      {"binary certificate", certs("binary.pem", "k.pem"), failedCert("binary.pem") + noCert},
      {"truncated certificate", certs("truncated.pem", "k.pem"), failedCert("truncated.pem") + noCert},
      {"sixteen megabytes of noise", certs("huge.pem", "k.pem"), failedCert("huge.pem") + noCert},
      {"empty key", certs("s.pem", "empty.pem"), failedCert("s.pem") + noKey},
      {"binary key", certs("s.pem", "binary.pem"), failedCert("s.pem") + noKey},
      {"truncated key", certs("s.pem", "truncated.pem"), failedCert("s.pem") + noKey},
      {"certificate as the key", certs("s.pem", "s.pem"),
       failedCert("s.pem") +
           "         Error: tls: found a certificate rather than a key in the PEM for the private key.\n"},
      {"public key as the key", certs("s.pem", "pub.pem"),
       failedCert("s.pem") +
           "         Error: tls: failed to find \"PRIVATE KEY\" PEM block in key input after skipping PEM "
           "blocks of the following types: [PUBLIC KEY].\n"},
      {"EC key for an RSA certificate", certs("s.pem", "ec.pem"),
       failedCert("s.pem") + "         Error: tls: private key does not match public key.\n"},
      {"endless device as the certificate",
       "\"certs\": [{\"cert\": \"/dev/zero\", \"key\": \"files/k.pem\"}]",
       "WARNING: Failed to read server certificate file: /dev/zero.\n"
       "         Error: read /dev/zero: File too large.\n"
       "WARNING: Failed to load server certificate: /dev/zero.\n" +
           noCert},
      {"empty CA file", ca("empty.pem"), failedCA("empty.pem")},
      {"endless device as the CA file", good + ", \"ca\": [\"/dev/urandom\"]",
       "WARNING: Failed to read CA certificate file: /dev/urandom.\n"
       "         Error: read /dev/urandom: File too large.\n"},
      {"binary CA file", ca("binary.pem"), failedCA("binary.pem")},
      {"CA file of text", ca("text.pem"), failedCA("text.pem")},
      {"CA file holding a public key", ca("pub.pem"), failedCA("pub.pem")},
      {"truncated CA file", ca("truncated.pem"), failedCA("truncated.pem")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = run("--foreground", config(tunnel(c.listen)));
    EXPECT_EQ(o.exitCode, 2);
    // The whole of standard error is compared, so an extra warning fails the case as surely as a
    // missing one.
    EXPECT_EQ(o.err, c.err + kFilesFailed);
    EXPECT_EQ(o.out, kMonoVersion + "\n\n");
  }
}

TEST_F(HostileConfig, HugeCertificateChainLoads) {
  // The occupied port makes the program end by itself once the files are loaded. Exit code 4
  // instead of 2 then proves that the chain was accepted and that listening was what failed.
  BusyPort busy;
  Outcome o = run("--foreground", config(tunnel(certs("chain.pem", "k.pem"), busy.port())));
  EXPECT_EQ(o.exitCode, 4) << o.err;
  EXPECT_EQ(o.err.find("certificate"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.substr(o.err.size() - kNoTunnels.size()), kNoTunnels);
}

TEST_F(HostileConfig, UnusableListenAddresses) {
  BusyPort busy;
  struct Case {
    std::string what, address;
    long long port;
    std::string fragment;
  };
  // 65536 is the first value past the valid range. The last two cases leave the fragment empty, so
  // they check for the warning but not for the reason that follows it. Names under .invalid are
  // reserved and don't resolve. The busy object has to outlive the loop, as it keeps its port
  // taken.
  const std::vector<Case> cases = {
      {"port above 65535", "127.0.0.1", 70000, "invalid port \"70000\""},
      {"port 65536", "127.0.0.1", 65536, "invalid port \"65536\""},
      {"negative port", "127.0.0.1", -1, "invalid port \"-1\""},
      {"port in use", "127.0.0.1", busy.port(), ""},
      {"address that does not resolve", "no-such-host.invalid", 8080, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string label = "<" + c.address + ":" + std::to_string(c.port) + " -> 127.0.0.1:9>";
    // Written out by hand because tunnel() fixes the listen address to 127.0.0.1.
    Outcome o = run("--foreground", config("{\"listen\": {\"address\": \"" + c.address +
                                           "\", \"port\": " + std::to_string(c.port) +
                                           "}, \"connect\": {\"address\": "
                                           "\"127.0.0.1\", \"port\": 9}}"));
    EXPECT_EQ(o.exitCode, 4);
    std::string warning = "WARNING: Failed to start tunnel: " + label + ".\n         Error: ";
    size_t at = o.err.find(warning);
    // Fatal, because at is the starting point of the next search and has no meaning if the warning
    // is missing.
    ASSERT_NE(at, std::string::npos) << o.err;
    EXPECT_NE(o.err.find(c.fragment, at), std::string::npos) << o.err;
    EXPECT_EQ(o.err.substr(o.err.size() - kNoTunnels.size()), kNoTunnels);
  }
}

TEST_F(HostileConfig, BadTunnelBesideAGoodOneIsDropped) {
  int port = FreePort();
  dir->Write("c.json", config(tunnel("", 70000) + "," + tunnel("", port)));
  Command c;
  c.argv = {ProgramPath(), "--foreground", "--mono", "--config", dir->path() + "/c.json"};
  c.env = CleanEnv(dir->path());
  c.stdinNull = true;
  Child child(c);
  ASSERT_TRUE(child.WaitForErr("WARNING: Failed to start tunnel: <127.0.0.1:70000 -> 127.0.0.1:9>.\n"))
      << child.err();
  ASSERT_TRUE(child.WaitForErr("Start successfully.")) << child.err();
  // The good tunnel accepts; its backend is closed, which it reports and
  // goes on serving. The client stays until then: one that leaves during
  // the dial abandons it silently.
  int client = -1;
  for (int tries = 0; tries < 50 && client < 0; ++tries) {
    client = ConnectLoopback(port);
    if (client < 0) ::usleep(100000);
  }
  EXPECT_GE(client, 0);
  EXPECT_TRUE(child.WaitForErr("Failed to dial to backend server")) << child.err();
  if (client >= 0) ::close(client);
  EXPECT_TRUE(child.Running());
  child.Signal(SIGTERM);
  Outcome o = child.Wait();
  EXPECT_EQ(o.exitCode, 0) << o.err;
  EXPECT_EQ(o.err.find("No tunnels were activated"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace ferrulink::test
