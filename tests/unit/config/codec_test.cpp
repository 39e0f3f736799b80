#include "config/codec.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ferrulink {
namespace {

const TCPListen& listen0(const Config& c) { return c.Tunnels->at(0).Listen; }
const TCPConnect& connect0(const Config& c) { return c.Tunnels->at(0).Connect; }

struct DecodeCase {
  const char* name;
  std::string json;
  std::string error;  // a part of the expected error text; empty for none
  std::function<void(const Config&)> check;
};

// Every case decodes into a record that already holds values, so that
// "left unchanged" is visible.
Config prefilled() {
  Config c;
  c.User = "old-user";
  c.Group = "old-group";
  c.Tunnels = std::vector<Tunnel>(1);
  c.Tunnels->at(0).Listen.Port = 7;
  return c;
}

TEST(DecodeConfig, KeyMatchingTypesAndNulls) {
  std::vector<DecodeCase> cases = {
      {"keys in other letter cases fill the same fields",
       R"({"Tunnels":[{"LISTEN":{"Address":"a","PORT":1},"Connect":{"TLS":true,"Server-Name":"s"}}],"USER":"u"})",
       "",
       [](const Config& c) {
         EXPECT_EQ(c.User, "u");
         EXPECT_EQ(listen0(c).Addr, "a");
         EXPECT_EQ(listen0(c).Port, 1);
         EXPECT_TRUE(connect0(c).ConnectTLS);
         EXPECT_EQ(connect0(c).ServerName, "s");
       }},
      {"client_auth fills nothing, CLIENT-AUTH does",
       R"({"tunnels":[{"listen":{"client_auth":"x"}},{"listen":{"CLIENT-AUTH":"y"}}]})", "",
       [](const Config& c) {
         EXPECT_EQ(c.Tunnels->at(0).Listen.ClientAuth, "");
         EXPECT_EQ(c.Tunnels->at(1).Listen.ClientAuth, "y");
       }},
      {"field names are not keys and unknown keys are skipped",
       R"({"Addr":"x","extra":{"a":[1,{"b":null}]},"tunnels":[{"listen":{"Addr":"x","CertFile":"y"}}]})", "",
       [](const Config& c) {
         EXPECT_EQ(listen0(c).Addr, "");
         EXPECT_EQ(c.User, "old-user");
       }},
      {"duplicates: the last matching key wins, whatever its case",
       R"({"tunnels":[{"listen":{"port":1,"Port":3,"port":2}}],"user":"a","USER":"b"})", "",
       [](const Config& c) {
         EXPECT_EQ(listen0(c).Port, 2);
         EXPECT_EQ(c.User, "b");
       }},
      {"a duplicate list replaces the earlier one",
       R"({"tunnels":[{"listen":{"port":1}},{}],"tunnels":[{"connect":{"port":2}}]})", "",
       [](const Config& c) {
         ASSERT_EQ(Count(c.Tunnels), 1u);
         EXPECT_EQ(listen0(c).Port, 0);
         EXPECT_EQ(connect0(c).Port, 2);
       }},
      {"a duplicate record merges into the same fields",
       R"({"tunnels":[{"listen":{"port":1},"listen":{"address":"h"}}]})", "",
       [](const Config& c) {
         EXPECT_EQ(listen0(c).Port, 1);
         EXPECT_EQ(listen0(c).Addr, "h");
       }},
      {"null leaves text, integer and bool alone",
       R"({"user":null,"tunnels":[{"listen":{"port":null},"connect":{"tls":null,"timeout":null}}]})", "",
       [](const Config& c) {
         EXPECT_EQ(c.User, "old-user");
         EXPECT_EQ(listen0(c).Port, 0);
         EXPECT_FALSE(connect0(c).ConnectTLS);
       }},
      {"null makes a list absent", R"({"tunnels":null})", "",
       [](const Config& c) { EXPECT_FALSE(c.Tunnels.has_value()); }},
      {"an empty list is present", R"({"tunnels":[],"group":""})", "",
       [](const Config& c) {
         ASSERT_TRUE(c.Tunnels.has_value());
         EXPECT_TRUE(c.Tunnels->empty());
         EXPECT_EQ(c.Group, "");
       }},
      {"null elements give fresh entries", R"({"tunnels":[null,{"listen":null}]})", "",
       [](const Config& c) {
         ASSERT_EQ(Count(c.Tunnels), 2u);
         EXPECT_EQ(listen0(c).Port, 0);
       }},
      {"a top-level null changes nothing", "null", "",
       [](const Config& c) {
         EXPECT_EQ(c.User, "old-user");
         EXPECT_EQ(listen0(c).Port, 7);
       }},
      {"text escapes are decoded", R"({"user":"a\u0026\n\"\u00e9\ud83d\ude00"})", "",
       [](const Config& c) { EXPECT_EQ(c.User, "a&\n\"\xc3\xa9\xf0\x9f\x98\x80"); }},
      {"-1 and the int32 limits are accepted",
       R"({"tunnels":[{"listen":{"port":-1},"connect":{"port":2147483647,"timeout":-2147483648}}]})", "",
       [](const Config& c) {
         EXPECT_EQ(listen0(c).Port, -1);
         EXPECT_EQ(connect0(c).Port, 2147483647);
         EXPECT_EQ(connect0(c).Timeout, -2147483647 - 1);
       }},
      {"every list kind fills entry by entry",
       R"({"tunnels":[{"listen":{"certs":[{"cert":"c","key":"k","cert_pem":"P","key_pem":"K","passphrase":"w"}],"ca":["a","b"],"ca_pem":[{"cert":"x","cert_pem":"y"}]}}]})",
       "",
       [](const Config& c) {
         const TCPListen& l = listen0(c);
         ASSERT_EQ(Count(l.Certs), 1u);
         EXPECT_EQ(l.Certs->at(0).KeyPem, "K");
         EXPECT_EQ(l.Certs->at(0).Passphrase, "w");
         EXPECT_EQ(*l.CACerts, (std::vector<std::string>{"a", "b"}));
         EXPECT_EQ(l.CADatas->at(0).CertPem, "y");
       }},

      {"port as a quoted text", R"({"tunnels":[{"listen":{"port":"443"}}]})",
       "cannot unmarshal string into field tunnels[0].listen.port of type int32", nullptr},
      {"port with a fraction", R"({"tunnels":[{"listen":{"port":443.0}}]})", "number 443.0", nullptr},
      {"port with an exponent", R"({"tunnels":[{"listen":{"port":4e2}}]})", "number 4e2", nullptr},
      {"port past int32", R"({"tunnels":[{"listen":{"port":2147483648}}]})", "number 2147483648", nullptr},
      {"timeout below int32", R"({"tunnels":[{"connect":{"timeout":-2147483649}}]})", "connect.timeout",
       nullptr},
      {"port past 64 bits", R"({"tunnels":[{"listen":{"port":99999999999999999999}}]})",
       "number 99999999999999999999", nullptr},
      {"a number for a text", R"({"tunnels":[{"listen":{"address":1}}]})",
       "number 1 into field tunnels[0].listen.address of type string", nullptr},
      {"quoted true for a bool", R"({"tunnels":[{"connect":{"tls":"true"}}]})", "of type bool", nullptr},
      {"an object where a list belongs", R"({"tunnels":{}})", "object into field tunnels of type list",
       nullptr},
      {"a wrong list element", R"({"tunnels":[{"connect":{"ca":["a",1]}}]})", "connect.ca[1]", nullptr},
      {"a list where a record belongs", R"({"tunnels":[{"listen":[]}]})", "array into field", nullptr},
      {"the optional keys: set by a value, unset by null, in any letter case",
       R"({"Reload-Signal":"SIGHUP","drain-timeout":null,"DRAIN-TIMEOUT":30})", "",
       [](const Config& c) {
         EXPECT_EQ(c.ReloadSignal, std::optional<std::string>("SIGHUP"));
         EXPECT_EQ(c.DrainTimeout, std::optional<int32_t>(30));
       }},
      {"the tunnels' optional keys, in any letter case",
       R"({"tunnels":[{"listen":{"Max-Connections":100,"Handshake-First":true},)"
       R"("connect":{"idle-timeout":null,"IDLE-TIMEOUT":0}},)"
       R"({"listen":{"max-connections":null}}]})",
       "",
       [](const Config& c) {
         ASSERT_EQ(Count(c.Tunnels), 2u);
         EXPECT_EQ((*c.Tunnels)[0].Listen.MaxConnections, std::optional<int32_t>(100));
         EXPECT_EQ((*c.Tunnels)[0].Connect.IdleTimeout, std::optional<int32_t>(0));
         EXPECT_EQ((*c.Tunnels)[0].Listen.HandshakeFirst, std::optional<bool>(true));
         EXPECT_FALSE((*c.Tunnels)[1].Listen.MaxConnections);
         EXPECT_FALSE((*c.Tunnels)[1].Listen.HandshakeFirst);
         EXPECT_FALSE((*c.Tunnels)[1].Connect.IdleTimeout);
       }},
      {"an optional key of the wrong type stays unset", R"({"drain-timeout":"5","reload-signal":1})",
       "string into field drain-timeout of type int32",
       [](const Config& c) {
         EXPECT_FALSE(c.DrainTimeout);
         EXPECT_FALSE(c.ReloadSignal);
       }},
      {"a top-level array", "[]", "cannot unmarshal array", nullptr},
      {"a top-level text", R"("x")", "cannot unmarshal string", nullptr},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = prefilled();
    Err e = DecodeConfig(c.json, config);
    if (c.error.empty()) {
      EXPECT_FALSE(e) << e->text;
    } else {
      ASSERT_TRUE(e);
      EXPECT_NE(e->text.find(c.error), std::string::npos) << e->text;
    }
    if (c.check) c.check(config);
  }
}

TEST(DecodeConfig, GoesOnAfterAWrongTypeAndReportsTheFirst) {
  Config c;
  Err e = DecodeConfig(R"({"user":1,"group":"g","tunnels":[{"listen":{"port":"x","address":"a"}}]})", c);
  ASSERT_TRUE(e);
  EXPECT_NE(e->text.find("field user "), std::string::npos) << e->text;
  EXPECT_EQ(c.Group, "g");
  EXPECT_EQ(listen0(c).Addr, "a");
}

// The keys that no field takes, by the path of their record; a key that
// matches by letter case, a repeated key and what a key's value holds when
// the key itself is unknown are not listed.
TEST(DecodeConfig, ListsTheKeysNoFieldTakes) {
  struct Case {
    const char* name;
    std::string json;
    std::vector<std::string> unused;  // "record|key"
  };
  const Case cases[] = {
      {"none", R"({"USER":"u","user":"v","Tunnels":[{"LISTEN":{"Port":1}}]})", {}},
      {"top level, in document order", R"({"b":1,"user":"u","a":{"x":1}})", {"|b", "|a"}},
      {"nested records and list entries",
       R"({"tunnels":[{"listen":{"adress":"x","certs":[{},{"passfrase":""}]}},)"
       R"({"connect":{"ca_pem":[{"pem":""}]},"other":null}]})",
       {"tunnels[0].listen|adress", "tunnels[0].listen.certs[1]|passfrase",
        "tunnels[1].connect.ca_pem[0]|pem", "tunnels[1]|other"}},
      {"a hyphen is not an underscore",
       R"({"tunnels":[{"listen":{"client_auth":"any"}}]})",
       {"tunnels[0].listen|client_auth"}},
      {"a null record lists nothing", R"({"tunnels":[{"listen":null}]})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    std::vector<UnusedKey> unused;
    EXPECT_FALSE(DecodeConfig(c.json, config, &unused));
    std::vector<std::string> got;
    for (const UnusedKey& u : unused) got.push_back(u.record + "|" + u.key);
    EXPECT_EQ(got, c.unused);
  }
}

TEST(DecodeConfig, MalformedTextFillsNothing) {
  for (const char* json : {R"({"user":"new","group":})", R"({"user":"new"} x)", "", R"({"user":"new")",
                           R"({"user":"new","tls":TRUE})"}) {
    SCOPED_TRACE(json);
    Config c = prefilled();
    Err e = DecodeConfig(json, c);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text.rfind("json: ", 0), 0u) << e->text;
    EXPECT_EQ(c.User, "old-user");
  }
}

TEST(DecodeConfig, RefusesAbsurdNestingWithoutCrashing) {
  std::string deep = R"({"x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  Config c;
  EXPECT_TRUE(DecodeConfig(deep, c));
}

TEST(DecodeDisplayConfig, FillsTheDisplayRecordsAndSkipsThePemKeys) {
  _Config c;
  Err e = DecodeDisplayConfig(
      R"({"tunnels":[{"listen":{"certs":[{"cert":"c","cert_pem":"P","passphrase":"w"}],"ca_pem":5},)"
      R"("connect":{"Timeout":3,"ca":null,"custom":"z"}}]})",
      c);
  ASSERT_FALSE(e) << e->text;
  const _Tunnel& t = c.Tunnels->at(0);
  EXPECT_EQ(t.Listen.Certs->at(0).CertFile, "c");
  EXPECT_EQ(t.Listen.Certs->at(0).Passphrase, "w");
  EXPECT_EQ(t.Connect.Timeout, 3);
  EXPECT_EQ(t.Connect.Custom, "z");
  EXPECT_FALSE(t.Connect.CACerts);
  EXPECT_TRUE(DecodeDisplayConfig(R"({"tunnels":[{"connect":{"port":1.5}}]})", c));
}

TEST(EncodeJsonString, Escapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},                      // a cut-off sequence, byte by byte
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // a surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"\x80x", R"("\ufffdx")"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeJsonString(c.in), c.out) << c.out;
}

TEST(EncodeConfig, EmptyModelInEveryForm) {
  Config absent;
  absent.User = "u";
  Config empty = absent;
  empty.Tunnels.emplace();
  struct Case {
    const Config* config;
    std::string indent, out;
  } cases[] = {
      {&absent, "", R"({"user":"u","group":"","tunnels":null})"},
      {&empty, "", R"({"user":"u","group":"","tunnels":[]})"},
      {&absent, "    ", "{\n    \"user\": \"u\",\n    \"group\": \"\",\n    \"tunnels\": null\n}"},
      {&empty, " ", "{\n \"user\": \"u\",\n \"group\": \"\",\n \"tunnels\": []\n}"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeConfig(*c.config, c.indent), c.out);
}

TEST(EncodeConfig, OptionalKeysAreWrittenOnlyWhenSet) {
  Config c;
  c.DrainTimeout = 0;
  EXPECT_EQ(EncodeConfig(c, ""), R"({"user":"","group":"","tunnels":null,"drain-timeout":0})");
  c.ReloadSignal = "SIGUSR1";
  EXPECT_EQ(EncodeConfig(c, ""),
            R"({"user":"","group":"","tunnels":null,"reload-signal":"SIGUSR1","drain-timeout":0})");
  Config back;
  ASSERT_FALSE(DecodeConfig(EncodeConfig(c, " "), back));
  EXPECT_EQ(back.ReloadSignal, c.ReloadSignal);
  EXPECT_EQ(back.DrainTimeout, c.DrainTimeout);
  _Config shown;
  shown.ReloadSignal = "SIGHUP";
  EXPECT_EQ(EncodeDisplayConfig(shown, ""),
            R"({"user":"","group":"","tunnels":null,"reload-signal":"SIGHUP"})");
}

TEST(EncodeConfig, TunnelOptionalKeysAreWrittenOnlyWhenSet) {
  Tunnel t;
  t.Listen.MaxConnections = 0;
  t.Listen.HandshakeFirst = false;
  t.Connect.IdleTimeout = 300;
  Config c;
  c.Tunnels = std::vector<Tunnel>{t, Tunnel{}};
  const std::string json = EncodeConfig(c, "");
  EXPECT_NE(json.find(R"({"address":"","port":0,"max-connections":0,"certs":null,)"), std::string::npos)
      << json;
  EXPECT_NE(json.find(R"({"address":"","port":0,"timeout":0,"idle-timeout":300,"tls":false,)"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("custom":"","handshake-first":false},"connect")"), std::string::npos) << json;
  EXPECT_EQ(json.find("max-connections"), json.rfind("max-connections"));
  EXPECT_EQ(json.find("idle-timeout"), json.rfind("idle-timeout"));
  EXPECT_EQ(json.find("handshake-first"), json.rfind("handshake-first"));
  Config back;
  ASSERT_FALSE(DecodeConfig(json, back));
  EXPECT_EQ(EncodeConfig(back, ""), json);
  _Config shown;
  shown.Tunnels.emplace(1);
  (*shown.Tunnels)[0].Connect.IdleTimeout = 5;
  (*shown.Tunnels)[0].Listen.HandshakeFirst = true;
  const std::string display = EncodeDisplayConfig(shown, "");
  EXPECT_NE(display.find(R"("timeout":0,"idle-timeout":5,"tls":false)"), std::string::npos) << display;
  EXPECT_NE(display.find(R"("custom":"","handshake-first":true})"), std::string::npos) << display;
  EXPECT_EQ(display.find("max-connections"), std::string::npos);
}

Config sample() {
  Tunnel t;
  t.Listen.Addr = "::";
  t.Listen.Port = 443;
  t.Listen.Certs =
      std::vector<CertKeyPair>{{"c.pem", "k.pem", "-----BEGIN X-----\nA&B\n-----END X-----\n", "", "pw"}};
  t.Listen.CACerts = std::vector<std::string>{"ca.pem"};
  t.Listen.CADatas = std::vector<CertItem>{{"/x/ca.pem", "<pem>"}};
  t.Connect.Addr = "10.0.0.5";
  t.Connect.Port = 80;
  t.Connect.Timeout = -1;
  t.Connect.ConnectTLS = true;
  t.Connect.Certs = std::vector<CertKeyPair>{};
  t.Connect.Custom = "\xe2\x80\xa8";
  Config c;
  c.User = "nobody";
  c.Tunnels = std::vector<Tunnel>{t};
  return c;
}

TEST(EncodeConfig, OneSpaceIndentationNestsEveryRecord) {
  const std::string expected = R"({
 "user": "nobody",
 "group": "",
 "tunnels": [
  {
   "listen": {
    "address": "::",
    "port": 443,
    "certs": [
     {
      "cert": "c.pem",
      "key": "k.pem",
      "cert_pem": "-----BEGIN X-----\nA\u0026B\n-----END X-----\n",
      "key_pem": "",
      "passphrase": "pw"
     }
    ],
    "client-auth": "",
    "client-verify": "",
    "ca": [
     "ca.pem"
    ],
    "ca_pem": [
     {
      "cert": "/x/ca.pem",
      "cert_pem": "\u003cpem\u003e"
     }
    ],
    "custom": ""
   },
   "connect": {
    "address": "10.0.0.5",
    "port": 80,
    "timeout": -1,
    "tls": true,
    "server-name": "",
    "certs": [],
    "server-verify": "",
    "ca": null,
    "ca_pem": null,
    "custom": "\u2028"
   }
  }
 ]
})";
  EXPECT_EQ(EncodeConfig(sample(), " "), expected);
}

TEST(EncodeConfig, CompactFormDecodesBackToTheSameModel) {
  Config original = sample();
  original.Group = std::string("g\x01\"\\\t", 5);
  std::string compact = EncodeConfig(original, "");
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  Config back;
  ASSERT_FALSE(DecodeConfig(compact, back));
  EXPECT_EQ(EncodeConfig(back, ""), compact);
  EXPECT_EQ(EncodeConfig(back, "  "), EncodeConfig(original, "  "));
}

TEST(EncodeDisplayConfig, LeavesOutThePemTexts) {
  _Config c;
  c.Tunnels = std::vector<_Tunnel>(1);
  c.Tunnels->at(0).Listen.Certs = std::vector<_CertKeyPair>{{"c", "k", "****"}};
  EXPECT_EQ(EncodeDisplayConfig(c, ""),
            R"({"user":"","group":"","tunnels":[{"listen":{"address":"","port":0,"certs":[{"cert":"c",)"
            R"("key":"k","passphrase":"****"}],"client-auth":"","client-verify":"","ca":null,"custom":""},)"
            R"("connect":{"address":"","port":0,"timeout":0,"tls":false,"server-name":"","certs":null,)"
            R"("server-verify":"","ca":null,"custom":""}}]})");
}

// Keys beyond the first set are written and shown only when the file sets
// them; null unsets one, and the last of duplicates wins as for every key.
TEST(OptionalKeys, ListenAndConnectKeysAbsentUntilSetAndRoundTrip) {
  const std::string plain = EncodeConfig(sample(), "");
  EXPECT_EQ(plain.find("proxy"), std::string::npos);
  EXPECT_EQ(plain.find("crl"), std::string::npos);
  EXPECT_EQ(plain.find("ticket"), std::string::npos);

  Config c;
  ASSERT_FALSE(DecodeConfig(R"({"tunnels":[{"listen":{"proxy-protocol":"v1","PROXY-PROTOCOL":"any",)"
                            R"("proxy-from":["127.0.0.0/8","::1"],"ticket-keys":"k","crl":["a.pem"],)"
                            R"("crl_pem":[{"cert":"a.pem","cert_pem":"X"}]},)"
                            R"("connect":{"proxy-protocol":"v2","crl":null}}]})",
                            c));
  const Tunnel& t = c.Tunnels->at(0);
  EXPECT_EQ(t.Listen.ProxyProtocol, std::optional<std::string>("any"));
  EXPECT_EQ(t.Listen.ProxyFrom.value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"127.0.0.0/8", "::1"}));
  EXPECT_EQ(t.Listen.CRLDatas->at(0).CertPem, "X");
  EXPECT_FALSE(t.Connect.CRLs);
  EXPECT_FALSE(t.Listen.TicketKeysData);
  std::string encoded = EncodeConfig(c, "");
  EXPECT_NE(encoded.find(R"("custom":"","proxy-protocol":"any","proxy-from":["127.0.0.0/8","::1"],)"
                         R"("ticket-keys":"k","crl":["a.pem"],"crl_pem":[{"cert":"a.pem","cert_pem":"X"}]})"),
            std::string::npos)
      << encoded;
  EXPECT_NE(encoded.find(R"("custom":"","proxy-protocol":"v2"}})"), std::string::npos) << encoded;
  Config back;
  ASSERT_FALSE(DecodeConfig(encoded, back));
  EXPECT_EQ(EncodeConfig(back, ""), encoded);

  Config wrong;
  Err e = DecodeConfig(R"({"tunnels":[{"listen":{"proxy-from":"127.0.0.1"}}]})", wrong);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text, "json: cannot unmarshal string into field tunnels[0].listen.proxy-from of type list");
}

}  // namespace
}  // namespace ferrulink

namespace ferrulink {
namespace {

// The optional top-level keys: absent, they are neither written nor shown;
// set, they travel; null unsets them; a wrong type is an error.
TEST(OptionalKeys, WrittenOnlyWhenSet) {
  Config c;
  ASSERT_FALSE(DecodeConfig(R"({"tunnels": []})", c));
  EXPECT_FALSE(c.ConnectionLog);
  EXPECT_EQ(EncodeConfig(c, ""), R"({"user":"","group":"","tunnels":[]})");
  ASSERT_FALSE(DecodeConfig(R"({"connection-log": "syslog:local0", "metrics": "unix:/run/m.sock"})", c));
  EXPECT_EQ(c.ConnectionLog, "syslog:local0");
  EXPECT_EQ(c.Metrics, "unix:/run/m.sock");
  std::string encoded = EncodeConfig(c, "");
  EXPECT_NE(encoded.find(R"("connection-log":"syslog:local0","metrics":"unix:/run/m.sock")"),
            std::string::npos);
  Config back;
  ASSERT_FALSE(DecodeConfig(encoded, back));
  EXPECT_EQ(back.Metrics, c.Metrics);
  _Config shown;
  ASSERT_FALSE(DecodeDisplayConfig(encoded, shown));
  EXPECT_EQ(shown.ConnectionLog, "syslog:local0");
  ASSERT_FALSE(DecodeConfig(R"({"connection-log-start": false})", c));
  EXPECT_EQ(c.ConnectionLogStart, false);
  EXPECT_NE(EncodeConfig(c, "").find(R"("connection-log-start":false)"), std::string::npos);
  ASSERT_FALSE(DecodeConfig(R"({"metrics": null})", c));
  EXPECT_FALSE(c.Metrics);
  EXPECT_TRUE(DecodeConfig(R"({"metrics": 9100})", c));
}

}  // namespace
}  // namespace ferrulink
