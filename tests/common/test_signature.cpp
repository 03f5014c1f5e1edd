// The signature slot scanner and the verifier on files built for each case:
// where the marker may lie, what the digest leaves out, what is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/base/trace.h"
#include "common/signature/signature.h"
#include "tests/support/support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The run of 'S' is exactly kSignatureMarkerRun long and the colon closes it. One more letter in
// front makes it a different text to the scanner, as the nine-letter case shows.
Bytes Marker() {
  Bytes m(kSignatureMarkerRun, 'S');
  m.push_back(':');
  return m;
}

// size bytes of filler (never 'S' or ':') with the slot at offset.
Bytes FileWithSlot(size_t size, size_t offset, uint8_t signatureByte = 0xA5) {
  Bytes data(size);
  // i % 17 keeps the filler between 'a' and 'q', so the one marker in the file is the one copied
  // in below.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>('a' + i % 17);
  Bytes m = Marker();
  std::memcpy(&data[offset], m.data(), m.size());
  std::memset(&data[offset + m.size()], signatureByte, kSignatureLength);
  return data;
}

// Computes the expected digest independently, by feeding SHA-1 the bytes before the gap and then
// those after it. from + length must not exceed data.size(), or the unsigned subtraction for the
// second piece wraps.
Bytes DigestWithout(const Bytes& data, size_t from, size_t length) {
  Sha1Context sha;
  Sha1Init(&sha);
  Sha1Update(&sha, data.data(), from);
  Sha1Update(&sha, data.data() + from + length, data.size() - from - length);
  Bytes digest(kSha1DigestLength);
  Sha1Final(&sha, digest.data());
  return digest;
}

// The name is fixed, so a second call in the same tree replaces the earlier file.
std::string Write(testsupport::TempTree& tree, const Bytes& data) {
  std::string path = tree.Path("lib.so");
  testsupport::WriteFile(path, std::string(data.begin(), data.end()));
  return path;
}

struct SlotCase {
  size_t size;
  size_t offset;
  bool found;
};

TEST(SignatureTest, TheScannerFindsTheSlotInsideABlockAndHashesAroundItsSignature) {
  // The marker is 9 bytes long. At kSignatureBlock - 16 it ends 7 bytes before the block does, so
  // 7 signature bytes lie in this block and the rest in the next. At kSignatureBlock - 4 the
  // marker itself is split after 4 bytes, which the scanner does not join up.
  const SlotCase cases[] = {
      {4096, 0, true},
      {4096, 1003, true},                              // any offset, not only multiples of 8
      {200000, kSignatureBlock - 16, true},            // signature bytes run into the next block
      {200000, kSignatureBlock - 9, true},             // marker ends the block exactly
      {200000, kSignatureBlock - 4, false},            // marker straddles: not found
      {200000, 2 * kSignatureBlock + 77, true},        // a later block
      {kSignatureBlock + 137, kSignatureBlock, true},  // the file ends with the slot
      {1000, 1000 - kSignedFileSlotSize + 1, false},   // the file ends inside the signature
  };
  for (const SlotCase& c : cases) {
    testsupport::TempTree tree;
    Bytes data(c.size);
    if (c.offset + kSignedFileSlotSize <= c.size) {
      data = FileWithSlot(c.size, c.offset);
    } else {
      // FileWithSlot writes a whole slot without a bounds check, so the file is built longer and
      // then cut. For size 1000 the slot would end at byte 1001: the marker survives and the
      // signature lacks its last byte.
      data = FileWithSlot(c.size + kSignedFileSlotSize, c.offset);
      data.resize(c.size);
    }
    std::string path = Write(tree, data);
    uint8_t digest[kSha1DigestLength];
    uint8_t signature[kSignatureLength] = {};
    uint64_t offset = 0;
    CK_RV rv = SignatureReadFile(path.c_str(), digest, signature, sizeof signature, &offset);
    ASSERT_EQ(rv, c.found ? CKR_OK : kSignatureInvalid) << c.size << " " << c.offset;
    if (!c.found) continue;
    // The reported offset is that of the first signature byte, not of the marker. The digest
    // therefore includes the marker and skips the signature alone.
    EXPECT_EQ(offset, c.offset + kSignatureMarkerLength);
    EXPECT_EQ(Bytes(digest, digest + sizeof digest), DigestWithout(data, offset, kSignatureLength));
    EXPECT_EQ(Bytes(signature, signature + sizeof signature), Bytes(kSignatureLength, 0xA5));
  }
}

TEST(SignatureTest, NineLettersOrNoMarkerMeanNoSlotAndOnlyTheFirstMarkerCounts) {
  testsupport::TempTree tree;
  Bytes nine = FileWithSlot(4096, 100);
  // Slot at 100, extra letter at 99: the run is now one too long, and its last letters must not be
  // taken for a marker.
  nine[99] = 'S';
  uint8_t digest[kSha1DigestLength], signature[kSignatureLength];
  EXPECT_EQ(SignatureReadFile(Write(tree, nine).c_str(), digest, signature, sizeof signature, nullptr),
            kSignatureInvalid);
  Bytes two = FileWithSlot(4096, 100);
  Bytes m = Marker();
  std::memcpy(&two[1000], m.data(), m.size());
  uint64_t offset = 0;
  EXPECT_EQ(SignatureReadFile(Write(tree, two).c_str(), digest, signature, sizeof signature, &offset),
            CKR_OK);
  EXPECT_EQ(offset, 100 + kSignatureMarkerLength);
  size_t first = 0;
  // The count reports both markers although reading stops at the first, so a caller can tell an
  // ambiguous file from a plain one.
  EXPECT_EQ(SignatureCountMarkers(two.data(), two.size(), &first), 2u);
  EXPECT_EQ(first, 100u);
  EXPECT_EQ(SignatureCountMarkers(nine.data(), nine.size(), &first), 0u);
}

TEST(SignatureTest, TheUnsignedSlotIsRefusedWithItsTraceLine) {
  testsupport::TempTree tree;
  std::string trace = tree.Path("trace.txt");
  TraceSetFile(trace.c_str());
  constexpr SignedFileSlotBytes slot = SignatureUnsignedSlot();
  Bytes data = FileWithSlot(8192, 512);
  // Overwrites both the marker and the 0xA5 signature bytes with the unsigned slot, whose
  // signature part starts with 0x00 and ends with 0xFF.
  std::memcpy(&data[512], slot.bytes, sizeof slot.bytes);
  std::string path = Write(tree, data);
  EXPECT_EQ(SignatureVerifyFile(path.c_str()), kSignatureInvalid);
  // A file that cannot be opened gives the same code as a bad signature; the trace line is what
  // tells them apart.
  EXPECT_EQ(SignatureVerifyFile(tree.Path("missing.so").c_str()), kSignatureInvalid);
  // The trace setting outlives this test, so it is switched off before the temporary tree goes
  // away.
  TraceSetFile(nullptr);
  std::string text = testsupport::ReadFile(trace);
  EXPECT_NE(text.find("Signature - Signature not valid for '" + path + "'"), std::string::npos);
  EXPECT_NE(text.find("Signature - Failed to open '" + tree.Path("missing.so") + "'"), std::string::npos);
  EXPECT_EQ(slot.bytes[kSignatureMarkerLength], 0x00);
  EXPECT_EQ(slot.bytes[kSignedFileSlotSize - 1], 0xFF);
}

TEST(SignatureTest, AnOversizedModulusOrNoPathIsNoLibrary) {
  // One byte over the limit, with the top bit set, so the length cannot be explained away by
  // leading zeros.
  uint8_t modulus[kSignatureModulusLimit + 1] = {0x80};
  uint8_t exponent[] = {1, 0, 1};
  EXPECT_EQ(SignatureVerifyWithKey(modulus, sizeof modulus, exponent, 3, "/x"), CKR_GENERAL_ERROR);
  EXPECT_EQ(SignatureVerifyWithKey(modulus, 128, exponent, 3, nullptr), CKR_GENERAL_ERROR);
  EXPECT_EQ(SignatureKeyCount(), 3u);
  EXPECT_EQ(SignatureKeyAt(0)->modulusLength, kSignatureLength);
  // With three keys the valid indexes are 0 to 2, and the first index past them gives null instead
  // of reading on.
  EXPECT_EQ(SignatureKeyAt(3), nullptr);
}

}  // namespace
