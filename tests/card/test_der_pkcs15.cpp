// The PKCS #15 codec against an independent one (asn1crypto in
// tests/card/pkcs15_oracle.py) and the card bench's image, and the edge
// cases of its records: defaults, optional fields, bounds, capacities.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>

#include "p11/card/der_pkcs15.h"
#include "tests/card/pkcs15_describe.h"
#include "tests/common/crypto_oracle.h"

using pkcs15test::Bytes;
using pkcs15test::Describe;
using pkcs15test::Hex;
using pkcs15test::Reencode;

namespace {

// Checks the DER decoders and encoders for PKCS #15 records in two ways. The round-trip tests run
// the Python script, which prints one line per structure with its kind, DER in hex and fields as
// text; Describe must give the same text from the same bytes, and what Reencode writes goes back
// to the script. The other tests feed short hand-made hex strings to single functions and check
// the result code, the decoded fields or the exact bytes written. Encoders take the buffer's
// capacity in the length argument and return the bytes written in it, so the tests set it again
// before reusing a buffer.
const std::string kOracle = VRN_SOURCE_DIR "/tests/card/pkcs15_oracle.py";
const std::string kImage = VRN_SOURCE_DIR "/tests/sim/cards/setcos441.json";

struct Line {
  std::string kind;
  std::string hex;
  std::string fields;
};

// Each output line splits into a kind, a hex string and the rest, which may itself hold spaces.
// That is why the first two are read as words and the fields with getline.
std::vector<Line> OracleLines(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/python3", kOracle};
  argv.insert(argv.end(), args.begin(), args.end());
  std::istringstream text(oracle::Run(argv));
  std::vector<Line> lines;
  for (std::string line; std::getline(text, line);) {
    std::istringstream words(line);
    Line l;
    words >> l.kind >> l.hex;
    std::getline(words, l.fields);
    // Reading a word stops before the blank that follows it, so that blank would otherwise lead
    // the fields and break the comparison with Describe.
    if (!l.fields.empty() && l.fields[0] == ' ') l.fields.erase(0, 1);
    lines.push_back(l);
  }
  return lines;
}

std::string HexOf(const std::vector<uint8_t>& bytes) { return Hex(DerValue{bytes.data(), bytes.size()}); }

TEST(DerPkcs15RoundTrip, StructuresBuiltByAsn1cryptoDecodeFieldByField) {
  std::vector<Line> lines = OracleLines({"samples"});
  // Guards the loop below, which would pass without checking anything if the script printed no
  // lines.
  ASSERT_GE(lines.size(), 14u);
  for (const Line& line : lines) EXPECT_EQ(Describe(line.kind, Bytes(line.hex)), line.fields) << line.kind;
}

TEST(DerPkcs15RoundTrip, TheBenchImageDecodesFieldByField) {
  std::vector<Line> lines = OracleLines({"image", kImage});
  // ODF, TokenInfo, EF(DIR), PrKDF, CDF, AODF.
  ASSERT_EQ(lines.size(), 6u);
  for (const Line& line : lines) EXPECT_EQ(Describe(line.kind, Bytes(line.hex)), line.fields) << line.kind;
}

// Our encoder's output read by asn1crypto gives the fields it was made of,
// and the bytes equal asn1crypto's own wherever DER leaves one form.
TEST(DerPkcs15RoundTrip, OurEncodingsDecodeInAsn1cryptoAndEqualItsBytes) {
  std::vector<Line> lines = OracleLines({"samples"});
  std::vector<Line> image = OracleLines({"image", kImage});
  lines.insert(lines.end(), image.begin(), image.end());
  std::string input;
  // Points into `lines`, which therefore must not grow once this is being filled; the image lines
  // are inserted before. Kinds that are skipped get no entry, so the order here matches the
  // script's answers one to one.
  std::vector<const Line*> encoded;
  std::vector<std::string> ours;
  for (const Line& line : lines) {
    std::vector<uint8_t> again = Reencode(line.kind, Bytes(line.hex));
    if (line.kind == "aodf" || line.kind == "odf" || line.kind == "dir") {
      EXPECT_TRUE(again.empty());  // read-only structures
      continue;
    }
    ASSERT_FALSE(again.empty()) << line.kind << " " << line.hex;
    // asn1crypto writes TRUE as FF where we keep 01 01 01; a last update is
    // never written; keys always get their subclass attributes.
    bool sameForm = line.fields.find("authority=1") == std::string::npos &&
                    line.hex.find("a511") == std::string::npos &&
                    !(line.kind == "pukdf" && line.fields.find("subject=") == std::string::npos);
    if (sameForm) {
      EXPECT_EQ(HexOf(again), line.hex) << line.kind;
    }
    input += line.kind + " " + HexOf(again) + "\n";
    encoded.push_back(&line);
  }
  // One run of the script decodes all entries, one line of input giving one line of output. A
  // missing answer stops the test, as later lines could no longer be matched.
  std::istringstream decoded(oracle::Run({"/usr/bin/python3", kOracle, "decode"}, input));
  for (const Line* line : encoded) {
    std::string fields;
    ASSERT_TRUE(std::getline(decoded, fields)) << line->kind;
    EXPECT_EQ(fields, line->fields) << line->kind;
  }
}

// Encoding helpers and their callers' capacities.
std::string Encoded(DerResult (*encode)(const Pkcs15Path&, uint8_t*, size_t*), const Pkcs15Path& path) {
  uint8_t out[64];
  size_t length = sizeof(out);
  if (encode(path, out, &length) != kDerOk) return "failed";
  return Hex(DerValue{out, length});
}

const uint8_t kFid[] = {0x3F, 0x00, 0x50, 0x15};

// The path alone is 04 04 plus four bytes, so the sequence holds 6 bytes. An index of 16 adds 02
// 01 10, and the length that was not set is written as 80 01 00, giving 12 bytes (0c).
TEST(DerPkcs15Path, IndexWithoutLengthIsWrittenWithBothAndNeitherWithNone) {
  Pkcs15Path path;
  path.efidPath = {kFid, sizeof(kFid)};
  EXPECT_EQ(Encoded(DerPkcs15EncodePath, path), "300604043f005015");
  path.index = {16, 1};
  EXPECT_EQ(Encoded(DerPkcs15EncodePath, path), "300c04043f005015020110800100");
  // 0x80 has its top bit set and would read as negative in one byte, so it is written as 00 80.
  // The sequence grows by one byte to 13 (0d).
  path.length = {0x80, 1};
  EXPECT_EQ(Encoded(DerPkcs15EncodePath, path), "300d04043f00501502011080020080");
}

// The first input has an INTEGER where the path's OCTET STRING must stand. The second has a path
// of one byte and then an index that claims six bytes, which is refused rather than cut down.
TEST(DerPkcs15Path, AMissingValueIsAWrongTagAndABigIndexBadEncoding) {
  Pkcs15Path path;
  std::vector<uint8_t> noValue = Bytes("3003020101");
  EXPECT_EQ(DerPkcs15DecodePath(&path, noValue.data(), noValue.size()), kDerWrongTag);
  std::vector<uint8_t> bigIndex = Bytes("300b040150020601020304050607");
  EXPECT_EQ(DerPkcs15DecodePath(&path, bigIndex.data(), bigIndex.size()), kDerBadEncoding);
}

TEST(DerPkcs15BitString, FlagsKeepTheirBytesAndAreWrittenAsValidDer) {
  std::vector<uint8_t> flags = Bytes("03020780");
  DerValue bits;
  // Skips the tag and length, as the function takes the content only: 07 for the unused bits, then
  // 80. The value it gives no longer has the count byte.
  DerBitStringValue(flags.data() + 2, flags.size() - 2, &bits);
  EXPECT_EQ(Hex(bits), "80");
  // The count of unused bits comes from the lowest set bit of the last byte that is not zero. 06
  // is 00000110, so one bit is unused and the result is 03 02 01 06; 40 is 01000000 and leaves
  // six. With no bit set, only a count of 0 is written.
  struct Case {
    const char* bits;
    const char* encoded;
  } cases[] = {
      {"80", "03020780"},     {"", "030100"},     {"00", "030100"},  // never the invalid 8 unused bits
      {"0600", "03020106"},                                          // trailing zero bytes carry no flag
      {"ff01", "030300ff01"}, {"40", "03020640"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> in = Bytes(c.bits);
    uint8_t out[16];
    size_t length = sizeof(out);
    ASSERT_EQ(DerEncodeBitString(kDerBitString, {in.data(), in.size()}, out, &length), kDerOk);
    EXPECT_EQ(Hex(DerValue{out, length}), c.encoded) << c.bits;
  }
}

// The input is the content of the attributes without their sequence head: a BIT STRING with a
// count of 8 and one byte 00, then the auth id aa. DER allows counts up to 7, yet the decoder must
// take this and go on to the id.
TEST(DerPkcs15BitString, EightUnusedBitsWrittenByOthersStillDecode) {
  Pkcs15CommonObjectAttributes common;
  std::vector<uint8_t> attributes = Bytes("030208000401aa");
  ASSERT_EQ(DerPkcs15DecodeCommonObjectAttributes(&common, attributes.data(), attributes.size()), kDerOk);
  EXPECT_EQ(Hex(common.flags), "00");
  EXPECT_EQ(Hex(common.authId), "aa");
}

// The encoder accepts a value in either form. The first input already begins with the OID tag 06
// and a fitting length, so it is copied; the second is bare content and gets 06 03 in front. Both
// give the same 5 bytes, so a capacity of 2 is too small.
TEST(DerPkcs15RawValue, AWholeTlvIsCopiedAndContentGetsItsHead) {
  std::vector<uint8_t> tlv = Bytes("06032a8648");
  std::vector<uint8_t> content = Bytes("2a8648");
  uint8_t out[8];
  size_t length = sizeof(out);
  ASSERT_EQ(DerEncodeRawValue(kDerOid, {tlv.data(), tlv.size()}, out, &length), kDerOk);
  EXPECT_EQ(Hex(DerValue{out, length}), "06032a8648");
  length = sizeof(out);
  ASSERT_EQ(DerEncodeRawValue(kDerOid, {content.data(), content.size()}, out, &length), kDerOk);
  EXPECT_EQ(Hex(DerValue{out, length}), "06032a8648");
  length = 2;
  EXPECT_EQ(DerEncodeRawValue(kDerOid, {content.data(), content.size()}, out, &length), kDerBufferTooSmall);
}

// A key with the given CommonKeyAttributes content around it.
std::vector<uint8_t> KeyEntry(const std::string& keyAttributes) {
  std::string type =
      "a10b30093004040241010201"
      "40";
  std::string key =
      "30" + oracle::Hex(std::string(1, static_cast<char>(keyAttributes.size() / 2))) + keyAttributes;
  std::string body = "3000" + key + type;
  return Bytes("30" + oracle::Hex(std::string(1, static_cast<char>(body.size() / 2))) + body);
}

std::string EncodeKey(const Pkcs15PrivateKey& key) {
  uint8_t out[512];
  size_t length = sizeof(out);
  if (DerPkcs15EncodePrivateKey(key, out, &length) != kDerOk) return "failed";
  return Hex(DerValue{out, length});
}

// The entry has no native field, yet after decoding it counts as present with the value 1. DER
// leaves a default out, so encoding it again gives no BOOLEAN; set to 0 it appears as 01 01 00,
// and the key attributes grow to 3 + 4 + 3 = 10 bytes (0a).
TEST(DerPkcs15Keys, NativeDefaultsToTrueAndOnlyFalseIsWritten) {
  std::vector<uint8_t> entry = KeyEntry("04014503020640");
  Pkcs15PrivateKey key;
  ASSERT_EQ(DerPkcs15DecodePrivateKey(&key, entry.data(), entry.size()), kDerOk);
  EXPECT_EQ(key.type, kPkcs15KeyRsa);
  EXPECT_EQ(key.key.native.value, 1u);
  EXPECT_EQ(key.key.native.present, 1u);
  EXPECT_EQ(key.rsa.modulusLength.value, 0x40u);
  std::string encoded = EncodeKey(key);
  EXPECT_EQ(encoded.find("010100"), std::string::npos);
  key.key.native.value = 0;
  EXPECT_NE(EncodeKey(key).find("300a040145030206400101"
                                "00"),
            std::string::npos);
}

TEST(DerPkcs15Keys, StartAndEndDatesAreWrittenEachOnItsOwn) {
  Pkcs15PrivateKey key;
  // Tag 18 carries the start date and context tag 80 the end date. The decoder keeps the raw
  // bytes, and three of them are enough here, so they are not parsed as a full time.
  std::vector<uint8_t> entry = KeyEntry(
      "04014503020640"
      "1803323031"
      "8003323035");
  ASSERT_EQ(DerPkcs15DecodePrivateKey(&key, entry.data(), entry.size()), kDerOk);
  EXPECT_EQ(Hex(key.key.startDate), "323031");
  EXPECT_EQ(Hex(key.key.endDate), "323035");
  Pkcs15PrivateKey onlyStart = key;
  // An empty value means the field is absent. Each date has its own tag, so either can be left out
  // without changing how the other is written.
  onlyStart.key.endDate = {};
  std::string start = EncodeKey(onlyStart);
  EXPECT_NE(start.find("1803323031"), std::string::npos);
  EXPECT_EQ(start.find("8003"), std::string::npos);
  Pkcs15PrivateKey onlyEnd = key;
  onlyEnd.key.startDate = {};
  std::string end = EncodeKey(onlyEnd);
  EXPECT_EQ(end.find("1803"), std::string::npos);
  EXPECT_NE(end.find("8003323035"), std::string::npos);
}

// The id may be left out and the key still decodes, but the usage flags are required. The same
// record is used for both calls, and after the failure its type reads 0.
TEST(DerPkcs15Keys, AMissingIdIsTracedAndMissingUsageFails) {
  Pkcs15PrivateKey key;
  std::vector<uint8_t> noId = KeyEntry("03020640");
  EXPECT_EQ(DerPkcs15DecodePrivateKey(&key, noId.data(), noId.size()), kDerOk);
  std::vector<uint8_t> noUsage = KeyEntry("040145");
  EXPECT_EQ(DerPkcs15DecodePrivateKey(&key, noUsage.data(), noUsage.size()), kDerWrongTag);
  EXPECT_EQ(key.type, 0u);
}

// A dropped key succeeds with a length of 0, so a caller that joins entries adds nothing for it.
// That call leaves 0 in `length`, and the capacity must be set again before the next one.
TEST(DerPkcs15Keys, DroppedKeysWriteNothingAndOtherTypesAreNotSupported) {
  Pkcs15PrivateKey key;
  key.type = kPkcs15KeyDropped;
  uint8_t out[8];
  size_t length = sizeof(out);
  EXPECT_EQ(DerPkcs15EncodePrivateKey(key, out, &length), kDerOk);
  EXPECT_EQ(length, 0u);
  key.type = 5;
  length = sizeof(out);
  EXPECT_EQ(DerPkcs15EncodePrivateKey(key, out, &length), kDerNotSupported);
  Pkcs15SecretKey secret;
  EXPECT_EQ(DerPkcs15EncodeSecretKey(secret, out, &length), kDerNotSupported);
}

TEST(DerPkcs15Entries, AnExtraElementAfterTheTypeAttributesIsIgnored) {
  std::vector<uint8_t> entry = KeyEntry("04014503020640");
  entry.push_back(0x05);
  entry.push_back(0x00);
  // The added NULL must lie inside the entry, so the outer length grows by its two bytes, from
  // 0x18 to 0x1a. Without this it would be data after the entry and the test would check something
  // else.
  entry[1] += 2;
  Pkcs15PrivateKey key;
  EXPECT_EQ(DerPkcs15DecodePrivateKey(&key, entry.data(), entry.size()), kDerOk);
  EXPECT_EQ(Hex(key.key.iD), "45");
}

// An entry with an unknown outer tag is reported as not supported, unlike a wrong tag inside a
// known entry. The certificate's type is set to dropped, which keeps it apart from a decoded one.
TEST(DerPkcs15Entries, EntriesThatAreNoSequenceAreNotSupported) {
  std::vector<uint8_t> entry = Bytes("a0030401aa");
  Pkcs15PrivateKey key;
  EXPECT_EQ(DerPkcs15DecodePrivateKey(&key, entry.data(), entry.size()), kDerNotSupported);
  Pkcs15Certificate cert;
  EXPECT_EQ(DerPkcs15DecodeCertificate(&cert, entry.data(), entry.size()), kDerNotSupported);
  EXPECT_EQ(cert.type, kPkcs15CertificateDropped);
  Pkcs15DataObject data;
  std::vector<uint8_t> unknown = Bytes("a2023000");
  EXPECT_EQ(DerPkcs15DecodeDataObject(&data, unknown.data(), unknown.size()), kDerNotSupported);
  // A0 passes the secret key's first test and then has no common attributes.
  Pkcs15SecretKey secret;
  std::vector<uint8_t> tagged = Bytes("3004a0023000");
  EXPECT_EQ(DerPkcs15DecodeSecretKey(&secret, tagged.data(), tagged.size()), kDerWrongTag);
  EXPECT_EQ(secret.type, kPkcs15SecretFailed);
}

// The expected bytes hold empty common attributes (30 00), certificate attributes with an empty id
// (30 02 04 00), and 16 bytes of type attributes. There the path is followed directly by the
// issuer under tag a0, with nothing standing in for the missing subject. The total is 2 + 4 + 16 =
// 22 bytes (16).
TEST(DerPkcs15Certificates, AnIssuerWithoutSubjectIsWritten) {
  Pkcs15Certificate cert;
  cert.type = kPkcs15CertificateX509;
  const uint8_t issuer[] = {0x30, 0x00};
  cert.x509.issuer = {issuer, sizeof(issuer)};
  cert.x509.value.path.efidPath = {kFid, sizeof(kFid)};
  uint8_t out[64];
  size_t length = sizeof(out);
  ASSERT_EQ(DerPkcs15EncodeCertificate(cert, out, &length), kDerOk);
  EXPECT_EQ(Hex(DerValue{out, length}),
            "301630003002"
            "0400"
            "a10e300c300604043f005015a0023000");
}

// The OID is given with its head and turned into text before encoding. 2a is 1.2, and 85 70 is 5 *
// 128 + 112 = 752, then 22 and 01 give 34 and 1.
TEST(DerPkcs15DataObjects, AnOidObjectComesBackWithItsOidAndPath) {
  std::vector<uint8_t> oid = Bytes("06052a85702201");
  Pkcs15DataObject object;
  object.type = kPkcs15DataOid;
  DerGetOidText(oid.data(), oid.size(), &object.oidDo.id);
  object.oidDo.value.path.efidPath = {kFid, sizeof(kFid)};
  uint8_t out[64];
  size_t length = sizeof(out);
  ASSERT_EQ(DerPkcs15EncodeDataObject(object, out, &length), kDerOk);
  Pkcs15DataObject back;
  ASSERT_EQ(DerPkcs15DecodeDataObject(&back, out, length), kDerOk);
  EXPECT_EQ(back.type, kPkcs15DataOid);
  EXPECT_STREQ(back.oidDo.id.text, "1.2.752.34.1");
  EXPECT_EQ(Hex(back.oidDo.value.path.efidPath), "3f005015");
}

// The record has a label but no application name. The bytes of "Cnt", 43 6e 74, must come back as
// the application name after decoding.
TEST(DerPkcs15DataObjects, AnObjectWithoutApplicationIsWrittenWithItsLabelAsName) {
  const uint8_t label[] = {'C', 'n', 't'};
  Pkcs15DataObject object;
  object.type = kPkcs15DataOpaque;
  object.common.label = {label, sizeof(label)};
  object.value.path.efidPath = {kFid, sizeof(kFid)};
  uint8_t out[64];
  size_t length = sizeof(out);
  ASSERT_EQ(DerPkcs15EncodeDataObject(object, out, &length), kDerOk);
  Pkcs15DataObject back;
  ASSERT_EQ(DerPkcs15DecodeDataObject(&back, out, length), kDerOk);
  EXPECT_EQ(Hex(back.data.applicationName), "436e74");
  object.type = kPkcs15DataDropped;
  length = sizeof(out);
  EXPECT_EQ(DerPkcs15EncodeDataObject(object, out, &length), kDerOk);
  EXPECT_EQ(length, 0u);
}

// Each entry is 8 bytes: class tag a4 around a path to file 4403.
std::string OdfOf(int entries) {
  std::string hex;
  for (int i = 0; i < entries; ++i) hex += "a406300404024403";
  return hex;
}

// The record has room for 64 entries; the other six are left out and the result is still success.
// A tail of 00 or ff bytes, as in the unused end of a card file, ends the walk without an error
// and is not counted.
TEST(DerPkcs15Odf, SeventyEntriesGiveSixtyFourAndPaddingEndsTheFile) {
  auto odf = std::make_unique<Pkcs15Odf>();
  std::vector<uint8_t> many = Bytes(OdfOf(70));
  ASSERT_EQ(DerPkcs15DecodeOdf(odf.get(), many.data(), many.size()), kDerOk);
  EXPECT_EQ(odf->count, 64u);
  for (const char* tail : {"0000", "ffff"}) {
    odf = std::make_unique<Pkcs15Odf>();
    std::vector<uint8_t> padded = Bytes(OdfOf(2) + tail);
    ASSERT_EQ(DerPkcs15DecodeOdf(odf.get(), padded.data(), padded.size()), kDerOk);
    EXPECT_EQ(odf->count, 2u);
  }
}

// Every case starts with two valid entries, so a count of 2 shows that what was read before the
// error stays usable although the call fails. In the last case the tag a4 claims 10 bytes and only
// 2 follow.
TEST(DerPkcs15Odf, ABadEntryStopsTheWalkAndKeepsTheEntriesBefore) {
  struct Case {
    std::string hex;
    DerResult result;
  } cases[] = {
      {OdfOf(2) + "a4020400", kDerWrongTag},          // content of 2 bytes
      {OdfOf(2) + "a403050100", kDerWrongTag},        // neither path nor objects
      {OdfOf(2) + "a906300404024403", kDerWrongTag},  // no such class
      {OdfOf(2) + "a40a3004", kDerBadEncoding},       // length beyond the data
  };
  for (const Case& c : cases) {
    auto odf = std::make_unique<Pkcs15Odf>();
    std::vector<uint8_t> bytes = Bytes(c.hex);
    EXPECT_EQ(DerPkcs15DecodeOdf(odf.get(), bytes.data(), bytes.size()), c.result) << c.hex;
    EXPECT_EQ(odf->count, 2u) << c.hex;
  }
  auto odf = std::make_unique<Pkcs15Odf>();
  // Here the objects stand in the ODF itself instead of a path to them. Choice 1 marks this form,
  // and the value keeps its a0 head.
  std::vector<uint8_t> objects = Bytes("a005a0033001ff");
  ASSERT_EQ(DerPkcs15DecodeOdf(odf.get(), objects.data(), objects.size()), kDerOk);
  EXPECT_EQ(odf->entries[0].choice, 1u);
  EXPECT_EQ(Hex(odf->entries[0].objects), "a0033001ff");
}

// The time is kept with its own tag and length, so its 15 characters give a length of 17. Written
// again, the record holds only version, serial number and flags, 3 bytes each, which gives 30 09.
TEST(DerPkcs15TokenInfo, LastUpdateIsReadAndNeverWritten) {
  std::vector<uint8_t> info = Bytes(
      "301c020100040112030100a51118"
      "0f32303235313232343130313031305a");
  Pkcs15TokenInfo record;
  ASSERT_EQ(DerPkcs15DecodeTokenInfo(&record, info.data(), info.size()), kDerOk);
  EXPECT_EQ(record.lastUpdate.present, 1u);
  EXPECT_EQ(record.lastUpdate.choice, 0u);
  EXPECT_EQ(record.lastUpdate.generalizedTime.length, 17u);
  uint8_t out[64];
  size_t length = sizeof(out);
  ASSERT_EQ(DerPkcs15EncodeTokenInfo(record, out, &length), kDerOk);
  EXPECT_EQ(Hex(DerValue{out, length}), "3009020100040112030100");
}

// Version, serial number and flags are required in this order, so leaving one out puts another
// tag, or the end of the data, in its place and gives a wrong tag. A lone 30 without a length, or
// a version too long for its integer, is a bad encoding instead.
TEST(DerPkcs15TokenInfo, RequiredFieldsAndTopHead) {
  struct Case {
    const char* hex;
    DerResult result;
  } cases[] = {
      {"30", kDerBadEncoding},
      {"3006040112030100", kDerWrongTag},                // no version
      {"3006020100030100", kDerWrongTag},                // no serial number
      {"3006020100040112", kDerWrongTag},                // no flags
      {"300a02050102030405040112", kDerBadEncoding},     // version of five bytes
      {"300b020100040112030100a500", kDerWrongTag},      // last update too short
      {"300d020100040112030100a5020500", kDerWrongTag},  // last update neither time nor reference
  };
  for (const Case& c : cases) {
    Pkcs15TokenInfo record;
    std::vector<uint8_t> bytes = Bytes(c.hex);
    EXPECT_EQ(DerPkcs15DecodeTokenInfo(&record, bytes.data(), bytes.size()), c.result) << c.hex;
  }
}

TEST(DerPkcs15Dir, ARecordWithDdoGivesItsPaths) {
  std::vector<uint8_t> record = Bytes(
      "61314f0ca000000063504b43532d31355003503135"
      "51043f005015"
      "731306052b06010203"
      "300404025031"
      "a00404025032");
  // The length in the hex text is only a placeholder. The parts add up to 14 + 5 + 6 + 21 = 46
  // bytes, so 0x2e is written here.
  record[1] = static_cast<uint8_t>(record.size() - 2);
  Pkcs15DirRecord dir;
  ASSERT_EQ(DerPkcs15DecodeDirRecord(&dir, record.data(), record.size()), kDerOk);
  EXPECT_EQ(Hex(dir.aid), "a000000063504b43532d3135");
  EXPECT_EQ(dir.ddoPresent, 1u);
  EXPECT_STREQ(dir.ddo.oid.text, "1.3.6.1.2.3");
  EXPECT_EQ(Hex(dir.ddo.odfPath.efidPath), "5031");
  EXPECT_EQ(Hex(dir.ddo.tokenInfoPath.efidPath), "5032");
  Pkcs15DirRecord shortRecord;
  // With a size of 1 only the tag is visible and no length can be read.
  EXPECT_EQ(DerPkcs15DecodeDirRecord(&shortRecord, record.data(), 1), kDerBadEncoding);
  // The 73 template starts with a path where its OID must stand. The template is optional, but
  // once it is there the OID is required.
  std::vector<uint8_t> noOid = Bytes("61087306300404025031");
  Pkcs15DirRecord bad;
  EXPECT_EQ(DerPkcs15DecodeDirRecord(&bad, noOid.data(), noOid.size()), kDerWrongTag);
}

// Each rule is an access mode and an auth id. The ninth rule is left out and the call still
// succeeds, unlike the ninth member of an `and` in the next test.
TEST(DerPkcs15Rules, NineRulesGiveEightAndConditionsNestThreeLevels) {
  std::string rule = "30070302078004010a";
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += rule;
  auto rules = std::make_unique<Pkcs15AccessControlRules>();
  std::vector<uint8_t> bytes = Bytes(nine);
  ASSERT_EQ(DerPkcs15DecodeAccessControlRules(rules.get(), bytes.data(), bytes.size()), kDerOk);
  EXPECT_EQ(rules->count, 8u);

  // not { and { authId 01, authId 02 } } in both tag forms of `not`.
  for (const char* notTag : {"80", "a0"}) {
    std::vector<uint8_t> condition = Bytes(std::string(notTag) + "08a106040101040102");
    auto record = std::make_unique<Pkcs15SecurityCondition>();
    ASSERT_EQ(DerPkcs15DecodeSecurityCondition(record.get(), condition.data(), condition.size()), kDerOk);
    EXPECT_EQ(record->kind, kPkcs15ConditionNot);
    EXPECT_EQ(record->conditions[0].kind, kPkcs15ConditionAnd);
    EXPECT_EQ(record->conditions[0].count, 2u);
    EXPECT_EQ(Hex(record->conditions[0].conditions[1].authId), "02");
  }
  // An auth id may stand on the third level, as in the `not` example above, but neither another
  // `and` nor an `always` may. These fail instead of being cut off at the depth limit.
  struct Case {
    const char* hex;
    DerResult result;
  } cases[] = {
      {"a10aa108a106040101040102", kDerWrongTag},  // and in and in and
      {"a107a1050500040101", kDerWrongTag},        // always on the third level
      {"0c0100", kDerWrongTag},                    // unknown condition
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> condition = Bytes(c.hex);
    auto record = std::make_unique<Pkcs15SecurityCondition>();
    EXPECT_EQ(DerPkcs15DecodeSecurityCondition(record.get(), condition.data(), condition.size()), c.result)
        << c.hex;
  }
}

// Nine members of 3 bytes make 27, so the condition begins a1 1b. Leaving one out would make the
// `and` ask for less than the card states, so exceeding the eight places is an error here.
TEST(DerPkcs15Rules, NineMembersOfAnAndAreBadEncoding) {
  std::string members;
  for (int i = 1; i <= 9; ++i) members += "04010" + std::to_string(i);
  std::vector<uint8_t> condition =
      Bytes("a1" + oracle::Hex(std::string(1, static_cast<char>(members.size() / 2))) + members);
  auto record = std::make_unique<Pkcs15SecurityCondition>();
  EXPECT_EQ(DerPkcs15DecodeSecurityCondition(record.get(), condition.data(), condition.size()),
            kDerBadEncoding);
}

// A new condition whose kind was never set is written as its auth id. Once the kind is `always`,
// the auth id still held in the record is ignored and a NULL (05 00) takes its place. An `or` can
// be decoded but not written.
TEST(DerPkcs15Rules, OnlyAuthIdAndAlwaysAreWritten) {
  Pkcs15AccessControlRule rule;
  const uint8_t mode[] = {0x80};
  const uint8_t auth[] = {0x01};
  rule.accessMode = {mode, 1};
  rule.condition.authId = {auth, 1};
  uint8_t out[32];
  size_t length = sizeof(out);
  ASSERT_EQ(DerPkcs15EncodeAccessControlRule(rule, out, &length), kDerOk);
  EXPECT_EQ(Hex(DerValue{out, length}),
            "3007030207800401"
            "01");
  rule.condition.kind = kPkcs15ConditionAlways;
  length = sizeof(out);
  ASSERT_EQ(DerPkcs15EncodeAccessControlRule(rule, out, &length), kDerOk);
  EXPECT_EQ(Hex(DerValue{out, length}),
            "300603020780"
            "0500");
  rule.condition.kind = kPkcs15ConditionOr;
  length = sizeof(out);
  EXPECT_EQ(DerPkcs15EncodeAccessControlRule(rule, out, &length), kDerFailed);
}

// Every encoder, given one byte less than it needs, fails as "buffer too
// small" and leaves the bytes beyond its capacity alone.
TEST(DerPkcs15Capacity, EveryEncoderShortOfOneByteFailsWithoutWritingPastIt) {
  std::vector<Line> lines = OracleLines({"samples"});
  ASSERT_FALSE(lines.empty());
  for (const Line& line : lines) {
    std::vector<uint8_t> der = Bytes(line.hex);
    std::vector<uint8_t> full = Reencode(line.kind, der);
    // Kinds without an encoder give an empty result and are skipped, so the branches below need no
    // case for them.
    if (full.empty()) continue;
    for (size_t capacity = 0; capacity < full.size(); ++capacity) {
      // The buffer is larger than the capacity the encoder is told, and filled with EE. A write
      // past the limit thus lands in memory the test owns and shows up as a changed byte.
      std::vector<uint8_t> out(full.size() + 16, 0xEE);
      size_t length = capacity;
      // Starts as a different error, so a kind that has an encoder but no branch below fails the
      // check instead of passing unnoticed.
      DerResult result = kDerFailed;
      if (line.kind == "prkdf") {
        Pkcs15PrivateKey r;
        DerPkcs15DecodePrivateKey(&r, der.data(), der.size());
        result = DerPkcs15EncodePrivateKey(r, out.data(), &length);
      } else if (line.kind == "pukdf") {
        Pkcs15PublicKey r;
        DerPkcs15DecodePublicKey(&r, der.data(), der.size());
        result = DerPkcs15EncodePublicKey(r, out.data(), &length);
      } else if (line.kind == "cdf") {
        Pkcs15Certificate r;
        DerPkcs15DecodeCertificate(&r, der.data(), der.size());
        result = DerPkcs15EncodeCertificate(r, out.data(), &length);
      } else if (line.kind == "dodf") {
        Pkcs15DataObject r;
        DerPkcs15DecodeDataObject(&r, der.data(), der.size());
        result = DerPkcs15EncodeDataObject(r, out.data(), &length);
      } else if (line.kind == "tokeninfo") {
        Pkcs15TokenInfo r;
        DerPkcs15DecodeTokenInfo(&r, der.data(), der.size());
        result = DerPkcs15EncodeTokenInfo(r, out.data(), &length);
      } else if (line.kind == "unused") {
        auto r = std::make_unique<Pkcs15UnusedSpace>();
        DerPkcs15DecodeUnusedSpace(r.get(), der.data(), der.size());
        result = DerPkcs15EncodeUnusedSpace(*r, out.data(), &length);
      }
      EXPECT_EQ(result, kDerBufferTooSmall) << line.kind << " capacity " << capacity;
      for (size_t i = capacity; i < out.size(); ++i)
        ASSERT_EQ(out[i], 0xEE) << line.kind << " capacity " << capacity;
    }
  }
}

// A pad character field of no bytes (04 00) must count as absent, not as a pad character of value
// 0.
TEST(DerPkcs15Pin, ThePinAttributesOfTheImageAndAnEmptyPadCharacter) {
  // pinFlags, pinType ascii, min 4, stored 8, pad char of no bytes.
  std::vector<uint8_t> entry = Bytes(
      "3020300030030401"
      "01"
      "a11430120302020c0a0101020104020108"
      "800101"
      "0400");
  // The parts are 2 + 5 + 22 = 29 bytes, so the length is corrected from 0x20 to 0x1d.
  entry[1] = static_cast<uint8_t>(entry.size() - 2);
  Pkcs15AuthObject auth;
  ASSERT_EQ(DerPkcs15DecodeAuthObject(&auth, entry.data(), entry.size()), kDerOk);
  EXPECT_EQ(auth.pin.padCharPresent, 0u);
  EXPECT_EQ(auth.pin.storedLength.value, 8u);
  // Without the pin type (0a) the minimum length follows the flags directly, and its INTEGER tag
  // is wrong at that place. The record is the one filled by the first decode.
  std::vector<uint8_t> noType = Bytes(
      "30153000300304010"
      "1"
      "a10c300a0302020c020104020108");
  noType[1] = static_cast<uint8_t>(noType.size() - 2);
  EXPECT_EQ(DerPkcs15DecodeAuthObject(&auth, noType.data(), noType.size()), kDerWrongTag);
}

}  // namespace
