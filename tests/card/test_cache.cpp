// The card file cache on disk: hits, misses, ageing, the update counter,
// torn files, one write a batch, and the file's safety (private folder, no
// links, mode 0600).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "common/base/brand.h"
#include "p11/card/cache.h"
#include "tests/card/run_program.h"
#include "tests/support/support.h"

namespace {

// Gives each test one card identity, one card file path and a cache of its own. The helpers wrap
// the cache's calls, so a test can compare plain byte vectors and then look at the text of the
// file on disk. tree_ is declared before cache_, so it is built first and destroyed last.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override { card_.Assign("4711", 4); }

  // Asks the cache anew each time instead of keeping the name, because the answer changes when the
  // folder's mode does.
  std::string FileName() {
    char name[260];
    EXPECT_EQ(cache_.GetFileName(card_, name, sizeof name), CKR_OK);
    return name;
  }
  CK_RV Write(const std::vector<uint8_t>& bytes, uint32_t offset = 0) {
    CardPath path(kPath, sizeof kPath, offset);
    // The blob's pointer is not const, since Read fills the same type; hence the cast for data
    // that is only a source here.
    DataBlob data{static_cast<uint32_t>(bytes.size()), const_cast<uint8_t*>(bytes.data())};
    return cache_.Write(card_, path, data);
  }
  // The bytes of a hit, or nothing on a miss (with *rv set).
  std::vector<uint8_t> Read(uint32_t offset, uint32_t capacity, uint32_t tlvCount = 0, CK_RV* rv = nullptr) {
    std::vector<uint8_t> out(capacity);
    CardPath path(kPath, sizeof kPath, offset);
    // The count goes in as the capacity and comes back as the number of bytes delivered, to which
    // the vector is then cut.
    DataBlob data{capacity, out.data()};
    CK_RV result = cache_.Read(card_, path, data, tlvCount);
    if (rv != nullptr) *rv = result;
    if (result != CKR_OK) return {};
    out.resize(data.count);
    return out;
  }
  // Tells a miss from a hit by the return code, which an empty vector from Read alone would not
  // show.
  bool Hit(uint32_t offset, uint32_t capacity, uint32_t tlvCount = 0) {
    CK_RV rv = CKR_OK;
    Read(offset, capacity, tlvCount, &rv);
    return rv == CKR_OK;
  }

  // In the cache file this path is the key 3F0050155031, the text the tests search for.
  static constexpr uint8_t kPath[6] = {0x3F, 0x00, 0x50, 0x15, 0x50, 0x31};
  testsupport::TempTree tree_;
  CBuffer card_;
  // The validity is in minutes, here one day: the ageing test expects an entry 1441 minutes old to
  // go.
  CCache cache_{1440};
};

// Byte i holds i modulo 256, so a read from a wrong offset shows up as wrong values.
std::vector<uint8_t> Counting(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i);
  return bytes;
}

// The value after the first "key=" in the text, up to the line's end or the text's end. For
// "UpdateCount=3\n" the newline is at 13, so the length is 13 - 0 - 11 - 1 = 1 and the result "3".
// A missing key and an empty value both give an empty string.
std::string EntryOf(const std::string& file, const std::string& key) {
  std::string text = testsupport::ReadFile(file);
  size_t at = text.find(key + "=");
  if (at == std::string::npos) return {};
  size_t end = text.find('\n', at);
  return text.substr(at + key.size() + 1,
                     end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

TEST_F(CacheTest, ReadsWhatWasWrittenFromAnyOffsetInside) {
  std::vector<uint8_t> bytes = Counting(100);
  ASSERT_EQ(Write(bytes), CKR_OK);
  EXPECT_EQ(Read(0, 4096), bytes);
  EXPECT_EQ(Read(50, 20), std::vector<uint8_t>(bytes.begin() + 50, bytes.begin() + 70));
  EXPECT_EQ(Read(90, 4096), std::vector<uint8_t>(bytes.begin() + 90, bytes.end()));
  // Offset 100 is one past the last stored byte, which is a miss and not a hit of zero bytes.
  EXPECT_FALSE(Hit(100, 20));
  // The value: ten digits of the write time, ':' and upper-case hex.
  std::string entry = EntryOf(FileName(), "3F0050155031");
  // Ten digits and the colon make 11 characters, and 100 bytes make 200 hexadecimal digits.
  ASSERT_EQ(entry.size(), 11u + 200u);
  EXPECT_EQ(entry[10], ':');
  EXPECT_EQ(entry.substr(11, 6), "000102");
  long long stored = std::stoll(entry.substr(0, 10));
  // Allows a few seconds to pass between the write and this look at the clock.
  EXPECT_LE(std::llabs(stored - static_cast<long long>(std::time(nullptr))), 5);
}

TEST_F(CacheTest, AWriteBeyondTheKnownBytesLeavesUnknownMarks) {
  ASSERT_EQ(Write({0xAA, 0xBB}), CKR_OK);
  ASSERT_EQ(Write({1, 2, 3, 4}, 10), CKR_OK);
  std::string entry = EntryOf(FileName(), "3F0050155031");
  // Two known bytes, then eight unknown ones at offsets 2 to 9 as 16 question marks, then the four
  // written at offset 10.
  EXPECT_EQ(entry.substr(11), "AABB" + std::string(16, '?') + "01020304");
  // Bytes 2 to 9 are unknown: a read over them misses.
  EXPECT_FALSE(Hit(0, 14));
  EXPECT_FALSE(Hit(5, 2));
  // A capacity of 2 ends the read just before the gap, so the unknown bytes do not matter.
  EXPECT_EQ(Read(0, 2), (std::vector<uint8_t>{0xAA, 0xBB}));
  EXPECT_EQ(Read(10, 64), (std::vector<uint8_t>{1, 2, 3, 4}));
  // A later write fills the gap and keeps what follows.
  ASSERT_EQ(Write({9, 9}, 3), CKR_OK);
  // Offsets 3 and 4 are now known. Byte 2 stays unknown, as do bytes 5 to 9, which are the ten
  // question marks.
  EXPECT_EQ(EntryOf(FileName(), "3F0050155031").substr(11), "AABB??0909" + std::string(10, '?') + "01020304");
}

TEST_F(CacheTest, OneTlvReadGivesExactlyThatObject) {
  // A certificate-like TLV of 300 bytes (30 82 01 28 ...) followed by more.
  std::vector<uint8_t> bytes = {0x30, 0x82, 0x01, 0x28};
  // 0x0128 is 296 content bytes, which with the 4 header bytes make 300. The three bytes added
  // next bring the entry to 303, so a TLV count of 1 must stop at 300 while 0 returns them all.
  bytes.resize(4 + 0x128, 0x11);
  bytes.insert(bytes.end(), {0x04, 0x01, 0x55});
  ASSERT_EQ(Write(bytes), CKR_OK);
  EXPECT_EQ(Read(0, 4096, 1).size(), 4u + 0x128u);
  EXPECT_EQ(Read(0, 4096, 0).size(), bytes.size());
  // A capacity below the object's length is not raised.
  EXPECT_EQ(Read(0, 100, 1).size(), 100u);
}

TEST_F(CacheTest, AnEntryOlderThanTheValidityIsDeletedByTheNextRead) {
  ASSERT_EQ(Write({1, 2, 3}), CKR_OK);
  std::string file = FileName();
  std::string text = testsupport::ReadFile(file);
  std::string entry = EntryOf(file, "3F0050155031");
  char old[32];
  // One minute past the validity of 1440. The precision of 10 keeps the time at ten digits, so the
  // replacement below changes the time and leaves the colon and the data as they were.
  std::snprintf(old, sizeof old, "%.10" PRId64, static_cast<int64_t>(std::time(nullptr)) - 1441 * 60);
  text.replace(text.find(entry), 10, old);
  testsupport::WriteFile(file, text);
  EXPECT_FALSE(Hit(0, 3));
  // The stale entry is gone from the file itself, not just skipped by the read.
  EXPECT_EQ(testsupport::ReadFile(file).find("3F0050155031"), std::string::npos);

  // A time in the future counts as fresh.
  ASSERT_EQ(Write({1, 2, 3}), CKR_OK);
  text = testsupport::ReadFile(file);
  entry = EntryOf(file, "3F0050155031");
  text.replace(text.find(entry), 10, "9999999999");
  testsupport::WriteFile(file, text);
  EXPECT_TRUE(Hit(0, 3));
}

TEST_F(CacheTest, GarbageInTheFileIsAMiss) {
  std::string file = FileName();
  struct Case {
    const char* value;
  } cases[] = {{"0000000000"}, {"12345x7890:0102"}, {"9999999999:01ZZ03"}, {"9999999999;0102"}, {""}};
  for (const Case& c : cases) {
    testsupport::WriteFile(file, "[4711]\n3F0050155031=" + std::string(c.value) + "\n");
    // The mode the cache gives its own file, so that the text alone decides the result.
    chmod(file.c_str(), 0600);
    EXPECT_FALSE(Hit(0, 3)) << c.value;
  }
  // A malformed value is replaced by the next write.
  ASSERT_EQ(Write({7}), CKR_OK);
  EXPECT_EQ(Read(0, 8), std::vector<uint8_t>{7});
}

// Written without a flush, a file a crash cut off or left with blocks of
// zeros is a miss; one cut at a line end keeps its whole lines.
TEST_F(CacheTest, ATornFileIsAMissAndTheNextWriteReplacesIt) {
  const uint8_t first[] = {0x3F, 0x00, 0x50, 0x32};
  uint8_t small[] = {0x30, 0x03, 0x02, 0x01, 0x07};
  DataBlob smallData{sizeof small, small};
  std::vector<uint8_t> certificate = {0x30, 0x82, 0x01, 0x28};
  certificate.resize(4 + 0x128, 0x11);
  const std::string file = FileName();
  const auto firstHit = [&] {
    uint8_t out[16];
    DataBlob data{sizeof out, out};
    return cache_.Read(card_, CardPath(first, sizeof first), data, 0) == CKR_OK;
  };
  // The small entry is written first and so stands before the certificate. Damage at the file's
  // end then falls on the certificate's line.
  ASSERT_EQ(cache_.Write(card_, CardPath(first, sizeof first), smallData), CKR_OK);
  ASSERT_EQ(Write(certificate), CKR_OK);
  const std::string whole = testsupport::ReadFile(file);
  const size_t firstLineEnd = whole.find('\n', whole.find("3F005032=")) + 1;
  // Makes sure the last 100 characters lie wholly in the certificate's line. The first line is
  // therefore intact in the cases that damage the end, and its miss there means that the whole
  // file was turned down.
  ASSERT_LT(firstLineEnd, whole.size() - 100);
  std::string zeroedEnd = whole;
  zeroedEnd.replace(whole.size() - 100, 100, std::string(100, '\0'));
  struct Case {
    const char* name;
    std::string text;
    bool firstHits;
  } cases[] = {
      {"cut within a value", whole.substr(0, whole.size() - 31), false},
      {"zeros in place of its end", zeroedEnd, false},
      {"zeros only", std::string(whole.size(), '\0'), false},
      {"empty", "", false},
      {"cut at a line end", whole.substr(0, firstLineEnd), true},
  };
  for (const Case& c : cases) {
    testsupport::WriteFile(file, c.text);
    chmod(file.c_str(), 0600);
    EXPECT_FALSE(Hit(0, 4096, 1)) << c.name;
    EXPECT_EQ(firstHit(), c.firstHits) << c.name;
    // After the write the file must be whole again, ending in a newline and with no zero bytes
    // left from the damage.
    ASSERT_EQ(Write(certificate), CKR_OK) << c.name;
    EXPECT_EQ(Read(0, 4096, 1), certificate) << c.name;
    const std::string rewritten = testsupport::ReadFile(file);
    EXPECT_EQ(rewritten.back(), '\n') << c.name;
    EXPECT_EQ(rewritten.find('\0'), std::string::npos) << c.name;
  }
}

// One card handler call is one batch: the file is read at the first use,
// changed in memory (reads see the changes) and written once at the end,
// and not at all when nothing changed.
TEST_F(CacheTest, ABatchWritesTheFileOnceAtItsEnd) {
  const std::string file = FileName();
  // Batches nest, and only the end that matches the first begin writes the file.
  cache_.BeginBatch();
  cache_.BeginBatch();
  // With no file the counter held is 0, so 3 is a change and is recorded. The same call further
  // down returns false, because the batch already sees the 3 in memory.
  EXPECT_TRUE(cache_.CheckUpdateCount(card_, 3));
  ASSERT_EQ(Write({1, 2, 3}), CKR_OK);
  // Starts where the first write ended, so the two join to five known bytes without a gap.
  ASSERT_EQ(Write({4, 5}, 3), CKR_OK);
  EXPECT_EQ(Read(0, 16), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(cache_.CheckUpdateCount(card_, 3));
  cache_.EndBatch();
  EXPECT_FALSE(std::filesystem::exists(file)) << "the inner end writes nothing";
  cache_.EndBatch();
  struct stat written {};
  ASSERT_EQ(stat(file.c_str(), &written), 0);
  EXPECT_EQ(written.st_mode & 0777, 0600u);
  EXPECT_EQ(EntryOf(file, "UpdateCount"), "3");
  EXPECT_EQ(EntryOf(file, "3F0050155031").substr(11), "0102030405");

  cache_.BeginBatch();
  EXPECT_EQ(Read(0, 16), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(cache_.CheckUpdateCount(card_, 3));
  cache_.EndBatch();
  struct stat after {};
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  // Putting a newly made file in place of the old one would show as another inode number.
  EXPECT_EQ(after.st_ino, written.st_ino) << "nothing changed, nothing written";

  // What another process wrote before a batch is what the batch reads.
  std::string text = testsupport::ReadFile(file);
  // Turns the counter from 3 into 4 behind the cache's back. That 4 then counts as unchanged shows
  // that a new batch reads the file again and does not go on with what the last one held in
  // memory.
  text.replace(text.find("=3"), 2, "=4");
  testsupport::WriteFile(file, text);
  cache_.BeginBatch();
  EXPECT_FALSE(cache_.CheckUpdateCount(card_, 4));
  cache_.Clear(card_);
  // The clearing is visible to reads inside the batch, before its end brings it to the file.
  EXPECT_FALSE(Hit(0, 1));
  cache_.EndBatch();
  EXPECT_EQ(testsupport::ReadFile(file), "");
}

TEST_F(CacheTest, RemoveDropsOnlyThatPath) {
  ASSERT_EQ(Write({1}), CKR_OK);
  const uint8_t other[] = {0x3F, 0x00, 0x50, 0x32};
  uint8_t byte = 2;
  DataBlob data{1, &byte};
  ASSERT_EQ(cache_.Write(card_, CardPath(other, sizeof other), data), CKR_OK);
  ASSERT_EQ(cache_.Remove(card_, CardPath(kPath, sizeof kPath)), CKR_OK);
  EXPECT_FALSE(Hit(0, 1));
  // Starts at 0, so the 2 expected below can only have come from the cache.
  uint8_t back = 0;
  DataBlob out{1, &back};
  EXPECT_EQ(cache_.Read(card_, CardPath(other, sizeof other), out, 0), CKR_OK);
  EXPECT_EQ(back, 2);
}

TEST_F(CacheTest, ValidityZeroStoresNothingButKeepsTheCounter) {
  // A second cache for the same card, which uses the same file as the fixture's. With validity 0
  // the calls that concern entries fail, and only the counter reaches the disk.
  CCache off(0);
  uint8_t byte = 1;
  DataBlob data{1, &byte};
  CardPath path(kPath, sizeof kPath);
  EXPECT_NE(off.Write(card_, path, data), CKR_OK);
  EXPECT_NE(off.Read(card_, path, data, 0), CKR_OK);
  EXPECT_NE(off.Remove(card_, path), CKR_OK);
  EXPECT_TRUE(off.CheckUpdateCount(card_, 5));
  // Compared as a whole, so that an entry left by one of the refused calls would show.
  EXPECT_EQ(testsupport::ReadFile(FileName()), "\n[4711]\nUpdateCount=5\n");
}

TEST_F(CacheTest, AChangedCounterEmptiesTheFile) {
  // No file yet: the counter 0 is what it holds.
  EXPECT_FALSE(cache_.CheckUpdateCount(card_, 0));
  // True means that the counter differs from the one held: the new one is stored and the entries
  // are dropped. False leaves them alone, so the entry survives the repeated 1 and is lost at the
  // 2.
  EXPECT_TRUE(cache_.CheckUpdateCount(card_, 1));
  ASSERT_EQ(Write({1, 2}), CKR_OK);
  EXPECT_FALSE(cache_.CheckUpdateCount(card_, 1));
  EXPECT_TRUE(Hit(0, 2));
  EXPECT_TRUE(cache_.CheckUpdateCount(card_, 2));
  EXPECT_FALSE(Hit(0, 2));
  EXPECT_FALSE(cache_.CheckUpdateCount(card_, 2));
}

TEST_F(CacheTest, ClearEmptiesTheFile) {
  ASSERT_EQ(Write({1, 2}), CKR_OK);
  cache_.Clear(card_);
  EXPECT_FALSE(Hit(0, 2));
  EXPECT_EQ(testsupport::ReadFile(FileName()), "");
  CBuffer none;
  cache_.Clear(none);  // nothing to name: nothing done
}

TEST_F(CacheTest, TheFileIsPrivateAndReadableByConfigparser) {
  ASSERT_EQ(Write(Counting(40)), CKR_OK);
  std::string file = FileName();
  // The folder's name carries the effective user ID, so users who share a temporary directory get
  // different folders.
  EXPECT_EQ(file.rfind(tree_.Path("tmp/" + Brand().prefix + "-" + std::to_string(geteuid()) + "/"), 0), 0u);
  EXPECT_EQ(file.substr(file.rfind('/') + 1), Brand().tempPrefix + "4711");
  struct stat info {};
  ASSERT_EQ(lstat(file.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The new counter drops the entry written above, so it is written again to have both in the file
  // for the script.
  ASSERT_TRUE(cache_.CheckUpdateCount(card_, 3));
  ASSERT_EQ(Write(Counting(40)), CKR_OK);
  // A failed assert ends python3 with a non-zero status. The script skips the time and the colon
  // (v[11:]) and compares with bytes(range(40)), the same bytes as Counting(40).
  std::string script =
      "import configparser,sys\n"
      "c=configparser.ConfigParser()\n"
      "c.read_file(open(sys.argv[1]))\n"
      "s=c['4711']\n"
      "assert s['UpdateCount']=='3', s['UpdateCount']\n"
      "v=s['3F0050155031']\n"
      "assert v[10]==':' and v[:10].isdigit(), v\n"
      "assert bytes.fromhex(v[11:])==bytes(range(40)), v\n";
  EXPECT_EQ(RunProgram({"python3", "-c", script, file}), 0);
  // A file another program left open to others is narrowed back.
  chmod(file.c_str(), 0644);
  // A read is enough to restore the mode, and the entry is still used.
  EXPECT_TRUE(Hit(0, 40));
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(CacheTest, ALinkAtTheCachePathIsRefused) {
  // The folder exists once the name is returned, which the symlink below needs.
  std::string file = FileName();
  std::string target = tree_.Path("victim");
  // A well-formed entry with a fresh time: if the link were followed, the read below would hit.
  testsupport::WriteFile(target, "[4711]\n3F0050155031=9999999999:0102\n");
  ASSERT_EQ(symlink(target.c_str(), file.c_str()), 0);
  EXPECT_FALSE(Hit(0, 2));
  // The write reports success although it leaves both the link and its target as they were.
  ASSERT_EQ(Write({5, 6}), CKR_OK);
  cache_.Clear(card_);
  (void)cache_.CheckUpdateCount(card_, 9);
  EXPECT_EQ(testsupport::ReadFile(target), "[4711]\n3F0050155031=9999999999:0102\n");
  struct stat info {};
  // lstat looks at the link itself, where stat would follow it to the target.
  ASSERT_EQ(lstat(file.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

// The cache then lies in the private folder of the user's own that stands
// in for the open one, and nothing goes into the open one.
TEST_F(CacheTest, AFolderOthersCanEnterIsNotUsed) {
  std::string file = FileName();
  std::string folder = file.substr(0, file.rfind('/'));
  // Mode 0755 lets the group and others enter, so the next request for the name must lead
  // elsewhere.
  ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  const std::string moved = FileName();
  const std::string instead = moved.substr(0, moved.rfind('/'));
  EXPECT_NE(instead, folder);
  struct stat info {};
  ASSERT_EQ(lstat(instead.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, geteuid());
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(Write({1}), CKR_OK);
  EXPECT_TRUE(Hit(0, 1));
  EXPECT_FALSE(std::filesystem::exists(file));
  chmod(folder.c_str(), 0700);
  // With its mode restored the first folder is used again, and the entry written meanwhile lies in
  // the other one.
  EXPECT_FALSE(Hit(0, 1));
}

// ASCII letters and digits stay, and each other byte becomes '%' and two upper-case digits.
// Escaped dots and slashes keep an identity such as "../x" from leading out of the folder, and an
// escaped ']' or newline cannot end the section's header early. The identity with a zero byte is
// built with its length, as the literal would otherwise stop at that byte.
TEST_F(CacheTest, IdentityBytesOutsideLettersAndDigitsAreEscaped) {
  struct Case {
    std::string identity;
    std::string text;
  } cases[] = {
      {"4711", "4711"},          {"AbZz09", "AbZz09"},
      {"../x", "%2E%2E%2Fx"},    {std::string("a\0b", 3), "a%00b"},
      {"a b]\n", "a%20b%5D%0A"}, {"\xC3\xA9", "%C3%A9"},
  };
  for (const Case& c : cases) {
    CBuffer id;
    id.Assign(c.identity.data(), c.identity.size());
    EXPECT_EQ(CacheIdentityText(id), c.text);
    char name[260];
    ASSERT_EQ(cache_.GetFileName(id, name, sizeof name), CKR_OK);
    std::string path(name);
    EXPECT_EQ(path.substr(path.rfind('/') + 1), Brand().tempPrefix + c.text);
  }
  // The escaped identity names the section too: the stored entry reads back.
  card_.Assign("../x", 4);
  ASSERT_EQ(Write({1, 2}), CKR_OK);
  EXPECT_EQ(Read(0, 2), (std::vector<uint8_t>{1, 2}));
  EXPECT_NE(testsupport::ReadFile(FileName()).find("[%2E%2E%2Fx]"), std::string::npos);
}

TEST_F(CacheTest, ANameThatDoesNotFitIsRefused) {
  // Too short even for the folder's path: the call must report this and not hand back a shortened
  // name.
  char small[8];
  EXPECT_EQ(cache_.GetFileName(card_, small, sizeof small), CKR_BUFFER_TOO_SMALL);
}

TEST_F(CacheTest, AValueBeyondTheLimitIsNotStored) {
  ASSERT_EQ(Write(Counting(80000)), CKR_OK);
  EXPECT_TRUE(Hit(0, 80000));
  // Would bring the entry to 84000 bytes. The call still returns CKR_OK, but the addition is not
  // kept and the 80000 bytes already stored stay readable.
  ASSERT_EQ(Write(Counting(4000), 80000), CKR_OK);
  EXPECT_FALSE(Hit(80000, 10));
  EXPECT_EQ(Read(0, 90000).size(), 80000u);
}

// Checks the two conversions without a cache or a file. In 0403AABBCCDD the tag 04 and length 03
// announce three content bytes, so a TLV count of 1 yields five bytes and leaves out the DD.
// Unknown marks fail the decoding only when the capacity reaches them.
TEST(CacheHex, TableOfDecodings) {
  struct Case {
    const char* text;
    size_t capacity;
    uint32_t tlv;
    bool ok;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"0aFf", 8, 0, true, {0x0A, 0xFF}},
      {"0102030", 8, 0, true, {1, 2, 3}},  // a last odd character is not a byte
      {"01020304", 2, 0, true, {1, 2}},    // stops at the capacity
      {"01??03", 8, 0, false, {}},         // unknown bytes
      {"01??03", 1, 0, true, {1}},         // outside the decoded range
      {"0403AABBCCDD", 8, 1, true, {4, 3, 0xAA, 0xBB, 0xCC}},
      {"0403AABBCCDD", 8, 0, true, {4, 3, 0xAA, 0xBB, 0xCC, 0xDD}},
      {"", 8, 0, true, {}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(c.capacity);
    // Holds the capacity on the way in and the number of decoded bytes on the way out.
    size_t count = c.capacity;
    bool ok = CacheHexToBytes(c.text, std::strlen(c.text), out.data(), &count, c.tlv);
    EXPECT_EQ(ok, c.ok) << c.text;
    // After a failed decoding the buffer's contents are not checked.
    if (!ok || !c.ok) continue;
    out.resize(count);
    EXPECT_EQ(out, c.bytes) << c.text;
  }
  const uint8_t bytes[] = {0x00, 0x9F, 0xFF};
  // Exactly two characters for each of the three bytes, with no room for a terminator; the string
  // below is therefore built with its length.
  char text[6];
  CacheBytesToHex(bytes, sizeof bytes, text);
  EXPECT_EQ(std::string(text, 6), "009FFF");
}

}  // namespace
