/*
 * Checks the text forms of Tunnel and Config, then loads configuration files from a temporary
 * directory through ReadConfigFile. Loading runs the preprocessor first and the JSON decoder
 * second, and the failure cases cover both stages. The fixture fills User beforehand, so a test
 * can tell a field that was left alone from one that was overwritten.
 */
#include "config/model.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "config/codec.hpp"
#include "support/process.hpp"

namespace ferrulink {
namespace {

// Nothing is bracketed, defaulted or left out: "::" with port 443 prints as ":::443", and an empty
// address with port 0 as ":0".
TEST(TunnelName, AddressesAsTheyAre) {
  struct Case {
    std::string listenAddr;
    int32_t listenPort;
    std::string connectAddr;
    int32_t connectPort;
    std::string label;
  } cases[] = {
      {"0.0.0.0", 443, "10.0.0.5", 80, "<0.0.0.0:443 -> 10.0.0.5:80>"},
      {"::", 443, "::1", 80, "<:::443 -> ::1:80>"},
      {"", 0, "[::1]", -1, "<:0 -> [::1]:-1>"},
  };
  for (const Case& c : cases) {
    Tunnel t;
    t.Listen.Addr = c.listenAddr;
    t.Listen.Port = c.listenPort;
    t.Connect.Addr = c.connectAddr;
    t.Connect.Port = c.connectPort;
    EXPECT_EQ(t.Name(), c.label);
  }
}

TEST(ConfigString, FourSpacesPerLevel) {
  Config c;
  c.Group = "g";
  c.Tunnels = std::vector<Tunnel>(1);
  // An empty list that is present must print as "ca": []. It sits four levels down (tunnels,
  // element, listen, ca), hence the 16 spaces expected below.
  c.Tunnels->at(0).Listen.CACerts = std::vector<std::string>{};
  std::string s = c.String();
  EXPECT_TRUE(s.starts_with("{\n    \"user\": \"\",\n    \"group\": \"g\",\n    \"tunnels\": [\n        {\n"))
      << s;
  EXPECT_NE(s.find("\n                \"ca\": [],\n"), std::string::npos) << s;
  EXPECT_TRUE(s.ends_with("\n        }\n    ]\n}")) << s;
}

class ReadConfigFile : public ::testing::Test {
 protected:
  test::TempDir dir;
  Config config;
  void SetUp() override { config.User = "before"; }
};

TEST_F(ReadConfigFile, PreprocessesAndDecodesAFile) {
  dir.Write("conf/tunnel.json", "{\"listen\": {\"port\": 443}}");
  // The include names tunnel.json alone, so it is found only if names resolve against conf/, the
  // directory of the including file.
  std::string path = dir.Write("conf/main.json",
                               "# comment\n{\n  \"group\": \"wheel\",\n  \"tunnels\": [\n"
                               "    %tunnel.json\n  ]\n}\n");
  ASSERT_FALSE(config.ReadConfigFile(path));
  EXPECT_EQ(config.User, "before");  // not in the file
  EXPECT_EQ(config.Group, "wheel");
  EXPECT_EQ(config.Tunnels->at(0).Listen.Port, 443);
}

// The background process reads back what the encoder wrote, one space per
// level, through the preprocessor.
TEST_F(ReadConfigFile, ReadsBackTheEncodedForm) {
  Config written;
  written.User = "u";
  Tunnel t;
  // The values hold what the preprocessor acts on: %, // and # at the start, a backslash at the
  // end, and line feeds that would vanish if written raw.
  t.Listen.Certs = std::vector<CertKeyPair>{{"c", "k", "-----BEGIN-----\nA&B \\\n", "", "# \\"}};
  t.Listen.CACerts = std::vector<std::string>{"%ca.pem \\", "// x"};
  t.Connect.Certs = std::vector<CertKeyPair>{};
  t.Connect.ConnectTLS = true;
  t.Connect.Custom = "\xc2\xa0x \\";
  written.Tunnels = std::vector<Tunnel>{t, Tunnel{}};
  std::string path = dir.Write("handoff.json", EncodeConfig(written, " "));
  Config read;
  Err e = read.ReadConfigFile(path);
  ASSERT_FALSE(e) << e->text;
  // Comparing both sides as encoded text covers each field the encoder writes.
  EXPECT_EQ(EncodeConfig(read, ""), EncodeConfig(written, ""));
}

TEST_F(ReadConfigFile, Failures) {
  dir.Write("junction.json", "{\n\"user\": \"x\"\n\"group\": \"y\"\n}");
  dir.Write("decode.json", "{\"user\": 5}");
  dir.Write("sub/x", "");
  struct Case {
    std::string path, error;
  } cases[] = {
      {dir / "sub", dir / "sub" + " isn't a file"},
      {dir / "junction.json", "Invalid quotatine mark (\") in line 3 of file " + dir / "junction.json"},
      {dir / "decode.json", "json: cannot unmarshal number 5 into field user of type string"},
  };
  for (const Case& c : cases) {
    Err e = config.ReadConfigFile(c.path);
    ASSERT_TRUE(e) << c.path;
    EXPECT_EQ(e->text, c.error);
    EXPECT_FALSE(e->notExist());
  }
}

TEST_F(ReadConfigFile, MissingFileKeepsNotExistAndChangesNothing) {
  Err e = config.ReadConfigFile(dir / "nowhere.json");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->notExist()) << e->text;
  EXPECT_EQ(config.User, "before");
}

TEST_F(ReadConfigFile, InheritedPipeIsReadFromItsDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "{\n \"user\": \"daemon\",\n \"tunnels\": []\n}";
  // The text is small enough for the pipe's buffer, so this write doesn't block although nobody
  // reads yet. The write end is then closed, or the reader would never see the end.
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  Err e = config.ReadConfigFile("/dev/fd/" + std::to_string(fds[0]));
  ASSERT_FALSE(e) << e->text;
  EXPECT_EQ(config.User, "daemon");
  EXPECT_EQ(Count(config.Tunnels), 0u);
  // Opening the /dev/fd path anew would have left this descriptor open, so the failing fcntl shows
  // that the inherited one itself was used.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // read to its end and closed
}

}  // namespace
}  // namespace ferrulink
