/*
 * Checks the resource archive that is appended to a program file: reading, writing, refusing
 * damaged ones, and the helpers for strings, files and version records on top of it. A null
 * archive or file name stands for the test program itself, whose resources are built from the
 * ownres folder, so results are compared with the source files there. A Python script reads and
 * writes the same format as an independent check. Tests that change a file work on one in a
 * temporary folder, and after a change the archive has to be read again, since a CResourceArchive
 * holds what was read and does not follow the file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "common/base/resource.h"
#include "platform/module.h"
#include "platform/resources.h"
#include "tests/lang/run_command.h"
#include "tests/support/support.h"

namespace {

namespace fs = std::filesystem;
using platform::CResourceArchive;
using testsupport::ReadFile;
using testsupport::WriteFile;

const std::string kOwnRes = std::string(VRN_LANG_TESTS) + "/ownres/";

std::string Bytes(std::span<const uint8_t> data) { return std::string(data.begin(), data.end()); }
std::string Bytes(const std::vector<uint8_t>* data) {
  return data ? std::string(data->begin(), data->end()) : "<none>";
}

// The low ten bits of a language id are its primary language. 0x400 and 0x000 both have 0 there,
// so asking for 0x000 finds the 0x400 entry, while 0x409 (primary language 9) finds nothing and
// does not fall back.
TEST(Resources, OwnBinaryCarriesItsSourceFolder) {
  const CResourceArchive& own = platform::OwnResources();
  EXPECT_EQ(Bytes(own.Find(platform::kResourceString, 100, 0x400)), "Own Product");
  EXPECT_EQ(Bytes(own.Find(platform::kResourceString, 100, 0x000)), "Own Product");  // primary language 0
  EXPECT_EQ(own.Find(platform::kResourceString, 100, 0x409), nullptr);
  std::span<const uint8_t> data;
  // The variant without Ex takes no language; the one with Ex finds only a matching one, as 0x407
  // shows below.
  ASSERT_TRUE(HelperFindResource(nullptr, platform::kResourceBitmap, 134, &data));
  EXPECT_EQ(Bytes(data), ReadFile(kOwnRes + "bitmap/134.bmp"));
  ASSERT_TRUE(HelperFindResourceEx(nullptr, platform::kResourceRcdata, 123, 0x400, &data));
  EXPECT_EQ(Bytes(data), ReadFile(kOwnRes + "rcdata/123.ini"));
  EXPECT_FALSE(HelperFindResourceEx(nullptr, platform::kResourceRcdata, 123, 0x407, &data));
  // Entries can go by a name instead of a number; FindName looks for those.
  EXPECT_EQ(Bytes(own.FindName(platform::kResourceRcdata, "vrn.ini", 0x400)), "named data\n");
}

// An independent reader (python) sees the same entries as ours.
TEST(Resources, PythonReadsWhatTheToolEmbedded) {
  // Stays -1 if the command cannot be started at all, so the check below fails in that case too.
  int status = -1;
  std::string dump = RunCommand(
      "/usr/bin/python3 " VRN_LANG_TESTS "/archive.py dump '" + platform::OwnFilePath() + "'", &status);
  ASSERT_EQ(status, 0) << dump;
  std::string expected;
  for (const auto& e : platform::OwnResources().entries()) {
    // The sum of the bytes stands in for the content, so that each entry fits on one line. The
    // format has to match the script's output exactly, and the entries must come in the same
    // order.
    unsigned long sum = 0;
    for (uint8_t b : e.data) sum += b;
    char line[512];
    std::snprintf(line, sizeof line, "%u %u %s 0x%04x %zu %lu\n", e.type, e.id,
                  e.name.empty() ? "-" : e.name.c_str(), e.language, e.data.size(), sum);
    expected += line;
  }
  EXPECT_EQ(dump, expected);
  EXPECT_NE(dump.find("16 1 - 0x0400"), std::string::npos);  // the version record
}

TEST(Resources, ReadsAnArchiveWrittenByPython) {
  testsupport::TempTree tree;
  std::string file = tree.Path("plain.bin");
  // The literal is split after "\x7f" because the E of "ELF" would otherwise be read as another
  // hex digit. The 21 bytes leave out the terminator.
  WriteFile(file, std::string("\x7f"
                              "ELF some image bytes",
                              21));
  ASSERT_EQ(std::system(("/usr/bin/python3 " VRN_LANG_TESTS "/archive.py write '" + file + "'").c_str()), 0);
  CResourceArchive archive;
  ASSERT_TRUE(platform::ResourceArchiveRead(file, archive));
  // FindAny takes an entry whatever its language, while Find needs the language as well.
  EXPECT_EQ(Bytes(archive.FindAny(platform::kResourceString, 100)), "Python Marke");
  EXPECT_EQ(Bytes(archive.Find(platform::kResourceString, 2003, 0x415)), "Operacja anulowana.");
  EXPECT_EQ(Bytes(archive.FindAny(platform::kResourceBitmap, 133)), "BM-python-bitmap");
  // Our writer replaces that archive and keeps the image in front of it.
  ASSERT_TRUE(HelperSetResourceString(file.c_str(), 100, "Neue Marke", 0x400));
  ASSERT_TRUE(platform::ResourceArchiveRead(file, archive));
  EXPECT_EQ(Bytes(archive.FindAny(platform::kResourceString, 100)), "Neue Marke");
  EXPECT_EQ(Bytes(archive.FindAny(platform::kResourceRcdata, 123)), "[Trace]\nFile=x\n");
  EXPECT_EQ(ReadFile(file).substr(0, 21), std::string("\x7f"
                                                      "ELF some image bytes",
                                                      21));
  // String 100, string 2003, bitmap 133 and rcdata 123: the new string took the place of the old
  // one instead of becoming a fifth entry.
  EXPECT_EQ(archive.entries().size(), 4u);
}

// The archive goes behind the program image, so the image must stay byte for byte the same and the
// file must stay executable. The copy proves it by running and listing its own resources.
TEST(Resources, RewrittenProgramStillRunsAndKeepsItsMode) {
  testsupport::TempTree tree;
  std::string copy = tree.Path("rescomp-copy");
  fs::copy_file(VRN_RESCOMP, copy);
  std::string before = ReadFile(copy);
  ASSERT_TRUE(HelperSetResourceString(copy.c_str(), 100, "Rebranded", 0x400));
  ASSERT_TRUE(HelperSetResourceString(copy.c_str(), 102, "Other Company", 0x400));
  struct stat st {};
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  std::string after = ReadFile(copy);
  EXPECT_EQ(after.substr(0, before.size()), before);  // the image is untouched
  int status = -1;
  std::string listing = RunCommand("'" + copy + "' list '" + copy + "'", &status);
  EXPECT_EQ(status, 0);
  // Texts are stored without a terminator: "Rebranded" has 9 characters and "Other Company" 13.
  EXPECT_EQ(listing, "type 6 id 100 language 0x0400: 9 bytes\ntype 6 id 102 language 0x0400: 13 bytes\n");
  // Rewriting again replaces the archive instead of stacking another.
  ASSERT_TRUE(HelperSetResourceString(copy.c_str(), 100, "Rebranded", 0x400));
  // The same text is written once more, so the size may not change; a second archive behind the
  // first would make the file grow.
  EXPECT_EQ(ReadFile(copy).size(), after.size());
}

TEST(Resources, MalformedArchivesAreRefused) {
  testsupport::TempTree tree;
  std::string file = tree.Path("target.bin");
  WriteFile(file, "image");
  CResourceArchive archive;
  archive.Set({platform::kResourceString, 0x409, 7, {}, {'a', 'b'}});
  ASSERT_TRUE(platform::ResourceArchiveWrite(file, archive));
  const std::string good = ReadFile(file);
  // The image is the five bytes of "image", so the archive starts at 5. The last 24 bytes are the
  // trailer, which holds the archive's offset at 0 and its length at 8.
  const size_t archiveStart = 5, trailer = good.size() - 24;
  struct Damage {
    const char* what;
    size_t at;
    char value;
  };
  // Each row changes one byte of the intact file: the magic, the entry count 8 bytes into the
  // archive (9 claimed, 1 there), the data length of the first entry, which starts after the
  // 12-byte header, and the two trailer fields.
  const Damage damages[] = {
      {"magic", archiveStart, 'X'},
      {"count too large", archiveStart + 8, 9},
      {"data length past the end", archiveStart + 12 + 10 + 3, 0x40},
      {"offset past the trailer", trailer, 0x70},
      {"length not fitting", trailer + 8, 0x01},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    std::string bad = good;
    bad[d.at] = d.value;
    WriteFile(file, bad);
    EXPECT_FALSE(platform::ResourceArchiveRead(file, archive));
    // A refused read must also clear what the archive held before; in the first round that is the
    // entry set above.
    EXPECT_TRUE(archive.empty());
    // Writing has to read the old archive first, so it fails here as well instead of replacing
    // something it cannot understand.
    EXPECT_FALSE(HelperSetResourceString(file.c_str(), 1, "x", 0x409));
    EXPECT_EQ(ReadFile(file), bad);  // a refused file is left alone
  }
  // A file without a trailer simply has no resources.
  WriteFile(file, "no archive here, just bytes");
  EXPECT_TRUE(platform::ResourceArchiveRead(file, archive));
  EXPECT_TRUE(archive.empty());
  // A file that cannot be opened is a failure, unlike one that merely has no resources.
  EXPECT_FALSE(platform::ResourceArchiveRead(tree.Path("missing"), archive));
}

// Id 0 means that the entry goes by the file name of the path: extracting to vrn.ini looks for the
// entry "vrn.ini", and storing config.ini creates one of that name. Any other id is used as a
// number, and the path then only says where the file is.
TEST(Resources, ExtractAndStoreRcdata) {
  testsupport::TempTree tree;
  std::string out = tree.Path("out.ini");
  ASSERT_TRUE(HelperExtractResource(nullptr, out.c_str(), 123));
  EXPECT_EQ(ReadFile(out), ReadFile(kOwnRes + "rcdata/123.ini"));
  std::string named = tree.Path("vrn.ini");
  ASSERT_TRUE(HelperExtractResource(nullptr, named.c_str(), 0));
  EXPECT_EQ(ReadFile(named), "named data\n");
  // No entry is called "other.ini", so the same call fails under this name.
  EXPECT_FALSE(HelperExtractResource(nullptr, tree.Path("other.ini").c_str(), 0));
  EXPECT_FALSE(HelperExtractResource(nullptr, out.c_str(), 999));

  std::string program = tree.Path("program");
  WriteFile(program, "program image");
  std::string config = tree.Path("config.ini");
  WriteFile(config, "[Pkcs11]\nInsertEmptySlots=2\n");
  ASSERT_TRUE(HelperStoreFileResource(program.c_str(), config.c_str(), 123));
  ASSERT_TRUE(HelperStoreFileResource(program.c_str(), config.c_str(), 0));
  // A source file that cannot be read is refused, and the two entries stored before stay readable,
  // as the checks below show.
  EXPECT_FALSE(HelperStoreFileResource(program.c_str(), tree.Path("missing.ini").c_str(), 123));
  CResourceArchive archive;
  ASSERT_TRUE(platform::ResourceArchiveRead(program, archive));
  EXPECT_EQ(Bytes(archive.FindAny(platform::kResourceRcdata, 123)), ReadFile(config));
  EXPECT_EQ(Bytes(archive.FindName(platform::kResourceRcdata, "config.ini", 0x400)), ReadFile(config));
  std::string back = tree.Path("back.ini");
  ASSERT_TRUE(HelperExtractResource(&archive, back.c_str(), 123));
  EXPECT_EQ(ReadFile(back), ReadFile(config));
}

// The extracted file replaces what stands at the path: a link planted there
// is replaced, never written through, and the new file is private whatever
// the umask.
TEST(Resources, ExtractReplacesALinkAndIsPrivate) {
  testsupport::TempTree tree;
  std::string victim = tree.Path("victim.txt");
  WriteFile(victim, "kept\n");
  std::string out = tree.Path("out.ini");
  ASSERT_EQ(symlink(victim.c_str(), out.c_str()), 0);
  // With an empty umask nothing else takes permissions away, so the 0600 below must come from the
  // helper itself. The umask belongs to the whole process and is put back right after.
  mode_t old = umask(0);
  ASSERT_TRUE(HelperExtractResource(nullptr, out.c_str(), 123));
  umask(old);
  EXPECT_EQ(ReadFile(victim), "kept\n");
  struct stat info {};
  // lstat looks at the path itself; stat would follow a link and report its target.
  ASSERT_EQ(lstat(out.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(out), ReadFile(kOwnRes + "rcdata/123.ini"));
  // An existing file is replaced.
  ASSERT_TRUE(HelperExtractResource(nullptr, out.c_str(), 123));
  EXPECT_EQ(ReadFile(out), ReadFile(kOwnRes + "rcdata/123.ini"));
}

// Damaged archives from outside (a branding module) are refused or read,
// never read past their end; ASan watches the runs in CI.
TEST(Resources, RandomDamageIsHandled) {
  CResourceArchive archive;
  // Six strings of 3 to 18 bytes and one entry with a name give the damage different lengths and
  // both kinds of entry to hit.
  for (uint32_t id = 1; id <= 6; ++id) {
    archive.Set({platform::kResourceString, 0x409, id, {}, std::vector<uint8_t>(id * 3, 'a')});
  }
  archive.Set({platform::kResourceRcdata, 0x400, 0, "named.bin", {1, 2, 3}});
  const std::vector<uint8_t> good = archive.Serialize();
  // The undamaged bytes must parse, or the refusals below would prove nothing.
  ASSERT_TRUE(CResourceArchive().Parse(good));
  // The fixed seed repeats the same damage in each run, so a failing round can be found again.
  std::mt19937 random(4711);
  int accepted = 0;
  for (int round = 0; round < 5000; ++round) {
    std::vector<uint8_t> bad = good;
    int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) bad[random() % bad.size()] = static_cast<uint8_t>(random());
    // About every fourth round also cuts the file, possibly down to nothing.
    if (random() % 4 == 0) bad.resize(random() % bad.size());
    CResourceArchive parsed;
    if (parsed.Parse(bad)) {
      ++accepted;
      // The parser may not skip or repair anything silently: whatever it accepts must serialize to
      // the same bytes.
      EXPECT_EQ(parsed.Serialize(), bad);  // what is read is exactly what was there
    } else {
      EXPECT_TRUE(parsed.empty());
    }
  }
  // Without an accepted round the comparison above would never have run.
  EXPECT_GT(accepted, 0);
}

// One call of HelperGetFileVersion: how many groups of the version to give, product or file
// version, dotted text or two digits a group, and whether to add the special note such as
// "(nightly)".
struct VersionCase {
  int fields;
  bool product, text, special;
  const char* expected;
};

TEST(Resources, FileVersionText) {
  // The test program's record: file 2.1.10.0, product 2.1.0.0.
  const VersionCase cases[] = {
      {4, true, true, false, "2.1"},     {4, false, true, false, "2.1.10"},
      {2, true, false, false, "0201"},   {4, false, false, false, "02011000"},
      {3, false, true, false, "2.1.10"}, {4, false, true, true, "2.1.10 (nightly)"},
      {1, true, true, false, "2"},       {9, true, true, false, "2.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Filled beforehand, so that a call which leaves the buffer alone is noticed.
    char out[64] = "garbage";
    EXPECT_EQ(HelperGetFileVersion(nullptr, c.fields, c.product, c.text, c.special, out, sizeof out), 1);
    EXPECT_STREQ(out, c.expected);
  }
}

// The call still returns 1 and empties the buffer, even when the special note is asked for. A
// caller has to look at the text, not at the return value, to learn whether there was a version.
TEST(Resources, AFileWithoutAVersionRecordHasNoVersionText) {
  testsupport::TempTree tree;
  std::string file = tree.Path("plain.so");
  WriteFile(file, "image");
  for (bool text : {false, true}) {
    char out[64] = "garbage";
    EXPECT_EQ(HelperGetFileVersion(file.c_str(), 4, false, text, true, out, sizeof out), 1);
    EXPECT_STREQ(out, "");
  }
}

// Groups are taken modulo 100, so that each fits two digits: 102 becomes 2 and 250 becomes 50. The
// special note is asked for, but this record has none and nothing is added.
TEST(Resources, FileVersionOfAnotherFileModuloHundred) {
  testsupport::TempTree tree;
  std::string file = tree.Path("lib.so");
  WriteFile(file, "image");
  const std::string record = "FILEVERSION 1.102.3.250\nPRODUCTVERSION 2.0.0.0\nTRANSLATION 0407 04e4\n";
  ASSERT_TRUE(
      HelperUpdateResource(file.c_str(), platform::kResourceVersion, 1, record.data(), record.size(), 0x400));
  char out[64];
  // The record is plain text, stored under the version type with id 1 and language 0x400; writing
  // to the same three again, as below, replaces it.
  HelperGetFileVersion(file.c_str(), 4, false, true, true, out, sizeof out);
  EXPECT_STREQ(out, "1.2.3.50");
  HelperGetFileVersion(file.c_str(), 4, true, true, false, out, sizeof out);
  EXPECT_STREQ(out, "2.0");  // ".0" groups go while longer than four characters
  VersionRecord parsed;
  CResourceArchive archive;
  ASSERT_TRUE(platform::ResourceArchiveRead(file, archive));
  ASSERT_TRUE(HelperReadVersion(&archive, &parsed));
  // The TRANSLATION numbers are hex without a prefix: 0407 is the language and 04e4 the code page.
  EXPECT_EQ(parsed.language, 0x407);
  EXPECT_EQ(parsed.codePage, 0x4e4);
  const std::string broken = "FILEVERSION 1.2.x.4\n";
  ASSERT_TRUE(
      HelperUpdateResource(file.c_str(), platform::kResourceVersion, 1, broken.data(), broken.size(), 0x400));
  // Read again, because the archive in memory still holds the first record. One bad group makes
  // the whole record unreadable.
  ASSERT_TRUE(platform::ResourceArchiveRead(file, archive));
  EXPECT_FALSE(HelperReadVersion(&archive, &parsed));
}

// The value has 13 characters, 14 bytes with the terminator. A buffer of 14 is still refused and
// 15 is accepted, so a caller must leave one byte more than the text needs; a value that does not
// fit gives false and not a cut text.
TEST(Resources, VersionStrings) {
  char buffer[32];
  ASSERT_TRUE(HelperGetVersionString(nullptr, "CompanyName", buffer, sizeof buffer));
  EXPECT_STREQ(buffer, "Strelmo Group");
  EXPECT_FALSE(HelperGetVersionString(nullptr, "Empty", buffer, sizeof buffer));
  EXPECT_FALSE(HelperGetVersionString(nullptr, "Missing", buffer, sizeof buffer));
  char small[14];  // "Strelmo Group" and its terminator do not fit shorter than 14
  EXPECT_FALSE(HelperGetVersionString(nullptr, "CompanyName", small, sizeof small));
  char fits[15];
  EXPECT_TRUE(HelperGetVersionString(nullptr, "CompanyName", fits, sizeof fits));
}

TEST(Resources, SourceFolderRules) {
  testsupport::TempTree tree;
  fs::create_directories(tree.Path("res/strings"));
  WriteFile(tree.Path("res/strings/0415.txt"),
            "# comment\r\n\r\n5=a\\tb\\nc \\\\ d\r\n6=trailing blanks  \n");
  // The names of the texts are for code only: nothing of them is embedded.
  WriteFile(tree.Path("res/ids.txt"), "namespace TestText\nA = 5\nB = 6\n");
  CResourceArchive archive;
  std::string error;
  ASSERT_TRUE(platform::ResourceFolderCompile(tree.Path("res"), archive, error)) << error;
  EXPECT_EQ(archive.entries().size(), 2u);
  EXPECT_EQ(Bytes(archive.Find(platform::kResourceString, 5, 0x415)), "a\tb\nc \\ d");
  EXPECT_EQ(Bytes(archive.Find(platform::kResourceString, 6, 0x415)), "trailing blanks  ");
  const struct {
    const char* file;
    const char* content;
  } bad[] = {
      {"res/strings/0415.txt", "5=ok\nno equals sign\n"},
      {"res/strings/0415.txt", "x5=not a number\n"},
      {"res/strings/0415.txt", "70000=id too large\n"},
      {"res/strings/0415.txt", "5=bad escape \\q\n"},
      {"res/strings/polish.txt", "5=x\n"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.content);
    // Starts from an empty folder each time, so that only the one bad file can cause the refusal;
    // ids.txt stays, but the folder compiled with it above.
    fs::remove_all(tree.Path("res/strings"));
    fs::create_directories(tree.Path("res/strings"));
    WriteFile(tree.Path(b.file), b.content);
    EXPECT_FALSE(platform::ResourceFolderCompile(tree.Path("res"), archive, error));
    // The message must name the file, or its author could not find the fault among many.
    EXPECT_NE(error.find(fs::path(b.file).filename().string()), std::string::npos) << error;
  }
  // The last bad file goes first, so that the refusal below can only come from the bitmap's name.
  fs::remove_all(tree.Path("res/strings"));
  fs::create_directories(tree.Path("res/bitmap"));
  WriteFile(tree.Path("res/bitmap/logo.bmp"), "BM");
  EXPECT_FALSE(platform::ResourceFolderCompile(tree.Path("res"), archive, error));  // images go by id
  // A folder that does not exist is an error, not an empty archive.
  EXPECT_FALSE(platform::ResourceFolderCompile(tree.Path("none"), archive, error));
}

}  // namespace
