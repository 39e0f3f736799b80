// Certificate-and-key pairs from PEM texts made with the openssl command:
// plain and legacy encrypted keys, wrong pass phrases and broken inputs.
#include "base/keypair.hpp"

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "support/process.hpp"

namespace ferrulink {
namespace {

using test::Shell;
using test::TempDir;

constexpr const char* kPhrase = "s3cret";

// OpenSSL's allocator for this test: once armed (gCount >= 0), the
// allocation numbered gFailAt fails.
std::atomic<long> gCount{-1}, gFailAt{-1};
bool failNow() {
  long n = gCount.load();
  if (n < 0) return false;
  gCount = n + 1;
  return n == gFailAt.load();
}
void* failingMalloc(size_t n, const char*, int) { return failNow() ? nullptr : std::malloc(n); }
void* failingRealloc(void* p, size_t n, const char*, int) { return failNow() ? nullptr : std::realloc(p, n); }
void plainFree(void* p, const char*, int) { std::free(p); }
// Before OpenSSL's first allocation, which takes hooks only until then.
const bool gHooked = CRYPTO_set_mem_functions(failingMalloc, failingRealloc, plainFree) == 1;

// The legacy encryptions and the openssl options that write them.
struct Legacy {
  std::string dekName;
  std::string options;
};
const std::vector<Legacy> kLegacy = {
    {"AES-128-CBC", "-aes128"},
    {"AES-192-CBC", "-aes192"},
    {"AES-256-CBC", "-aes256"},
    {"DES-EDE3-CBC", "-des3"},
    {"DES-CBC", "-provider legacy -provider default -des"},
};

class KeyPairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = std::make_unique<TempDir>();
    std::string d = dir->path();
    std::string script =
        "set -e; cd '" + d + "'\n" +
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa8.pem 2>/dev/null\n"
        "openssl rsa -in rsa8.pem -traditional -out rsa1.pem 2>/dev/null\n"
        "openssl req -x509 -new -key rsa8.pem -subj /CN=leaf -days 2 -out rsa.crt\n"
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec8.pem\n"
        "openssl ec -in ec8.pem -out ec1.pem 2>/dev/null\n"
        "openssl req -x509 -new -key ec8.pem -subj /CN=ec -days 2 -out ec.crt\n"
        // A leaf signed by a CA of its own, for the chain.
        "openssl req -x509 -new -key ec8.pem -subj /CN=ca -days 2 -out ca.crt\n"
        "openssl req -new -key rsa8.pem -subj /CN=child -out child.csr\n"
        "openssl x509 -req -in child.csr -CA ca.crt -CAkey ec8.pem -CAcreateserial -days 2 "
        "-out child.crt 2>/dev/null\n";
    for (const Legacy& l : kLegacy) {
      script += "openssl rsa -in rsa8.pem -traditional " + l.options + " -passout pass:" + kPhrase +
                " -out enc-" + l.dekName + ".pem 2>/dev/null\n";
    }
    Shell(script);
  }
  static void TearDownTestSuite() { dir.reset(); }

  static std::string file(const std::string& name) {
    auto text = ReadWholeFile(dir->path() + "/" + name);
    EXPECT_TRUE(text) << name;
    return text ? text.value() : std::string();
  }

  static std::string subject(const X509Ptr& cert) {
    char buf[256];
    X509_NAME_oneline(X509_get_subject_name(cert.get()), buf, sizeof buf);
    return buf;
  }

  static std::string errorOf(std::string_view cert, std::string_view key, std::string_view phrase) {
    auto pair = X509KeyPair(cert, key, phrase);
    return pair ? "" : pair.error().text;
  }

  static inline std::unique_ptr<TempDir> dir;
};

TEST_F(KeyPairTest, PlainKeys) {
  struct Case {
    std::string cert, key, phrase;
  };
  const std::vector<Case> cases = {
      {"rsa.crt", "rsa8.pem", ""},
      {"rsa.crt", "rsa1.pem", ""},
      {"ec.crt", "ec8.pem", ""},
      {"ec.crt", "ec1.pem", ""},
      // A pass phrase for a key that needs none is ignored.
      {"rsa.crt", "rsa1.pem", "unused"},
  };
  for (const Case& c : cases) {
    auto pair = X509KeyPair(file(c.cert), file(c.key), c.phrase);
    ASSERT_TRUE(pair) << c.cert << " " << c.key << ": " << pair.error().text;
    ASSERT_EQ(pair.value().chain.size(), 1u);
    EXPECT_EQ(X509_check_private_key(pair.value().chain[0].get(), pair.value().key.get()), 1);
  }
}

TEST_F(KeyPairTest, ChainKeepsOrderLeafFirst) {
  auto pair = X509KeyPair(file("child.crt") + file("ca.crt"), file("rsa8.pem"), "");
  ASSERT_TRUE(pair) << pair.error().text;
  ASSERT_EQ(pair.value().chain.size(), 2u);
  EXPECT_EQ(subject(pair.value().chain[0]), "/CN=child");
  EXPECT_EQ(subject(pair.value().chain[1]), "/CN=ca");
}

TEST_F(KeyPairTest, LegacyEncryptedKeys) {
  const std::string cert = file("rsa.crt");
  for (const Legacy& l : kLegacy) {
    SCOPED_TRACE(l.dekName);
    const std::string key = file("enc-" + l.dekName + ".pem");
    ASSERT_NE(key.find("Proc-Type: 4,ENCRYPTED"), std::string::npos) << key;
    ASSERT_NE(key.find("DEK-Info: " + l.dekName + ","), std::string::npos) << key;

    EXPECT_EQ(errorOf(cert, key, kPhrase), "");
    // Every wrong phrase is told as one, so that the prompt asks again:
    // among a thousand, some leave garbage that ends in valid padding.
    for (int i = 0; i < 1000; ++i) {
      std::string wrong = i == 0 ? "" : "wrong" + std::to_string(i);
      ASSERT_EQ(errorOf(cert, key, wrong), kIncorrectPassword) << wrong;
    }
  }
}

// Every failure but a wrong pass phrase has an error of its own.
TEST_F(KeyPairTest, Failures) {
  const std::string rsaCert = file("rsa.crt"), rsaKey = file("rsa8.pem"), ecKey = file("ec1.pem");
  const std::string aes = file("enc-AES-128-CBC.pem");
  auto replaced = [](std::string s, const std::string& from, const std::string& to) {
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  struct Case {
    std::string what, cert, key, error;
  };
  const std::vector<Case> cases = {
      {"key of another certificate", rsaCert, ecKey, "tls: private key does not match public key"},
      {"first of two key blocks used", file("ec.crt"), ecKey + rsaKey, ""},
      {"second of two key blocks ignored", rsaCert, ecKey + rsaKey,
       "tls: private key does not match public key"},
      {"no key block", rsaCert, "just text\n", "tls: failed to find any PEM data in key input"},
      {"empty key text", rsaCert, "", "tls: failed to find any PEM data in key input"},
      {"certificate as key", rsaCert, rsaCert,
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"no certificate", "", rsaKey, "tls: failed to find any PEM data in certificate input"},
      {"inputs switched", rsaKey, rsaCert,
       "tls: failed to find certificate PEM data in certificate input, but did find a private key; "
       "PEM inputs may have been switched"},
      {"key block without a key", rsaCert,
       "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "tls: failed to parse private key"},
      {"unknown cipher", rsaCert, replaced(aes, "AES-128-CBC", "AES-999-CBC"),
       "x509: unknown encryption mode"},
      {"DEK-Info without IV", rsaCert, replaced(aes, "AES-128-CBC,", "AES-128-CBC"),
       "x509: malformed DEK-Info header"},
      {"short IV", rsaCert, replaced(aes, "AES-128-CBC,", "AES-128-CBC,00"), "x509: incorrect IV size"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf(c.cert, c.key, kPhrase), c.error) << c.what;
  }
}

// An allocation that fails inside OpenSSL says so: a pair that matches
// never comes back as a mismatch or as a key that does not parse, whichever
// of its allocations fails.
TEST_F(KeyPairTest, AFailedAllocationIsReportedAsSuch) {
  ASSERT_TRUE(gHooked);
  const std::string cert = file("rsa.crt"), key = file("rsa8.pem");
  ASSERT_EQ(errorOf(cert, key, ""), "");
  long swept = 0;
  for (long n = 0; n < 100000; ++n) {
    gFailAt = n;
    gCount = 0;
    std::string e = errorOf(cert, key, "");
    bool failed = gCount.load() > n;
    gCount = -1;
    if (!failed) break;  // past the pair's last allocation
    ++swept;
    EXPECT_TRUE(e.empty() || e.find("Cannot allocate memory") != std::string::npos ||
                e.find("malloc failure") != std::string::npos)
        << "allocation " << n << ": " << e;
  }
  EXPECT_GT(swept, 10);
}

TEST(Pem, Decode) {
  struct Case {
    std::string text;
    bool found;
    std::string type, bytes, rest;
    std::map<std::string, std::string> headers;
  };
  const std::vector<Case> cases = {
      {"junk\n-----BEGIN X-----\nYWJj\n-----END X-----\ntail", true, "X", "abc", "tail", {}},
      {"-----BEGIN X-----\r\nA: b \r\nC:d\r\n\r\nYW\r\nJj\r\n-----END X-----\r\n",
       true,
       "X",
       "abc",
       "",
       {{"A", "b"}, {"C", "d"}}},
      {"-----BEGIN X-----\n-----END X-----\n", true, "X", "", "", {}},
      // A broken candidate is passed over for the next one.
      {"-----BEGIN X-----\n@@@@\n-----END X-----\n-----BEGIN Y-----\nYQ==\n-----END Y-----\n",
       true,
       "Y",
       "a",
       "",
       {}},
      {"-----BEGIN X-----\nYWJj\n-----END Z-----\n", false, "", "", "", {}},
      {"-----BEGIN X-----\nYWJj\n", false, "", "", "", {}},
      {"-----BEGIN X-----\nA: b", false, "", "", "", {}},
      {"no pem at all", false, "", "", "", {}},
  };
  for (const Case& c : cases) {
    auto got = DecodePem(c.text);
    ASSERT_EQ(got.has_value(), c.found) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->block.type, c.type) << c.text;
    EXPECT_EQ(got->block.bytes, c.bytes) << c.text;
    EXPECT_EQ(got->block.headers, c.headers) << c.text;
    EXPECT_EQ(got->rest, c.rest) << c.text;
  }
}

TEST_F(KeyPairTest, PoolCertificates) {
  EXPECT_EQ(PoolCertificates(file("ca.crt") + file("rsa.crt")).size(), 2u);
  EXPECT_EQ(PoolCertificates(file("rsa8.pem")).size(), 0u);
  EXPECT_EQ(PoolCertificates("").size(), 0u);
}

}  // namespace
}  // namespace ferrulink
