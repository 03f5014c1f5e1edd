// The free-space list of a PKCS #15 card: records written here as DER by
// hand, then allocation, release, merging, the suitability rules and the
// encoding back, and the flag bytes of new entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p11/card/pkcs15_space.h"
#include "p11/card/profile_pkcs15.h"
#include "tests/card/pkcs15_describe.h"

using pkcs15test::Bytes;
using pkcs15test::Hex;

namespace {

using ByteList = std::vector<uint8_t>;

// Builds free-space records as DER by hand and checks what CPkcs15FreeSpace makes of them. The
// small encoders put a record together from the inside out, so the expected bytes do not come from
// the code under test. A test decodes such records, allocates or releases an area, and then
// compares the remaining ranges as text or the encoded list as bytes. The rules deciding which
// kind of object may use an area get a table of their own, and the last test covers the flag bytes
// of new entries.
ByteList Tlv(uint8_t tag, const ByteList& value) {
  ByteList out{tag};
  if (value.size() < 0x80) {
    out.push_back(static_cast<uint8_t>(value.size()));
  } else {
    // The long form with two length bytes: 300 bytes of content give 82 01 2C. It reaches up to
    // 65535 bytes.
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(value.size() >> 8));
    out.push_back(static_cast<uint8_t>(value.size()));
  }
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// Takes its parts by value in a list, so a result can be extended by passing it in again as the
// first part.
ByteList Cat(std::initializer_list<ByteList> parts) {
  ByteList out;
  for (const ByteList& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

ByteList Integer(uint32_t value) {
  ByteList bytes;
  // do-while, so that 0 still gives one byte. The bytes are put in front one by one, most
  // significant first: 500 becomes 01 F4.
  do {
    bytes.insert(bytes.begin(), static_cast<uint8_t>(value));
    value >>= 8;
  } while (value != 0);
  // A DER INTEGER is signed. Without the leading zero 200 would be the single byte C8, which reads
  // as -56; with it the value is 00 C8.
  if ((bytes[0] & 0x80) != 0) bytes.insert(bytes.begin(), 0x00);
  return bytes;
}

// Access modes as BIT STRINGs: read 80, update 40, execute 20.
ByteList Mode(uint8_t mode) {
  // A BIT STRING starts with the number of unused bits at its end, which here are the zero bits
  // below the lowest one set. Mode 40 has six, so it is written 03 02 06 40; C0 also has six, and
  // 20 has five.
  uint8_t unused = 0;
  while (unused < 7 && (mode & (1u << unused)) == 0) ++unused;
  return Tlv(0x03, {unused, mode});
}

struct Rule {
  uint8_t mode;
  std::string authId;  // hex; empty: always
};

// A negative index or length leaves that field out, as does an empty authId or rule list.
// Record("4401", 0, 100, "01") gives 30 0F, then the path 30 0A 04 02 44 01 02 01 00 80 01 64,
// then the authId 04 01 01. The length has the context tag 80, which tells it from the INTEGER
// index before it.
ByteList Record(const std::string& path, int index, int length, const std::string& authId,
                const std::vector<Rule>& rules = {}) {
  ByteList pathContent = Tlv(0x04, Bytes(path));
  if (index >= 0) pathContent = Cat({pathContent, Tlv(0x02, Integer(index))});
  if (length >= 0) pathContent = Cat({pathContent, Tlv(0x80, Integer(length))});
  ByteList content = Tlv(0x30, pathContent);
  if (!authId.empty()) content = Cat({content, Tlv(0x04, Bytes(authId))});
  if (!rules.empty()) {
    ByteList list;
    for (const Rule& rule : rules) {
      // A rule without an authId is written as NULL, meaning always; with one it is an OCTET
      // STRING naming the PIN.
      ByteList condition = rule.authId.empty() ? ByteList{0x05, 0x00} : Tlv(0x04, Bytes(rule.authId));
      list = Cat({list, Tlv(0x30, Cat({Mode(rule.mode), condition}))});
    }
    content = Cat({content, Tlv(0x30, list)});
  }
  return Tlv(0x30, content);
}

// Reads "path start+length": "4401 300+700" covers bytes 300 to 999 of file 4401.
std::string Range(const CPkcs15FreeSpace& list, size_t i) {
  const Pkcs15UnusedSpace& r = list.record(i);
  return Hex(r.path.efidPath) + " " + std::to_string(r.path.index.value) + "+" +
         std::to_string(r.path.length.value);
}

// Points at a string literal, which lasts for the whole program, so a record may keep the pointer.
const DerValue kAuth01{reinterpret_cast<const uint8_t*>("\x01"), 1};

constexpr uint32_t kPublic = 0;
constexpr uint32_t kPrivate = kAccessPrivate;
// Contains the private bit too, so kAccessPublicFromKey is what sets a card key apart from a
// private object.
constexpr uint32_t kCardKey = kAccessPrivate | kAccessPublicFromKey;

// The input bytes, the released path and the mode are members, not locals of the helpers, so
// pointers into them stay valid after a helper returns. list_ is declared last and is therefore
// destroyed before them.
class FreeSpace : public ::testing::Test {
 protected:
  void Load(const ByteList& bytes) {
    bytes_ = bytes;
    ASSERT_EQ(list_.Decode(bytes_.data(), bytes_.size()), CKR_OK);
  }
  // Gives back bytes index to index+length-1 of the file. The mode follows from the access word
  // and matters when no neighbour takes the area and a new record is made.
  CK_RV Release(uint32_t access, const std::string& path, uint32_t index, uint32_t length) {
    path_ = Bytes(path);
    CardPath area(path_.data(), path_.size(), index);
    area.length = length;
    mode_ = CPkcs15FreeSpace::ReleaseMode(access);
    return list_.Release(kAuth01, area, path_.data(), kAuth01.data, &mode_);
  }
  ByteList bytes_;
  ByteList path_;
  uint8_t mode_ = 0;
  CPkcs15FreeSpace list_;
};

TEST_F(FreeSpace, AllocationShrinksTheLastSuitableRecordFromTheFront) {
  // Both records are long enough for 300 bytes, so the choice falls on the later one. The area is
  // cut from its start: the caller gets 0+300 and the record keeps 300+700.
  Load(Cat({Record("4402", 0, 500, "01"), Record("4401", 0, 1000, "01"), {0x00, 0x00}}));
  CardPath reference;
  reference.length = 300;
  ASSERT_EQ(list_.Allocate(kPublic, kAuth01, reference), CKR_OK);
  EXPECT_EQ(Hex(DerValue{reference.bytes(), reference.size()}), "4401");
  EXPECT_EQ(reference.index, 0u);
  EXPECT_EQ(reference.length, 300u);
  ASSERT_EQ(list_.count(), 2u);
  EXPECT_EQ(Range(list_, 1), "4401 300+700");
  EXPECT_EQ(Range(list_, 0), "4402 0+500");
}

TEST_F(FreeSpace, ExactAndWholeAllocationsRemoveTheRecord) {
  struct Case {
    int length;
    uint32_t wanted;
  } cases[] = {{200, 200}, {0, 50}, {200, 0}};
  // Three ways to use up a record: 200 wanted of 200; a record of length 0, which serves a request
  // of 50 and is gone afterwards; and a request of length 0, which takes the whole 200.
  for (const Case& c : cases) {
    CPkcs15FreeSpace list;
    ByteList bytes = Cat({Record("4401", 100, c.length, "01"), {0x00, 0x00}});
    ASSERT_EQ(list.Decode(bytes.data(), bytes.size()), CKR_OK);
    CardPath reference;
    reference.length = c.wanted;
    ASSERT_EQ(list.Allocate(kPublic, kAuth01, reference), CKR_OK) << c.length << " " << c.wanted;
    EXPECT_EQ(reference.index, 100u);
    EXPECT_EQ(list.count(), 0u) << c.length << " " << c.wanted;
  }
}

TEST_F(FreeSpace, NoSuitableRecordIsDeviceMemoryAndChangesNothing) {
  // The first record has the right PIN but only 100 bytes for the 200 wanted. The second has the
  // room but belongs to PIN 02.
  Load(Cat({Record("4401", 0, 100, "01"), Record("4402", 0, 1000, "02")}));
  CardPath reference;
  reference.length = 200;
  EXPECT_EQ(list_.Allocate(kPublic, kAuth01, reference), CKR_DEVICE_MEMORY);
  EXPECT_EQ(list_.count(), 2u);
  EXPECT_EQ(Range(list_, 0), "4401 0+100");
}

TEST(FreeSpaceRules, WhoMayTakeAnArea) {
  struct Case {
    std::vector<Rule> rules;
    std::string authId;
    uint32_t access;
    bool suitable;
  } cases[] = {
      {{}, "01", kPublic, true},
      {{}, "01", kPrivate, false},
      {{}, "02", kPublic, false},
      {{{0x20, "01"}}, "01", kCardKey, true},
      {{{0x20, "01"}}, "01", kPrivate, false},
      {{{0xC0, "01"}}, "01", kCardKey, false},
      {{{0xC0, "01"}}, "01", kPrivate, true},
      {{{0xC0, "01"}}, "01", kPublic, false},
      {{{0x80, ""}}, "01", kPublic, true},
      {{{0x80, ""}}, "01", kPrivate, false},
      {{{0x80, ""}, {0x40, "01"}}, "01", kPublic, true},
      {{{0x40, ""}}, "01", kPublic, true},
      {{{0x40, ""}}, "01", kPrivate, false},
      {{{0xC0, "02"}}, "01", kPrivate, false},
      {{{0x80, ""}, {0xC0, "02"}}, "01", kPublic, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    ByteList bytes = Record("4401", 0, 100, c.authId, c.rules);
    CPkcs15FreeSpace list;
    ASSERT_EQ(list.Decode(bytes.data(), bytes.size()), CKR_OK);
    EXPECT_EQ(CPkcs15FreeSpace::Suitable(list.record(0), c.access, kAuth01), c.suitable) << "case " << n;
    ++n;
  }
}

TEST_F(FreeSpace, ReleaseBetweenTwoRecordsJoinsTheThree) {
  // The freed bytes 100 to 149 close the gap between 0+100 and 150+50. The three become one record
  // of 200 and the list gets shorter. The record of 4402 covers the same byte numbers, but in
  // another file, so it stays as it is.
  Load(Cat({Record("4401", 0, 100, "01"), Record("4402", 100, 50, "01"), Record("4401", 150, 50, "01")}));
  ASSERT_EQ(Release(kPublic, "4401", 100, 50), CKR_OK);
  ASSERT_EQ(list_.count(), 2u);
  EXPECT_EQ(Range(list_, 0), "4401 0+200");
  EXPECT_EQ(Range(list_, 1), "4402 100+50");
}

TEST_F(FreeSpace, ReleaseWithOneNeighbourGrowsIt) {
  Load(Cat({Record("4401", 100, 50, "01")}));
  // The freed area ends at 100, where the record starts, so the start moves down to 60. The second
  // release begins at 150, where the grown record ends, and only its length changes.
  ASSERT_EQ(Release(kPublic, "4401", 60, 40), CKR_OK);
  ASSERT_EQ(list_.count(), 1u);
  EXPECT_EQ(Range(list_, 0), "4401 60+90");
  ASSERT_EQ(Release(kPublic, "4401", 150, 10), CKR_OK);
  EXPECT_EQ(Range(list_, 0), "4401 60+100");
}

TEST_F(FreeSpace, ReleaseWithoutNeighbourAddsARecordForTheObjectKind) {
  struct Case {
    uint32_t access;
    std::string mode;
  } cases[] = {{kPublic, "40"}, {kPrivate, "c0"}, {kCardKey, "20"}};
  // The existing record is in another file and cannot take the area, so each release has to add a
  // record with one rule: 40 for a public object, c0 for a private one, 20 for a card key.
  for (const Case& c : cases) {
    CPkcs15FreeSpace list;
    ByteList bytes = Record("4401", 0, 10, "01");
    ASSERT_EQ(list.Decode(bytes.data(), bytes.size()), CKR_OK);
    ByteList path = Bytes("4410");
    CardPath area(path.data(), path.size(), 20);
    area.length = 30;
    uint8_t mode = CPkcs15FreeSpace::ReleaseMode(c.access);
    ASSERT_EQ(list.Release(kAuth01, area, path.data(), kAuth01.data, &mode), CKR_OK);
    ASSERT_EQ(list.count(), 2u);
    const Pkcs15UnusedSpace& added = list.record(1);
    EXPECT_EQ(Range(list, 1), "4410 20+30");
    EXPECT_EQ(Hex(added.authId), "01");
    ASSERT_EQ(added.rules.count, 1u);
    EXPECT_EQ(Hex(added.rules.rules[0].accessMode), c.mode);
    EXPECT_EQ(Hex(added.rules.rules[0].condition.authId), "01");
    // The new record's free area suits the kind of object released.
    EXPECT_TRUE(CPkcs15FreeSpace::Suitable(added, c.access, kAuth01)) << c.mode;
  }
}

TEST_F(FreeSpace, ReleaseIntoAFullListFails) {
  ByteList bytes;
  // Each record covers 10 bytes and leaves the next 10 free, so decoding cannot merge them and all
  // 64 places stay taken.
  for (int i = 0; i < 64; ++i) bytes = Cat({bytes, Record("4401", i * 20, 10, "01")});
  Load(bytes);
  ASSERT_EQ(list_.count(), 64u);
  EXPECT_EQ(Release(kPublic, "4402", 0, 10), CKR_DEVICE_ERROR);
  // Bytes 10 to 14 touch the record 0+10, which grows to take them. That needs no new place, so it
  // works in a full list too.
  EXPECT_EQ(Release(kPublic, "4401", 10, 5), CKR_OK) << "a neighbour still takes it";
}

// Decoding alone does the merging. Against 0+100, a range from 50 overlaps and one from 100
// touches, but one from 101 leaves byte 100 out and stays apart. The record of 4402 stands between
// the two, so they join without being next to each other in the list.
TEST(FreeSpaceMerge, OverlappingAndTouchingRangesOfOneFileJoin) {
  struct Case {
    int start2, length2;
    std::vector<std::string> expected;
  } cases[] = {
      {50, 150, {"4401 0+200"}},
      {100, 50, {"4401 0+150"}},
      {101, 49, {"4401 0+100", "4401 101+49"}},
  };
  for (const Case& c : cases) {
    ByteList bytes = Cat({Record("4401", 0, 100, "01"), Record("4402", 0, 100, "01"),
                          Record("4401", c.start2, c.length2, "01")});
    CPkcs15FreeSpace list;
    ASSERT_EQ(list.Decode(bytes.data(), bytes.size()), CKR_OK);
    std::vector<std::string> got;
    for (size_t i = 0; i < list.count(); ++i) {
      if (Hex(list.record(i).path.efidPath) == "4401") got.push_back(Range(list, i));
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(list.count(), c.expected.size() + 1) << "the other file's record stays";
  }
}

TEST(FreeSpaceDecode, StopsAtTheEndBytesAndRefusesRangesNoCardHolds) {
  // The record after 00 00 is well formed but must not be read.
  ByteList good = Cat({Record("4401", 0, 10, "01"), {0x00, 0x00}, Record("4402", 0, 10, "01")});
  CPkcs15FreeSpace list;
  ASSERT_EQ(list.Decode(good.data(), good.size()), CKR_OK);
  EXPECT_EQ(list.count(), 1u);
  // A record running past the bytes ends the walk.
  ByteList cut = Record("4401", 0, 10, "01");
  // The second copy lacks its last three bytes. This is no error: the records before it are kept.
  ByteList truncated = Cat({cut, ByteList(cut.begin(), cut.end() - 3)});
  ASSERT_EQ(list.Decode(truncated.data(), truncated.size()), CKR_OK);
  EXPECT_EQ(list.count(), 1u);
  // 0x7000+0x1000 ends at 0x8000 and 0x7FF0+0x20 at 0x8010, both past 0x7FFF; the middle path is
  // 32 bytes long. Refusing one also empties the list, which still held a record from the decode
  // before.
  const ByteList bad[] = {Record("4401", 0x7000, 0x1000, "01"), Record(std::string(64, 'A'), 0, 10, "01"),
                          Record("4401", 0x7FF0, 0x20, "01")};
  for (const ByteList& bytes : bad) {
    EXPECT_EQ(list.Decode(bytes.data(), bytes.size()), CKR_DEVICE_ERROR) << Hex({bytes.data(), bytes.size()});
    EXPECT_EQ(list.count(), 0u);
  }
}

TEST(FreeSpaceEncode, UntouchedRecordsKeepTheirBytesAndChangedOnesAreEncoded) {
  ByteList first = Record("4401", 0, 100, "01", {{0x80, ""}, {0x40, "01"}});
  ByteList second = Record("4402", 0, 100, "01", {{0xC0, "01"}});
  ByteList bytes = Cat({first, second, {0x00, 0x00}});
  CPkcs15FreeSpace list;
  ASSERT_EQ(list.Decode(bytes.data(), bytes.size()), CKR_OK);
  CardPath reference;
  reference.length = 40;
  // A private object cannot use the first record, whose reading is open to all, so 40 bytes come
  // off the second and leave 40+60.
  ASSERT_EQ(list.Allocate(kPrivate, kAuth01, reference), CKR_OK);
  ByteList out(512);
  // Goes in as the room in the buffer and comes back as the number of bytes written.
  size_t length = out.size();
  ASSERT_EQ(list.Encode(out.data(), &length, true), CKR_OK);
  out.resize(length);
  ByteList expected =
      Cat({first, Record("4402", 40, 60, "01", {{0xC0, "01"}}), {0xFF, 0xFF}});
  EXPECT_EQ(Hex({out.data(), out.size()}), Hex({expected.data(), expected.size()}));
}

TEST(EntryFlags, AccessWordToPkcs15Flags) {
  uint8_t usage[2] = {};
  // PKCS #15 counts usage bits from the top of the first byte. With true the private key's uses
  // are set: decrypt 40 and sign 20 make 60. With false they turn into the public key's
  // counterparts, encrypt 80 and verify 02, making 82. Non-repudiation is bit 9, so it needs a
  // second byte, 40.
  const uint32_t access = kAccessNonRepudiation | kAccessSign | kAccessDecrypt;
  ASSERT_EQ(CProfilePkcs15::KeyUsageFlags(access, true, usage), 2u);
  EXPECT_EQ(Hex({usage, 2}), "6040");
  ASSERT_EQ(CProfilePkcs15::KeyUsageFlags(access, false, usage), 2u);
  EXPECT_EQ(Hex({usage, 2}), "8240");
  // Sign 20 and unwrap 04 fit in the first byte, so the returned length is 1 and only that byte is
  // compared.
  EXPECT_EQ(CProfilePkcs15::KeyUsageFlags(kAccessSign | kAccessUnwrap, true, usage), 1u);
  EXPECT_EQ(usage[0], 0x24);
  EXPECT_EQ(CProfilePkcs15::ObjectFlags(kAccessPrivate | kAccessModifiable), 0xC0);
  EXPECT_EQ(CProfilePkcs15::ObjectFlags(kAccessModifiable), 0x40);
  // Sensitive 80, always sensitive 20, never extractable 10 and local 08 add up to B8. Extractable
  // has the remaining bit, 40.
  EXPECT_EQ(CProfilePkcs15::KeyAccessFlags(kAccessSensitive | kAccessAlwaysSensitive | kAccessNeverExtractable |
                                           kAccessLocal),
            0xB8);
  EXPECT_EQ(CProfilePkcs15::KeyAccessFlags(kAccessExtractable), 0x40);
}

}  // namespace
