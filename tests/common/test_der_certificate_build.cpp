/*
 * Exercises the writing half of CDerCertificate: setters fill in a certificate, GetInfo yields the
 * bytes to sign, and Encode yields the finished DER. The first test runs that whole path and lets
 * the openssl command line judge the result before the class decodes it again. The rest compare
 * setters with hand-written hex and probe limits: name length, the work area, extensions and short
 * buffers. The length passed to GetInfo and Encode goes in as capacity and comes back as the size
 * written, so buffers start large and are then cut down.
 */
#include <gtest/gtest.h>

#include "common/der/der_certificate.h"
#include "common/der/der_key_pair.h"
#include "tests/common/test_der_support.h"

namespace {

using dertest::Bytes;
using dertest::ReadFixture;
using dertest::ToHex;

constexpr const char* kSha1WithRsa = "1.2.840.113549.1.1.5";

// Gives the certificate the public half of the key that the suite signs with. The ASSERT macros
// need a void function, and a failure here leaves only this helper, not the calling test.
void SetFixturePublicKey(CDerCertificate* certificate) {
  Bytes der = ReadFixture("rsa_pub.der");
  CDerKeyPair key;
  ASSERT_EQ(key.Decode(der.data(), der.size()), kDerOk);
  ASSERT_EQ(
      certificate->SetPublicKey(key.values[kRsaModulus].data, key.values[kRsaModulus].length,
                                key.values[kRsaPublicExponent].data, key.values[kRsaPublicExponent].length),
      kDerOk);
}

TEST(DerCertificateBuild, SignedVersionOneCertificatePassesOpenssl) {
  testsupport::TempTree tree;
  // The validity comes from a decoded certificate; everything else is set.
  Bytes template_ = ReadFixture("cert_v1.der");
  CDerCertificate certificate;
  ASSERT_EQ(certificate.Decode(template_.data(), template_.size()), kDerOk);
  // The CN holds the UTF-8 bytes c3 96; the escape ends at the r, which is no hex digit. The plus
  // sign puts O and OU into one RDN. Issuer and subject share this name, which IsSelfSigned relies
  // on below.
  const char* name = "C=SE,O=Example+OU=Unit,CN=Built \xc3\x96rjan";
  ASSERT_EQ(certificate.SetName(kDerIssuer, name), kDerOk);
  ASSERT_EQ(certificate.SetName(kDerSubject, name), kDerOk);
  // With its top bit set this value needs a zero byte in front, 02 05 00 80 00 00 01; without it a
  // reader would see a negative number.
  ASSERT_EQ(certificate.SetSerialNumber(0x80000001), kDerOk);
  SetFixturePublicKey(&certificate);
  // The signature algorithm goes into the info too: set it before signing.
  ASSERT_EQ(certificate.SetSignature(kSha1WithRsa, reinterpret_cast<const uint8_t*>(""), 0), kDerOk);
  Bytes info(2048);
  size_t length = info.size();
  ASSERT_EQ(certificate.GetInfo(info.data(), &length), kDerOk);
  info.resize(length);
  EXPECT_TRUE(dertest::OpensslParses(tree, info));
  Bytes signature = dertest::SignSha1WithFixtureKey(info);
  // This RSA signature scheme has no random part, so two signers with the same key and the same
  // bytes must agree exactly.
  EXPECT_EQ(ToHex(signature), ToHex(dertest::OpensslSignSha1(tree, info)));
  ASSERT_EQ(signature.size(), 256u);
  // Repeats the algorithm and now supplies the signature. A different identifier here would change
  // the info after it was signed.
  ASSERT_EQ(certificate.SetSignature(kSha1WithRsa, signature.data(), signature.size()), kDerOk);
  Bytes der(2048);
  length = der.size();
  ASSERT_EQ(certificate.Encode(der.data(), &length), kDerOk);
  der.resize(length);

  dertest::WriteBytes(tree.Path("built.der"), der);
  dertest::RunResult text =
      dertest::Run("openssl x509 -inform DER -in " + tree.Path("built.der") + " -noout -text");
  ASSERT_EQ(text.status, 0) << text.output;
  EXPECT_NE(text.output.find("Version: 1 (0x0)"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("Signature Algorithm: sha1WithRSAEncryption"), std::string::npos);
  EXPECT_NE(text.output.find("Serial Number: 2147483649 (0x80000001)"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("Subject: C = SE, O = Example + OU = Unit, CN = Built \\C3\\96rjan"),
            std::string::npos)
      << text.output;
  // openssl verify takes its files as PEM here, hence the conversion. The certificate acts as its
  // own trust anchor, and -auth_level 0 keeps SHA-1 from being refused as too weak.
  dertest::RunResult pem = dertest::Run("openssl x509 -inform DER -in " + tree.Path("built.der") + " -out " +
                                        tree.Path("built.pem"));
  ASSERT_EQ(pem.status, 0) << pem.output;
  dertest::RunResult verify = dertest::Run("openssl verify -auth_level 0 -CAfile " + tree.Path("built.pem") +
                                           " " + tree.Path("built.pem"));
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_NE(verify.output.find(": OK"), std::string::npos) << verify.output;

  // Read back by our own decoder, the names equal openssl's view.
  dertest::RunResult subject = dertest::Run("openssl x509 -inform DER -in " + tree.Path("built.der") +
                                            " -noout -subject -nameopt utf8,sep_comma_plus_space,oid");
  CDerCertificate back;
  ASSERT_EQ(back.Decode(der.data(), der.size()), kDerOk);
  // The oid name option makes openssl print dotted types, the form SubjectText uses; the newline
  // is the one that ends openssl's output.
  EXPECT_EQ("subject=" + back.SubjectText() + "\n", subject.output);
  EXPECT_TRUE(back.IsSelfSigned());
  uint32_t serial = 0;
  back.GetSerialNumber(&serial);
  EXPECT_EQ(serial, 0x80000001u);
}

// A DER INTEGER is signed, so a value whose first byte is 0x80 or more gets a zero byte in front:
// 0x80 becomes 02 02 00 80, and 0xFFFFFFFF takes five content bytes. Zero still takes one.
TEST(DerCertificateBuild, SerialNumbersStayPositive) {
  struct Case {
    uint32_t value;
    const char* tlv;
  } cases[] = {{0, "020100"},
               {0x7F, "02017f"},
               {0x80, "02020080"},
               {0x1234, "02021234"},
               {0x01000001, "020401000001"},
               {0xFFFFFFFF, "020500ffffffff"}};
  for (const auto& c : cases) {
    CDerCertificate certificate;
    ASSERT_EQ(certificate.SetSerialNumber(c.value), kDerOk);
    EXPECT_EQ(ToHex(certificate.SerialNumber().data, certificate.SerialNumber().length), c.tlv);
    // Starts at a value that no case uses, so a getter that writes nothing is noticed.
    uint32_t back = 1;
    certificate.GetSerialNumber(&back);
    EXPECT_EQ(back, c.value);
  }
}

// Parts joined by a plus sign share one SET: cn=A+SN=1 gives a SET of 0x14 bytes, two SEQUENCEs of
// 10 bytes each. Plain ASCII becomes a PrintableString (13), while the UTF-8 pair c3 b6 becomes
// the single byte f6 in a T61String (14). CN and cn both name a type but Cn does not, and a space
// after the comma is refused.
TEST(DerCertificateBuild, SetNameWritesTheRdnsInOrder) {
  struct Case {
    const char* text;
    DerResult result;
    const char* name;  // hex of the Name
  } cases[] = {
      {"CN=A", kDerOk, "300c310a30080603550403130141"},
      {"C=SE,cn=B", kDerOk, "3019310b3009060355040613025345310a30080603550403130142"},
      {"cn=A+SN=1", kDerOk, "301631143008060355040313014130080603550405130131"},
      {"2.5.4.35=x,2.5.4.3=y", kDerOk, "3018310a30080603550423130178310a30080603550403130179"},
      {"CN=\xc3\xb6", kDerOk, "300c310a300806035504031401f6"},
      {"", kDerFailed, nullptr},
      {"CN=A, O=B", kDerBadEncoding, nullptr},
      {"Cn=A", kDerBadEncoding, nullptr},
  };
  for (const auto& c : cases) {
    CDerCertificate certificate;
    EXPECT_EQ(certificate.SetName(kDerSubject, c.text), c.result) << c.text;
    if (c.name == nullptr) continue;
    EXPECT_EQ(ToHex(certificate.Subject().data, certificate.Subject().length), c.name) << c.text;
  }
  CDerCertificate certificate;
  // A value of 125 characters makes 127 bytes with its two header bytes and still passes; one more
  // is refused as bad encoding, not as lack of room.
  EXPECT_EQ(certificate.SetName(kDerSubject, ("CN=" + std::string(125, 'x')).c_str()), kDerOk);
  EXPECT_EQ(certificate.SetName(kDerSubject, ("CN=" + std::string(126, 'x')).c_str()), kDerBadEncoding);
  EXPECT_EQ(certificate.SetName(kDerIssuer, nullptr), kDerFailed);
}

TEST(DerCertificateBuild, TheWorkAreaIsNotReclaimed) {
  CDerCertificate certificate;
  // Each such name takes 113 bytes: 100 characters, 2 for the string header, 5 for the type, and 2
  // each for the SEQUENCE, the SET and the outer SEQUENCE.
  std::string name = "CN=" + std::string(100, 'n');
  int accepted = 0;
  DerResult result = kDerOk;
  while ((result = certificate.SetName(kDerSubject, name.c_str())) == kDerOk) ++accepted;
  EXPECT_EQ(result, kDerFailed);
  // Setting the same subject again uses new space each time, so the count is the area size divided
  // by 113, rounded down. Code that keeps renaming one object will run into this limit.
  EXPECT_EQ(accepted, static_cast<int>(kDerWorkAreaSize / 113));
  EXPECT_EQ(certificate.SetSerialNumber(1), kDerOk) << "a few bytes are still free";
}

// A version-3 certificate can be decoded, but Encode reports kDerNotImplemented instead of leaving
// the extensions out. The same object then decodes a second certificate, and nothing of the first
// may remain for the byte comparison to hold.
TEST(DerCertificateBuild, ExtensionsCannotBeWritten) {
  Bytes der = ReadFixture("cert_v3.der");
  CDerCertificate certificate;
  ASSERT_EQ(certificate.Decode(der.data(), der.size()), kDerOk);
  Bytes out(4096);
  size_t length = out.size();
  EXPECT_EQ(certificate.Encode(out.data(), &length), kDerNotImplemented);
  // A decoded version-1 certificate encodes to its own bytes.
  Bytes v1 = ReadFixture("cert_v1.der");
  ASSERT_EQ(certificate.Decode(v1.data(), v1.size()), kDerOk);
  length = out.size();
  ASSERT_EQ(certificate.Encode(out.data(), &length), kDerOk);
  out.resize(length);
  EXPECT_EQ(ToHex(out), ToHex(v1));
  // The vector is one byte larger than the stated capacity, so data() has storage behind it even
  // when that capacity is zero.
  for (size_t capacity = 0; capacity < v1.size(); capacity += 11) {
    Bytes small(capacity + 1);
    size_t shortLength = capacity;
    EXPECT_NE(certificate.Encode(small.data(), &shortLength), kDerOk) << capacity;
  }
}

}  // namespace
