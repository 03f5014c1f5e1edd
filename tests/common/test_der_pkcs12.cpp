/*
 * Has openssl export PKCS #12 files and checks that the decoder reads the expected structure out
 * of them; hand-made byte arrays cover joining and single bags. Decoding goes in layers: the PFX
 * gives the authSafe content, that content gives a table of safes, an encrypted safe gives its
 * algorithm and ciphertext, and a data safe gives its bags. Each layer is fed from what the layer
 * above left in pfx_, so the calls must run in that order. Nothing is decrypted here.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "common/der/der_pkcs12.h"
#include "tests/common/pkcs12_oracle.h"

namespace {

using pkcs12test::Bytes;

class DerPkcs12Test : public pkcs12test::CPfxTest {
 protected:
  // The caller's own bytes are handed over, not a copy, and the result lands in the one pfx_ of
  // the test. A second call overwrites it, so anything needed from the first decode has to be
  // copied out before.
  DerResult Decode(Bytes& bytes) { return DerPkcs12DecodePfx(bytes.data(), bytes.size(), pfx_.get()); }

  // One heap object holds the PFX fields and also the contents and bags tables that the tests pass
  // to the next decode steps.
  std::unique_ptr<Pkcs12Pfx> pfx_ = std::make_unique<Pkcs12Pfx>();
};

// Built from pointer and length, so zero bytes inside binary content are kept and the copy
// outlives the next decode into the same struct.
std::string Text(const DerValue& v) { return std::string(reinterpret_cast<const char*>(v.data), v.length); }

// What `openssl pkcs12 -info` says of the legacy export: a SHA-1 MAC with an
// 8-byte salt and 2048 iterations, a data authSafe holding an RC2-40
// encrypted safe (the certificate) and a data safe (the 3DES shrouded key).
TEST_F(DerPkcs12Test, LegacyExportDecodesAsOpensslDescribesIt) {
  Bytes pfx = maker_->Export("legacy.p12", "pw", {"-legacy"});
  // openssl prints the description on its error stream.
  const std::string info =
      oracle::Run({"sh", "-c", "openssl pkcs12 -in \"$0\" -info -noout -passin pass:pw -legacy 2>&1",
                   maker_->Path("legacy.p12")});
  // openssl's description is checked first: if the export was made with other settings, the test
  // stops here and does not blame the decoder.
  ASSERT_NE(info.find("MAC: sha1, Iteration 2048"), std::string::npos) << info;
  ASSERT_NE(info.find("MAC length: 20, salt length: 8"), std::string::npos) << info;
  ASSERT_NE(info.find("PKCS7 Encrypted data: pbeWithSHA1And40BitRC2-CBC, Iteration 2048"), std::string::npos);
  ASSERT_NE(info.find("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"),
            std::string::npos);
  ASSERT_EQ(Decode(pfx), kDerOk);
  EXPECT_EQ(pfx_->version.value, 3u);
  EXPECT_STREQ(pfx_->macData.algorithm.oid.text, "1.3.14.3.2.26");
  EXPECT_EQ(pfx_->macData.digest.length, 20u);
  EXPECT_EQ(pfx_->macData.salt.length, 8u);
  EXPECT_EQ(pfx_->macData.iterations.value, 2048u);
  EXPECT_TRUE(pfx_->macData.iterations.present);
  EXPECT_EQ(pfx_->authSafe.kind, kPkcs12ContentData);
  EXPECT_STREQ(pfx_->authSafe.type.text, "1.2.840.113549.1.7.1");

  // Goes in as the room in the table and comes back as the number of entries decoded, so it needs
  // the capacity again before another decode.
  size_t count = kPkcs12MaxContents;
  ASSERT_EQ(DerPkcs12DecodeAuthenticatedSafe(const_cast<uint8_t*>(pfx_->authSafe.content.data),
                                             pfx_->authSafe.content.length, pfx_->contents, &count),
            kDerOk);
  ASSERT_EQ(count, 2u);
  // The certificate safe is encrypted as a whole, while the key safe is plain data because its bag
  // carries its own encryption. The two therefore need different decoders below.
  EXPECT_EQ(pfx_->contents[0].kind, kPkcs12ContentEncrypted);
  EXPECT_EQ(pfx_->contents[1].kind, kPkcs12ContentData);
  Pkcs12EncryptedData encrypted;
  ASSERT_EQ(DerPkcs12DecodeEncryptedData(const_cast<uint8_t*>(pfx_->contents[0].content.data),
                                         pfx_->contents[0].content.length, &encrypted),
            kDerOk);
  EXPECT_STREQ(encrypted.contentType.text, "1.2.840.113549.1.7.1");
  EXPECT_STREQ(encrypted.algorithm.oid.text, "1.2.840.113549.1.12.1.6");
  EXPECT_EQ(encrypted.algorithm.salt.length, 8u);
  EXPECT_EQ(encrypted.algorithm.iterations.value, 2048u);
  // RC2 in CBC mode pads to blocks of 8 bytes; another length would mean that the value was cut at
  // the wrong place.
  EXPECT_EQ(encrypted.encryptedContent.length % 8, 0u);

  size_t bags = kPkcs12MaxBags;
  ASSERT_EQ(DerPkcs12DecodeSafeContents(const_cast<uint8_t*>(pfx_->contents[1].content.data),
                                        pfx_->contents[1].content.length, pfx_->bags, &bags),
            kDerOk);
  ASSERT_EQ(bags, 1u);
  EXPECT_EQ(pfx_->bags[0].kind, kPkcs12BagShroudedKey);
  EXPECT_STREQ(pfx_->bags[0].algorithm.oid.text, "1.2.840.113549.1.12.1.3");
  EXPECT_EQ(pfx_->bags[0].algorithm.salt.length, 8u);
  EXPECT_EQ(pfx_->bags[0].algorithm.iterations.value, 2048u);
}

// Salt and iteration count come out of the parameters of each of the six
// algorithms, for the certificate safe and the key bag alike.
TEST_F(DerPkcs12Test, EverySixPbeAlgorithmGivesItsSaltAndCount) {
  for (const auto& pbe : pkcs12test::kPbes) {
    // 777 differs from the 2048 of the other exports, so a count that was assumed and not read
    // from the file would show.
    Bytes pfx = maker_->Export(
        "pbe.p12", "pw", {"-keypbe", pbe.name, "-certpbe", pbe.name, "-macalg", "sha1", "-iter", "777"});
    ASSERT_FALSE(pfx.empty()) << pbe.name;
    ASSERT_EQ(Decode(pfx), kDerOk) << pbe.name;
    size_t count = kPkcs12MaxContents;
    ASSERT_EQ(DerPkcs12DecodeAuthenticatedSafe(const_cast<uint8_t*>(pfx_->authSafe.content.data),
                                               pfx_->authSafe.content.length, pfx_->contents, &count),
              kDerOk);
    ASSERT_EQ(count, 2u);
    Pkcs12EncryptedData encrypted;
    ASSERT_EQ(DerPkcs12DecodeEncryptedData(const_cast<uint8_t*>(pfx_->contents[0].content.data),
                                           pfx_->contents[0].content.length, &encrypted),
              kDerOk);
    EXPECT_STREQ(encrypted.algorithm.oid.text, pbe.oid);
    EXPECT_EQ(encrypted.algorithm.salt.length, 8u) << pbe.name;
    EXPECT_EQ(encrypted.algorithm.iterations.value, 777u) << pbe.name;
    size_t bags = kPkcs12MaxBags;
    ASSERT_EQ(DerPkcs12DecodeSafeContents(const_cast<uint8_t*>(pfx_->contents[1].content.data),
                                          pfx_->contents[1].content.length, pfx_->bags, &bags),
              kDerOk);
    EXPECT_STREQ(pfx_->bags[0].algorithm.oid.text, pbe.oid);
    EXPECT_EQ(pfx_->bags[0].algorithm.salt.length, 8u) << pbe.name;
    EXPECT_EQ(pfx_->bags[0].algorithm.iterations.value, 777u) << pbe.name;
  }
}

// The format makes the MAC optional, but this decoder requires it: the missing element ends in
// kDerWrongTag, and the probe says no as well.
TEST_F(DerPkcs12Test, WithoutMacDataTheFileIsRefused) {
  Bytes pfx = maker_->Export("nomac.p12", "pw", {"-legacy", "-nomac"});
  ASSERT_FALSE(pfx.empty());
  EXPECT_EQ(Decode(pfx), kDerWrongTag);
  EXPECT_FALSE(DerPkcs12Probe(pfx.data(), pfx.size()));
}

TEST_F(DerPkcs12Test, MacDataWithoutIterationsCountsOne) {
  Bytes pfx = maker_->Export("nomaciter.p12", "pw", {"-legacy", "-nomaciter"});
  ASSERT_EQ(Decode(pfx), kDerOk);
  // openssl leaves the count out when it is 1, the DEFAULT of the ASN.1 definition. The decoder
  // fills in that 1 and sets present too, so present does not tell a default from an encoded
  // count.
  EXPECT_EQ(pfx_->macData.iterations.value, 1u);
  EXPECT_TRUE(pfx_->macData.iterations.present);
}

// The OpenSSL 3 default (PBES2 with AES, a SHA-256 MAC) still decodes; only
// the import refuses it.
TEST_F(DerPkcs12Test, ModernExportDecodesWithItsOwnAlgorithms) {
  Bytes pfx = maker_->Export("default.p12", "pw", {});
  ASSERT_EQ(Decode(pfx), kDerOk);
  EXPECT_STREQ(pfx_->macData.algorithm.oid.text, "2.16.840.1.101.3.4.2.1");
  size_t count = kPkcs12MaxContents;
  ASSERT_EQ(DerPkcs12DecodeAuthenticatedSafe(const_cast<uint8_t*>(pfx_->authSafe.content.data),
                                             pfx_->authSafe.content.length, pfx_->contents, &count),
            kDerOk);
  Pkcs12EncryptedData encrypted;
  ASSERT_EQ(DerPkcs12DecodeEncryptedData(const_cast<uint8_t*>(pfx_->contents[0].content.data),
                                         pfx_->contents[0].content.length, &encrypted),
            kDerOk);
  // PBES2 parameters hold nested algorithm identifiers in place of a salt and a count. They stay
  // raw in parameters and salt is left empty, so a salt length of 0 is an expected result here.
  EXPECT_STREQ(encrypted.algorithm.oid.text, "1.2.840.113549.1.5.13");
  EXPECT_GT(encrypted.algorithm.parameters.length, 0u);
  EXPECT_EQ(encrypted.algorithm.salt.length, 0u);
}

// The BER form openssl also reads: the content is the joined pieces, equal
// to the DER form's content.
TEST_F(DerPkcs12Test, ConstructedIndefiniteAuthSafeIsJoined) {
  Bytes der = maker_->Export("ber-source.p12", "pw", {"-legacy"});
  ASSERT_EQ(Decode(der), kDerOk);
  const std::string expected = Text(pfx_->authSafe.content);
  // The piece size changes the heads to be dropped: a piece of 1 has a one-byte length, one of
  // 1000 needs three bytes (82 03 E8).
  for (int piece : {1, 100, 1000}) {
    Bytes ber = pkcs12test::BerRewrite(der, piece);
    ASSERT_GT(ber.size(), der.size());
    testsupport::WriteFile(maker_->Path("ber.p12"), std::string(ber.begin(), ber.end()));
    // openssl has to accept the rewritten file too, otherwise a decoder error could come from a
    // bad rewrite.
    EXPECT_NE(oracle::Run({"openssl", "pkcs12", "-in", maker_->Path("ber.p12"), "-info", "-noout", "-passin",
                           "pass:pw", "-legacy"}),
              "<failed>");
    ASSERT_EQ(Decode(ber), kDerOk) << piece;
    EXPECT_EQ(Text(pfx_->authSafe.content), expected) << piece;
    // The MAC follows the authSafe, so the right count shows that the decoder found the end of the
    // indefinite-length part.
    EXPECT_EQ(pfx_->macData.iterations.value, 2048u);
  }
}

// pkcs7-data 1.2.840.113549.1.7.1 turned into signedData (.7.2).
TEST_F(DerPkcs12Test, SignedDataAuthSafeIsUnsupported) {
  Bytes pfx = maker_->Export("signed.p12", "pw", {"-legacy"});
  const uint8_t data[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
  // The first match is the type of the outer authSafe, which stands before the content. Changing
  // its last byte, index 10 of 11, keeps the lengths around it valid, so the refusal is about the
  // type and not the encoding.
  auto at = std::search(pfx.begin(), pfx.end(), std::begin(data), std::end(data));
  ASSERT_NE(at, pfx.end());
  at[sizeof(data) - 1] = 0x02;
  EXPECT_EQ(Decode(pfx), kDerNotImplemented);
}

TEST_F(DerPkcs12Test, ProbeWorksOnACopy) {
  Bytes pfx = maker_->Export("probe.p12", "pw", {"-legacy"});
  // The BER form has content to be joined, so it is the input that would change if the probe
  // worked on the caller's bytes.
  Bytes ber = pkcs12test::BerRewrite(pfx, 50);
  const Bytes berBefore = ber;
  EXPECT_TRUE(DerPkcs12Probe(pfx.data(), pfx.size()));
  EXPECT_TRUE(DerPkcs12Probe(ber.data(), ber.size()));
  EXPECT_EQ(ber, berBefore);
  // A certificate is a DER SEQUENCE as well, so a look at the outer tag alone would take it for a
  // PFX.
  Bytes cert = maker_->CertDer();
  const Bytes certBefore = cert;
  EXPECT_FALSE(DerPkcs12Probe(cert.data(), cert.size()));
  EXPECT_EQ(cert, certBefore);
  EXPECT_FALSE(DerPkcs12Probe(nullptr, 0));
  for (size_t cut = 0; cut < pfx.size(); cut += 97) EXPECT_FALSE(DerPkcs12Probe(pfx.data(), cut)) << cut;
}

// The pieces are ab, an empty one and c. The 00 00 after them is not an OCTET STRING and ends the
// join, so z is not reached and 3 of the 14 input bytes come out.
TEST(DerPkcs12Join, JoinsPiecesUpToAnotherTag) {
  const Bytes pieces = {0x04, 0x02, 'a', 'b', 0x04, 0x00, 0x04, 0x01, 'c', 0x00, 0x00, 0x04, 0x01, 'z'};
  Bytes out(pieces.size());
  size_t length = out.size();
  ASSERT_EQ(DerPkcs12JoinOctetStrings(pieces.data(), pieces.size(), out.data(), &length), kDerOk);
  EXPECT_EQ(std::string(out.begin(), out.begin() + length), "abc");

  // Source and target may be the same buffer: a piece loses its head on the way, so writing stays
  // behind reading.
  Bytes inPlace = pieces;
  length = inPlace.size();
  ASSERT_EQ(DerPkcs12JoinOctetStrings(inPlace.data(), inPlace.size(), inPlace.data(), &length), kDerOk);
  EXPECT_EQ(std::string(inPlace.begin(), inPlace.begin() + length), "abc");

  // The capacity is measured against the input, not the result: 13 bytes are refused for 14 bytes
  // of input although abc needs 3.
  length = pieces.size() - 1;
  EXPECT_EQ(DerPkcs12JoinOctetStrings(pieces.data(), pieces.size(), out.data(), &length), kDerBufferTooSmall);

  // Content that does not begin with an OCTET STRING comes out unchanged, head included.
  const Bytes other = {0x30, 0x01, 0x05};
  length = out.size();
  ASSERT_EQ(DerPkcs12JoinOctetStrings(other.data(), other.size(), out.data(), &length), kDerOk);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), other);

  const Bytes overlong = {0x04, 0x05, 'a'};
  length = out.size();
  EXPECT_EQ(DerPkcs12JoinOctetStrings(overlong.data(), overlong.size(), out.data(), &length),
            kDerBadEncoding);
}

// A SafeContents of 70 certificate bags fills a table of 64 and stops.
TEST(DerPkcs12Bags, SafeContentsStopsAtTheTableCapacity) {
  // certBag { x509Certificate, [0] { OCTET STRING { 30 00 } } }
  const Bytes bag = {0x30, 0x22, 0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C,
                     0x0A, 0x01, 0x03, 0xA0, 0x13, 0x30, 0x11, 0x06, 0x0A, 0x2A, 0x86, 0x48,
                     0x86, 0xF7, 0x0D, 0x01, 0x09, 0x16, 0x01, 0xA0, 0x03, 0x04, 0x01, 0x30};
  // The inner length 0x22 is 34, and 2 bytes of head make 36. The 0x09D8 below is 70 times that,
  // 2520, so a change to the bag has to be carried into both lengths.
  ASSERT_EQ(bag.size(), 0x24u);
  Bytes contents = {0x30, 0x82, 0x09, 0xD8};  // 70 x 36 bytes
  for (int i = 0; i < 70; ++i) contents.insert(contents.end(), bag.begin(), bag.end());
  auto table = std::make_unique<Pkcs12Bag[]>(kPkcs12MaxBags);
  size_t count = kPkcs12MaxBags;
  // A full table counts as success: 64 bags take 2304 bytes, and the other 216 give no entry. A
  // count equal to the capacity can therefore mean that bags were left out.
  ASSERT_EQ(DerPkcs12DecodeSafeContents(contents.data(), contents.size(), table.get(), &count), kDerOk);
  EXPECT_EQ(count, 64u);
  EXPECT_EQ(table[63].kind, kPkcs12BagCert);
  EXPECT_STREQ(table[63].certId.text, kPkcs12X509Certificate);
  EXPECT_EQ(table[63].certificate.length, 1u);
}

TEST(DerPkcs12Bags, BagKindsFollowTheirIdentifiers) {
  struct Case {
    uint8_t last;
    int kind;
  };
  // Numbers 2 and 3 are not in this table: the shrouded key is checked on a real export and the
  // certificate bag in the test above.
  const Case cases[] = {{1, kPkcs12BagKey},
                        {4, kPkcs12BagCrl},
                        {5, kPkcs12BagSecret},
                        {6, kPkcs12BagSafeContents},
                        {7, kPkcs12BagOther}};
  for (const Case& c : cases) {
    Bytes bag = {0x30, 0x11, 0x06, 0x0B, 0x2A,   0x86, 0x48, 0x86, 0xF7, 0x0D,
                 0x01, 0x0C, 0x0A, 0x01, c.last, 0xA0, 0x02, 0x05, 0x00};
    Pkcs12Bag decoded;
    ASSERT_EQ(DerPkcs12DecodeSafeBag(bag.data(), bag.size(), &decoded), kDerOk) << int(c.last);
    EXPECT_EQ(decoded.kind, c.kind);
    EXPECT_EQ(decoded.value.length, 2u);
    // The value points into the input, so the buffer must outlive the decoded bag. 2 bytes of bag
    // head, 13 of identifier and 2 of [0] head put it at offset 17.
    EXPECT_EQ(decoded.value.data, bag.data() + 17);
  }
  Bytes noValue = {0x30, 0x0D, 0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x0C, 0x0A, 0x01, 0x01};
  Pkcs12Bag decoded;
  EXPECT_EQ(DerPkcs12DecodeSafeBag(noValue.data(), noValue.size(), &decoded), kDerWrongTag);
}

// An x509 certificate bag whose value is not an OCTET STRING is refused; a
// bag of another certificate type keeps its value only.
TEST(DerPkcs12Bags, CertBagsReadTheirCertificate) {
  Bytes bad = {0x30, 0x11, 0x06, 0x0A, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
               0x01, 0x09, 0x16, 0x01, 0xA0, 0x03, 0x30, 0x01, 0x00};
  Pkcs12Bag bag{};
  EXPECT_EQ(DerPkcs12DecodeCertBag(bad.data(), bad.size(), &bag), kDerWrongTag);
  Bytes sdsi = bad;
  sdsi[13] = 0x02;  // sdsiCertificate
  // Cleared so that a null certificate below speaks for the second decode and not for what the
  // refused one left behind.
  bag = {};
  ASSERT_EQ(DerPkcs12DecodeCertBag(sdsi.data(), sdsi.size(), &bag), kDerOk);
  EXPECT_STREQ(bag.certId.text, "1.2.840.113549.1.9.22.2");
  EXPECT_EQ(bag.certValue.length, 3u);
  EXPECT_EQ(bag.certificate.data, nullptr);
}

// Every cut of a real file fails cleanly, in DER and in BER.
TEST_F(DerPkcs12Test, TruncatedFilesFailWithoutReadingPastTheirEnd) {
  const Bytes der = maker_->Export("cut.p12", "pw", {"-legacy"});
  const Bytes ber = pkcs12test::BerRewrite(der, 64);
  for (const Bytes* source : {&der, &ber}) {
    for (size_t cut = 0; cut < source->size(); ++cut) {
      // A copy for each cut leaves the sources unchanged, and what follows the cut is not the rest
      // of the file.
      auto copy = std::make_unique<uint8_t[]>(cut + 1);
      std::memcpy(copy.get(), source->data(), cut);
      // Which error comes back depends on the element the cut falls into, so the test accepts
      // whatever is not kDerOk.
      EXPECT_NE(DerPkcs12DecodePfx(copy.get(), cut, pfx_.get()), kDerOk) << cut;
    }
  }
}

}  // namespace
