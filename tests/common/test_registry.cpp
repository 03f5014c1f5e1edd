/*
 * Checks the registry functions by writing through one interface and reading back through another.
 * Values set or imported with the free functions are looked up in the CRegistry store, and values
 * planted in the store are read with the free functions, so both have to agree on types, bytes and
 * key paths. Set, query and delete calls give 0 for success and an error number otherwise, while
 * an import gives 1 for success and 0 for failure. Each test gets its own fixture object, whose
 * temporary tree holds the trace and import files it writes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/brand.h"
#include "common/registry.h"
#include "common/trace.h"
#include "tests/support/support.h"

namespace {

using testsupport::ReadFile;

// The path starts from the VRN_SOURCE_DIR macro, so this compiles only when the build defines it
// as text.
std::string Fixture(const std::string& name) {
  return std::string(VRN_SOURCE_DIR) + "/tests/fixtures/registry/" + name;
}

// Gives the form in which the hive listing shows a text: two lower-case hex digits per byte, then
// 00 for the stored NUL. For example "hi" becomes 686900.
std::string Hex(const std::string& text) {
  std::string out;
  char digits[3];
  // The bytes are taken as unsigned char because a negative char would print as eight digits such
  // as ffffffc3, which the three-byte buffer would cut to ff.
  for (unsigned char c : text) {
    std::snprintf(digits, sizeof digits, "%02x", c);
    out += digits;
  }
  return out + "00";
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { BrandInitializeFrom("/usr/lib/vrn/vrn.so"); }
  // GoogleTest calls this even after a failed ASSERT, and before tree_ is destroyed, so the trace
  // path is reset while the folder it points into still exists.
  void TearDown() override { TraceSetFile(nullptr); }

  // The value as a text, or "error N".
  static std::string Query(RegistryRoot root, const char* key, const char* name) {
    // A text of more than 511 characters does not fit with its NUL and would come back as an error
    // text, so the cases that use this helper stay shorter.
    char buffer[512];
    size_t size = sizeof buffer;
    int32_t result = RegistryQueryValue(root, key, name, buffer, &size);
    if (result != 0) return "error " + std::to_string(result);
    // The returned size counts the NUL, so 5 bytes for "abcd" become 4 characters. The test for
    // zero keeps size - 1 from wrapping round to a huge length.
    return std::string(buffer, size > 0 ? size - 1 : 0);
  }

  // A second way into the same hives, used to see the stored type and raw bytes, to test whether a
  // key exists, and to plant values that the set functions would not write.
  platform::CRegistry store_{"vrn"};
  testsupport::TempTree tree_;
};

// Matching ignores case and looks at the text before the first backslash. Whatever is not
// recognised falls back to HKEY_LOCAL_MACHINE, including a null name, an empty one and one with a
// leading '-', so a caller cannot tell a wrong root from the real machine root.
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

TEST_F(RegistryTest, SetsAreTracedAndStored) {
  std::string trace = tree_.Path("trace.txt");
  // The trace file has to be set before the three sets below, or their lines would not reach it.
  TraceSetFile(trace.c_str());
  ASSERT_EQ(RegistrySetDword(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Count", 10), 0);
  ASSERT_EQ(RegistrySetString(HKEY_CURRENT_USER, "Software\\Vrn", "Path", "C:\\x"), 0);
  ASSERT_EQ(RegistrySetString(HKEY_CURRENT_USER, "Software\\Vrn", nullptr, "default"), 0);
  // A trace line joins key and name with a backslash and puts the value after the equals sign. A
  // null name leaves nothing after that backslash.
  std::string lines = ReadFile(trace);
  EXPECT_NE(lines.find("Registry - Set 'Software\\Vrn\\Count'=10\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Registry - Set 'Software\\Vrn\\Path'=C:\\x\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Registry - Set 'Software\\Vrn\\'=default\n"), std::string::npos) << lines;

  uint32_t type = 0;
  std::vector<uint8_t> data;
  ASSERT_EQ(store_.QueryValue(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Count", &type, &data), 0);
  EXPECT_EQ(type, platform::kRegDword);
  // A number is stored as four bytes with the lowest first, so 10 becomes 10, 0, 0, 0.
  EXPECT_EQ(data, (std::vector<uint8_t>{10, 0, 0, 0}));
  ASSERT_EQ(store_.QueryValue(HKEY_CURRENT_USER, "Software\\Vrn", "Path", &type, &data), 0);
  EXPECT_EQ(type, platform::kRegSz);
  // The NUL belongs to the stored data, so the four characters of the path take five bytes.
  EXPECT_EQ(data, (std::vector<uint8_t>{'C', ':', '\\', 'x', 0}));
  // The value was set with a null name and is read with an empty one; both mean the default value
  // of the key.
  EXPECT_EQ(Query(HKEY_CURRENT_USER, "Software\\Vrn", ""), "default");
}

TEST_F(RegistryTest, QueryFollowsTheBufferSize) {
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Text", "abcd"), 0);
  ASSERT_EQ(RegistrySetDword(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Number", 0x01020304), 0);
  // With a null buffer the call succeeds and only reports the size needed, here 4 characters and
  // the NUL.
  size_t size = 0;
  EXPECT_EQ(RegistryQueryValue(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Text", nullptr, &size), 0);
  EXPECT_EQ(size, 5u);
  char buffer[8] = "zzzzzzz";
  // One byte too few: the call fails, still reports the 5 bytes needed, and leaves the buffer
  // alone, which the row of z characters makes visible.
  size = 4;
  EXPECT_EQ(RegistryQueryValue(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Text", buffer, &size),
            platform::kRegistryMoreData);
  EXPECT_EQ(size, 5u);
  EXPECT_STREQ(buffer, "zzzzzzz");
  size = 5;
  EXPECT_EQ(RegistryQueryValue(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Text", buffer, &size), 0);
  EXPECT_STREQ(buffer, "abcd");
  uint32_t number = 0;
  // Numbers follow the same size rule but come back as four raw bytes without a NUL.
  size = sizeof number;
  EXPECT_EQ(RegistryQueryValue(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Number", &number, &size), 0);
  EXPECT_EQ(number, 0x01020304u);
  // A missing value and a missing key give the same error, 2, so the result does not tell which of
  // them was absent.
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Missing"), "error 2");
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, "Software\\Missing", "Text"), "error 2");
  // A stored text without its NUL still comes back terminated.
  const uint8_t bare[] = {'h', 'i'};
  // Query drops the last byte it is given. If the NUL were not added on reading, the result would
  // be "h" and not "hi".
  ASSERT_EQ(store_.SetValue(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Bare", platform::kRegSz, bare), 0);
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, "Software\\Vrn", "Bare"), "hi");
}

TEST_F(RegistryTest, ExpandableTextsAreExpanded) {
  setenv("VRN_REG_TEST", "value", 1);
  unsetenv("VRN_REG_UNSET");
  // The first case passes only when HOME is the home folder inside the temporary tree, which this
  // test does not set itself.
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
  // A percent sign that does not enclose the name of a set variable stays as written. In "100%
  // %VRN_REG_TEST%" the first sign must not use up the second one, which opens the real variable.
  for (const auto& c : cases) {
    std::string stored = c.stored;
    // The extra byte takes in the NUL that c_str() guarantees. The span only points into the
    // string, so the string has to live until SetValue returns.
    std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(stored.c_str()), stored.size() + 1);
    ASSERT_EQ(store_.SetValue(HKEY_CURRENT_USER, "Env", "e", platform::kRegExpandSz, data), 0);
    EXPECT_EQ(Query(HKEY_CURRENT_USER, "Env", "e"), c.expanded) << c.stored;
  }
  // The needed size covers the expansion; a buffer that holds only the
  // stored text gets the stored text.
  const char stored[] = "%VRN_REG_TEST%%VRN_REG_TEST%%VRN_REG_TEST%";  // 42 characters
  // Three times 20 characters and a NUL make 61 bytes, against 43 for the stored text. The two
  // sizes must differ for the checks below to tell the forms apart.
  setenv("VRN_REG_TEST", std::string(20, 'v').c_str(), 1);
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(stored), sizeof stored);
  ASSERT_EQ(store_.SetValue(HKEY_CURRENT_USER, "Env", "e", platform::kRegExpandSz, data), 0);
  size_t size = 0;
  ASSERT_EQ(RegistryQueryValue(HKEY_CURRENT_USER, "Env", "e", nullptr, &size), 0);
  EXPECT_EQ(size, 61u);
  char buffer[61];
  // With 43 bytes the call still returns 0 but hands back the text with its percent signs. A
  // caller that wants the expansion has to ask for the size first.
  size = sizeof stored;
  ASSERT_EQ(RegistryQueryValue(HKEY_CURRENT_USER, "Env", "e", buffer, &size), 0);
  EXPECT_STREQ(buffer, stored);
  EXPECT_EQ(size, sizeof stored);
  size = sizeof buffer;
  ASSERT_EQ(RegistryQueryValue(HKEY_CURRENT_USER, "Env", "e", buffer, &size), 0);
  EXPECT_EQ(std::string(buffer), std::string(60, 'v'));
  // The environment belongs to the whole process, so the variable is removed for the tests that
  // run later.
  unsetenv("VRN_REG_TEST");
}

// A name given to RegistryDelete removes that value; a null name removes the last key of the path
// together with the keys below it.
TEST_F(RegistryTest, DeleteRemovesAValueOrTheLastKey) {
  for (const char* key : {"Software\\Vrn", "Software\\Vrn\\Sub", "Software\\Vrn\\Sub\\Deeper", "Top"}) {
    ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, key, "v", key), 0);
  }
  EXPECT_EQ(RegistryDelete(HKEY_LOCAL_MACHINE, "Software\\Vrn", "v"), 0);
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, "Software\\Vrn", "v"), "error 2");
  EXPECT_EQ(RegistryDelete(HKEY_LOCAL_MACHINE, "Software\\Vrn", "v"), 2);
  // The backslash is needed only for removing a key. A value directly under a top-level key can be
  // deleted.
  EXPECT_EQ(RegistryDelete(HKEY_LOCAL_MACHINE, "Top", "v"), 0);

  // A path without '\' deletes nothing.
  EXPECT_NE(RegistryDelete(HKEY_LOCAL_MACHINE, "Software", nullptr), 0);
  EXPECT_EQ(store_.OpenKey(HKEY_LOCAL_MACHINE, "Software\\Vrn\\Sub"), 0);
  // This path has 9 + 250 = 259 characters. The check asks only for a failure, not for a certain
  // error number.
  EXPECT_NE(RegistryDelete(HKEY_LOCAL_MACHINE, ("Software\\" + std::string(250, 'k')).c_str(), nullptr), 0);

  // Deeper goes together with Sub in one call, while the parent key stays.
  EXPECT_EQ(RegistryDelete(HKEY_LOCAL_MACHINE, "Software\\Vrn\\Sub", nullptr), 0);
  EXPECT_EQ(store_.OpenKey(HKEY_LOCAL_MACHINE, "Software\\Vrn\\Sub"), 2);
  EXPECT_EQ(store_.OpenKey(HKEY_LOCAL_MACHINE, "Software\\Vrn\\Sub\\Deeper"), 2);
  EXPECT_EQ(store_.OpenKey(HKEY_LOCAL_MACHINE, "Software\\Vrn"), 0);
  EXPECT_EQ(RegistryDelete(HKEY_LOCAL_MACHINE, "Software\\Vrn\\Sub", nullptr), 2);
  // Deleting never creates the key it names.
  EXPECT_EQ(RegistryDelete(HKEY_LOCAL_MACHINE, "Software\\Gone\\Key", "v"), 2);
  EXPECT_EQ(store_.OpenKey(HKEY_LOCAL_MACHINE, "Software\\Gone"), 2);
}

TEST_F(RegistryTest, ImportsARegistryEditorFile) {
  // Removed by the file's deletion lines.
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, "Software\\Vrn Test\\Old\\Deeper", "x", "old"), 0);
  // This value and the Old key are planted first, so that their absence after the import shows
  // that the file removed them.
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, "Software\\Vrn Test", "Gone", "old"), 0);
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
  // Blocks with the same header add up, and for a repeated name the later line wins. The last two
  // cases use the same key path under two roots, to show that the value went only to the root
  // named in its header.
  for (const auto& c : cases) {
    EXPECT_EQ(Query(c.root, c.key, c.name), c.expected) << c.key << " " << c.name;
  }
  uint32_t type = 0;
  std::vector<uint8_t> data;
  ASSERT_EQ(store_.QueryValue(HKEY_LOCAL_MACHINE, "Software\\Vrn Test", "Number", &type, &data), 0);
  EXPECT_EQ(type, platform::kRegSz);
  // A header without entries below it still creates its key.
  EXPECT_EQ(store_.OpenKey(HKEY_LOCAL_MACHINE, "Software\\Vrn Test\\Empty"), 0);
  EXPECT_EQ(store_.OpenKey(HKEY_LOCAL_MACHINE, "Software\\Vrn Test\\Old"), 2);
  EXPECT_EQ(store_.OpenKey(HKEY_LOCAL_MACHINE, "Software\\Vrn Test\\Old\\Deeper"), 2);

  // An independent reader finds the imported values in the stored file.
  std::string command =
      "/usr/bin/python3 '" + Fixture("read_hive.py") + "' '" + store_.HivePath(HKEY_LOCAL_MACHINE) + "'";
  // The command goes through a shell, and the single quotes keep paths with spaces in one piece.
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string listing;
  char block[4096];
  for (size_t got; (got = fread(block, 1, sizeof block, pipe)) > 0;) listing.append(block, got);
  // The exit status is checked as well, so a reader that fails halfway does not pass on the part
  // it printed.
  EXPECT_EQ(pclose(pipe), 0);
  // A value line holds name, type and hex data with tabs between them. Type 1 is a text, and the
  // default value has an empty name, so its line starts with a tab.
  for (const std::string& line : std::vector<std::string>{
           "[HKEY_LOCAL_MACHINE\\Software\\Vrn Test]\n", "[HKEY_LOCAL_MACHINE\\Software\\Vrn Test\\Empty]\n",
           "Path\t1\t" + Hex("C:\\Second") + "\n", "\t1\t" + Hex("default text") + "\n",
           "back\\slash\t1\t" + Hex("name with an escape") + "\n"}) {
    EXPECT_NE(listing.find(line), std::string::npos) << line << listing;
  }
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
  // Each unit is written low byte first whatever the host's own order, so the leading U+FEFF
  // becomes the bytes ff fe that mark UTF-16LE. The symbol beyond U+FFFF takes two units.
  for (char16_t unit : text) {
    bytes.push_back(static_cast<char>(unit & 0xff));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  std::string path = tree_.Path("five.reg");
  testsupport::WriteFile(path, bytes);
  ASSERT_EQ(RegistrySetString(HKEY_CURRENT_USER, "Software\\Vrn5\\Old", "x", "old"), 0);
  ASSERT_EQ(RegistryImportFile(path.c_str()), 1);
  // The text comes back as UTF-8, with four bytes for the symbol. The literal is split before the
  // e because e is a hex digit and would otherwise be read as part of the \x9f escape.
  EXPECT_EQ(Query(HKEY_CURRENT_USER, "Software\\Vrn5", "Name"),
            "Gr\xc3\xbc\xc3\x9f"
            "e \xf0\x9f\x94\x91");
  EXPECT_EQ(Query(HKEY_CURRENT_USER, "Software\\Vrn5", nullptr), "C:\\Temp");
  EXPECT_EQ(store_.OpenKey(HKEY_CURRENT_USER, "Software\\Vrn5\\Old"), 2);
}

TEST_F(RegistryTest, ImportFailsOnEntriesItCannotWrite) {
  // One of the refused files tries to delete the whole Software key, and this value shows
  // afterwards that nothing below it was lost.
  ASSERT_EQ(RegistrySetString(HKEY_LOCAL_MACHINE, "Software\\Keep", "v", "1"), 0);
  const char* const refused[] = {
      "REGEDIT4\n[HKEY_LOCAL_MACHINE]\n\"a\"=\"b\"\n",  // a section without '\\'
      "REGEDIT4\n[-HKEY_CURRENT_USER]\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\S]\nno equals sign\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\S]\n\"hex\"=hex:01,\\\n  02\n",  // continued lines are not read
      "REGEDIT4\n[-HKEY_LOCAL_MACHINE\\Software]\n",                   // never a top-level key
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\a\\\\b]\n\"x\"=\"y\"\n",
  };
  for (const char* text : refused) {
    std::string path = tree_.Path("refused.reg");
    testsupport::WriteFile(path, text);
    EXPECT_EQ(RegistryImportFile(path.c_str()), 0) << text;
  }
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, "Software\\Keep", "v"), "1");
  EXPECT_EQ(RegistryImportFile(tree_.Path("missing.reg").c_str()), 0);
  EXPECT_EQ(RegistryImportFile(nullptr), 0);

  // Text before the first section is not an entry.
  std::string path = tree_.Path("lead.reg");
  // The file also has no REGEDIT4 line, and the import still succeeds and skips the stray entry.
  testsupport::WriteFile(path, "stray=1\n[HKEY_LOCAL_MACHINE\\S]\n\"a\"=\"b\"\n");
  EXPECT_EQ(RegistryImportFile(path.c_str()), 1);
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, "S", "a"), "b");
  EXPECT_EQ(Query(HKEY_LOCAL_MACHINE, "S", "stray"), "error 2");
}

}  // namespace
