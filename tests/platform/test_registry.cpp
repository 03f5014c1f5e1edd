/*
 * Checks CRegistry, a registry kept as REGEDIT4 text files, both through its calls and by reading
 * or planting the files themselves. Each test sets up a TempTree before its registry, so that the
 * hive paths lie inside that tree and tests share no state. Values go in through SetValue and are
 * compared with what QueryValue, the enumerations or the raw file give back. Work that could
 * block, needs a file size limit, drops rights or must run side by side is done in forked
 * children, whose exit codes carry the result to the parent.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/folders.h"
#include "platform/registry.h"
#include "tests/support/support.h"

namespace {

using platform::CRegistry;
using platform::RegistryRoot;
using Bytes = std::vector<uint8_t>;

// Builds string data as the registry holds it, with the closing NUL counted in: Text("A") is the
// two bytes 0x41, 0x00.
Bytes Text(const std::string& text) {
  Bytes bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

// Runs the function in a child process and returns its exit code.
int InChild(const std::function<int()>& body) {
  pid_t child = fork();
  // _exit leaves out the exit handlers and buffered output copied from the parent, which would
  // otherwise run or appear twice.
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  // A child ended by a signal gives 255, which the tests do not use as a code of their own.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  // readdir promises no order, so the names are sorted to compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Runs through the shell, so the caller must quote its arguments.
std::string RunPython(const std::string& arguments) {
  std::string command = "/usr/bin/python3 " + arguments;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  std::string out;
  char block[4096];
  size_t got = 0;
  while ((got = fread(block, 1, sizeof block, pipe)) > 0) out.append(block, got);
  int status = pclose(pipe);
  // A failure is appended to the output and so shows up in the caller's comparison. The number is
  // the raw wait status: a script that exits with 1 gives "exit 256".
  return status == 0 ? out : out + "exit " + std::to_string(status);
}

TEST(Registry, HivesLiveInTheMachineAndUserFolders) {
  testsupport::TempTree tree;
  CRegistry registry("vrn");
  struct {
    RegistryRoot root;
    const char* file;
  } const cases[] = {
      {RegistryRoot::LocalMachine, "machine/etc/vrn/registry-HKLM.reg"},
      {RegistryRoot::ClassesRoot, "machine/etc/vrn/registry-HKCR.reg"},
      {RegistryRoot::CurrentUser, "home/.config/vrn/registry-HKCU.reg"},
      {RegistryRoot::Users, "home/.config/vrn/registry-HKU.reg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry.HivePath(c.root), tree.Path(c.file));
    // Each root stores its own file name as the value, so finding that text in the file shows that
    // the write went to the right hive.
    ASSERT_EQ(registry.SetValue(c.root, "Software\\Test", "where", platform::kRegSz, Text(c.file)), 0);
    EXPECT_NE(testsupport::ReadFile(tree.Path(c.file)).find(c.file), std::string::npos) << c.file;
  }
  // Each root keeps its own values.
  uint32_t type = 0;
  Bytes data;
  // ClassesRoot shares its folder with LocalMachine and got the same key and value name, so an
  // answer from the wrong hive would carry the other file's name.
  ASSERT_EQ(registry.QueryValue(RegistryRoot::ClassesRoot, "Software\\Test", "where", &type, &data), 0);
  EXPECT_EQ(data, Text("machine/etc/vrn/registry-HKCR.reg"));
}

TEST(Registry, ValuesOfEachTypeReadBack) {
  testsupport::TempTree tree;
  CRegistry registry("vrn");
  // Data must come back byte for byte even where it does not fit its type: "no nul" stays two
  // bytes without a terminator, and "short dword" stays two bytes instead of being filled up to
  // four. The empty name is the key's default value.
  struct {
    const char* name;
    uint32_t type;
    Bytes data;
  } const cases[] = {
      {"text", platform::kRegSz, Text("C:\\path \"quoted\" \xc3\xa4")},
      {"", platform::kRegSz, Text("default")},
      {"empty", platform::kRegSz, Text("")},
      {"lines", platform::kRegSz, Text("one\r\ntwo")},
      {"no nul", platform::kRegSz, {'a', 'b'}},
      {"expand", platform::kRegExpandSz, Text("%HOME%/x")},
      {"number", platform::kRegDword, {0x0a, 0, 0, 0}},
      {"big", platform::kRegDword, {0xff, 0xee, 0xdd, 0xcc}},
      {"short dword", platform::kRegDword, {1, 2}},
      {"binary", platform::kRegBinary, {0, 1, 0xfe, 0xff}},
      {"no bytes", platform::kRegBinary, {}},
      {"multi", 7, {'a', 0, 'b', 0, 0}},
      {"with \\ and \" in it", platform::kRegSz, Text("x")},
  };
  for (const auto& c : cases) {
    // All values go into one key before the first is read, so one that spoilt the file for its
    // neighbours would be noticed.
    ASSERT_EQ(registry.SetValue(RegistryRoot::LocalMachine, "Software\\Types", c.name, c.type, c.data), 0)
        << c.name;
  }
  for (const auto& c : cases) {
    uint32_t type = 0;
    Bytes data;
    ASSERT_EQ(registry.QueryValue(RegistryRoot::LocalMachine, "Software\\Types", c.name, &type, &data), 0)
        << c.name;
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(data, c.data) << c.name;
  }
}

TEST(Registry, StoredFileIsRegedit4Text) {
  testsupport::TempTree tree;
  CRegistry registry("vrn");
  auto root = RegistryRoot::CurrentUser;
  // Only the last key is named here, yet the file must hold a header for Software as well.
  ASSERT_EQ(registry.SetValue(root, "Software\\Vrn", "", platform::kRegSz, Text("a \\ b")), 0);
  ASSERT_EQ(registry.SetValue(root, "Software\\Vrn", "Name", platform::kRegSz, Text("say \"hi\"")), 0);
  ASSERT_EQ(registry.SetValue(root, "Software\\Vrn", "n", platform::kRegDword, Bytes{10, 0, 0, 0}), 0);
  ASSERT_EQ(registry.SetValue(root, "Software\\Vrn\\Sub", "e", platform::kRegExpandSz, Text("%A%")), 0);
  ASSERT_EQ(registry.SetValue(root, "Software\\Vrn\\Sub", "b", platform::kRegBinary, Bytes{1, 0xab}), 0);
  // Values stand in the order they were written, not sorted: "Name" before "n", "e" before "b".
  // The dword bytes 10,0,0,0 are low byte first and become 0000000a. The expandable string is
  // stored as hex with its NUL, so "%A%" gives 25,41,25,00.
  EXPECT_EQ(testsupport::ReadFile(registry.HivePath(root)),
            "REGEDIT4\n"
            "\n[HKEY_CURRENT_USER\\Software]\n"
            "\n[HKEY_CURRENT_USER\\Software\\Vrn]\n"
            "@=\"a \\\\ b\"\n"
            "\"Name\"=\"say \\\"hi\\\"\"\n"
            "\"n\"=dword:0000000a\n"
            "\n[HKEY_CURRENT_USER\\Software\\Vrn\\Sub]\n"
            "\"e\"=hex(2):25,41,25,00\n"
            "\"b\"=hex:01,ab\n");
}

// A second reader, independent of CRegistry, has to find the same keys, types and bytes in the
// file.
TEST(Registry, PythonReadsTheStoredFile) {
  testsupport::TempTree tree;
  CRegistry registry("vrn");
  auto root = RegistryRoot::LocalMachine;
  ASSERT_EQ(registry.SetValue(root, "Software\\A b", "path", platform::kRegSz, Text("C:\\x\\\"y\"")), 0);
  ASSERT_EQ(registry.SetValue(root, "Software\\A b", "", platform::kRegSz, Text("d\xc3\xa9")), 0);
  ASSERT_EQ(registry.SetValue(root, "Software\\A b", "q\"\\", platform::kRegDword, Bytes{1, 2, 3, 4}), 0);
  ASSERT_EQ(registry.SetValue(root, "Software\\A b\\C", "e", platform::kRegExpandSz, Text("%HOME%")), 0);
  // A bare carriage return inside a string must survive a format made of lines.
  ASSERT_EQ(registry.SetValue(root, "Software\\A b\\C", "cr", platform::kRegSz, Text("a\rb")), 0);
  ASSERT_EQ(registry.SetValue(root, "Software\\A b\\C", "m", 7, Bytes{0x61, 0, 0}), 0);
  // A key without values still has to appear in the file.
  ASSERT_EQ(registry.CreateKey(root, "Software\\Empty"), 0);
  std::string script = std::string(VRN_SOURCE_DIR) + "/tests/fixtures/registry/read_hive.py";
  // The single quotes guard both paths from the shell. Each value is expected as name, type and
  // data in hex with tabs between them, so the default value's line starts with a tab.
  EXPECT_EQ(RunPython("'" + script + "' '" + registry.HivePath(root) + "'"),
            "[HKEY_LOCAL_MACHINE\\Software]\n"
            "[HKEY_LOCAL_MACHINE\\Software\\A b]\n"
            "path\t1\t433a5c785c22792200\n"
            "\t1\t64c3a900\n"
            "q\"\\\t4\t01020304\n"
            "[HKEY_LOCAL_MACHINE\\Software\\A b\\C]\n"
            "e\t2\t25484f4d452500\n"
            "cr\t1\t610d6200\n"
            "m\t7\t610000\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Empty]\n");
}

TEST(Registry, HandWrittenFileIsRead) {
  testsupport::TempTree tree;
  CRegistry registry("vrn");
  auto root = RegistryRoot::LocalMachine;
  // What the writer does not produce but the reader must take: CRLF mixed with LF, a comment, a
  // root in lower case, blanks around names and "=", hex data carried over lines by a backslash, a
  // short dword, and the same key given twice.
  testsupport::WriteFile(registry.HivePath(root),
                         "REGEDIT4\r\n"
                         "; a comment\r\n"
                         "\r\n"
                         "[hkey_local_machine\\Software\\Deep\\Key]\r\n"
                         "  \"Str\" = \"v\\\\w\"  \r\n"
                         "\"Hex\"=hex:01,02,\\\r\n"
                         "    03,04\r\n"
                         "\"Exp\"=hex(2):41,\\\n"
                         "  00\n"
                         "@=dword:FF\n"
                         "[HKEY_LOCAL_MACHINE\\Software\\Deep\\Key]\n"
                         "\"str\"=\"later block wins\"\n");
  uint32_t type = 0;
  Bytes data;
  // The second block spells the name "str" and the query "STR"; both mean the "Str" of the first
  // block, whose value is replaced.
  ASSERT_EQ(registry.QueryValue(root, "software\\DEEP\\key", "STR", &type, &data), 0);
  EXPECT_EQ(data, Text("later block wins"));
  ASSERT_EQ(registry.QueryValue(root, "Software\\Deep\\Key", "Hex", &type, &data), 0);
  EXPECT_EQ(type, platform::kRegBinary);
  // The two bytes after the line break join the two before it.
  EXPECT_EQ(data, (Bytes{1, 2, 3, 4}));
  ASSERT_EQ(registry.QueryValue(root, "Software\\Deep\\Key", "Exp", &type, &data), 0);
  EXPECT_EQ(type, platform::kRegExpandSz);
  EXPECT_EQ(data, Text("A"));
  ASSERT_EQ(registry.QueryValue(root, "Software\\Deep\\Key", "", &type, &data), 0);
  EXPECT_EQ(type, platform::kRegDword);
  // "dword:FF" is filled up to 000000ff and kept low byte first, which gives ff 00 00 00.
  EXPECT_EQ(data, (Bytes{0xff, 0, 0, 0}));
  // Parents of a key named only in full exist too.
  std::vector<std::string> names;
  ASSERT_EQ(registry.EnumSubkeys(root, "Software", &names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"Deep"});
}

TEST(Registry, DamagedFileIsRefusedAndKept) {
  // Each text breaks one rule: no header line, a value without a key, a key of another root, an
  // empty part in a path, nine digits in a dword, hex that ends in a comma, an open quote, data of
  // no known form, and a name without quotes.
  const char* const damaged[] = {
      "not a registry\n",
      "REGEDIT4\n\"orphan\"=\"value before any key\"\n",
      "REGEDIT4\n[HKEY_CURRENT_USER\\Software]\n",  // another root's key
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\a\\\\b]\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\a]\n\"x\"=dword:123456789\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\a]\n\"x\"=hex:1,2,\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\a]\n\"x\"=\"open\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\a]\n\"x\"=text\n",
      "REGEDIT4\n[HKEY_LOCAL_MACHINE\\a]\nx=\"unquoted name\"\n",
  };
  for (const char* text : damaged) {
    testsupport::TempTree tree;
    CRegistry registry("vrn");
    auto root = RegistryRoot::LocalMachine;
    testsupport::WriteFile(registry.HivePath(root), text);
    uint32_t type = 0;
    Bytes data;
    EXPECT_EQ(registry.QueryValue(root, "a", "x", &type, &data), platform::kRegistryInvalidData) << text;
    // Writing is refused as well, since storing a new value over a file that could not be read
    // would lose what it holds.
    EXPECT_EQ(registry.SetValue(root, "a", "y", platform::kRegSz, Text("z")), platform::kRegistryInvalidData)
        << text;
    EXPECT_EQ(testsupport::ReadFile(registry.HivePath(root)), text);
  }
}

// Hostile hives: a header of 200 KB with one key per character once
// overflowed the reader's stack, and deep or wide keys grew the file
// without bound. Each is refused as damaged and the file kept.
TEST(Registry, HostileHiveIsRefusedNotFollowed) {
  std::string deep;
  // 100,000 times "k\" and a last "k" make 100,001 levels in about 200 KB.
  for (int i = 0; i < 100000; ++i) deep += "k\\";
  deep += "k";
  // Starts with one part and adds 511, which is the deepest path allowed.
  const std::string at512 = [] {
    std::string path = "k";
    for (int i = 1; i < 512; ++i) path += "\\k";
    return path;
  }();
  struct {
    std::string text;
    // NotFound is the good outcome here: the file was read and merely lacks key "a". InvalidData
    // means the whole file was refused.
    int32_t query;
  } const cases[] = {
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\" + deep + "]\n", platform::kRegistryInvalidData},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\" + at512 + "\\k]\n", platform::kRegistryInvalidData},  // 513 levels
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\" + std::string(300, 'k') + "]\n", platform::kRegistryInvalidData},
      {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\" + at512 + "]\n", platform::kRegistryNotFound},  // 512 levels read
  };
  for (const auto& c : cases) {
    testsupport::TempTree tree;
    CRegistry registry("vrn");
    auto root = RegistryRoot::LocalMachine;
    testsupport::WriteFile(registry.HivePath(root), c.text);
    // Type and data may be null when only the result code matters.
    EXPECT_EQ(registry.QueryValue(root, "a", "x", nullptr, nullptr), c.query) << c.text.size();
    EXPECT_EQ(testsupport::ReadFile(registry.HivePath(root)), c.text);
  }
  // A key path past the bounds is refused on writing too.
  testsupport::TempTree tree;
  CRegistry registry("vrn");
  auto root = RegistryRoot::LocalMachine;
  // 512 parts with 511 separators are 1,023 characters, so depth is the only bound this path
  // touches.
  EXPECT_EQ(registry.CreateKey(root, at512), 0);
  EXPECT_EQ(registry.CreateKey(root, at512 + "\\k"), platform::kRegistryInvalidParameter);
  std::string wide = std::string(255, 'w');
  // Nine parts of 255 with eight separators are 2,303 characters. Each part and the depth are
  // within bounds, so only the total length can refuse it.
  for (int i = 0; i < 8; ++i) wide += "\\" + std::string(255, 'w');
  EXPECT_EQ(registry.CreateKey(root, wide), platform::kRegistryInvalidParameter);  // over 2,048 characters
  // One byte past the largest value allowed; the next check stores exactly 1 MiB.
  EXPECT_EQ(registry.SetValue(root, "S", "big", platform::kRegBinary, Bytes(1024 * 1024 + 1)),
            platform::kRegistryInvalidParameter);
  EXPECT_EQ(registry.SetValue(root, "S", "big", platform::kRegBinary, Bytes(1024 * 1024)), 0);
}

// A FIFO planted at the hive path never blocks a reader or a writer.
TEST(Registry, FifoAtTheHivePathIsNotOpened) {
  testsupport::TempTree tree;
  CRegistry registry("vrn");
  auto root = RegistryRoot::CurrentUser;
  std::string path = registry.HivePath(root);
  // FolderOf ends in a separator, which is cut off here. The folder has to exist before mkfifo, as
  // no SetValue has made it.
  ASSERT_TRUE(
      platform::CreateFolders(platform::FolderOf(path).substr(0, platform::FolderOf(path).size() - 1), 0700));
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  int code = InChild([&] {
    // If an open did block, the alarm would end the child after five seconds and InChild would
    // return 255, so the test fails instead of hanging.
    alarm(5);
    // The write gives a read error too, because the hive must be read before a value can be added
    // to it.
    return registry.QueryValue(root, "S", "v", nullptr, nullptr) == platform::kRegistryCantRead &&
                   registry.SetValue(root, "S", "v", platform::kRegSz, Text("x")) ==
                       platform::kRegistryCantRead
               ? 0
               : 1;
  });
  EXPECT_EQ(code, 0);
}

TEST(Registry, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
  testsupport::TempTree tree;
  CRegistry registry("vrn");
  auto root = RegistryRoot::LocalMachine;
  ASSERT_EQ(registry.SetValue(root, "Software\\Vendor", "Name", platform::kRegSz, Text("1")), 0);
  // Finds the key and value made above despite the other case, so it replaces the data and adds no
  // second entry.
  ASSERT_EQ(registry.SetValue(root, "SOFTWARE\\vendor", "NAME", platform::kRegSz, Text("2")), 0);
  std::vector<std::string> names;
  ASSERT_EQ(registry.EnumValues(root, "software\\VENDOR", &names), 0);
  // The first spelling stays, although the last write said "NAME".
  EXPECT_EQ(names, std::vector<std::string>{"Name"});
  ASSERT_EQ(registry.EnumSubkeys(root, "", &names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"Software"});
  uint32_t type = 0;
  Bytes data;
  ASSERT_EQ(registry.QueryValue(root, "Software\\Vendor", "name", &type, &data), 0);
  EXPECT_EQ(data, Text("2"));
  // Case folding is ASCII only.
  ASSERT_EQ(registry.SetValue(root, "Software\\Vendor", "\xc3\x84", platform::kRegSz, Text("A")), 0);
  // The two names are the capital and small form of one letter outside ASCII, and they count as
  // different.
  EXPECT_EQ(registry.QueryValue(root, "Software\\Vendor", "\xc3\xa4", &type, &data),
            platform::kRegistryNotFound);
}

TEST(Registry, KeysAndValuesAreDeletedAndEnumerated) {
  testsupport::TempTree tree;
  CRegistry registry("vrn");
  auto root = RegistryRoot::LocalMachine;
  // "AB" begins with "A" but is its sibling, so deleting by bare text prefix would take it along.
  for (const char* path : {"S\\A", "S\\A\\x", "S\\A\\x\\y", "S\\AB", "S\\B"}) {
    ASSERT_EQ(registry.SetValue(root, path, "v", platform::kRegSz, Text(path)), 0);
  }
  ASSERT_EQ(registry.SetValue(root, "S\\A", "w", platform::kRegSz, Text("w")), 0);
  std::vector<std::string> names;
  ASSERT_EQ(registry.EnumSubkeys(root, "S", &names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "AB", "B"}));
  ASSERT_EQ(registry.EnumValues(root, "S\\A", &names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"v", "w"}));

  // Deleting ignores case as well: "V" removes "v", and the second try finds nothing left.
  EXPECT_EQ(registry.DeleteValue(root, "S\\A", "V"), 0);
  EXPECT_EQ(registry.DeleteValue(root, "S\\A", "v"), platform::kRegistryNotFound);
  EXPECT_EQ(registry.DeleteValue(root, "S\\Missing", "v"), platform::kRegistryNotFound);
  ASSERT_EQ(registry.EnumValues(root, "S\\A", &names), 0);
  EXPECT_EQ(names, std::vector<std::string>{"w"});

  // A key with subkeys goes only as a whole tree; a key that merely begins
  // with its name stays.
  EXPECT_EQ(registry.DeleteKey(root, "s\\a"), platform::kRegistryAccessDenied);
  // The refused delete must not have removed a part of the tree.
  EXPECT_EQ(registry.OpenKey(root, "S\\A\\x\\y"), 0);
  // A key without subkeys may go although it still holds a value, and its parent stays.
  EXPECT_EQ(registry.DeleteKey(root, "s\\a\\x\\y"), 0);
  EXPECT_EQ(registry.OpenKey(root, "S\\A\\x"), 0);
  EXPECT_EQ(registry.DeleteTree(root, "s\\a"), 0);
  EXPECT_EQ(registry.OpenKey(root, "S\\A"), platform::kRegistryNotFound);
  // The tree's deeper levels go with it.
  EXPECT_EQ(registry.OpenKey(root, "S\\A\\x\\y"), platform::kRegistryNotFound);
  EXPECT_EQ(registry.OpenKey(root, "S\\AB"), 0);
  EXPECT_EQ(registry.DeleteKey(root, "S\\A"), platform::kRegistryNotFound);
  EXPECT_EQ(registry.DeleteTree(root, "S\\A"), platform::kRegistryNotFound);
  // The empty path is the root itself, which can be opened and listed but not deleted.
  EXPECT_EQ(registry.DeleteKey(root, ""), platform::kRegistryInvalidParameter);
  EXPECT_EQ(registry.DeleteTree(root, ""), platform::kRegistryInvalidParameter);
  ASSERT_EQ(registry.EnumSubkeys(root, "S", &names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"AB", "B"}));
  EXPECT_EQ(registry.EnumSubkeys(root, "S\\A", &names), platform::kRegistryNotFound);
  // A missing hive is an empty registry.
  EXPECT_EQ(registry.OpenKey(RegistryRoot::Users, ""), 0);
  EXPECT_EQ(registry.OpenKey(RegistryRoot::Users, "S"), platform::kRegistryNotFound);
}

TEST(Registry, BadPathsAndNamesAreRefused) {
  testsupport::TempTree tree;
  CRegistry registry("vrn");
  auto root = RegistryRoot::LocalMachine;
  // One character more than a key name may have.
  const std::string longName(256, 'k');
  // A separator at the start, at the end or doubled would make an empty part, and a line break
  // would split the key's header in the file.
  for (const std::string& path : {std::string("\\S"), std::string("S\\"), std::string("S\\\\T"),
                                  std::string("S\nT"), std::string("S\\") + longName}) {
    EXPECT_EQ(registry.CreateKey(root, path), platform::kRegistryInvalidParameter) << path;
    EXPECT_EQ(registry.SetValue(root, path, "v", platform::kRegSz, Text("x")),
              platform::kRegistryInvalidParameter);
  }
  // Value names must not hold a line break either.
  EXPECT_EQ(registry.SetValue(root, "S", "a\nb", platform::kRegSz, Text("x")),
            platform::kRegistryInvalidParameter);
  // 255 characters is the longest part allowed.
  EXPECT_EQ(registry.CreateKey(root, "S\\" + std::string(255, 'k')), 0);
  // Nothing was written to this root, so no file may have appeared for it.
  EXPECT_FALSE(platform::PathExists(registry.HivePath(RegistryRoot::CurrentUser)));
}

TEST(Registry, RewriteKeepsModeAndLeavesNoTemporaryFiles) {
  testsupport::TempTree tree;
  CRegistry registry("vrn");
  auto root = RegistryRoot::CurrentUser;
  std::string path = registry.HivePath(root);
  ASSERT_EQ(registry.SetValue(root, "S", "a", platform::kRegSz, Text("1")), 0);
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // A new user hive is closed to group and others, and so is the folder made for it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(platform::FolderOf(path).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // Differs from the 0600 a new file gets, so a rewrite that fell back to that mode would show.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(registry.SetValue(root, "S", "b", platform::kRegSz, Text("2")), 0);
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  // The lock file stays beside the hive; anything else in the folder would be left over from a
  // rewrite.
  EXPECT_EQ(FolderEntries(platform::FolderOf(path)),
            (std::vector<std::string>{"registry-HKCU.reg", "registry-HKCU.reg.lock"}));
}

TEST(Registry, FailedWriteKeepsTheOldFile) {
  testsupport::TempTree tree;
  CRegistry registry("vrn");
  auto root = RegistryRoot::LocalMachine;
  ASSERT_EQ(registry.SetValue(root, "S", "small", platform::kRegSz, Text("kept")), 0);
  std::string path = registry.HivePath(root);
  std::string before = testsupport::ReadFile(path);
  // The child may not write files larger than the one there now.
  int result = InChild([&] {
    // Going over the limit raises SIGXFSZ, which would end the child. With the signal ignored the
    // write fails with an error that SetValue can report.
    signal(SIGXFSZ, SIG_IGN);
    // The limit is the hive's present size, so the file with 4,096 more characters cannot fit. It
    // is set in the child because it holds for the whole process.
    struct rlimit limit = {before.size(), before.size()};
    setrlimit(RLIMIT_FSIZE, &limit);
    return registry.SetValue(root, "S", "big", platform::kRegSz, Text(std::string(4096, 'x'))) ==
                   platform::kRegistryCantWrite
               ? 0
               : 1;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(testsupport::ReadFile(path), before);
  // The unfinished file must be gone too.
  EXPECT_EQ(FolderEntries(platform::FolderOf(path)),
            (std::vector<std::string>{"registry-HKLM.reg", "registry-HKLM.reg.lock"}));
}

TEST(Registry, UnwritableHiveIsAccessDenied) {
  testsupport::TempTree tree;
  CRegistry registry("vrn");
  auto root = RegistryRoot::LocalMachine;
  ASSERT_EQ(registry.SetValue(root, "S", "a", platform::kRegSz, Text("1")), 0);
  std::string folder = platform::FolderOf(registry.HivePath(root));
  // Others may enter the folder and read the hive but not write, so that only the write can be
  // refused.
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(chmod(registry.HivePath(root).c_str(), 0644), 0);
  // Root passes every permission check, so the writer drops to nobody.
  int result = InChild([&] {
    if (geteuid() == 0) {
      // The child has to pass through the tree's root to reach the hive.
      chmod(tree.root().c_str(), 0755);
      // The group goes first: once the user id is dropped, the process may no longer change its
      // group.
      if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
    } else {
      // Without root the files belong to the caller, who instead takes away its own right to
      // write.
      chmod(registry.HivePath(root).c_str(), 0444);
      chmod(folder.c_str(), 0555);
    }
    uint32_t type = 0;
    Bytes data;
    // Reading must still work, which shows that the refusal below concerns writing alone. Codes 2
    // and 3 tell a failed setup or read from a wrong result.
    if (registry.QueryValue(root, "S", "a", &type, &data) != 0) return 3;
    return registry.SetValue(root, "S", "b", platform::kRegSz, Text("2")) == platform::kRegistryAccessDenied
               ? 0
               : 1;
  });
  EXPECT_EQ(result, 0);
}

// Both children add to the same key of the same file. A writer that stored its own older view of
// the hive would drop values the other had just added.
TEST(Registry, TwoWritersAtOnceLoseNothing) {
  testsupport::TempTree tree;
  CRegistry registry("vrn");
  auto root = RegistryRoot::CurrentUser;
  constexpr int kEach = 100;
  std::vector<pid_t> children;
  for (int writer = 0; writer < 2; ++writer) {
    pid_t child = fork();
    if (child == 0) {
      for (int i = 0; i < kEach; ++i) {
        // Names carry the writer's number, so no value replaces another and the total must be 200.
        std::string name = "w" + std::to_string(writer) + "-" + std::to_string(i);
        if (registry.SetValue(root, "Shared", name, platform::kRegSz, Text(name)) != 0) _exit(1);
      }
      // Leaves at once, or the child would go on with the parent's loop and the checks below.
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    // Both writers must have ended before the values are counted.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<std::string> names;
  ASSERT_EQ(registry.EnumValues(root, "Shared", &names), 0);
  EXPECT_EQ(names.size(), 2u * kEach);
  for (int writer = 0; writer < 2; ++writer) {
    for (int i = 0; i < kEach; ++i) {
      std::string name = "w" + std::to_string(writer) + "-" + std::to_string(i);
      uint32_t type = 0;
      Bytes data;
      ASSERT_EQ(registry.QueryValue(root, "Shared", name, &type, &data), 0) << name;
      EXPECT_EQ(data, Text(name));
    }
  }
}

}  // namespace

namespace {

// Values that grant rights are taken only from a machine hive nobody but
// root could have written.
TEST(Registry, TrustedMachineHivesAreReadOnlyFromRootsClosedFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the hive";
  testsupport::TempTree tree;
  // Made without the second argument, this one reads the hive whatever its owner or mode, which
  // shows that the file stays readable in every case.
  CRegistry plain("vrn");
  ASSERT_EQ(plain.SetValue(RegistryRoot::LocalMachine, "SOFTWARE\\Dravik\\QIRO", "Admin", platform::kRegDword,
                           Bytes{1, 0, 0, 0}),
            platform::kRegistryOk);
  ASSERT_EQ(plain.SetValue(RegistryRoot::CurrentUser, "Software\\x", "v", platform::kRegSz, Text("u")),
            platform::kRegistryOk);
  const std::string hive = plain.HivePath(RegistryRoot::LocalMachine);
  // Where the real file waits while a link stands in its place.
  const std::string moved = hive + ".real";
  struct Case {
    const char* state;
    mode_t mode;
    uid_t owner;
    bool link;
    // What the strict registry must answer; the plain one must succeed in every case.
    int32_t trusted;
  };
  // Each refused case departs from "root 0644" in one point: group write, write by others, the
  // owner, or a link. The link leads to a file that would pass, so the link alone is the reason.
  const Case cases[] = {
      {"root 0644", 0644, 0, false, platform::kRegistryOk},
      {"root 0600", 0600, 0, false, platform::kRegistryOk},
      {"root 0664", 0664, 0, false, platform::kRegistryAccessDenied},
      {"root 0646", 0646, 0, false, platform::kRegistryAccessDenied},
      {"other 0644", 0644, 65534, false, platform::kRegistryAccessDenied},
      {"link to root 0644", 0644, 0, true, platform::kRegistryAccessDenied},
  };
  // One object serves all cases, so the file must be judged anew at each read and not once when
  // the object is made.
  CRegistry trusted("vrn", true);
  for (const Case& c : cases) {
    // Mode and owner are both set each time, so no case inherits them from the one before.
    ASSERT_EQ(chmod(hive.c_str(), c.mode), 0);
    ASSERT_EQ(chown(hive.c_str(), c.owner, 0), 0);
    if (c.link) {
      ASSERT_EQ(rename(hive.c_str(), moved.c_str()), 0);
      ASSERT_EQ(symlink(moved.c_str(), hive.c_str()), 0);
    }
    Bytes data;
    EXPECT_EQ(trusted.QueryValue(RegistryRoot::LocalMachine, "SOFTWARE\\Dravik\\QIRO", "Admin", nullptr, &data),
              c.trusted)
        << c.state;
    // Opening the key is held to the same rule as reading a value from it.
    EXPECT_EQ(trusted.OpenKey(RegistryRoot::LocalMachine, "SOFTWARE\\Dravik\\QIRO"), c.trusted) << c.state;
    EXPECT_EQ(plain.QueryValue(RegistryRoot::LocalMachine, "SOFTWARE\\Dravik\\QIRO", "Admin", nullptr, &data),
              platform::kRegistryOk)
        << c.state;
    // The user's own hive is read as ever.
    EXPECT_EQ(trusted.QueryValue(RegistryRoot::CurrentUser, "Software\\x", "v", nullptr, &data),
              platform::kRegistryOk);
    // Puts the real file back under its own name, as the next case and the final unlink expect it
    // there.
    if (c.link) {
      ASSERT_EQ(unlink(hive.c_str()), 0);
      ASSERT_EQ(rename(moved.c_str(), hive.c_str()), 0);
    }
  }
  // No hive at all is no key, as before.
  ASSERT_EQ(unlink(hive.c_str()), 0);
  // A missing file is an empty registry for the strict reader too, and not a refusal.
  EXPECT_EQ(trusted.OpenKey(RegistryRoot::LocalMachine, "SOFTWARE\\Dravik\\QIRO"), platform::kRegistryNotFound);
}

}  // namespace
