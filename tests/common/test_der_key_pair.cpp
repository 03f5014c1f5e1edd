/*
 * Checks CDerKeyPair against openssl and against hand-made byte strings. The expected integers
 * come from a text dump that OpensslKeyText turns into a map, and Value puts decoded integers into
 * the same hex form. Decoded values are also copied into a fresh key and encoded, which shows that
 * Encode works from the values alone. One part index addresses values, tlvs and kOpensslNames, so
 * their orders must stay in step.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "common/base/trace.h"
#include "common/der/der_key_pair.h"
#include "tests/common/test_der_support.h"

namespace {

using dertest::Bytes;
using dertest::FromHex;
using dertest::ReadFixture;
using dertest::ToHex;

// The integers as `openssl rsa -text` printed them, without one leading
// zero byte (openssl adds it when the top bit is set).
std::map<std::string, std::string> OpensslKeyText() {
  // A line without indentation starts a new entry, named by the text before its colon; indented
  // lines carry more hex for that entry. Small numbers stand on the heading line itself, such as
  // 65537 (0x10001), whose odd digit count is padded to 010001.
  std::istringstream text(testsupport::ReadFile(dertest::FixturePath("rsa_text.txt")));
  std::map<std::string, std::string> values;
  std::string line;
  std::string current;
  while (std::getline(text, line)) {
    if (line.empty()) continue;
    if (line[0] != ' ') {
      current = line.substr(0, line.find(':'));
      size_t open = line.find("(0x");
      if (open != std::string::npos) {
        std::string hex = line.substr(open + 3, line.find(')') - open - 3);
        if (hex.size() % 2 != 0) hex = "0" + hex;
        values[current] = hex;
      }
      continue;
    }
    // Going to bytes and back leaves bare hex digits, so the pieces of a long number can simply be
    // joined.
    values[current] += ToHex(FromHex(line));
  }
  for (auto& [name, hex] : values) {
    if (hex.rfind("00", 0) == 0) hex.erase(0, 2);
  }
  return values;
}

const char* kOpensslNames[kRsaValueCount] = {"modulus", "publicExponent", "privateExponent", "prime1",
                                             "prime2",  "exponent1",      "exponent2",       "coefficient"};

std::string Value(const CDerKeyPair& key, int part) {
  return ToHex(key.values[part].data, key.values[part].length);
}

TEST(DerKeyPair, SubjectPublicKeyInfoGivesModulusAndExponent) {
  auto expected = OpensslKeyText();
  Bytes der = ReadFixture("rsa_pub.der");
  CDerKeyPair key;
  ASSERT_EQ(key.Decode(der.data(), der.size()), kDerOk);
  EXPECT_TRUE(key.IsPublic());
  EXPECT_STREQ(key.algorithm.text, "1.2.840.113549.1.1.1");
  EXPECT_EQ(Value(key, kRsaModulus), expected["modulus"]);
  EXPECT_EQ(Value(key, kRsaPublicExponent), expected["publicExponent"]);
  EXPECT_EQ(key.tlvs[kRsaModulus].data[0], kDerInteger);
  // The modulus has 256 bytes plus the zero, 257 in all, so the header is 02 82 01 01 and index 4
  // is the first content byte. The entry in values starts after that zero.
  EXPECT_EQ(key.tlvs[kRsaModulus].data[4], 0x00) << "the TLV keeps the leading zero";
  for (int part = kRsaPrivateExponent; part < kRsaValueCount; ++part)
    EXPECT_EQ(key.values[part].data, nullptr);
}

TEST(DerKeyPair, PrivateKeyInfoGivesAllEightIntegers) {
  auto expected = OpensslKeyText();
  Bytes der = ReadFixture("rsa_pkcs8.der");
  CDerKeyPair key;
  ASSERT_EQ(key.Decode(der.data(), der.size()), kDerOk);
  EXPECT_FALSE(key.IsPublic());
  for (int part = 0; part < kRsaValueCount; ++part) {
    EXPECT_EQ(Value(key, part), expected[kOpensslNames[part]]) << kOpensslNames[part];
  }
}

TEST(DerKeyPair, OtherKeyTypesAreNotSupported) {
  testsupport::TempTree tree;
  TraceSetFile(tree.Path("trace.txt").c_str());
  for (const char* name : {"ec_pub.der", "ec_pkcs8.der"}) {
    Bytes der = ReadFixture(name);
    CDerKeyPair key;
    // EXPECT rather than ASSERT lets a failing file still reach the call that resets the trace
    // target.
    EXPECT_EQ(key.Decode(der.data(), der.size()), kDerNotSupported) << name;
  }
  TraceSetFile(nullptr);
  EXPECT_NE(testsupport::ReadFile(tree.Path("trace.txt"))
                .find("DerKeyPair - Key type 1.2.840.10045.2.1 not supported"),
            std::string::npos);
}

TEST(DerKeyPair, PublicEncodingEqualsOpenssls) {
  Bytes der = ReadFixture("rsa_pub.der");
  CDerKeyPair decoded;
  ASSERT_EQ(decoded.Decode(der.data(), der.size()), kDerOk);
  CDerKeyPair key;
  // Only values are filled in, not tlvs, so Encode has to supply the INTEGER headers and the
  // leading zero itself to reach the same bytes. With the private parts left unset it writes the
  // public form.
  key.values[kRsaModulus] = decoded.values[kRsaModulus];
  key.values[kRsaPublicExponent] = decoded.values[kRsaPublicExponent];
  Bytes out(600);
  size_t length = out.size();
  ASSERT_EQ(key.Encode(out.data(), &length), kDerOk);
  out.resize(length);
  EXPECT_EQ(ToHex(out), ToHex(der));
  // Every capacity short of the whole fails.
  for (size_t capacity = 0; capacity < der.size(); capacity += 13) {
    Bytes small(capacity + 1);
    size_t shortLength = capacity;
    EXPECT_EQ(key.Encode(small.data(), &shortLength), kDerBufferTooSmall) << capacity;
  }
  // A buffer of exactly the needed size must be enough.
  size_t exact = der.size();
  Bytes fit(exact);
  EXPECT_EQ(key.Encode(fit.data(), &exact), kDerOk);
}

TEST(DerKeyPair, PrivateKeyRoundTripsThroughTheBitStringForm) {
  Bytes der = ReadFixture("rsa_pkcs8.der");
  CDerKeyPair decoded;
  ASSERT_EQ(decoded.Decode(der.data(), der.size()), kDerOk);
  CDerKeyPair key;
  // With the private integers set too, Encode writes the private form. Its wrapping differs from
  // the PKCS #8 input, so the integers are compared at the end, not the bytes.
  for (int part = 0; part < kRsaValueCount; ++part) key.values[part] = decoded.values[part];
  Bytes out(2000);
  size_t length = out.size();
  ASSERT_EQ(key.Encode(out.data(), &length), kDerOk);
  out.resize(length);
  testsupport::TempTree tree;
  EXPECT_TRUE(dertest::OpensslParses(tree, out));
  // The BIT STRING holds one SEQUENCE of eight INTEGERs and no version.
  dertest::WriteBytes(tree.Path("private.der"), out);
  // Offset 19 is where the BIT STRING starts: 4 bytes of outer header plus the 15-byte algorithm
  // identifier. -strparse then reads its content as DER of its own.
  dertest::RunResult run =
      dertest::Run("openssl asn1parse -inform DER -in " + tree.Path("private.der") + " -strparse 19");
  ASSERT_EQ(run.status, 0) << run.output;
  size_t integers = 0;
  for (size_t at = run.output.find("INTEGER"); at != std::string::npos;
       at = run.output.find("INTEGER", at + 1)) {
    ++integers;
  }
  // A version number in front would make this nine.
  EXPECT_EQ(integers, 8u) << run.output;
  CDerKeyPair back;
  ASSERT_EQ(back.Decode(out.data(), out.size()), kDerOk);
  EXPECT_FALSE(back.IsPublic());
  for (int part = 0; part < kRsaValueCount; ++part) EXPECT_EQ(Value(back, part), Value(decoded, part));
}

// DecodeRsaKey gets the key element alone. A BIT STRING (03) needs zero unused bits and a SEQUENCE
// that starts with the modulus; in an OCTET STRING (04) a version comes first. A wrong tag, an
// empty OCTET STRING or a lone tag byte gives kDerWrongTag. Three integers in a BIT STRING, a
// length of 5 with 4 bytes left, or a last integer without content give kDerBadEncoding.
TEST(DerKeyPair, BrokenRsaKeys) {
  struct Case {
    const char* tlv;
    DerResult result;
    // Read for accepted cases only. An OCTET STRING with just modulus and exponent counts as
    // public too, so the wrapping does not decide it.
    bool isPublic;
  } cases[] = {
      {"03090030060201c3020103", kDerOk, true},
      {"03090130060201c3020103", kDerWrongTag, false},
      {"0309003106"
       "0201c3020103",
       kDerWrongTag, false},
      {"040b3009020100"
       "0201c3020103",
       kDerOk, true},
      {"040b3109020100"
       "0201c3020103",
       kDerWrongTag, false},
      {"0400", kDerWrongTag, false},
      {"0500", kDerWrongTag, false},
      {"03", kDerWrongTag, false},
      {"03090030060401c3020103", kDerWrongTag, false},
      {"030c00300902"
       "01c30201030201ff",
       kDerBadEncoding, false},
      {"030900300602"
       "05c3020103",
       kDerBadEncoding, false},
      {"03080030050201c30201", kDerBadEncoding, false},
  };
  for (const auto& c : cases) {
    Bytes tlv = FromHex(c.tlv);
    CDerKeyPair key;
    EXPECT_EQ(key.DecodeRsaKey(tlv.data(), tlv.size()), c.result) << c.tlv;
    if (c.result == kDerOk) {
      EXPECT_EQ(key.IsPublic(), c.isPublic) << c.tlv;
      // The byte c3 has its top bit set and no zero in front, yet it is taken as a plain unsigned
      // value.
      EXPECT_EQ(Value(key, kRsaModulus), "c3") << c.tlv;
      EXPECT_EQ(Value(key, kRsaPublicExponent), "03") << c.tlv;
    }
  }
}

TEST(DerKeyPair, FixedAlgorithmIdentifier) {
  CDerKeyPair key;
  uint8_t out[15];
  size_t length = 14;
  EXPECT_EQ(key.EncodeAlgorithm(out, &length), kDerBufferTooSmall);
  // length is both input and output, so the capacity is stated anew after the failed call. The 15
  // bytes are 2 of header, 11 for the identifier and 2 for the NULL.
  length = sizeof(out);
  ASSERT_EQ(key.EncodeAlgorithm(out, &length), kDerOk);
  EXPECT_EQ(ToHex(out, length), "300d06092a864886f70d0101010500");
}

}  // namespace
