/*
 * Checks setting, querying, deleting and importing registry values, with a second CRegistry object
 * on the same hives to inspect or plant the raw data. The import tests show that a file counts as
 * a whole: one entry that is malformed or too long makes the import return 0, and the keys of that
 * file are not created. Further tests pin the exact length limits and, by watching the hive
 * folders for temporary files, that an import writes each hive once. The other calls report
 * success as 0 and failure as an error number, the reverse of the import.
 */
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/brand.h"
#include "common/base/registry_helpers.h"
#include "common/base/trace.h"
#include "platform/folders.h"
#include "tests/support/support.h"

namespace {

using testsupport::ReadFile;

std::string Fixture(const std::string& name) {
  return std::string(VRN_SOURCE_DIR) + "/tests/fixtures/registry/" + name;
}

// The closing 00 stands for the NUL that is stored with a text, so "x" gives 7800. Without it an
// expected line would not match up to its newline.
std::string Hex(const std::string& text) {
  std::string out;
  char digits[3];
  for (unsigned char c : text) {
    // Two digits and the NUL of snprintf fill the buffer exactly, which holds because c is
    // unsigned and is at most ff.
    std::snprintf(digits, sizeof digits, "%02x", c);
    out += digits;
  }
  return out + "00";
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { BrandInitializeFrom("/usr/lib/vrn/vrn.so"); }
  // Runs before the members are destroyed, so the trace no longer points into tree_ when that goes
  // away.
  void TearDown() override { TraceSetFile(nullptr); }

  // The value as a text, or "error N".
  static std::string Query(RegistryRoot root, const char* key, const char* name) {
    char buffer[512];
    size_t size = sizeof buffer;
    int32_t result = RegistryQueryValue(root, key, name, buffer, &size);
    if (result != 0) return "error " + std::to_string(result);
    // Meant for texts: the last byte is taken to be the NUL and is cut off. A number read this way
    // would lose its highest byte.
    return std::string(buffer, size > 0 ? size - 1 : 0);
  }

  platform::CRegistry store_{"vrn"};
  testsupport::TempTree tree_;
};

// HKCU differs from the full root names at its third letter and so ends at the fallback, while
// HKEY_CURRENT agrees as far as it goes and is accepted. An empty name also gets the fallback,
// although it agrees with the start of every name.
TEST_F(RegistryTest, RootFromName) {
  struct {
    const char* name;
    RegistryRoot root;
  } const cases[] = {
      {"HKEY_CLASSES_ROOT\\CLSID", HKEY_CLASSES_ROOT},
      {"HKEY_CURRENT_USER\\Software\\Vrn", HKEY_CURRENT_USER},
      {"hkey_current_user", HKEY_CURRENT_USER},
      {"HKEY_USERS\\.DEFAULT", HKEY_USERS},
      {"HKEY_LOCAL_MACHINE\\Software", HKEY_LOCAL_MACHINE},
      {"HKLM\\Software", HKEY_LOCAL_MACHINE},
      {"HKCU\\Software", HKEY_LOCAL_MACHINE},  // abbreviations are not root names
      {"HKEY_CURRENT", HKEY_CURRENT_USER},     // the shorter text decides the length
      {"-HKEY_CURRENT_USER\\Software", HKEY_LOCAL_MACHINE},
      {"Software", HKEY_LOCAL_MACHINE},
      {"", HKEY_LOCAL_MACHINE},
      {nullptr, HKEY_LOCAL_MACHINE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RegistryRootFromName(c.name), c.root) << (c.name != nullptr ? c.name : "(null)");
  }
}

// Follows each set to both places it must reach, the trace file and the hive, and checks there the
// type and the exact bytes.
TEST_F(RegistryTest, SetsAreTracedAndStored) {
  std::string trace = tree_.Path("trace.txt");
  TraceSetFile(trace.c_str());
  ASSERT_EQ(RegistrySetDword(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Count", 10), 0);
  ASSERT_EQ(RegistrySetString(HKEY_CURRENT_USER, "Software\\Vrn", "Path", "C:\\x"), 0);
  ASSERT_EQ(RegistrySetString(HKEY_CURRENT_USER, "Software\\Vrn", nullptr, "default"), 0);
  std::string lines = ReadFile(trace);
  EXPECT_NE(lines.find("Registry - Set 'Software\\Vrn\\Count'=10\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Registry - Set 'Software\\Vrn\\Path'=C:\\x\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Registry - Set 'Software\\Vrn\\'=default\n"), std::string::npos) << lines;

  uint32_t type = 0;
  std::vector<uint8_t> data;
  ASSERT_EQ(store_.QueryValue(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Count", &type, &data), 0);
  EXPECT_EQ(type, platform::kRegDword);
  EXPECT_EQ(data, (std::vector<uint8_t>{10, 0, 0, 0}));
  ASSERT_EQ(store_.QueryValue(HKEY_CURRENT_USER, "Software\\Vrn", "Path", &type, &data), 0);
  EXPECT_EQ(type, platform::kRegSz);
  EXPECT_EQ(data, (std::vector<uint8_t>{'C', ':', '\\', 'x', 0}));
  // Set with a null name above and read with an empty one here, so both have to lead to the same
  // default value.
  EXPECT_EQ(Query(HKEY_CURRENT_USER, "Software\\Vrn", ""), "default");
}

TEST_F(RegistryTest, QueryFollowsTheBufferSize) {
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Text", "abcd"), 0);
  ASSERT_EQ(RegistrySetDword(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Number", 0x01020304), 0);
  size_t size = 0;
  // The usual first step of a caller: ask with a null buffer, allocate, then call again with the
  // size received.
  EXPECT_EQ(RegistryQueryValue(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Text", nullptr, &size), 0);
  EXPECT_EQ(size, 5u);
  char buffer[8] = "zzzzzzz";
  // size is both input and output. It goes in as the room available, 4, and comes out as the room
  // needed, 5, even though the call fails.
  size = 4;
  EXPECT_EQ(RegistryQueryValue(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Text", buffer, &size),
            platform::kRegistryMoreData);
  EXPECT_EQ(size, 5u);
  EXPECT_STREQ(buffer, "zzzzzzz");
  size = 5;
  EXPECT_EQ(RegistryQueryValue(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Text", buffer, &size), 0);
  EXPECT_STREQ(buffer, "abcd");
  uint32_t number = 0;
  size = sizeof number;
  EXPECT_EQ(RegistryQueryValue(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Number", &number, &size), 0);
  EXPECT_EQ(number, 0x01020304u);
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Missing"), "error 2");
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, "Software\\Missing", "Text"), "error 2");
  // A stored text without its NUL still comes back terminated.
  const uint8_t bare[] = {'h', 'i'};
  ASSERT_EQ(store_.SetValue(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Bare", platform::kRegSz, bare), 0);
  // Two bytes were stored, but the reported size has to be 3, since the helper cuts one byte off
  // and still returns both letters.
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Bare"), "hi");
}

TEST_F(RegistryTest, ExpandableTextsAreExpanded) {
  setenv("VRN_REG_TEST", "value", 1);
  // Removed explicitly, because a value inherited from the calling shell would change the third
  // case.
  unsetenv("VRN_REG_UNSET");
  std::string home = tree_.Path("home");
  struct {
    const char* stored;
    std::string expanded;
  } const cases[] = {
      {"%HOME%/x", home + "/x"},
      {"%VRN_REG_TEST%%VRN_REG_TEST%", "valuevalue"},
      {"a %VRN_REG_UNSET% b", "a %VRN_REG_UNSET% b"},
      {"100% %VRN_REG_TEST%", "100% value"},
      {"50%", "50%"},
      {"%%", "%%"},
  };
  for (const auto& c : cases) {
    std::string stored = c.stored;
    // stored.size() leaves out the NUL, so one is added to store the text as the set function
    // would.
    std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(stored.c_str()), stored.size() + 1);
    ASSERT_EQ(store_.SetValue(HKEY_CURRENT_USER, "Env", "e", platform::kRegExpandSz, data), 0);
    EXPECT_EQ(Query(HKEY_CURRENT_USER, "Env", "e"), c.expanded) << c.stored;
  }
  // The needed size covers the expansion; a buffer that holds only the
  // stored text gets the stored text.
  const char stored[] = "%VRN_REG_TEST%%VRN_REG_TEST%%VRN_REG_TEST%";  // 42 characters
  // The new value makes the expansion, 3 * 20 + 1 = 61 bytes, longer than the 43 bytes stored.
  // With the earlier five-letter value it would be shorter, 16 bytes, and the small buffer below
  // would prove nothing.
  setenv("VRN_REG_TEST", std::string(20, 'v').c_str(), 1);
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(stored), sizeof stored);
  ASSERT_EQ(store_.SetValue(HKEY_CURRENT_USER, "Env", "e", platform::kRegExpandSz, data), 0);
  size_t size = 0;
  ASSERT_EQ(RegistryQueryValue(HKEY_CURRENT_USER, "Env", "e", nullptr, &size), 0);
  EXPECT_EQ(size, 61u);
  char buffer[61];
  // Room for the stored text but not for the expansion: the result is 0 and the text keeps its
  // percent signs, so success alone does not mean that the variables were replaced.
  size = sizeof stored;
  ASSERT_EQ(RegistryQueryValue(HKEY_CURRENT_USER, "Env", "e", buffer, &size), 0);
  EXPECT_STREQ(buffer, stored);
  EXPECT_EQ(size, sizeof stored);
  size = sizeof buffer;
  ASSERT_EQ(RegistryQueryValue(HKEY_CURRENT_USER, "Env", "e", buffer, &size), 0);
  EXPECT_EQ(std::string(buffer), std::string(60, 'v'));
  unsetenv("VRN_REG_TEST");
}

TEST_F(RegistryTest, DeleteRemovesAValueOrTheLastKey) {
  // Each call also creates the keys on the way to its own, and the value holds the key path as its
  // data.
  for (const char* key : {"Software\\Vrn", "Software\\Vrn\\Sub", "Software\\Vrn\\Sub\\Deeper", "Top"}) {
    ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, key, "v", key), 0);
  }
  EXPECT_EQ(RegistryDelete(HKEY_LOCAL_MACHINE, "Software\\Vrn", "v"), 0);
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, "Software\\Vrn", "v"), "error 2");
  EXPECT_EQ(RegistryDelete(HKEY_LOCAL_MACHINE, "Software\\Vrn", "v"), 2);
  EXPECT_EQ(RegistryDelete(HKEY_LOCAL_MACHINE, "Top", "v"), 0);

  // A path without '\' deletes nothing.
  EXPECT_NE(RegistryDelete(HKEY_LOCAL_MACHINE, "Software", nullptr), 0);
  EXPECT_EQ(store_.OpenKey(HKEY_LOCAL_MACHINE, "Software\\Vrn\\Sub"), 0);
  EXPECT_NE(RegistryDelete(HKEY_LOCAL_MACHINE, ("Software\\" + std::string(250, 'k')).c_str(), nullptr), 0);

  // A key with subkeys stays, as with the Windows call.
  EXPECT_EQ(RegistryDelete(HKEY_LOCAL_MACHINE, "Software\\Vrn\\Sub", nullptr), 5);
  // The refused call must leave the subtree as it was. A caller that wants it gone deletes from
  // the deepest key upwards, as the next two calls do.
  EXPECT_EQ(store_.OpenKey(HKEY_LOCAL_MACHINE, "Software\\Vrn\\Sub\\Deeper"), 0);
  EXPECT_EQ(RegistryDelete(HKEY_LOCAL_MACHINE, "Software\\Vrn\\Sub\\Deeper", nullptr), 0);
  EXPECT_EQ(RegistryDelete(HKEY_LOCAL_MACHINE, "Software\\Vrn\\Sub", nullptr), 0);
  EXPECT_EQ(store_.OpenKey(HKEY_LOCAL_MACHINE, "Software\\Vrn\\Sub"), 2);
  EXPECT_EQ(store_.OpenKey(HKEY_LOCAL_MACHINE, "Software\\Vrn"), 0);
  // Deleting a key that is already gone gives 2, the same number as for a missing value, and not
  // the 5 of a key that still has subkeys.
  EXPECT_EQ(RegistryDelete(HKEY_LOCAL_MACHINE, "Software\\Vrn\\Sub", nullptr), 2);
  // Deleting never creates the key it names.
  EXPECT_EQ(RegistryDelete(HKEY_LOCAL_MACHINE, "Software\\Gone\\Key", "v"), 2);
  EXPECT_EQ(store_.OpenKey(HKEY_LOCAL_MACHINE, "Software\\Gone"), 2);
}

TEST_F(RegistryTest, ImportsARegistryEditorFile) {
  // Removed by the file's deletion lines.
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, "Software\\Vrn Test\\Old\\Deeper", "x", "old"), 0);
  // Planted so that the import has something to remove; without it the "error 2" expected for this
  // name would prove nothing.
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, "Software\\Vrn Test", "Gone", "old"), 0);
  // An import reports success as 1, so this must not be compared with 0 like the set calls above.
  ASSERT_EQ(RegistryImportFile(Fixture("sample.reg").c_str()), 1);
  struct {
    RegistryRoot root;
    const char* key;
    const char* name;
    const char* expected;
  } const cases[] = {
      {HKEY_LOCAL_MACHINE, "Software\\Vrn Test", "Path", "C:\\Second"},  // the later block's own line
      {HKEY_LOCAL_MACHINE, "Software\\Vrn Test", "Minus", "-"},          // only in the later block
      {HKEY_LOCAL_MACHINE, "Software\\Vrn Test", "Quote", "say \"hi\""},
      {HKEY_LOCAL_MACHINE, "Software\\Vrn Test", "", "default text"},
      {HKEY_LOCAL_MACHINE, "Software\\Vrn Test", "@", "a value named at"},
      {HKEY_LOCAL_MACHINE, "Software\\Vrn Test", "Number", "dword:0000000a"},  // every value is a text
      {HKEY_LOCAL_MACHINE, "Software\\Vrn Test", "Blob", "hex:01,02"},
      {HKEY_LOCAL_MACHINE, "Software\\Vrn Test", "Spaced", "  kept inside"},
      {HKEY_LOCAL_MACHINE, "Software\\Vrn Test", "back\\slash", "name with an escape"},
      {HKEY_LOCAL_MACHINE, "Software\\Vrn Test", "Gone", "error 2"},
      {HKEY_CURRENT_USER, "Software\\Vrn Test\\Sub", "User", "yes"},
      {HKEY_LOCAL_MACHINE, "Software\\Vrn Test\\Sub", "User", "error 2"},
  };
  // An expected "error 2" means that the value must be absent. The names "" and "@" are two
  // different values: a bare @ in the file means the default one, a quoted "@" is an ordinary
  // name.
  for (const auto& c : cases) {
    EXPECT_EQ(Query(c.root, c.key, c.name), c.expected) << c.key << " " << c.name;
  }
  uint32_t type = 0;
  std::vector<uint8_t> data;
  // Query shows only the text, so the type is read from the store to make sure that dword:0000000a
  // was kept as text and not turned into a number.
  ASSERT_EQ(store_.QueryValue(HKEY_LOCAL_MACHINE, "Software\\Vrn Test", "Number", &type, &data), 0);
  EXPECT_EQ(type, platform::kRegSz);
  // A header alone writes nothing.
  EXPECT_EQ(store_.OpenKey(HKEY_LOCAL_MACHINE, "Software\\Vrn Test\\Empty"), 2);
  EXPECT_EQ(store_.OpenKey(HKEY_LOCAL_MACHINE, "Software\\Vrn Test\\Old"), 2);
  EXPECT_EQ(store_.OpenKey(HKEY_LOCAL_MACHINE, "Software\\Vrn Test\\Old\\Deeper"), 2);

  // An independent reader finds the imported values in the stored file.
  std::string command =
      "/usr/bin/python3 '" + Fixture("read_hive.py") + "' '" + store_.HivePath(HKEY_LOCAL_MACHINE) + "'";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string listing;
  char block[4096];
  // fread may return less than a full block, so just the bytes received are appended, until 0
  // marks the end of the output.
  for (size_t got; (got = fread(block, 1, sizeof block, pipe)) > 0;) listing.append(block, got);
  EXPECT_EQ(pclose(pipe), 0);
  for (const std::string& line : std::vector<std::string>{
           "[HKEY_LOCAL_MACHINE\\Software\\Vrn Test]\n", "Path\t1\t" + Hex("C:\\Second") + "\n",
           "\t1\t" + Hex("default text") + "\n", "back\\slash\t1\t" + Hex("name with an escape") + "\n"}) {
    // The whole listing is printed on failure, since the missing line alone would not show what
    // was stored instead.
    EXPECT_NE(listing.find(line), std::string::npos) << line << listing;
  }
  // Searches the complete listing, so a deleted key that was left anywhere in the hive file would
  // be found.
  EXPECT_EQ(listing.find("Old"), std::string::npos) << listing;
}

TEST_F(RegistryTest, ImportsUtf16RegistryEditorFile) {
  const std::u16string text =
      u"\uFEFFWindows Registry Editor Version 5.00\r\n\r\n"
      u"[HKEY_CURRENT_USER\\Software\\Vrn5]\r\n"
      u"\"Name\"=\"Gr\u00fc\u00dfe \U0001F511\"\r\n"
      u"@=\"C:\\\\Temp\"\r\n"
      u"\r\n[-HKEY_CURRENT_USER\\Software\\Vrn5\\Old]\r\n";
  std::string bytes;
  // Splitting by shift and mask gives little-endian bytes on any host: U+00FC is written as fc 00,
  // and the byte order mark as ff fe.
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xff));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  std::string path = tree_.Path("five.reg");
  testsupport::WriteFile(path, bytes);
  ASSERT_EQ(RegistrySetString(HKEY_CURRENT_USER, "Software\\Vrn5\\Old", "x", "old"), 0);
  ASSERT_EQ(RegistryImportFile(path.c_str()), 1);
  // The two UTF-16 units of the last symbol have to be joined into one four-byte UTF-8 sequence.
  // The literal is in two parts because the e after \x9f would count as another hex digit.
  EXPECT_EQ(Query(HKEY_CURRENT_USER, "Software\\Vrn5", "Name"),
            "Gr\xc3\xbc\xc3\x9f"
            "e \xf0\x9f\x94\x91");
  // The file doubles the backslash, and the import turns the pair into one. A null name reads what
  // the @ line set.
  EXPECT_EQ(Query(HKEY_CURRENT_USER, "Software\\Vrn5", nullptr), "C:\\Temp");
  EXPECT_EQ(store_.OpenKey(HKEY_CURRENT_USER, "Software\\Vrn5\\Old"), 2);
}

TEST_F(RegistryTest, ImportFailsOnEntriesItCannotWrite) {
  // Stands under Software, so it would vanish if the file that names the whole top-level key for
  // deletion were carried out.
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, "Software\\Keep", "v", "1"), 0);
  const char* const refused[] = {
      "REGEDIT4\n[HKEY_LOCAL_MACHINE]\n\"a\"=\"b\"\n",  // a section without '\\'
      "REGEDIT4\n[-HKEY_CURRENT_USER]\n", "REGEDIT4\n[HKEY_LOCAL_MACHINE\\S]\nno equals sign\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\S]\n\"hex\"=hex:01,\\\n  02\n",  // continued lines are not read
      "REGEDIT4\n[-HKEY_LOCAL_MACHINE\\Software]\n",                   // never a top-level key
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\a\\\\b]\n\"x\"=\"y\"\n",
      // What the engine cannot read whole.
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\S\n\"a\"=\"b\"\n",       // header without ']'
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\S]\n\"a\"=\"open\n",     // value quote not closed
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\S]\n\"a\"=\"esc\\\"\n",  // its closing quote escaped
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\S]\n\"open=\"b\"\n",     // name quote not closed
  };
  // The cases run one after another on the same store, so something wrongly written by one of them
  // stays for the checks after the loop.
  for (const char* text : refused) {
    std::string path = tree_.Path("refused.reg");
    testsupport::WriteFile(path, text);
    EXPECT_EQ(RegistryImportFile(path.c_str()), 0) << text;
  }
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, "Software\\Keep", "v"), "1");
  // Most of the refused files name this key, and some have a correct header before the bad line.
  // That it does not exist shows that the header and the entries were dropped together.
  EXPECT_EQ(store_.OpenKey(HKEY_LOCAL_MACHINE, "S"), 2);
  EXPECT_EQ(RegistryImportFile(tree_.Path("missing.reg").c_str()), 0);
  EXPECT_EQ(RegistryImportFile(nullptr), 0);

  // Text before the first section is not an entry.
  std::string path = tree_.Path("lead.reg");
  testsupport::WriteFile(path, "stray=1\n[HKEY_LOCAL_MACHINE\\S]\n\"a\"=\"b\"\n");
  EXPECT_EQ(RegistryImportFile(path.c_str()), 1);
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, "S", "a"), "b");
  // The stray line is skipped without failing the import, and it must not end up in the section
  // that follows it.
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, "S", "stray"), "error 2");
}

// Names and values at and past what the engine reads: the file is refused
// whole, never cut and stored under another name or with a shorter value.
TEST_F(RegistryTest, ImportRefusesWhatItCannotReadWhole) {
  // The limit applies to the section with its root. This prefix has 21 characters, so 234 letters
  // k bring the section to 255, the longest accepted, and 235 bring it to 256.
  const std::string section = "HKEY_LOCAL_MACHINE\\S\\";
  struct {
    std::string keyPath;  // the section after the root
    // Written as in the file, quotes included, since they count towards the limit: 61 letters make
    // 63 and pass, 62 make 64 and fail.
    std::string name;
    // Counts the value without quotes. For a quoted value the line has 3 for the name, 1 for the
    // equals sign and 2 for the quotes, so 164089 letters reach 164095, and one more is refused.
    size_t valueLength;
    // 0 means refused, 1 accepted, and 2 accepted with the value written without quotes. The
    // import itself returns just 0 or 1.
    int result;
  } const cases[] = {
      {"S\\" + std::string(255 - section.size(), 'k'), "\"n\"", 10, 1},  // section of 255
      {"S\\" + std::string(256 - section.size(), 'k'), "\"n\"", 10, 0},  // of 256
      {"S\\k", "\"" + std::string(61, 'n') + "\"", 10, 1},               // name of 63 with quotes
      {"S\\k", "\"" + std::string(62, 'n') + "\"", 10, 0},
      {"S\\k", "\"n\"", 164095 - 6, 1},  // the whole line at its limit
      {"S\\k", "\"n\"", 164095 - 5, 0},
      {"S\\k", "\"n\"", 200000, 0},
      {"S\\k", "\"n\"", 164095 - 4, 2},  // unquoted, stored as its text
      {"S\\k", "\"n\"", 164095 - 3, 0},
  };
  for (const auto& c : cases) {
    std::string path = tree_.Path("limits.reg");
    // An unquoted line saves two characters, so its limit is 164091 letters. The refused unquoted
    // case has result 0 like the other refusals and is therefore picked out by its length.
    std::string line =
        c.name + "=" +
        (c.result == 2 || c.valueLength == 164095 - 3 ? std::string(c.valueLength, 'v')
                                                      : "\"" + std::string(c.valueLength, 'v') + "\"");
    // One more entry follows the tested line. When the line is too long, this entry must be
    // dropped as well, although nothing is wrong with its length.
    testsupport::WriteFile(path,
                           "REGEDIT4\n[HKEY_LOCAL_MACHINE\\" + c.keyPath + "]\n" + line + "\nlast=\"x\"\n");
    // Prints lengths and not the texts, which can be over 160000 characters long.
    EXPECT_EQ(RegistryImportFile(path.c_str()), c.result != 0 ? 1 : 0)
        << c.keyPath.size() << " " << c.name.size() << " " << line.size();
    std::string name = c.name.substr(1, c.name.size() - 2);
    // The key must exist exactly when the file was accepted, so a refused file may not leave even
    // an empty key behind.
    EXPECT_EQ(store_.OpenKey(HKEY_LOCAL_MACHINE, c.keyPath) == 0, c.result != 0);
    if (c.result != 0) {
      size_t size = 0;
      ASSERT_EQ(RegistryQueryValue(HKEY_LOCAL_MACHINE, c.keyPath.c_str(), name.c_str(), nullptr, &size), 0);
      // The quotes are not part of the stored value and the NUL is, hence one more than the
      // letters. A value cut short would show here.
      EXPECT_EQ(size, c.valueLength + 1);
      // Several cases share the key S\k. Without this deletion a refused case would find the key
      // left by an accepted one and fail.
      ASSERT_EQ(RegistryDelete(HKEY_LOCAL_MACHINE, c.keyPath.c_str(), nullptr), 0);
    }
  }
}

// Rewrites of a file since the watch was set: each makes a temporary file
// ".<name>.XXXXXX" beside it (with distinct names, so the kernel never
// merges their events).
class CRewriteCounter {
 public:
  // The folder is watched and not the hive itself, because a watch stays with the old file when
  // another takes over its name. Non-blocking mode lets Count stop once no events are left.
  explicit CRewriteCounter(const std::string& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, folder.c_str(), IN_CREATE);
  }
  ~CRewriteCounter() {
    // Closing the descriptor also ends its watch.
    if (fd_ >= 0) close(fd_);
  }
  // Reading takes the events out of the queue, so a second call counts only what came after the
  // first. If the descriptor could not be opened, read fails and the count is 0, which the test
  // reports as a mismatch.
  int Count(const std::string& name) {
    int count = 0;
    // The alignment is needed because the bytes are read in place as inotify_event records.
    alignas(inotify_event) char block[65536];
    for (ssize_t got; (got = read(fd_, block, sizeof block)) > 0;) {
      for (char* p = block; p < block + got;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        // The name is in the form ".<name>.XXXXXX", and the dot after it keeps out a file whose
        // name merely starts the same way. An event with len 0 carries no name to look at.
        if (event->len > 0 && std::string_view(event->name).starts_with("." + name + ".")) ++count;
        // Records differ in length. len includes the padding after the name, so this step lands on
        // the next header.
        p += sizeof(inotify_event) + event->len;
      }
    }
    return count;
  }

 private:
  // Negative when inotify could not be started; the destructor then has nothing to close.
  int fd_;
};

// Thousands of values: the hive is read and written once for the whole
// file (it was rewritten for every value), and the values read back.
TEST_F(RegistryTest, LargeImportWritesTheHiveOnce) {
  std::string text = "REGEDIT4\n";
  for (int key = 0; key < 400; ++key) {
    text += "[HKEY_LOCAL_MACHINE\\Big\\K" + std::to_string(key) + "]\n";
    for (int value = 0; value < 5; ++value) {
      // Each value follows from its place, key * 10 + value, so one stored under the wrong key or
      // name is noticed: v4 of K37 is 374.
      text += "\"v" + std::to_string(value) + "\"=\"" + std::to_string(key * 10 + value) + "\"\n";
    }
  }
  text += "[HKEY_CURRENT_USER\\Big\\User]\n\"u\"=\"1\"\n";
  std::string path = tree_.Path("big.reg");
  testsupport::WriteFile(path, text);
  // Both hives are written once beforehand, so that their files and folders exist when the watches
  // are added.
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, "Other", "o", "1"), 0);
  ASSERT_EQ(RegistrySetString(HKEY_CURRENT_USER, "Other", "o", "1"), 0);
  std::string machine = store_.HivePath(HKEY_LOCAL_MACHINE);
  std::string user = store_.HivePath(HKEY_CURRENT_USER);
  // Started after the two sets above, whose own writes would otherwise be counted, and before the
  // import. The counters look at created temporary files, not at renames, and tell the two hives
  // apart by file name.
  CRewriteCounter machineRenames(platform::FolderOf(machine));
  CRewriteCounter userRenames(platform::FolderOf(user));
  ASSERT_EQ(RegistryImportFile(path.c_str()), 1);
  // Exactly one is expected: 0 would mean that nothing was written or seen, and more would mean
  // that the 2000 values went out in several rewrites.
  EXPECT_EQ(machineRenames.Count(std::string(platform::FileNameOf(machine))), 1);
  EXPECT_EQ(userRenames.Count(std::string(platform::FileNameOf(user))), 1);
  // Steps of 37 sample 11 keys, from K0 to K370, spread over the whole file. The last value of
  // each key is checked.
  for (int key = 0; key < 400; key += 37) {
    EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, ("Big\\K" + std::to_string(key)).c_str(), "v4"),
              std::to_string(key * 10 + 4));
  }
  EXPECT_EQ(Query(HKEY_CURRENT_USER, "Big\\User", "u"), "1");
}

}  // namespace
