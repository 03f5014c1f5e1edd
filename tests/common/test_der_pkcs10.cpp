/*
 * Builds and reads certificate requests with CDerPkcs10, then wraps requests in the CMS message
 * that CDerCMC writes. BuildSignedRequest is the common path: fill in subject, key and key usage,
 * sign the GetInfo bytes, set the signature, encode. Its output goes to openssl for verification
 * and, in the last test, into CDerCMC as raw bytes. The CDerCMC tests pin the exact layout, the
 * numbering of the parts and the behaviour when the buffer is too short.
 */
#include <gtest/gtest.h>

#include "common/base/trace.h"
#include "common/der/der_cmc.h"
#include "common/der/der_key_pair.h"
#include "common/der/der_pkcs10.h"
#include "tests/common/test_der_support.h"

namespace {

using dertest::Bytes;
using dertest::FromHex;
using dertest::ReadFixture;
using dertest::ToHex;

constexpr const char* kSha1WithRsa = "1.2.840.113549.1.1.5";

// A request for the fixture key, signed over GetInfo's bytes by the suite.
Bytes BuildSignedRequest(const testsupport::TempTree& tree, const char* subject, uint8_t keyUsage) {
  // Problems are reported with EXPECT, since ASSERT cannot be used in a function that returns a
  // value. After a failure the caller still gets bytes back, and its own checks run on them.
  CDerPkcs10 request;
  EXPECT_EQ(request.SetName(kDerSubject, subject), kDerOk);
  Bytes spki = ReadFixture("rsa_pub.der");
  CDerKeyPair key;
  EXPECT_EQ(key.Decode(spki.data(), spki.size()), kDerOk);
  EXPECT_EQ(request.SetPublicKey(key.values[kRsaModulus].data, key.values[kRsaModulus].length,
                                 key.values[kRsaPublicExponent].data, key.values[kRsaPublicExponent].length),
            kDerOk);
  // Key usage becomes part of the signed attributes, so it has to be set before GetInfo, like the
  // name and the key.
  request.SetKeyUsage(keyUsage);
  Bytes info(1024);
  size_t length = info.size();
  EXPECT_EQ(request.GetInfo(info.data(), &length), kDerOk);
  info.resize(length);
  Bytes signature = dertest::SignSha1WithFixtureKey(info);
  EXPECT_EQ(ToHex(signature), ToHex(dertest::OpensslSignSha1(tree, info)));
  // Unlike in a certificate, the algorithm is not part of the signed info here, so one call after
  // signing is enough.
  EXPECT_EQ(request.SetSignature(kSha1WithRsa, signature.data(), signature.size()), kDerOk);
  Bytes der(2048);
  length = der.size();
  EXPECT_EQ(request.Encode(der.data(), &length), kDerOk);
  der.resize(length);
  return der;
}

TEST(DerPkcs10, SignedRequestsPassOpensslVerify) {
  struct Case {
    // The top bit is the first usage in the X.509 list: 0x80 is Digital Signature, 0x40 Non
    // Repudiation, and so on down to 0x01, Encipher Only.
    uint8_t keyUsage;
    // A set usage ends the info with the BIT STRING 03 02 u k, where u counts the zero bits at the
    // low end of k: 0xC0 leaves 6, 0x20 leaves 5, 0x06 leaves 1 and 0x01 none. Without a usage the
    // info ends in an empty attribute field, a0 00.
    const char* attributeEnd;  // the last bytes of the info
    const char* shown;         // what openssl prints of the key usage
  } cases[] = {
      {0x00, "a000", nullptr},
      {0xC0, "030206c0", "Digital Signature, Non Repudiation"},
      {0x20, "03020520", "Key Encipherment"},
      {0x80, "03020780", "Digital Signature"},
      {0x01, "03020001", "Encipher Only"},
      {0x06, "03020106", "Certificate Sign, CRL Sign"},
  };
  testsupport::TempTree tree;
  for (const auto& c : cases) {
    Bytes der = BuildSignedRequest(tree, "C=SE,O=Example,CN=Requester", c.keyUsage);
    EXPECT_TRUE(dertest::OpensslParses(tree, der));
    dertest::WriteBytes(tree.Path("request.der"), der);
    dertest::RunResult run =
        dertest::Run("openssl req -inform DER -in " + tree.Path("request.der") + " -verify -noout -text");
    ASSERT_EQ(run.status, 0) << run.output;
    // openssl checks the signature with the key inside the request, so this covers info, key and
    // signature together.
    EXPECT_NE(run.output.find("verify OK"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Subject: C = SE, O = Example, CN = Requester"), std::string::npos)
        << run.output;
    if (c.shown != nullptr) {
      EXPECT_NE(run.output.find("X509v3 Key Usage"), std::string::npos) << run.output;
      EXPECT_NE(run.output.find(c.shown), std::string::npos) << run.output;
    } else {
      // No usage must mean no extension at all, not one with an empty set of bits.
      EXPECT_EQ(run.output.find("X509v3 Key Usage"), std::string::npos) << run.output;
    }
    // The info is the request's first element; the attributes close it.
    const uint8_t* content = nullptr;
    size_t left = 0;
    // Steps inside the outer SEQUENCE and sets content and left, from which DerNextElement then
    // takes the first element.
    ASSERT_EQ(DerGetValue(der.data(), der.size(), &content, &left, nullptr), kDerOk);
    DerValue info;
    ASSERT_EQ(DerNextElement(&content, &left, &info), kDerOk);
    std::string hex = ToHex(info.data, info.length);
    std::string end = c.attributeEnd;
    EXPECT_EQ(hex.substr(hex.size() - end.size()), end);
  }
}

TEST(DerPkcs10, KeyUsageBitStringNeverClaimsEightUnusedBits) {
  CDerPkcs10 request;
  // Zero is left out because it writes no key usage, and the byte read below would then be the a0
  // of the empty attribute field. One request object serves the whole loop, so each SetKeyUsage
  // has to replace the value before it.
  for (int bits = 1; bits < 256; ++bits) {
    request.SetKeyUsage(static_cast<uint8_t>(bits));
    Bytes info(1024);
    size_t length = info.size();
    ASSERT_EQ(request.GetInfo(info.data(), &length), kDerOk);
    // ... 03 02 u k: u unused bits, all of them zero, and never 8.
    uint8_t unused = info[length - 2];
    EXPECT_LE(unused, 7) << bits;
    // Traced for 0x28, binary 00101000: unused is 3, the low three bits are zero and bit 3 is set,
    // so the count could not be larger. For a count of 7 the zero check is enough by itself, as
    // 0x80 is the only nonzero byte that passes it.
    EXPECT_EQ(bits & ((1 << unused) - 1), 0) << bits;
    EXPECT_TRUE(unused == 7 || (bits & (1 << unused)) != 0) << bits;
  }
}

TEST(DerPkcs10, ReadsOpensslRequests) {
  testsupport::TempTree tree;
  dertest::RunResult run =
      dertest::Run("openssl req -new -key " + dertest::FixturePath("rsa.key.pem") +
                   " -subj /CN=Peer/O=Example -outform DER -out " + tree.Path("peer.der"));
  ASSERT_EQ(run.status, 0) << run.output;
  std::string text = testsupport::ReadFile(tree.Path("peer.der"));
  Bytes der(text.begin(), text.end());
  CDerPkcs10 request;
  ASSERT_EQ(request.Decode(der.data(), der.size()), kDerOk);
  EXPECT_TRUE(request.HasVersion());
  EXPECT_EQ(request.Version(), 0u);
  // This is sha256WithRSAEncryption, openssl's own choice because the command names no digest.
  // Reading a request is thus not tied to the SHA-1 identifier used for building.
  EXPECT_STREQ(request.SignatureAlgorithm().text, "1.2.840.113549.1.1.11");
  Bytes spki = ReadFixture("rsa_pub.der");
  // PublicKey gives the whole SubjectPublicKeyInfo, not just modulus and exponent, so it can be
  // compared with the public key file directly.
  EXPECT_EQ(ToHex(request.PublicKey().data, request.PublicKey().length), ToHex(spki));
  // The certificate object serves only to write the same name a second time. The text from GetName
  // shows types and values but not the kind of string, so the two encodings still compare equal.
  CDerCertificate names;
  ASSERT_EQ(names.SetName(kDerSubject, "CN=Peer,O=Example"), kDerOk);
  // openssl writes UTF8String; compare the attribute types and values.
  char ours[128];
  char theirs[128];
  ASSERT_EQ(request.GetName(kDerSubject, theirs, sizeof(theirs)), kDerOk);
  ASSERT_EQ(names.GetName(kDerSubject, ours, sizeof(ours)), kDerOk);
  EXPECT_STREQ(theirs, ours);
  EXPECT_STREQ(theirs, "2.5.4.3=Peer, 2.5.4.10=Example");
  // A request's info is no certificate's: a version of two bytes is refused.
  Bytes broken = FromHex(
      "3009"
      "3007"
      "02020000"
      "3000"
      "3000");
  EXPECT_NE(request.Decode(broken.data(), broken.size()), kDerOk);
}

// The attributes of a version-0 request are not read: they are traced as
// left over, and the names read as openssl prints them.
TEST(DerPkcs10, AttributesOfAnOpensslRequestAreLeftOver) {
  Bytes der = ReadFixture("request.der");
  testsupport::TempTree tree;
  TraceSetFile(tree.Path("trace.txt").c_str());
  CDerPkcs10 request;
  ASSERT_EQ(request.Decode(der.data(), der.size()), kDerOk);
  TraceSetFile(nullptr);
  EXPECT_NE(
      testsupport::ReadFile(tree.Path("trace.txt")).find("Der Pkcs10 - 35 bytes ignored at end of info"),
      std::string::npos);
  // Skipped attributes leave the extension count and the key usage as if the request had none.
  EXPECT_EQ(request.ExtensionCount(), 0);
  EXPECT_EQ(request.KeyUsage().data, nullptr);
  EXPECT_TRUE(request.SubjectText().empty()) << "no texts are computed when reading a request";
  dertest::RunResult run = dertest::Run("openssl req -inform DER -in " + dertest::FixturePath("request.der") +
                                        " -noout -subject -nameopt utf8,sep_comma_plus_space,oid");
  ASSERT_EQ(run.status, 0) << run.output;
  char subject[256];
  // GetName gives the name even though SubjectText is empty, and its dotted types match what the
  // oid name option makes openssl print.
  ASSERT_EQ(request.GetName(kDerSubject, subject, sizeof(subject)), kDerOk);
  EXPECT_EQ("subject=" + std::string(subject) + "\n", run.output);
}

TEST(DerCmc, KnownAnswerWithTwoRequestsAndAPassword) {
  // These are bare SEQUENCEs, not real requests. AddRequest takes them as they are, and they must
  // reappear unchanged in the message.
  Bytes first = FromHex("3003020101");
  Bytes second = FromHex("3003020102");
  CDerCMC cmc;
  ASSERT_EQ(cmc.AddRequest(first.data(), first.size()), kDerOk);
  ASSERT_EQ(cmc.AddRequest(second.data(), second.size()), kDerOk);
  ASSERT_EQ(cmc.SetOneTimePassword(reinterpret_cast<const uint8_t*>("123"), 3), kDerOk);
  Bytes out(512);
  size_t length = out.size();
  ASSERT_EQ(cmc.Encode(out.data(), &length), kDerOk);
  out.resize(length);
  // Part numbers start at 0x01000001, which the password entry takes although it stands last;
  // requests follow from 0x01000002 in the order added. Lengths add up from the inside: the
  // PKIData content is 2 + 28 + 2 + 24 = 56 bytes, hex 38, and the outermost 5e is 94, which makes
  // 96 bytes with its header.
  const char* expected =
      "305e"                    // ContentInfo
      "06092a864886f70d010702"  // signedData
      "a051"
      "304f"  // [0] SignedData
      "020101"
      "3100"  // version 1, no digest algorithms
      "3046"
      "06082b06010505070502"  // encapContentInfo: PKIData
      "a03a"
      "3038"  // [0] PKIData, no OCTET STRING
      "3000"  // controlSequence
      "301a"  // reqSequence
      "a00b"
      "020401000002"
      "3003020101"  // TaggedRequest 1
      "a00b"
      "020401000003"
      "3003020102"  // TaggedRequest 2
      "3000"        // cmsSequence
      "3016"
      "3014"
      "020401000001"  // otherMsgSequence
      "06072a8570240401"
      "01"
      "1603313233"  // one-time password
      "3100";       // no signerInfos
  EXPECT_EQ(ToHex(out), ToHex(FromHex(expected)));
  EXPECT_TRUE(cmc.HasVersion());
  EXPECT_EQ(cmc.Version(), 1u);
  testsupport::TempTree tree;
  EXPECT_TRUE(dertest::OpensslParses(tree, out));
  // Every capacity short of the whole fails cleanly.
  for (size_t capacity = 0; capacity < out.size(); ++capacity) {
    Bytes small(capacity + 1);
    size_t shortLength = capacity;
    EXPECT_NE(cmc.Encode(small.data(), &shortLength), kDerOk) << capacity;
  }
}

TEST(DerCmc, EveryStepThatRunsOutOfRoomIsTraced) {
  Bytes request = FromHex("3003020101");
  CDerCMC cmc;
  ASSERT_EQ(cmc.AddRequest(request.data(), request.size()), kDerOk);
  ASSERT_EQ(cmc.SetOneTimePassword(reinterpret_cast<const uint8_t*>("otp"), 3), kDerOk);
  Bytes out(512);
  // A first run with ample room gives the full size, which then bounds the loop.
  size_t whole = out.size();
  ASSERT_EQ(cmc.Encode(out.data(), &whole), kDerOk);
  testsupport::TempTree tree;
  TraceSetFile(tree.Path("trace.txt").c_str());
  // Different capacities stop the encoder at different steps, and it takes the whole sweep to
  // reach those listed below. EXPECT keeps a failure from skipping the trace reset after the loop.
  for (size_t capacity = 0; capacity < whole; ++capacity) {
    size_t length = capacity;
    EXPECT_NE(cmc.Encode(out.data(), &length), kDerOk) << capacity;
  }
  TraceSetFile(nullptr);
  std::string trace = testsupport::ReadFile(tree.Path("trace.txt"));
  // The lines may come in any order, but each must appear at least once. Two entries end in a
  // newline because their words also begin a longer message, as info top does in info top
  // sequence.
  for (const char* line : {"DerCMC - Failed to encode oid",
                           "DerCMC - Failed to encode info",
                           "DerCMC - Failed to encode content top sequence",
                           "DerCMC - Failed to encode version",
                           "DerCMC - Failed to encode empty set",
                           "DerCMC - Failed to encode data",
                           "DerCMC - Failed to encode info top sequence",
                           "DerCMC - Failed to encode info top\n",
                           "DerCMC - Failed to encode control sequence",
                           "DerCMC - Failed to encode request sequence",
                           "DerCMC - Failed to encode CMS sequence",
                           "DerCMC - Failed to encode other sequence",
                           "DerCMC - Failed to encode data top sequence",
                           "DerCMC - Failed to encode data top\n",
                           "DerCMC - Failed to encode request",
                           "DerCMC - Failed to encode attribute top sequence",
                           "DerCMC - Failed to encode pkcs10 part id",
                           "DerCMC - Buffer too small",
                           "DerCMC - Failed to encode pkcs10 top sequence",
                           "DerCMC - Failed to encode part id",
                           "DerCMC - Failed to encode one time password"}) {
    EXPECT_NE(trace.find(line), std::string::npos) << line;
  }
  // The messages spell out one time password, so a match for this short text would point to the
  // value itself.
  EXPECT_EQ(trace.find("otp"), std::string::npos) << "the password is never traced";
}

TEST(DerCmc, WithoutPasswordAndRequests) {
  CDerCMC cmc;
  Bytes out(256);
  size_t length = out.size();
  ASSERT_EQ(cmc.Encode(out.data(), &length), kDerOk);
  out.resize(length);
  std::string hex = ToHex(out);
  // Control, request and CMS sequences are empty, yet the password entry is still written: 6 bytes
  // of part number, 9 of identifier and 2 for an empty string make 17, hex 11.
  EXPECT_NE(hex.find("300030003000"
                     "30133011020401000001"),
            std::string::npos)
      << hex;
  EXPECT_NE(hex.find("06072a85702404010116"
                     "00"),
            std::string::npos)
      << hex;
  uint8_t part[8];
  size_t partLength = sizeof(part);
  // Asking for a request that was not added succeeds and sets the length to 0, so a caller has to
  // look at the length as well as the result.
  EXPECT_EQ(cmc.EncodeTaggedRequest(0, part, &partLength), kDerOk);
  EXPECT_EQ(partLength, 0u);
}

TEST(DerCmc, CarriesRealRequests) {
  testsupport::TempTree tree;
  Bytes request = BuildSignedRequest(tree, "CN=Enrolled", 0xC0);
  CDerCMC cmc;
  ASSERT_EQ(cmc.AddRequest(request.data(), request.size()), kDerOk);
  // Adding the same bytes twice is allowed: the second copy is kept and gets a part number of its
  // own.
  ASSERT_EQ(cmc.AddRequest(request.data(), request.size()), kDerOk);
  ASSERT_EQ(cmc.SetOneTimePassword(reinterpret_cast<const uint8_t*>("otp-secret"), 10), kDerOk);
  Bytes out(4096);
  size_t length = out.size();
  ASSERT_EQ(cmc.Encode(out.data(), &length), kDerOk);
  out.resize(length);
  ::testing::AssertionResult parsed = dertest::OpensslParses(tree, out);
  ASSERT_TRUE(parsed);
  // The message of the result carries openssl's listing, which the checks below search.
  std::string listing = parsed.message();
  EXPECT_NE(listing.find("pkcs7-signedData"), std::string::npos) << listing;
  // The content type the enrollment service expects: 1.3.6.1.5.5.7.5.2.
  EXPECT_NE(ToHex(out).find("06082b06010505070502a0"), std::string::npos);
  EXPECT_NE(listing.find(":otp-secret"), std::string::npos) << listing;
  // The request inside is byte for byte the one added.
  std::string all = ToHex(out);
  // Part number and request are searched for as one string, so each copy must directly follow its
  // own number.
  EXPECT_NE(all.find("020401000002" + ToHex(request)), std::string::npos);
  EXPECT_NE(all.find("020401000003" + ToHex(request)), std::string::npos);
}

}  // namespace
