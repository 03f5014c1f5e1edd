// The INI engine on single named files: byte-exact edits, lookups,
// enumeration, refused writes and file encodings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/base/config.h"
#include "platform/folders.h"
#include "tests/support/support.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// Fixtures are read from the source tree, so the tests do not depend on the folder they are
// started in.
std::string Fixture(const std::string& name) {
  return ReadFile(std::string(VRN_SOURCE_DIR) + "/tests/fixtures/config/" + name);
}

// GoogleTest builds a new fixture object for each test, so no test sees the file another one
// wrote.
class ConfigEngineTest : public ::testing::Test {
 protected:
  // Replaces the file without going through the engine, which lets a test change the disk behind
  // an open or kept configuration.
  std::string Write(const std::string& text) {
    WriteFile(path_, text);
    return path_;
  }
  // Must stay above path_, whose initialiser already uses it: members are built in the order of
  // their declaration.
  testsupport::TempTree tree_;
  std::string path_ = tree_.Path("edit.ini");
};

enum class Edit { Set, Add, Delete };

// The name selects the pair <name>.in.ini and <name>.out.ini; value is null for Delete, which does
// not use it.
struct GoldenCase {
  const char* name;
  Edit edit;
  const char* section;
  const char* key;
  const char* value;
  int32_t code;
};

const GoldenCase kGoldenCases[] = {
    {"set_existing_key", Edit::Set, "A", "y", "new", kConfigOk},
    {"set_new_key_before_empty_lines", Edit::Set, "A", "w", "4", kConfigOk},
    {"set_new_section_at_end", Edit::Set, "C", "k", "v", kConfigOk},
    {"set_after_last_line_without_end", Edit::Set, "A", "y", "2", kConfigOk},
    {"set_new_section_after_line_without_end", Edit::Set, "B", "k", "v", kConfigOk},
    {"set_duplicate_key_changes_first", Edit::Set, "A", "k", "9", kConfigOk},
    {"set_after_comment_lines", Edit::Set, "A", "y", "2", kConfigOk},
    {"set_into_empty_section", Edit::Set, "a", "k", "v", kConfigOk},
    {"set_crlf_file", Edit::Set, "A", "y", "2", kConfigOk},
    {"set_key_other_case", Edit::Set, "Trace", "file", "b", kConfigOk},
    {"set_into_empty_file", Edit::Set, "A", "k", "v", kConfigOk},
    {"add_existing_key", Edit::Add, "A", "k", "2", kConfigOk},
    {"add_new_section_at_beginning", Edit::Add, "N", "k", "v", kConfigNoSection},
    {"delete_key", Edit::Delete, "A", "x", nullptr, kConfigOk},
    {"delete_last_line_without_end", Edit::Delete, "A", "y", nullptr, kConfigOk},
};

TEST_F(ConfigEngineTest, EditsAreByteExact) {
  for (const GoldenCase& c : kGoldenCases) {
    SCOPED_TRACE(c.name);
    Write(Fixture(std::string(c.name) + ".in.ini"));
    CConfig config;
    // The first argument asks for write access; without it Close would leave the file as it was.
    ASSERT_EQ(config.Open(true, path_.c_str()), kConfigOk);
    int32_t code = c.edit == Edit::Set   ? config.SetString(c.section, c.key, c.value)
                   : c.edit == Edit::Add ? config.AddString(c.section, c.key, c.value)
                                         : config.DeleteKey(c.section, c.key);
    // An EXPECT, so that the file is compared after a wrong code too. The code alone does not tell
    // what is on disk: the Add into the missing section N answers kConfigNoSection, and its output
    // file still decides what must be there.
    EXPECT_EQ(code, c.code);
    // Edits stay in memory until Close writes them, so the file can be compared only after this.
    ASSERT_EQ(config.Close(), kConfigOk);
    EXPECT_EQ(ReadFile(path_), Fixture(std::string(c.name) + ".out.ini"));
  }
}

TEST_F(ConfigEngineTest, MissingKeysAndSections) {
  Write("[A]\nx=1\n[B]\ny=2\n");
  CConfig config;
  config.Open(true, path_.c_str());
  EXPECT_EQ(config.DeleteKey("A", "y"), kConfigNoKey);
  EXPECT_EQ(config.DeleteKey("C", "x"), kConfigNoSection);
  // AddString keeps y=2 and puts a second y line after it, where SetString would change the first
  // one.
  EXPECT_EQ(config.AddString("B", "y", "3"), kConfigOk);
  ASSERT_EQ(config.Close(), kConfigOk);
  EXPECT_EQ(ReadFile(path_), "[A]\nx=1\n[B]\ny=2\ny=3\n");
}

struct LookupCase {
  const char* section;
  const char* key;
  int32_t code;
  const char* value;  // expected value, or the untouched buffer
};

// Names match in any case, and spaces before a key are skipped, but a blank before '=' belongs to
// the key: "Spaced =y" is not found as "Spaced". Values lose the spaces at their end and keep
// those at their start. A tab is ordinary text in both places.
TEST_F(ConfigEngineTest, LookupMatchingRules) {
  Write(
      "top=0\n"
      "[trace]\n"
      "File=x\n"
      "Spaced =y\n"
      "Value=abc   \n"
      "Lead=  two\n"
      "   Indented=ok\n"
      "Tabbed=abc\t\n"
      "\tTabIndented=no\n"
      "dup=first\n"
      "dup=second\n"
      ";hidden=1\n"
      "\n"
      "[Other] trailing text\n"
      "k=other\n"
      "[trace]\n"
      "later=again\n");
  const LookupCase cases[] = {
      {"Trace", "file", kConfigOk, "x"},
      {"TRACE", "FILE", kConfigOk, "x"},
      {"Trace", "Spaced", kConfigNoKey, "untouched"},
      {"Trace", "Value", kConfigOk, "abc"},
      {"Trace", "Lead", kConfigOk, "  two"},
      {"Trace", "Indented", kConfigOk, "ok"},
      {"Trace", "Tabbed", kConfigOk, "abc\t"},  // only spaces are blanks
      {"Trace", "TabIndented", kConfigNoKey, "untouched"},
      {"Trace", "dup", kConfigOk, "first"},
      {"Trace", "k", kConfigNoKey, "untouched"},
      {"Trace", "later", kConfigNoKey, "untouched"},  // only the first section counts
      {"Other", "k", kConfigOk, "other"},
      {"Oth", "k", kConfigNoSection, "untouched"},
      {"Missing", "File", kConfigNoSection, "untouched"},
      {"Trace", "top", kConfigNoKey, "untouched"},
  };
  CConfig config;
  ASSERT_EQ(config.Open(false, path_.c_str()), kConfigOk);
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(std::string(c.section) + "/" + c.key);
    // Filled beforehand, so that each failing row also proves that the caller's buffer is left
    // alone.
    char buffer[64] = "untouched";
    EXPECT_EQ(config.GetString(c.section, c.key, buffer, sizeof buffer), c.code);
    EXPECT_STREQ(buffer, c.value);
  }
}

TEST_F(ConfigEngineTest, ValueMustFitTheBuffer) {
  Write("[A]\nk=abcd\n");
  CConfig config;
  config.Open(false, path_.c_str());
  char buffer[8] = "keep";
  // "abcd" needs five bytes with its terminator. A size of 4 is refused outright instead of giving
  // a shortened value.
  EXPECT_EQ(config.GetString("A", "k", buffer, 4), kConfigFailed);
  EXPECT_STREQ(buffer, "keep");
  EXPECT_EQ(config.GetString("A", "k", buffer, 5), kConfigOk);
  EXPECT_STREQ(buffer, "abcd");
}

TEST_F(ConfigEngineTest, UnopenedFileAnswersFailure) {
  CConfig config;
  // Opening a missing file by name still answers kConfigOk; the failure shows only in the calls
  // that follow.
  EXPECT_EQ(config.Open(false, tree_.Path("missing.ini").c_str()), kConfigOk);
  char buffer[8] = "keep";
  EXPECT_EQ(config.GetString("A", "k", buffer, sizeof buffer), kConfigFailed);
  EXPECT_STREQ(buffer, "keep");
  int32_t index = 0;
  EXPECT_EQ(config.EnumKeys(true, "A", buffer, sizeof buffer, &index), kConfigFailed);
  EXPECT_EQ(config.SetString("A", "k", "v"), kConfigFailed);
}

// Reading stops at the first character that is no digit, so 12abc gives 12, and text without
// digits gives 0 with success. The length of the value matters as well: 17 characters are refused,
// while 16 nines are accepted and held at INT32_MAX.
TEST_F(ConfigEngineTest, GetIntConversions) {
  Write(
      "[N]\n"
      "mixed=12abc\n"
      "negative=-5\n"
      "text=abc\n"
      "blank= 7\n"
      "long=12345678901234567\n"
      "max16=9999999999999999\n");
  struct {
    const char* key;
    int32_t code;
    int32_t value;
  } cases[] = {
      {"mixed", kConfigOk, 12},        {"negative", kConfigOk, -5},   {"text", kConfigOk, 0},
      {"blank", kConfigOk, 7},         {"long", kConfigFailed, 4711}, {"max16", kConfigOk, INT32_MAX},
      {"missing", kConfigNoKey, 4711},
  };
  CConfig config;
  config.Open(false, path_.c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // A marker no row would produce by conversion; where it is expected back, the call must not
    // have touched the result.
    int32_t value = 4711;
    EXPECT_EQ(config.GetInt("N", c.key, &value), c.code);
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(ConfigEngineTest, SetIntWritesDecimal) {
  Write("");
  CConfig config;
  config.Open(true, path_.c_str());
  EXPECT_EQ(config.SetInt("N", "a", -42), kConfigOk);
  EXPECT_EQ(config.SetInt("N", "b", INT32_MIN), kConfigOk);
  ASSERT_EQ(config.Close(), kConfigOk);
  // A new section is set off by an empty line even in an empty file, hence the line break at the
  // start.
  EXPECT_EQ(ReadFile(path_), "\n[N]\na=-42\nb=-2147483648\n");
}

TEST_F(ConfigEngineTest, EnumKeysSkipsCommentsAndStopsAtNextSection) {
  Write("[B]\nb=0\n[a]\nk1=1\n;c=2\n#d=3\n\nk2\n  k3 = x\n[B]\nk4=4\n");
  CConfig config;
  config.Open(false, path_.c_str());
  std::vector<std::string> keys;
  char key[32];
  int32_t index = 0;
  while (config.EnumKeys(true, "A", key, sizeof key, &index) == kConfigOk) keys.push_back(key);
  // A line without '=' counts as a key. The blanks before k3 are dropped and the one before '=' is
  // kept, as in a lookup.
  EXPECT_EQ(keys, (std::vector<std::string>{"k1", "k2", "k3 "}));
  // The index counts keys, not lines, and the call that ended the loop did not move it.
  EXPECT_EQ(index, 3);
  index = 1;
  // The caller may start at a chosen index: 1 asks for the second key, and three bytes just hold
  // "k2" and its terminator.
  ASSERT_EQ(config.EnumKeys(true, "A", key, 3, &index), kConfigOk);
  EXPECT_STREQ(key, "k2");
  EXPECT_EQ(index, 2);
  index = 0;
  EXPECT_EQ(config.EnumKeys(true, "Missing", key, sizeof key, &index), kConfigFailed);
  EXPECT_EQ(config.EnumKeys(false, "A", key, sizeof key, &index), kConfigFailed);  // no machine entry
}

// Unlike a lookup, the walk also visits the second [A]. Lines before the first header and comment
// lines are passed over, and a line without '=' comes back with an empty value.
TEST_F(ConfigEngineTest, EnumEntriesWalksTheWholeFile) {
  Write("before=0\n[A]\nk=1\n; skip=me\n[B]\nk=2   \nbare\n[A]\nk=3\n");
  CConfig config;
  config.Open(false, path_.c_str());
  struct Row {
    std::string section, key, value;
    // Lets EXPECT_EQ compare whole vectors of rows.
    bool operator==(const Row&) const = default;
  };
  std::vector<Row> rows;
  std::vector<Row> plain;
  std::string section, key, value;
  for (int32_t index = 0; config.EnumEntries(true, &section, &key, &value, &index) == kConfigOk;) {
    rows.push_back({section, key, value});
  }
  char sectionText[8] = "";
  char keyText[8];
  // This overload fills caller buffers and returns no value, so the third field of its rows stays
  // empty.
  for (int32_t index = 0; config.EnumEntries(true, sectionText, sizeof sectionText, keyText, sizeof keyText,
                                             &index) == kConfigOk;) {
    plain.push_back({sectionText, keyText, ""});
  }
  EXPECT_EQ(rows, (std::vector<Row>{{"A", "k", "1"}, {"B", "k", "2"}, {"B", "bare", ""}, {"A", "k", "3"}}));
  EXPECT_EQ(plain, (std::vector<Row>{{"A", "k", ""}, {"B", "k", ""}, {"B", "bare", ""}, {"A", "k", ""}}));
}

TEST_F(ConfigEngineTest, EnumerationFollowsEditsAndIndexes) {
  Write("[A]\na=1\nb=2\n[B]\nc=3\n");
  CConfig config;
  config.Open(true, path_.c_str());
  std::string section, key, value;
  int32_t index = 0;
  ASSERT_EQ(config.EnumEntries(true, &section, &key, &value, &index), kConfigOk);
  ASSERT_EQ(config.EnumEntries(true, &section, &key, &value, &index), kConfigOk);
  EXPECT_EQ(key, "b");
  // The index is a position among the entries at the time of the call. After a and b it stands at
  // 2; the new line goes to the end of [A], so position 2 is now "first" and c moves to 3.
  ASSERT_EQ(config.SetString("A", "first", "0"), kConfigOk);  // one more line before the next entry
  ASSERT_EQ(config.EnumEntries(true, &section, &key, &value, &index), kConfigOk);
  EXPECT_EQ(section + "/" + key + "=" + value, "A/first=0");
  ASSERT_EQ(config.EnumEntries(true, &section, &key, &value, &index), kConfigOk);
  EXPECT_EQ(section + "/" + key + "=" + value, "B/c=3");
  EXPECT_EQ(config.EnumEntries(true, &section, &key, &value, &index), kConfigFailed);
  // Going back to 0 must restart the walk, whatever place the engine remembers from the calls
  // before.
  index = 0;
  ASSERT_EQ(config.EnumEntries(true, &section, &key, &value, &index), kConfigOk);
  EXPECT_EQ(section + "/" + key + "=" + value, "A/a=1");
  index = -1;
  EXPECT_EQ(config.EnumEntries(true, &section, &key, &value, &index), kConfigFailed);
}

// No time is measured here, only order and count. A walk that began again at the top for every
// index would pass about 30000 x 30000 / 2 = 450 million lines, which is what keeping the place
// between calls avoids.
TEST_F(ConfigEngineTest, WalkingALargeFileIsOnePass) {
  constexpr int kLines = 30000;
  std::string text;
  for (int i = 0; i < kLines; ++i) {
    if (i % 100 == 0) text += "[S" + std::to_string(i / 100) + "]\n";
    text += "k" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  }
  Write(text);
  CConfig config;
  config.Open(false, path_.c_str());
  std::string section, key, value;
  int32_t index = 0;
  int walked = 0;
  bool inOrder = true;
  while (config.EnumEntries(true, &section, &key, &value, &index) == kConfigOk) {
    // Each section holds 100 keys, so entry 250 must come from S2 with the value 250.
    inOrder = inOrder && value == std::to_string(walked) && section == "S" + std::to_string(walked / 100);
    ++walked;
  }
  EXPECT_EQ(walked, kLines);
  EXPECT_TRUE(inOrder);
}

TEST_F(ConfigEngineTest, WritesThatWouldChangeTheStructureAreRefused) {
  const std::string original = "[A]\nk=1\n";
  // One character more than the longest section name that is accepted, 61.
  const std::string longName(62, 's');
  struct {
    const char* section;
    const char* key;
    const char* value;
  } refused[] = {
      {"Trace", "File", "x\n[Trace]\nFile=x"},
      {"A", "k", "x\ry"},
      {"A", "a=b", "v"},
      {"A", "a\nb", "v"},
      {"A", "a\rb", "v"},
      {"A", "[x", "v"},
      {"A", ";x", "v"},
      {"A", "#x", "v"},
      {"A", nullptr, "v"},
      {"a]b", "k", "v"},
      {"a\nb", "k", "v"},
      {"a\rb", "k", "v"},
      {longName.c_str(), "k", "v"},
      {nullptr, "k", "v"},
      // Names with blank edges read back as other names, or as a header.
      {"A", " [PCSC]", "v"},
      {"A", " k", "v"},
      {"A", "k ", "v"},
      {"A", "\tk", "v"},
      {"A", "k\t", "v"},
      {" A", "k", "v"},
      {"A ", "k", "v"},
      {"\tA", "k", "v"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.section ? c.section : "(null)") + "/" + (c.key ? c.key : "(null)"));
    Write(original);
    CConfig config;
    config.Open(true, path_.c_str());
    EXPECT_EQ(config.SetString(c.section, c.key, c.value), kConfigFailed);
    EXPECT_EQ(config.AddString(c.section, c.key, c.value), kConfigFailed);
    // A refused edit does not spoil the open file: Close still succeeds, and the bytes stay as
    // they were.
    ASSERT_EQ(config.Close(), kConfigOk);
    EXPECT_EQ(ReadFile(path_), original);
  }
}

TEST_F(ConfigEngineTest, LongestSectionNameStillWorks) {
  // The longest name allowed. A name with one more character is refused by the lookup below, not
  // cut down to this one.
  const std::string name(61, 'n');
  Write("");
  CConfig config;
  config.Open(true, path_.c_str());
  EXPECT_EQ(config.SetString(name.c_str(), "k", "v"), kConfigOk);
  char buffer[8];
  EXPECT_EQ(config.GetString(name.c_str(), "k", buffer, sizeof buffer), kConfigOk);
  // A longer name must not match the 61-character section.
  EXPECT_EQ(config.GetString((name + "x").c_str(), "k", buffer, sizeof buffer), kConfigFailed);
  ASSERT_EQ(config.Close(), kConfigOk);
  EXPECT_EQ(ReadFile(path_), "\n[" + name + "]\nk=v\n");
}

// UTF-16LE text made by iconv, independently of our decoder.
std::string Utf16(const std::string& utf8, const std::string& root) {
  std::string in = root + "/utf8.txt";
  std::string out = root + "/utf16.txt";
  WriteFile(in, utf8);
  // iconv writes no byte-order mark when UTF-16LE is named as the target, so a test that wants one
  // puts it in front itself.
  std::string command = "iconv -f UTF-8 -t UTF-16LE '" + in + "' > '" + out + "'";
  // Callers check for the empty text, so a missing iconv shows as its own failure and not as a
  // decoding error.
  if (std::system(command.c_str()) != 0) return {};
  return ReadFile(out);
}

TEST_F(ConfigEngineTest, Utf16FileReadsAndIsWrittenBackAsUtf8) {
  // The emoji is U+1F511, which UTF-16 stores as the pair D83D DD11; the decoder has to join both
  // halves into one four-byte UTF-8 character.
  const std::string text = "[Language]\r\nName=Zażółć gęślą jaźń\r\nEmoji=\xF0\x9F\x94\x91\r\n";
  const std::string utf16 = Utf16(text, tree_.root());
  ASSERT_FALSE(utf16.empty()) << "iconv failed";
  for (bool bom : {false, true}) {
    SCOPED_TRACE(bom ? "with byte-order mark" : "without byte-order mark");
    Write(bom ? "\xFF\xFE" + utf16 : utf16);
    CConfig config;
    config.Open(true, path_.c_str());
    char buffer[64];
    ASSERT_EQ(config.GetString("language", "name", buffer, sizeof buffer), kConfigOk);
    EXPECT_STREQ(buffer, "Zażółć gęślą jaźń");
    ASSERT_EQ(config.GetString("language", "emoji", buffer, sizeof buffer), kConfigOk);
    EXPECT_STREQ(buffer, "\xF0\x9F\x94\x91");
    EXPECT_EQ(config.SetString("Language", "Current", "pl"), kConfigOk);
    ASSERT_EQ(config.Close(), kConfigOk);
    // One edit converts the whole file: UTF-8 without a mark, and LF in place of CR LF on the
    // untouched lines too.
    EXPECT_EQ(ReadFile(path_), "[Language]\nName=Zażółć gęślą jaźń\nEmoji=\xF0\x9F\x94\x91\nCurrent=pl\n");
  }
}

// A NUL character inside UTF-16 text is dropped, and the text after it
// survives the next write.
TEST_F(ConfigEngineTest, Utf16NulCharacterLosesNothing) {
  const std::string utf16 = Utf16("[A]\r\nk=1\r\n", tree_.root()) + std::string(2, '\0') +
                            Utf16("[B]\r\nafter=2\r\n", tree_.root()) + std::string(2, '\0');
  // If both iconv runs failed, only the two NUL characters, four bytes, would be left.
  ASSERT_GT(utf16.size(), 4u) << "iconv failed";
  Write(utf16);
  CConfig config;
  config.Open(true, path_.c_str());
  char buffer[32];
  ASSERT_EQ(config.GetString("B", "after", buffer, sizeof buffer), kConfigOk);
  EXPECT_STREQ(buffer, "2");
  EXPECT_EQ(config.SetString("A", "k", "3"), kConfigOk);
  ASSERT_EQ(config.Close(), kConfigOk);
  EXPECT_EQ(ReadFile(path_), "[A]\nk=3\n[B]\nafter=2\n");
}

TEST_F(ConfigEngineTest, StrayNulDoesNotMakeTheFileUtf16) {
  static const char kText[] = "[A]\nk=1\n\0[B]\nname=Zażółć\n";
  // The explicit length keeps the NUL in the middle and leaves out the terminator; built from the
  // pointer alone, the string would end before [B].
  Write(std::string(kText, sizeof kText - 1));
  CConfig config;
  config.Open(true, path_.c_str());
  char buffer[32];
  ASSERT_EQ(config.GetString("B", "name", buffer, sizeof buffer), kConfigOk);
  EXPECT_STREQ(buffer, "Zażółć");
  ASSERT_EQ(config.GetString("A", "k", buffer, sizeof buffer), kConfigOk);
  EXPECT_STREQ(buffer, "1");
  EXPECT_EQ(config.SetString("B", "next", "2"), kConfigOk);
  ASSERT_EQ(config.Close(), kConfigOk);
  // The NUL is gone after the write, and [B] is still a header on a line of its own.
  EXPECT_EQ(ReadFile(path_), "[A]\nk=1\n[B]\nname=Zażółć\nnext=2\n");
}

TEST_F(ConfigEngineTest, ReadOnlyOpenNeverWrites) {
  Write("[A]\r\nk=1\r\n");
  CConfig config;
  config.Open(false, path_.c_str());
  EXPECT_EQ(config.SetString("A", "k", "2"), kConfigOk);  // in memory only
  EXPECT_EQ(config.Close(), kConfigOk);
  EXPECT_EQ(ReadFile(path_), "[A]\r\nk=1\r\n");
  // A writer leaves this lock file beside the configuration; a reader must not create one.
  EXPECT_FALSE(platform::PathExists(path_ + ".lock"));
}

std::string ReadKey(const std::string& path, const char* key) {
  CConfig config;
  char buffer[32] = "";
  if (config.Open(false, path.c_str()) != kConfigOk ||
      config.GetString("A", key, buffer, sizeof buffer) != kConfigOk)
    return "<none>";
  return buffer;
}

TEST_F(ConfigEngineTest, ReadOnceScopeKeepsTheFirstReadUntilItEnds) {
  Write("[A]\nk=1\n");
  {
    CConfigReadOnce readOnce;
    EXPECT_EQ(ReadKey(path_, "k"), "1");
    // Written past the engine, which therefore has no reason to drop what it kept.
    Write("[A]\nk=2\n");
    EXPECT_EQ(ReadKey(path_, "k"), "1");
    // Another thread reads for itself.
    std::string other;
    std::thread([&] { other = ReadKey(path_, "k"); }).join();
    EXPECT_EQ(other, "2");
    {
      // The end of the inner scope must not end the outer one, as the read after it shows.
      CConfigReadOnce nested;
      EXPECT_EQ(ReadKey(path_, "k"), "1");
    }
    EXPECT_EQ(ReadKey(path_, "k"), "1");
    // A write through the engine ends what was kept.
    CConfig writer;
    ASSERT_EQ(writer.Open(true, path_.c_str()), kConfigOk);
    ASSERT_EQ(writer.SetString("A", "w", "3"), kConfigOk);
    ASSERT_EQ(writer.Close(), kConfigOk);
    // The write dropped the kept text, so this read takes the file from disk again and keeps that
    // state: k=4, written next, stays unseen until the scope ends.
    EXPECT_EQ(ReadKey(path_, "k"), "2");
    EXPECT_EQ(ReadKey(path_, "w"), "3");
    Write("[A]\nk=4\n");
    EXPECT_EQ(ReadKey(path_, "k"), "2");
  }
  EXPECT_EQ(ReadKey(path_, "k"), "4");
}

TEST_F(ConfigEngineTest, ReadOnceScopeKeepsAMissingFileMissing) {
  CConfigReadOnce readOnce;
  // The absence of the file is kept like its content would be.
  EXPECT_EQ(ReadKey(path_, "k"), "<none>");
  Write("[A]\nk=1\n");
  EXPECT_EQ(ReadKey(path_, "k"), "<none>");
}

TEST_F(ConfigEngineTest, OverlongLinesAreCut) {
  std::string longValue(200000, 'v');
  Write("[A]\nk=" + longValue + "\nnext=1\n");
  CConfig config;
  config.Open(false, path_.c_str());
  std::vector<char> buffer(300000);
  ASSERT_EQ(config.GetString("A", "k", buffer.data(), buffer.size()), kConfigOk);
  // A line is cut at 164095 bytes, of which "k=" takes two. The rest of the long line is dropped,
  // not read as a new line, so "next" is still found after it.
  EXPECT_EQ(std::strlen(buffer.data()), 164095u - 2u);
  ASSERT_EQ(config.GetString("A", "next", buffer.data(), buffer.size()), kConfigOk);
  EXPECT_STREQ(buffer.data(), "1");
  // A cut never splits a character.
  std::string wide;
  for (int i = 0; i < 90000; ++i) wide += "ł";
  Write("[A]\nk=" + wide + "\n");
  config.Open(false, path_.c_str());
  ASSERT_EQ(config.GetString("A", "k", buffer.data(), buffer.size()), kConfigOk);
  // After "k=" 164093 bytes are left, an odd number. Each "ł" takes two, so the last half is given
  // up: 82046 characters, 164092 bytes.
  EXPECT_EQ(std::strlen(buffer.data()), 164092u);
}

}  // namespace
