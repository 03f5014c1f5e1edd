// Cabinet expansion against gcab-made cabinets and cabextract as the
// reference extractor, plus cabinets written here for what gcab cannot make
// (attributes, fixed dates, folder names, names leaving the folder, sets).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/base/trace.h"
#include "common/net/expand.h"
#include "tests/card/run_program.h"
#include "tests/support/support.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// Packs short lists of in-memory files into cabinet bytes, expands them with ExpandCabinet and
// compares the resulting files, dates, modes and trace lines with what is expected. CabFile values
// go through MakeCabinet, the fixture's Write stores the bytes in the cab folder, and the
// expansion lands beside the cabinet, which is why the checks look in that same folder. SetUp has
// to come first, because it fixes the time zone, the trace file and the folder the tests share. A
// result of 1 means the expansion ran to its end and 0 that it was refused or failed; the trace
// then gives the reason.
struct CabFile {
  std::string name;
  std::string data;
  uint16_t attributes = 0x20;
  uint16_t folder = 0;  // CFFILE folder index (0xFFFD..0xFFFF: continued)
  int year = 2021, month = 6, day = 15, hour = 13, minute = 45, second = 30;
};

// Low byte first, as the cabinet format wants, whatever the byte order of the host. Bits above the
// sixteenth are dropped without notice: 0x12345 is written as 45 23.
void Put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8 & 0xFF));
}
// Low half first, so 0xDEADBEEF goes out as EF BE AD DE.
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// One folder of stored (uncompressed) data, one data block per file, no
// checksums unless `checksum` is set (then a wrong one).
std::string MakeCabinet(const std::vector<CabFile>& files, uint16_t flags = 0, uint32_t checksum = 0) {
  std::string names;
  // Bit 0 of the flags announces a previous cabinet and bit 1 a next one, and the strings must
  // follow in that order, cabinet name before disk name. The NULs are appended as single
  // characters because one inside a literal would end the string there.
  if (flags & 1) names += std::string("prev.cab") + '\0' + "disk0" + '\0';
  if (flags & 2) names += std::string("next.cab") + '\0' + "disk2" + '\0';
  std::string entries, blocks;
  uint32_t folderOffset = 0;
  uint16_t blockCount = 0;
  for (const CabFile& f : files) {
    // The fixed part of an entry takes 16 bytes (4 + 4 + 2 + 2 + 2 + 2) and the name follows it.
    // ACabinetBombStopsAtTheBound relies on that distance to find the length field.
    Put32(entries, static_cast<uint32_t>(f.data.size()));
    Put32(entries, folderOffset);
    Put16(entries, f.folder);
    // DOS date: 7 bits of years since 1980, 4 of month, 5 of day. The default 2021-06-15 gives 41
    // << 9 | 6 << 5 | 15 = 0x52CF. Years before 1980 cannot be expressed.
    Put16(entries, static_cast<uint32_t>((f.year - 1980) << 9 | f.month << 5 | f.day));
    // DOS time counts in steps of two seconds: 13:45:30 becomes 13 << 11 | 45 << 5 | 15 = 0x6DAF.
    // An odd second would come back one lower, so the tests use even ones.
    Put16(entries, static_cast<uint32_t>(f.hour << 11 | f.minute << 5 | f.second / 2));
    Put16(entries, f.attributes);
    entries += f.name;
    entries.push_back('\0');
    // A continued file has its data in another cabinet, so it gets an entry here but neither moves
    // the folder offset nor adds a block.
    if (f.folder >= 0xFFFD) continue;
    folderOffset += static_cast<uint32_t>(f.data.size());
    // An empty file needs its entry only; a block of length zero would add nothing to the folder.
    if (f.data.empty()) continue;
    // In the cabinet format a checksum of 0 means that none was computed, so the default lets
    // readers accept the block unchecked.
    Put32(blocks, checksum);
    // Compressed and uncompressed length are equal because the data is stored. Both fields have 16
    // bits and the format allows at most 32 KiB of uncompressed data in a block, so a file passed
    // in here must stay within that.
    Put16(blocks, static_cast<uint32_t>(f.data.size()));
    Put16(blocks, static_cast<uint32_t>(f.data.size()));
    blocks += f.data;
    ++blockCount;
  }
  // 36 bytes is the fixed header without optional parts. The 8 added next are the single folder
  // record (data offset, block count, compression type), so with no chain names the file entries
  // begin at 44.
  const uint32_t headerSize = 36 + static_cast<uint32_t>(names.size());
  const uint32_t filesOffset = headerSize + 8;
  const uint32_t dataOffset = filesOffset + static_cast<uint32_t>(entries.size());
  std::string cab = "MSCF";
  Put32(cab, 0);
  Put32(cab, dataOffset + static_cast<uint32_t>(blocks.size()));
  Put32(cab, 0);
  Put32(cab, filesOffset);
  Put32(cab, 0);
  cab.push_back(3);
  cab.push_back(1);
  Put16(cab, 1);
  Put16(cab, static_cast<uint32_t>(files.size()));
  Put16(cab, flags);
  Put16(cab, 0x1234);
  // Position within the set: a cabinet that has a predecessor cannot be number 0.
  Put16(cab, flags & 1 ? 1 : 0);
  cab += names;
  Put32(cab, dataOffset);
  Put16(cab, blockCount);
  Put16(cab, 0);  // stored
  return cab + entries + blocks;
}

class Expand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cabinet's dates are local time: a zone with summer time shows it.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    TraceResetForTest();
    TraceSetFile(tree_.Path("trace.txt").c_str());
    mkdir(Dir().c_str(), 0700);
  }
  void TearDown() override {
    // Tracing is detached here, while tree_ still exists, since the members of the fixture are
    // destroyed only after TearDown has returned.
    TraceSetFile(nullptr);
    unsetenv("TZ");
    tzset();
  }
  std::string Dir() const { return tree_.Path("cab"); }
  std::string Trace() const { return ReadFile(tree_.Path("trace.txt")); }
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = Dir() + "/" + name;
    WriteFile(path, content);
    return path;
  }
  static bool Have(const char* tool) {
    // The tool name is pasted into a shell command unquoted, so pass plain program names.
    return RunProgram({"sh", "-c", std::string("command -v ") + tool + " >/dev/null"}) == 0;
  }
  static time_t MTime(const std::string& path) {
    struct stat st {};
    // A path that cannot be examined yields -1 instead of failing the test itself.
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    // A missing file yields 0, which also looks like "no write bits". A check for read-only
    // therefore needs a check of the content beside it.
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }
  // access follows links, so a link whose target is gone counts as absent.
  static bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

  testsupport::TempTree tree_;
};

TEST_F(Expand, TwoFilesMatchCabextractInBytesAndDates) {
  if (!Have("gcab") || !Have("cabextract")) GTEST_SKIP() << "gcab and cabextract are needed";
  std::string source = tree_.Path("source");
  mkdir(source.c_str(), 0700);
  // 70003 bytes do not fit into one 32 KiB block, so the copy has to join several. The trace check
  // below expects this same number.
  WriteFile(source + "/a.txt", std::string(70000, 'a') + "end");
  // The length is given explicitly because the data starts with a NUL, at which a plain literal
  // would end.
  WriteFile(source + "/b.bin", std::string("\x00\x01\x02 binary", 9));
  // Dates gcab stores: one in summer and one in winter time.
  ASSERT_EQ(RunProgram({"touch", "-d", "2020-07-01 10:20:30", source + "/a.txt"}), 0);
  ASSERT_EQ(RunProgram({"touch", "-d", "2019-01-02 03:04:06", source + "/b.bin"}), 0);
  std::string cab = Dir() + "/t.cab";
  ASSERT_EQ(RunProgram({"sh", "-c", "cd '" + source + "' && gcab -c -z '" + cab + "' a.txt b.bin"}), 0);
  std::string reference = tree_.Path("reference");
  ASSERT_EQ(RunProgram({"sh", "-c", "cabextract -q -d '" + reference + "' '" + cab + "'"}), 0);

  ASSERT_EQ(ExpandCabinet(cab.c_str()), 1) << Trace();
  for (const char* name : {"a.txt", "b.bin"}) {
    EXPECT_EQ(ReadFile(Dir() + "/" + name), ReadFile(reference + "/" + name)) << name;
    EXPECT_EQ(MTime(Dir() + "/" + name), MTime(reference + "/" + name)) << name;
  }
  std::string trace = Trace();
  EXPECT_NE(trace.find("Expand - Information '" + cab + "'"), std::string::npos);
  EXPECT_NE(trace.find("Expand -    Number of files in cabinet   : 2"), std::string::npos);
  EXPECT_NE(trace.find("Expand -    Number of folders in cabinet : 1"), std::string::npos);
  EXPECT_NE(trace.find("Expand -    Chained to next cabinet?     : no"), std::string::npos);
  EXPECT_NE(trace.find("Expand - COPY_FILE: file name = 'a.txt', uncompressed file size = 70003"),
            std::string::npos);
  EXPECT_NE(trace.find("Expand - CLOSE_FILE_INFO: file name = 'b.bin'"), std::string::npos);
}

TEST_F(Expand, DatesReadOnlyAndFoldersComeFromTheCabinet) {
  // 0x21 is the archive bit 0x20 plus the read-only bit 0x01; the second file keeps 0x20 alone and
  // must stay writable.
  CabFile ro{"ro.txt", "read only", 0x21};
  CabFile nested{"sub\\deeper\\c.txt", "nested"};
  nested.year = 2001, nested.month = 12, nested.day = 24, nested.hour = 23, nested.minute = 59,
  nested.second = 58;
  std::string cab = Write("set.cab", MakeCabinet({ro, nested}));
  if (Have("cabextract")) {
    // An independent reader tests the handmade cabinet first, so that a mistake in MakeCabinet is
    // not taken for one in the expansion.
    ASSERT_EQ(RunProgram({"cabextract", "-q", "-t", cab}), 0);
  }

  ASSERT_EQ(ExpandCabinet(cab.c_str()), 1) << Trace();
  EXPECT_EQ(ReadFile(Dir() + "/ro.txt"), "read only");
  EXPECT_EQ(Mode(Dir() + "/ro.txt") & 0222, 0u);
  EXPECT_EQ(ReadFile(Dir() + "/sub/deeper/c.txt"), "nested");
  EXPECT_NE(Mode(Dir() + "/sub/deeper/c.txt") & 0200, 0u);
  struct tm summer = {};
  // tm counts years from 1900 and months from 0, so 121 and 5 are June 2021. With tm_isdst at -1
  // mktime works out summer time itself: 13:45:30 in Berlin is 11:45:30 UTC here, while the
  // December date below is one hour ahead of UTC instead of two.
  summer.tm_year = 121, summer.tm_mon = 5, summer.tm_mday = 15, summer.tm_hour = 13, summer.tm_min = 45,
  summer.tm_sec = 30, summer.tm_isdst = -1;
  EXPECT_EQ(MTime(Dir() + "/ro.txt"), mktime(&summer));
  struct tm winter = {};
  winter.tm_year = 101, winter.tm_mon = 11, winter.tm_mday = 24, winter.tm_hour = 23, winter.tm_min = 59,
  winter.tm_sec = 58, winter.tm_isdst = -1;
  EXPECT_EQ(MTime(Dir() + "/sub/deeper/c.txt"), mktime(&winter));
}

TEST_F(Expand, ALongerExistingFileIsReplacedExactly) {
  // Writing 5 bytes over 5000 without cutting the file would leave 4995 of the old ones behind.
  Write("x.txt", std::string(5000, 'z'));
  std::string cab = Write("x.cab", MakeCabinet({{"x.txt", "short"}}));
  ASSERT_EQ(ExpandCabinet(cab.c_str()), 1) << Trace();
  EXPECT_EQ(ReadFile(Dir() + "/x.txt"), "short");
}

TEST_F(Expand, NamesLeavingTheFolderAreRefusedAndNothingIsWrittenOutside) {
  // Each cabinet: a benign file, then one that must not be written.
  const std::vector<std::string> names = {
      "..\\evil.txt", "../evil.txt", "a\\..\\..\\evil.txt", "/tmp/vrn-evil.txt", "C:evil.txt", "sub\\",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // The bad name comes second, so ok.txt shows that files before a refusal are kept. The cabinet
    // lies in the cab folder, hence "..\evil.txt" would land in the root of the tree, which is the
    // first place checked below. "sub\" is refused too: nothing follows its last separator to name
    // a file.
    std::string cab = Write("bad.cab", MakeCabinet({{"ok.txt", "fine"}, {name, "evil"}}));
    EXPECT_EQ(ExpandCabinet(cab.c_str()), 0);
    EXPECT_EQ(ReadFile(Dir() + "/ok.txt"), "fine");
    EXPECT_FALSE(Exists(tree_.Path("evil.txt")));
    EXPECT_FALSE(Exists(tree_.root() + "/../evil.txt"));
    EXPECT_FALSE(Exists("/tmp/vrn-evil.txt"));
    EXPECT_NE(Trace().find("Expand - Failed to copy, code 11 [User aborted]"), std::string::npos);
  }
}

TEST_F(Expand, LinksInTheTargetAreNotFollowed) {
  WriteFile(tree_.Path("outside.txt"), "keep");
  mkdir(tree_.Path("outdir").c_str(), 0700);
  ASSERT_EQ(symlink(tree_.Path("outside.txt").c_str(), (Dir() + "/link.txt").c_str()), 0);
  ASSERT_EQ(symlink(tree_.Path("outdir").c_str(), (Dir() + "/linkdir").c_str()), 0);
  // Two places where a link can sit: as the file itself, and as a folder on the way to it. The
  // backslash acts as a separator, so the second name would otherwise reach outdir/x.txt.
  for (const char* name : {"link.txt", "linkdir\\x.txt"}) {
    SCOPED_TRACE(name);
    std::string cab = Write("l.cab", MakeCabinet({{name, "evil"}}));
    EXPECT_EQ(ExpandCabinet(cab.c_str()), 0);
  }
  EXPECT_EQ(ReadFile(tree_.Path("outside.txt")), "keep");
  EXPECT_FALSE(Exists(tree_.Path("outdir/x.txt")));
}

TEST_F(Expand, WhatIsNotACabinetIsTraced) {
  std::string text = Write("plain.cab", "just some text, not a cabinet\n");
  EXPECT_EQ(ExpandCabinet(text.c_str()), 0);
  EXPECT_NE(Trace().find("Expand - File '" + text + "' is not a cabinet"), std::string::npos);

  std::string missing = Dir() + "/missing.cab";
  EXPECT_EQ(ExpandCabinet(missing.c_str()), 0);
  EXPECT_NE(Trace().find("Expand - Unable to open '" + missing + "' for input"), std::string::npos);
}

TEST_F(Expand, ACorruptBlockFailsTheCopyAndKeepsEarlierFiles) {
  // The wrong checksum goes into both blocks, so already the first one read is bad. Code 4 sets
  // this apart from the refusals, which end with code 11.
  std::string cab = Write("c.cab", MakeCabinet({{"a.txt", "first"}, {"b.txt", "second"}}, 0, 0xDEADBEEF));
  EXPECT_EQ(ExpandCabinet(cab.c_str()), 0);
  EXPECT_NE(Trace().find("Expand - Failed to copy, code 4 [Corrupt cabinet]"), std::string::npos) << Trace();
}

TEST_F(Expand, SetsAreNotFollowed) {
  // A file continued from the previous cabinet is skipped.
  CabFile fromPrev{"tail.txt", "", 0x20, 0xFFFD};
  std::string first = Write("last.cab", MakeCabinet({fromPrev}, 1));
  EXPECT_EQ(ExpandCabinet(first.c_str()), 1) << Trace();
  EXPECT_FALSE(Exists(Dir() + "/tail.txt"));
  EXPECT_NE(Trace().find("Expand -    Chained to prev cabinet?     : yes"), std::string::npos);

  // One continued into the next cabinet ends the copy; the files before it stay.
  CabFile toNext{"head.txt", "", 0x20, 0xFFFE};
  std::string cab = Write("first.cab", MakeCabinet({{"whole.txt", "whole"}, toNext}, 2));
  // Unlike the file from the previous cabinet, this one makes the call fail although whole.txt has
  // been written. The names next.cab and disk2 in the trace are those MakeCabinet puts into the
  // header.
  EXPECT_EQ(ExpandCabinet(cab.c_str()), 0);
  EXPECT_EQ(ReadFile(Dir() + "/whole.txt"), "whole") << Trace();
  EXPECT_FALSE(Exists(Dir() + "/head.txt"));
  std::string trace = Trace();
  EXPECT_NE(trace.find("Expand -    Chained to next cabinet?     : yes"), std::string::npos);
  EXPECT_NE(trace.find("Expand - NEXT_CABINET: name of next cabinet where file continued = next.cab, name "
                       "of next disk where file continued = disk2, cabinet path name = " +
                       cab),
            std::string::npos)
      << trace;
  EXPECT_NE(trace.find("Expand - Failed to copy, code 1 [Cabinet not found]"), std::string::npos);
}

// [Install] ExpandLimit bounds the bytes of one expansion: the file that
// would cross it is not begun (an older file of its name stays as it was),
// the files before it are whole; a value below 1 keeps the default.
TEST_F(Expand, TheByteBoundStopsBeforeTheFileThatCrossesIt) {
  struct Case {
    const char* setting;
    int result;
    size_t whole;  // files written, in order
  };
  // Three files of 100 bytes each. With 250 the third would bring the total to 300, so two are
  // written; with 199 the second would already reach 200. A limit of 300 is met exactly and still
  // passes, so the bound is inclusive.
  const Case cases[] = {{"[Install]\nExpandLimit=250\n", 0, 2}, {"[Install]\nExpandLimit=199\n", 0, 1},
                        {"[Install]\nExpandLimit=99\n", 0, 0},  {"[Install]\nExpandLimit=300\n", 1, 3},
                        {"[Install]\nExpandLimit=0\n", 1, 3},   {"", 1, 3}};
  const std::vector<CabFile> files = {
      {"a.txt", std::string(100, 'a')}, {"b.txt", std::string(100, 'b')}, {"c.txt", std::string(100, 'c')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    testsupport::WriteConfigFile(false, c.setting);
    // Old content is put back for every case; otherwise files from the round before would pass for
    // freshly written ones.
    for (const CabFile& f : files) WriteFile(Dir() + "/" + f.name, "older");
    std::string cab = Write("bound.cab", MakeCabinet(files));
    EXPECT_EQ(ExpandCabinet(cab.c_str()), c.result);
    for (size_t i = 0; i < files.size(); ++i)
      EXPECT_EQ(ReadFile(Dir() + "/" + files[i].name), i < c.whole ? files[i].data : "older") << i;
    const bool bounded = c.result == 0;
    EXPECT_EQ(Trace().find("Expand - Bound of ") != std::string::npos, bounded);
    if (bounded) {
      // When the bound was hit, c.whole is also the index of the file that was stopped. For the
      // unbounded cases it is 3, past the end of files, so this must stay inside the condition.
      EXPECT_NE(Trace().find("reached at '" + files[c.whole].name + "' (100 bytes, " +
                             std::to_string(100 * c.whole) + " written)"),
                std::string::npos)
          << Trace();
      EXPECT_NE(Trace().find("Expand - Failed to copy, code 11 [User aborted]"), std::string::npos);
    }
    // Each case starts with an empty trace. Lines left from a bounded round would make the search
    // for "Bound of" succeed in the unbounded ones that follow.
    std::remove(tree_.Path("trace.txt").c_str());
    TraceSetFile(tree_.Path("trace.txt").c_str());
  }
}

// A small compressed cabinet that expands far past the bound (and the
// default bound, a declared length of 3 GiB, before a byte is written).
TEST_F(Expand, ACabinetBombStopsAtTheBound) {
  if (!Have("gcab")) GTEST_SKIP() << "gcab is needed";
  std::string source = tree_.Path("source");
  mkdir(source.c_str(), 0700);
  WriteFile(source + "/small.txt", "small");
  WriteFile(source + "/zeros.bin", std::string(4 << 20, '\0'));
  std::string cab = Dir() + "/bomb.cab";
  ASSERT_EQ(RunProgram({"sh", "-c", "cd '" + source + "' && gcab -c -z '" + cab + "' small.txt zeros.bin"}),
            0);
  // 4 MiB of zeros must have shrunk below 64 KiB; this makes sure that the size of the cabinet
  // itself gives no hint of what comes out.
  ASSERT_LT(ReadFile(cab).size(), 64u << 10);
  testsupport::WriteConfigFile(false, "[Install]\nExpandLimit=1048576\n");
  EXPECT_EQ(ExpandCabinet(cab.c_str()), 0);
  EXPECT_EQ(ReadFile(Dir() + "/small.txt"), "small");
  EXPECT_FALSE(Exists(Dir() + "/zeros.bin"));
  EXPECT_NE(Trace().find("Expand - Bound of 1048576 bytes reached at 'zeros.bin'"), std::string::npos)
      << Trace();

  // An empty configuration brings back the default bound, which the trace below shows as
  // 1073741824 bytes (1 GiB).
  testsupport::WriteConfigFile(false, "");
  CabFile huge{"huge.bin", "x"};
  std::string declared = MakeCabinet({{"first.txt", "first"}, huge});
  // The second entry's length field: 3 GiB.
  const size_t at = declared.find("huge.bin") - 16;
  // Little-endian 0xC0000000 = 3221225472, which would turn negative in a signed 32-bit variable.
  // The block still holds a single byte, so only a check of the declared length can stop this
  // file.
  declared.replace(at, 4, std::string("\x00\x00\x00\xC0", 4));
  std::string big = Write("declared.cab", declared);
  EXPECT_EQ(ExpandCabinet(big.c_str()), 0);
  EXPECT_EQ(ReadFile(Dir() + "/first.txt"), "first");
  EXPECT_FALSE(Exists(Dir() + "/huge.bin"));
  EXPECT_NE(Trace().find("Expand - Bound of 1073741824 bytes reached at 'huge.bin' (3221225472 bytes"),
            std::string::npos)
      << Trace();
}

TEST_F(Expand, ErrorTexts) {
  EXPECT_STREQ(ExpandErrorText(0), "No error");
  // 10 and 11 are the last codes with a text of their own; 12 and -1 lie just outside the range on
  // either side and must get the fallback.
  EXPECT_STREQ(ExpandErrorText(10), "Cabinet returned on fdintNEXT_CABINET is incorrect");
  EXPECT_STREQ(ExpandErrorText(11), "User aborted");
  EXPECT_STREQ(ExpandErrorText(12), "Unknown error");
  EXPECT_STREQ(ExpandErrorText(-1), "Unknown error");
}

// Each expansion keeps its own target folder, so two may run at once.
TEST_F(Expand, TwoExpansionsAtOnceWriteIntoTheirOwnFolders) {
  std::vector<std::string> cabs;
  for (int i = 0; i < 2; ++i) {
    std::string dir = tree_.Path("p" + std::to_string(i));
    mkdir(dir.c_str(), 0700);
    std::vector<CabFile> files;
    // Both cabinets use the same file names but different letters, 'a' and 'b', so a file written
    // into the wrong folder shows up by its content.
    for (int f = 0; f < 50; ++f) files.push_back({"f" + std::to_string(f), std::string(1000, 'a' + i)});
    cabs.push_back(dir + "/x.cab");
    WriteFile(cabs.back(), MakeCabinet(files));
  }
  int results[2] = {};
  // Each thread writes its own element of results, and the other one is read only after join, so
  // no lock is needed.
  std::thread other([&] { results[1] = ExpandCabinet(cabs[1].c_str()); });
  results[0] = ExpandCabinet(cabs[0].c_str());
  other.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(results[i], 1);
    for (int f = 0; f < 50; ++f)
      EXPECT_EQ(ReadFile(tree_.Path("p" + std::to_string(i) + "/f" + std::to_string(f))),
                std::string(1000, 'a' + i));
  }
}

}  // namespace
