/*
 * Feeds text to PreprocessJson, which drops comments and blank lines, joins the remaining lines
 * without a separator, follows % includes and rejects bad junctions between lines. Most tests are
 * tables run through expectCases, comparing either the joined text or the exact error message.
 * checkJsonError, the junction check, also gets a table of its own. The include tests use a
 * temporary directory, because relative names resolve against the including file's path.
 */
#include "config/preprocess.hpp"

#include <gtest/gtest.h>

#include <map>

#include "support/process.hpp"

namespace ferrulink {
namespace {

// The table using this path includes no files, so the path matters only for the error messages.
const std::string kMain = "/etc/x/main.json";

struct Case {
  const char* name;
  std::string text;
  std::string result;  // expected joined text, when error is empty
  std::string error;   // expected error text
};

// A failing ASSERT returns from this helper alone, which skips the remaining rows of the table but
// not the caller's later steps. The trace adds the row's name to each failure.
void expectCases(const std::vector<Case>& cases, const std::string& path) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> r = PreprocessJson(c.text, path);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(r.value(), c.result);
    } else {
      ASSERT_FALSE(r.ok()) << r.value();
      EXPECT_EQ(r.error().text, c.error);
    }
  }
}

// The 15 spaces match the width of the text up to and including the opening quote in the row that
// uses it: 4 spaces, 8 bytes of "custom" with its quotes, a colon, a space and a quote.
std::string fifteen(std::string_view rest) { return std::string(15, ' ') + std::string(rest); }

TEST(PreprocessJson, WorkedExamplesAndLineRules) {
  std::vector<Case> cases = {
      {"comments and plain lines",
       "# tunnels\n{\n  \"user\": \"nobody\",\n  // run-as group\n  \"group\": \"nogroup\",\n"
       "  \"tunnels\": []\n}",
       R"({  "user": "nobody",  "group": "nogroup",  "tunnels": []})", ""},
      {"missing comma", "{\n  \"user\": \"nobody\"\n  \"group\": \"nogroup\"\n}", "",
       "Invalid quotatine mark (\") in line 3 of file /etc/x/main.json"},
      {"continued value", "    \"custom\": \"minversion:tls1.2; \\\n" + fifteen("maxversion:tls1.3\","),
       R"(    "custom": "minversion:tls1.2;maxversion:tls1.3",)", ""},
      {"continued array element", "    \"/etc/ssl/ca-long- \\\n     name.pem\"",
       R"(    "/etc/ssl/ca-long-name.pem")", ""},
      {"a value continued over three lines", "[\"a \\\n  b \\\n  c\"]", R"(["abc"])", ""},
      {"merged numbers", "[1\n2]", "[12]", ""},
      {"null before a closing brace", "{\n  \"a\": null\n}", "",
       "Invalid right delimiter (}]) in line 3 of file /etc/x/main.json"},
      {"CRLF line ends", "{\r\n  \"a\": 1,\r\n  \"b\": true\r\n}\r\n", R"({  "a": 1,  "b": true})", ""},
      {"indented comments; text before # is no comment",
       "[\n   # one\n\t// two\n\xc2\xa0# three\n  1 # four]", "[  1 # four]", ""},
      {"# and % lines right after a continuation line are text", "[\"a \\\n  # b \\\n  %c\"]",
       R"(["a# b%c"])", ""},
      {"the line that ends a continuation is not checked", "[\"abc \\\n  {def\"]", R"(["abc{def"])", ""},
      {"a marked line is checked from its column on", "[\"a \\\n  , \\\n  b\"]", "",
       "Invalid comma (,) in line 2 of file /etc/x/main.json"},
      {"a mark followed by a form feed keeps its backslash", "[\"a \\\f\n  b\"]", "[\"a \\\fb\"]", ""},
      {"blank lines drop out, even between a key and its value", "{\"a\":\n\n  \t\n 1}\n", R"({"a": 1})", ""},
      {"a key on one line, its colon on the next", "{\"a\"\n: 1}", R"({"a": 1})", ""},
      {"left delimiter after a value", "[\"a\"\n{}]", "",
       "Invalid left delimiter ({[) in line 2 of file /etc/x/main.json"},
      {"comma after an opening brace", "{\n,", "", "Invalid comma (,) in line 2 of file /etc/x/main.json"},
      {"colon at the start", "\n: 1", "", "Invalid colon (:) in line 2 of file /etc/x/main.json"},
      {"a short line ending a continuation", "{\"a\": \"x \\\n\n}", "",
       "Line 2 of file /etc/x/main.json is shorter than its continuation column 7"},
      {"a short line carrying the mark", "{\"a\": \"x \\\n  y \\\n}", "",
       "Line 2 of file /etc/x/main.json is shorter than its continuation column 7"},
      {"a line exactly as long as the column, whatever its bytes", "[\"x \\\nab", "[\"x", ""},
      {"a continuation open at the end of the text", "[\"x \\", "[\"x", ""},
  };
  expectCases(cases, kMain);
}

// The check looks at the end of what was gathered and the start of the new segment, ignoring
// blanks. A quote, for instance, may follow nothing, an opening bracket, a colon or a comma, but
// not a number or another string. Segments starting with other characters pass, so "a" followed by
// 1 is accepted here. A right delimiter or a comma after null is refused, while true and false are
// accepted in either case.
TEST(checkJsonError, JunctionTable) {
  struct Junction {
    std::string gathered, segment;
    bool ok;
  } cases[] = {
      {"", "{", true},           {"[", " [", true},      {"\"a\":", "{", true},
      {"1,", "[", true},         {"{", "{", false},      {"\"a\"", "[", false},
      {"", "}", true},           {"[1", "]", true},      {"{\"a\":\"b\"", "}", true},
      {"[[]", "]", true},        {"[{}", "]", true},     {"{", "}", true},
      {"[true", "]", true},      {"[TRUE", "]", true},   {"[false ", "]", true},
      {"true", "}", false},      {"[null", "]", false},  {"[1,", "]", false},
      {"", "\"a\"", true},       {"{", "\"a\"", true},   {"[", "\"a\"", true},
      {"\"k\":", "\"v\"", true}, {"1,", "\"a\"", true},  {"\"a\"", "\"b\"", false},
      {"1", "\"b\"", false},     {"", ",", true},        {"1", ",", true},
      {"\"a\"", ",", true},      {"[]", ",", true},      {"{\"a\":false", ",", true},
      {"[", ",", false},         {"[null", ",", false},  {"\"a\"", ":", true},
      {"", ":", false},          {"\"a\" ", " :", true}, {"{", ":", false},
      {"\"a\"", "  ", true},     {"\"a\"", "x", true},   {"\"a\"", "1", true},
  };
  for (const Junction& j : cases) {
    // The name and the 9 are passed in only to be reported back, so the message can be checked for
    // both.
    Err e = checkJsonError(j.gathered, j.segment, "f.json", 9);
    EXPECT_EQ(!e, j.ok) << "'" << j.gathered << "' + '" << j.segment << "'";
    if (e) {
      EXPECT_NE(e->text.find(" in line 9 of file f.json"), std::string::npos) << e->text;
    }
  }
}

class Includes : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string writeMain(const std::string& text) { return dir.Write("main.json", text); }
  // The text is passed directly and also stored as main.json, so that an include can name the main
  // file.
  Result<std::string> run(const std::string& text) { return PreprocessJson(text, writeMain(text)); }
};

TEST_F(Includes, NamesRelativeToTheIncludingFile) {
  dir.Write("inc/t1.json", "{\"listen\": {}}\n");
  dir.Write("inc/t2.json", "%deeper/t3.json\n");
  dir.Write("inc/deeper/t3.json", "{}");
  // main.json is never written in this test: the text comes from the first argument, and the path
  // supplies only the directory. The nested row shows that an include skips the junction check,
  // since { directly after "a" would otherwise be an error.
  std::vector<Case> cases = {
      {"an include with a trailing /", "{\"tunnels\": [\n%inc/t1.json/\n]}",
       R"({"tunnels": [{"listen": {}}]})", ""},
      {"an absolute name", "[\n%" + dir.path() + "/inc/t1.json\n]", R"([{"listen": {}}])", ""},
      {"a nested include from the included file's directory; no junction check before it",
       "[\"a\"\n  %inc/t2.json\n]", "[\"a\"{}]", ""},
      {"a lone % names the directory", "%", "", dir.path() + " isn't a file"},
      {"an include naming a directory", "%inc//", "", dir.path() + "/inc isn't a file"},
  };
  expectCases(cases, dir / "main.json");
}

TEST_F(Includes, FailuresOfIncludedFiles) {
  dir.Write("colon.json", "\n: 1");
  dir.Write("bad.json", "{\n}\n{");
  dir.Write("uses-bad.json", "%bad.json");

  // The blank after % is part of the name, so the file looked for is " inc.json".
  Result<std::string> missing = run("[\n% inc.json\n]");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().notExist()) << missing.error().text;
  EXPECT_NE(missing.error().text.find(dir.path() + "/ inc.json"), std::string::npos);

  std::vector<Case> cases = {
      {"an included file may not start with a colon", "%colon.json", "",
       "Invalid colon (:) in line 2 of file " + dir.path() + "/colon.json"},
      {"errors carry the included file's line and path", "[\n%uses-bad.json\n]", "",
       "Invalid left delimiter ({[) in line 3 of file " + dir.path() + "/bad.json"},
  };
  expectCases(cases, dir / "main.json");
}

TEST_F(Includes, LoopsEndInAnError) {
  dir.Write("self.json", "[\n%self.json\n]");
  dir.Write("a.json", "%sub/b.json");
  dir.Write("sub/b.json", "\n\n%../a.json");
  std::vector<Case> cases = {
      {"a file including itself", "%self.json", "",
       "Include loop: " + dir.path() + "/self.json is included again in line 2 of file " + dir.path() +
           "/self.json"},
      {"a loop through another file", "%a.json", "",
       "Include loop: " + dir.path() + "/a.json is included again in line 3 of file " + dir.path() +
           "/sub/b.json"},
      {"the main file included by itself", "[\n%main.json\n]", "",
       "Include loop: " + dir.path() + "/main.json is included again in line 2 of file " + dir.path() +
           "/main.json"},
  };
  // These rows go through run because the last one needs main.json on disk. In the second row,
  // sub/b.json names ../a.json, which must be reduced to the plain path before it can match the
  // a.json already open.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> r = run(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.error);
  }
}

TEST_F(Includes, DeepNestingIsCapped) {
  // Builds a chain n0 to n70 in which each file includes the next, longer than the limit of 64.
  for (int i = 0; i < 70; ++i)
    dir.Write("n" + std::to_string(i) + ".json", "%n" + std::to_string(i + 1) + ".json");
  dir.Write("n70.json", "1");
  Result<std::string> deep = run("%n0.json");
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().text.find("Includes nested more than 64 deep in line 1 of file "), 0u)
      << deep.error().text;
  // Overwriting n10 cuts the chain to eleven files, so the same start now succeeds and yields the
  // last file's text.
  dir.Write("n10.json", "1");
  Result<std::string> fine = run("%n0.json");
  ASSERT_TRUE(fine.ok()) << fine.error().text;
  EXPECT_EQ(fine.value(), "1");
}

}  // namespace
}  // namespace ferrulink
