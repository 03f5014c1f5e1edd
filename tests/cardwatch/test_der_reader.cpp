/*
 * Runs the DER reader over hand-written byte rows, where broken lengths and wrong shapes matter,
 * and over freshly made certificates, where openssl or the requested extension gives the expected
 * answer. The certificate tests write their files into a temporary tree of their own and hand the
 * DER bytes on in memory. Content is compared as lowercase hex text, which also names the failing
 * row in the byte tests.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "cardwatch/der_reader.h"
#include "tests/cardwatch/cardwatch_test_support.h"

namespace {

using cwtest::Bytes;

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

TEST(DerReader, AnIntegersContentIsBoundedByTheValue) {
  struct Case {
    Bytes value;
    const char* content;
  };
  // The byte 0x84 announces four length bytes; they give 4294967295 with one byte left, so the
  // answer is that byte, 07. Five length bytes are refused even though they encode 1 and a content
  // byte follows, and 0x80 gives no length at all.
  const Case cases[] = {
      {{0x02, 0x02, 0x12, 0x34}, "1234"},
      {{0x02, 0x01, 0x00}, "00"},
      {{0x02, 0x00}, ""},
      // Long forms.
      {{0x02, 0x81, 0x03, 0xAA, 0xBB, 0xCC}, "aabbcc"},
      {{0x02, 0x82, 0x00, 0x02, 0x01, 0x02}, "0102"},
      // A length past the value takes what there is, never more.
      {{0x02, 0x05, 0x01, 0x02}, "0102"},
      {{0x02, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x07}, "07"},
      // No length to read.
      {{0x02}, ""},
      {{}, ""},
      {{0x02, 0x81}, ""},
      {{0x02, 0x80, 0x01}, ""},
      {{0x02, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0x09}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(cardwatch::DerIntegerContent(c.value)), c.content) << Hex(c.value);
  }
}

TEST(DerReader, TheSerialContentIsWhatOpensslPrints) {
  testsupport::TempTree tree;
  for (const char* serial : {"0x1234", "0x0123", "0x7fffffffffffffffffffffffffff", "5"}) {
    const Bytes der = cwtest::MakeCertificate(tree.root(), "s", "", serial);
    // The serial's INTEGER as a module gives it: the TLV inside the TBS.
    cardwatch::DerTlv certificate, tbs, first, second;
    ASSERT_TRUE(cardwatch::DerRead(der, &certificate));
    ASSERT_TRUE(cardwatch::DerRead(certificate.content, &tbs));
    ASSERT_TRUE(cardwatch::DerRead(tbs.content, &first));
    // first.size has to span the tag and length bytes as well as the content, since it is used as
    // the offset of the next element. The first element of the TBS is the version, so the second
    // is the serial.
    ASSERT_TRUE(cardwatch::DerRead(tbs.content.subspan(first.size), &second));
    ASSERT_EQ(second.tag, 0x02);
    std::string printed =
        cwtest::Shell("openssl x509 -inform DER -noout -serial -in " + tree.Path("s.der")).output;
    printed = printed.substr(printed.find('=') + 1);
    while (!printed.empty() && std::isspace(static_cast<unsigned char>(printed.back()))) printed.pop_back();
    for (char& c : printed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(Hex(cardwatch::DerIntegerContent(tbs.content.subspan(first.size, second.size))), printed)
        << serial;
  }
}

TEST(DerReader, KeyUsageIsReadFromTheCertificatesExtension) {
  testsupport::TempTree tree;
  struct Case {
    const char* extension;
    bool present;
    uint8_t first;
  };
  // The value is the first byte of the bit string, with digitalSignature as its top bit: 0x80 and
  // keyEncipherment's 0x20 make 0xA0. decipherOnly is the ninth bit and falls into the second
  // byte, so the usage is present while its first byte is 0x00.
  const Case cases[] = {
      {"keyUsage=keyEncipherment", true, 0x20},
      {"keyUsage=digitalSignature", true, 0x80},
      {"keyUsage=dataEncipherment", true, 0x10},
      {"keyUsage=critical,digitalSignature,keyEncipherment", true, 0xA0},
      {"keyUsage=nonRepudiation", true, 0x40},
      {"keyUsage=decipherOnly", true, 0x00},
      {"", false, 0},
      {"extendedKeyUsage=clientAuth", false, 0},
  };
  for (const Case& c : cases) {
    const Bytes der = cwtest::MakeCertificate(tree.root(), "k", c.extension);
    ASSERT_TRUE(cardwatch::DerIsCertificate(der)) << c.extension;
    // No row expects 0xEE, so an answer of true that leaves the byte unwritten fails.
    uint8_t first = 0xEE;
    EXPECT_EQ(cardwatch::DerKeyUsageFirstByte(der, &first), c.present) << c.extension;
    if (c.present) {
      EXPECT_EQ(first, c.first) << c.extension;
    }
  }
}

TEST(DerReader, OnlyOneWholeCertificateIsACertificate) {
  testsupport::TempTree tree;
  const Bytes der = cwtest::MakeCertificate(tree.root(), "w", "keyUsage=keyEncipherment");
  Bytes trailing = der;
  trailing.push_back(0);
  Bytes cut(der.begin(), der.end() - 1);
  const Bytes notCertificates[] = {
      trailing,
      cut,
      {},
      {0x30, 0x00},
      {0x30, 0x03, 0x02, 0x01, 0x01},
      {0x04, 0x02, 0x30, 0x00},
      // Three parts of the wrong kinds.
      {0x30, 0x06, 0x30, 0x00, 0x30, 0x00, 0x02, 0x00},
  };
  for (const Bytes& bytes : notCertificates) {
    EXPECT_FALSE(cardwatch::DerIsCertificate(bytes)) << Hex(bytes);
    uint8_t first = 0;
    EXPECT_FALSE(cardwatch::DerKeyUsageFirstByte(bytes, &first)) << Hex(bytes);
  }
  EXPECT_TRUE(cardwatch::DerIsCertificate(der));
}

}  // namespace
