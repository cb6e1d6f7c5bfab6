/*
 * Pins down the `.env` grammar and the effect of loading a file on the environment. The
 * ParseDotenv tests run tables of input text against expected settings or exact fault texts, and
 * print the input when a case fails. The LoadDotenv tests write real files into a temporary
 * directory and look at the process environment afterwards. That environment is shared by the
 * whole test process, so each test uses variable names of its own.
 */
#include "internal/dotenv/dotenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace api::dotenv {
namespace {

using Settings = std::vector<Setting>;

// A parse fault is recorded as a test failure and an empty list is returned, so the remaining
// cases of a table still run.
Settings Parsed(std::string_view contents) {
  auto settings = ParseDotenv(contents);
  EXPECT_TRUE(settings.has_value()) << settings.error().text;
  return settings.value_or(Settings{});
}

// Covers names, separators, blank lines and line ends. Duplicates are expected to survive here,
// since merging them is left to loading. A name may hold inner blanks, and `export` is itself a
// name when a separator follows it.
TEST(ParseDotenv, LineForms) {
  struct Case {
    const char* contents;
    Settings want;
  };
  const Case cases[] = {
      {"", {}},
      {"A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"A: 1\n", {{"A", "1"}}},
      {"U=http://h:1/?a=b\n", {{"U", "http://h:1/?a=b"}}},
      {"A B =1\n", {{"A B", "1"}}},
      {"export A=1\nexport\tB = 2\n", {{"A", "1"}, {"B", "2"}}},
      {"export=1\nexport =2\n", {{"export", "1"}, {"export", "2"}}},
      {"  a.b_C9 \t=x\n", {{"a.b_C9", "x"}}},
      {"\n  \n# A=1\n   # B=2\nC=3\n\n", {{"C", "3"}}},
      {"A=1\r\nB=\"x\r\ny\"\r\n", {{"A", "1"}, {"B", "x\ny"}}},
      {"A=\nB=   \n", {{"A", ""}, {"B", ""}}},
      {"A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Parsed(c.contents), c.want) << c.contents;
}

// Each case is one setting `V`, so comparing the whole list also proves that nothing after the
// value was taken for another setting.
TEST(ParseDotenv, Values) {
  struct Case {
    const char* contents;
    const char* want;
  };
  const Case cases[] = {
      // Unquoted: trimmed, comments after a blank or tab, the last such one counts.
      {"V=  a b \t", "a b"},
      {"V=a#b", "a#b"},
      {"V=a #b", "a"},
      {"V=a\t#b", "a"},
      {"V=p a #b #c", "p a #b"},
      {"V= #x", ""},
      {"V=a\\nb'\"c", "a\\nb'\"c"},
      // Single quotes: literal, multi-line, rest of line ignored.
      {"V='  $X \\n #c '", "  $X \\n #c "},
      {"V='a\nb' # note", "a\nb"},
      {"V=  'a'  junk", "a"},
      // Double quotes: escapes, multi-line, rest of line ignored.
      {"V=\"a\\nb\\rc\\td\\\"e\\\\f\"", "a\nb\rctd\"e\\f"},
      {"V=\"line1\nline2\" # note", "line1\nline2"},
      {"V=\" a #b \"", " a #b "},
      {"V=\"\"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parsed(c.contents), (Settings{{"V", c.want}})) << c.contents;
  }
}

// The earlier lines define `A` twice, so `uno` shows that the latest definition before the
// reference is used. Lower-case letters end a reference: `$Ax` is `$A` followed by `x`, and `$a`
// is no reference at all.
TEST(ParseDotenv, ExpandsFromEarlierLinesOnly) {
  const char* earlier = "A=one\nB_2=two\nA=uno\n";
  struct Case {
    const char* line;
    const char* want;
  };
  const Case cases[] = {
      {"V=$A", "uno"},
      {"V=${A}-$B_2.", "uno-two."},
      {"V=\"$A ${B_2}\"", "uno two"},
      {"V='$A'", "$A"},
      {"V=\\$A", "$A"},
      {"V=\"\\$A \\${A}\"", "$A ${A}"},
      {"V=$LATER$HOME", ""},
      {"V=$a $ ${A $", "$a $ ${A $"},
      {"V=${a}x", "${a}x"},
      {"V=$Ax", "unox"},
      {"V=pa$$A", "pa$uno"},
  };
  for (const auto& c : cases) {
    // `LATER` is defined below the tested line, so `$LATER` must expand to nothing. `$HOME` in the
    // same case shows that process variables are not used.
    const std::string contents = std::string(earlier) + c.line + "\nLATER=x\n";
    const Settings settings = Parsed(contents);
    // Three earlier lines, the tested one and `LATER` make five, which puts the tested value at
    // index 3.
    ASSERT_EQ(settings.size(), 5u) << c.line;
    EXPECT_EQ(settings[3].second, c.want) << c.line;
  }
  // A line may refer to its own name and gets the value from before it: `1` twice gives `11`.
  EXPECT_EQ(Parsed("A=1\nA=$A$A\n").back().second, "11");
}

// Whole messages are compared, which also proves that no name or value leaks into them. The last
// two cases differ in how they run out: one ends after an escaped quote, the other on a bare
// backslash.
TEST(ParseDotenv, Errors) {
  struct Case {
    const char* contents;
    const char* want;
  };
  const Case cases[] = {
      {"\xef\xbb\xbfSECRET=hunter2\n", ".env: unexpected character '\\xef' in a setting name"},
      {"SECRET-KEY=hunter2", ".env: unexpected character '-' in a setting name"},
      {"A=1\nSECRETKEY\nB=2", ".env: unexpected character '\\n' in a setting name"},
      {"SECRETKEY", ".env: unexpected character '\\n' in a setting name"},
      {"=hunter2", ".env: unexpected character '=' in a setting name"},
      {"SEC'RET=x", ".env: unexpected character '\\'' in a setting name"},
      {"SEC\"RET=x", ".env: unexpected character '\\\"' in a setting name"},
      {"SEC\rRET=x", ".env: unexpected character '\\r' in a setting name"},
      {"PASS='hunter2\nB=2\n", ".env: a quoted value has no closing quote"},
      {"PASS=\"hunter2\nB=2\n", ".env: a quoted value has no closing quote"},
      {"PASS=\"hunter2\\\"", ".env: a quoted value has no closing quote"},
      {"PASS=\"hunter2\\", ".env: a quoted value has no closing quote"},
  };
  for (const auto& c : cases) {
    const auto settings = ParseDotenv(c.contents);
    ASSERT_FALSE(settings.has_value()) << c.contents;
    EXPECT_EQ(settings.error().text, c.want) << c.contents;
  }
}

// Gives each test a fresh directory and removes it again. Files must be created through Write, or
// TearDown does not know them and rmdir fails on a directory that is not empty.
class LoadDotenvTest : public testing::Test {
 protected:
  void SetUp() override {
    // An array rather than a pointer to a literal, because mkdtemp writes the final name into it.
    char pattern[] = "/tmp/dotenv_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    for (const auto& file : files_) ::unlink(file.c_str());
    ::rmdir(dir_.c_str());
  }
  std::string Write(const std::string& name, const std::string& contents) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the contents are on file before
    // the path is returned. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << contents;
    files_.push_back(path);
    return path;
  }
  static std::string Env(const char* name) {
    const char* value = std::getenv(name);
    // The marker keeps an unset variable apart from one set to the empty string.
    return value ? value : "<unset>";
  }

  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(LoadDotenvTest, EnvironmentWinsAndLaterLinesWin) {
  ::setenv("DOTENV_T1_PRESET", "from-env", 1);
  ::setenv("DOTENV_T1_EMPTY", "", 1);
  ::unsetenv("DOTENV_T1_NEW");
  ::unsetenv("DOTENV_T1_TWICE");
  const std::string path = Write(".env",
                                 "DOTENV_T1_PRESET=file\nDOTENV_T1_EMPTY=file\nDOTENV_T1_NEW=file\n"
                                 "DOTENV_T1_TWICE=first\nDOTENV_T1_TWICE=second\n");
  ASSERT_TRUE(LoadDotenv(path).has_value());
  EXPECT_EQ(Env("DOTENV_T1_PRESET"), "from-env");
  // A variable that exists but is empty still counts as set, so the file must not replace it.
  EXPECT_EQ(Env("DOTENV_T1_EMPTY"), "");
  EXPECT_EQ(Env("DOTENV_T1_NEW"), "file");
  EXPECT_EQ(Env("DOTENV_T1_TWICE"), "second");
}

TEST_F(LoadDotenvTest, NothingAppliedWhenTheFileDoesNotParse) {
  ::unsetenv("DOTENV_T2_FIRST");
  // The valid line comes before the bad one, so setting variables while parsing would be caught
  // here.
  const std::string path = Write(".env", "DOTENV_T2_FIRST=1\nbad line\n");
  const auto status = LoadDotenv(path);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text, ".env: unexpected character '\\n' in a setting name");
  EXPECT_EQ(Env("DOTENV_T2_FIRST"), "<unset>");
}

TEST_F(LoadDotenvTest, UnreadableFiles) {
  const std::string missing = dir_ + "/absent";
  EXPECT_EQ(LoadDotenv(missing).error().text, "open " + missing + ": no such file or directory");
  // A directory can be opened for reading, so the failure comes from read and the message starts
  // with that word.
  EXPECT_EQ(LoadDotenv(dir_).error().text, "read " + dir_ + ": is a directory");
  // Root may read a file whatever its mode, so the check would not hold there.
  if (::geteuid() != 0) {
    const std::string locked = Write("locked", "A=1\n");
    ::chmod(locked.c_str(), 0);
    EXPECT_EQ(LoadDotenv(locked).error().text, "open " + locked + ": permission denied");
  }
}

}  // namespace
}  // namespace api::dotenv
