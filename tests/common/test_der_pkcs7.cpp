/*
 * Builds PKCS #7 messages, has openssl sign and check them, and decodes messages made by openssl
 * or by hand. A signed message takes this path: hash the data, set digest and signing time, get
 * the attributes as to-be-signed bytes, let openssl sign those, put the signature back and encode.
 * The fixture keeps one certificate array, used both as input and for comparison, and a temporary
 * tree through which files pass to and from the openssl commands. Tracing is a global setting that
 * two tests switch on and off around the calls they watch.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/base/trace.h"
#include "common/crypto/sha1.h"
#include "common/der/der_pkcs7.h"
#include "tests/common/pkcs7_chain.h"

namespace {

using dertest::Bytes;
using dertest::FromHex;
using dertest::RunResult;
using dertest::ToHex;
using dertest::WriteBytes;
using pkcs7test::Chain;

constexpr int64_t kJanuary2005 = 1104537600;  // 2005-01-01 00:00:00 UTC

class DerPkcs7Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string log;
    ASSERT_TRUE(pkcs7test::MakeChain(tree_.root(), &chain_, &log)) << log;
    // The signer first, then its chain.
    const char* stems[] = {"signer", "ca", "root"};
    for (int i = 0; i < 3; ++i) {
      Bytes der = chain_.Der(stems[i]);
      // Index 0 is the signer, 1 the issuing CA and 2 the root, and the tests below rely on this
      // order. der goes away at the end of the pass, so the certificate must keep its own bytes.
      ASSERT_EQ(certificates_[i].Decode(der.data(), der.size()), kDerOk);
    }
  }

  // A SignedData over the data, signed by openssl with the signer's key
  // over the to-be-signed bytes.
  Bytes Sign(const Bytes& data, bool detached, Bytes* toBeSigned) {
    // The order of calls matters: the attributes contain the digest and the signing time, so both
    // are set before GetToBeSigned. The signature can be made only from that output, and Encode
    // comes last.
    CDerPkcs7 message;
    uint8_t digest[kSha1DigestLength];
    Sha1Context context;
    Sha1Init(&context);
    Sha1Update(&context, data.data(), data.size());
    Sha1Final(&context, digest);
    // A detached message leaves out the content but not its digest, so the signature is tied to
    // the data in both forms.
    if (!detached) {
      EXPECT_EQ(message.SetContent(data.data(), data.size()), kDerOk);
    }
    // These checks are EXPECT and not ASSERT because the fatal macros need a function that returns
    // void.
    EXPECT_EQ(message.SetSigningTime(kJanuary2005), kDerOk);
    EXPECT_EQ(message.SetDigest(kPkcs7Sha1, digest, sizeof(digest)), kDerOk);
    EXPECT_EQ(message.SetCertificates(certificates_, 3), kDerOk);
    // Room for the data, 2048 bytes for each of three certificates and 3072 for the rest: 10240
    // bytes when the data has 1024. Both outputs use this buffer, so the to-be-signed bytes are
    // copied out before Encode writes over them.
    Bytes out(data.size() + 3 * 2048 + 3072);
    size_t length = out.size();
    EXPECT_EQ(message.GetToBeSigned(out.data(), &length), kDerOk);
    toBeSigned->assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length));
    WriteBytes(chain_.Path("tbs.der"), *toBeSigned);
    // openssl hashes the attribute bytes itself, so the signature reaches the data only through
    // the digest inside them. tbs.sig stays in the tree, where a later check reads it.
    RunResult run = dertest::Run("openssl dgst -sha1 -sign " + chain_.Path("signer.key") + " -out " +
                                 chain_.Path("tbs.sig") + " " + chain_.Path("tbs.der"));
    EXPECT_EQ(run.status, 0) << run.output;
    std::string signature = testsupport::ReadFile(chain_.Path("tbs.sig"));
    EXPECT_EQ(message.SetSignature(kPkcs7RsaEncryption, reinterpret_cast<const uint8_t*>(signature.data()),
                                   signature.size()),
              kDerOk);
    // length still holds the to-be-signed size; without the reset Encode would be told of too
    // little room.
    length = out.size();
    EXPECT_EQ(message.Encode(out.data(), &length), kDerOk);
    out.resize(length);
    return out;
  }

  testsupport::TempTree tree_;
  Chain chain_;
  CDerCertificate certificates_[3];
};

TEST_F(DerPkcs7Chain, AttachedAndDetachedVerifyWithOpenssl) {
  // 1024 needs two length bytes (04 00) and 1 MiB three (10 00 00), so the heads around the
  // content differ in size.
  for (size_t size : {size_t{1024}, size_t{1} << 20}) {
    Bytes data(size);
    // i * 7 alone would repeat after 256 bytes. The second term shifts it: byte 0 is 0 but byte
    // 256 is 1, so a misplaced block shows up in the comparison.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    WriteBytes(chain_.Path("data.bin"), data);
    for (bool detached : {false, true}) {
      Bytes tbs;
      Bytes signedData = Sign(data, detached, &tbs);
      WriteBytes(chain_.Path("sig.p7"), signedData);
      EXPECT_TRUE(pkcs7test::OpensslVerifies(chain_, detached, data)) << size;

      // Read back: the content (attached only) and the three certificates
      // root first.
      CDerPkcs7 decoded;
      ASSERT_EQ(decoded.Decode(signedData.data(), signedData.size()), kDerOk);
      EXPECT_STREQ(decoded.ContentType().text, kPkcs7SignedData);
      EXPECT_EQ(decoded.HasVersion(), true);
      EXPECT_EQ(decoded.Version(), 1u);
      EXPECT_EQ(decoded.Content().length, detached ? 0 : size);
      if (!detached) {
        EXPECT_EQ(std::memcmp(decoded.Content().data, data.data(), size), 0);
      }
      ASSERT_EQ(decoded.CertificateCount(), 3u);
      // The encoder turned the order round: the root, index 2 in the fixture, comes out first and
      // the signer last.
      EXPECT_EQ(decoded.Certificate(0).Compare(certificates_[2]), kDerOk);
      EXPECT_EQ(decoded.Certificate(2).Compare(certificates_[0]), kDerOk);
    }
  }
}

TEST_F(DerPkcs7Chain, CertificatesRootFirstAndSignerIdentified) {
  Bytes data(100, 'x');
  Bytes tbs;
  Bytes signedData = Sign(data, false, &tbs);
  WriteBytes(chain_.Path("sig.p7"), signedData);
  RunResult run = dertest::Run("openssl pkcs7 -inform DER -print_certs -noout -in " + chain_.Path("sig.p7"));
  ASSERT_EQ(run.status, 0) << run.output;
  // Searching from "subject=" on keeps out the issuer lines, which repeat the names of the CAs.
  size_t root = run.output.find("subject=C = SE, O = Varnel Test, CN = Test Root");
  size_t ca = run.output.find("subject=C = SE, O = Varnel Test, CN = Test Issuing CA");
  size_t signer = run.output.find("subject=C = SE, O = Varnel Test, CN = Test Signer");
  // find returns npos, the largest size_t, for a missing name, so without these checks a missing
  // signer would still pass the order comparison.
  ASSERT_NE(root, std::string::npos) << run.output;
  ASSERT_NE(ca, std::string::npos) << run.output;
  ASSERT_NE(signer, std::string::npos) << run.output;
  EXPECT_LT(root, ca);
  EXPECT_LT(ca, signer);

  run = dertest::Run("openssl cms -cmsout -print -inform DER -in " + chain_.Path("sig.p7"));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("UTCTIME:Jan  1 00:00:00 2005 GMT"), std::string::npos) << run.output;
  // 3237998081 is 0xC0FFEE01. Its top bit is set, so the DER INTEGER needs a leading zero byte to
  // stay positive.
  EXPECT_NE(run.output.find("serialNumber: 3237998081"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("CN=Test Issuing CA"), std::string::npos) << run.output;
}

TEST_F(DerPkcs7Chain, ToBeSignedIsTheSetOfTheAttributes) {
  Bytes data(1024, 'a');
  Bytes tbs;
  Bytes signedData = Sign(data, true, &tbs);
  ASSERT_GT(tbs.size(), 2u);
  // PKCS #7 signs the attributes as a plain SET (31) but stores them under an implicit context
  // tag, so the signed bytes cannot be lifted from the message without changing the first one.
  EXPECT_EQ(tbs[0], 0x31);
  // The same bytes stand in the SignerInfo with the [0] tag.
  Bytes tagged = tbs;
  tagged[0] = 0xA0;
  auto at = std::search(signedData.begin(), signedData.end(), tagged.begin(), tagged.end());
  EXPECT_NE(at, signedData.end());
  std::string signing = std::string(tbs.begin(), tbs.end());
  EXPECT_NE(signing.find("050101000000Z"), std::string::npos);
  // The signature is openssl's PKCS #1 v1.5 over SHA-1 of exactly these.
  Sha1Context context;
  // pkeyutl verifies a ready digest and not the data, so the hash is made here. With digest:sha1
  // it also checks the algorithm named inside the signature.
  uint8_t digest[kSha1DigestLength];
  Sha1Init(&context);
  Sha1Update(&context, tbs.data(), tbs.size());
  Sha1Final(&context, digest);
  WriteBytes(chain_.Path("tbs.sha1"), Bytes(digest, digest + sizeof(digest)));
  RunResult run = dertest::Run("openssl x509 -in " + chain_.Path("signer.pem") + " -pubkey -noout > " +
                               chain_.Path("signer.pub") + " && openssl pkeyutl -verify -pubin -inkey " +
                               chain_.Path("signer.pub") + " -pkeyopt digest:sha1 -in " +
                               chain_.Path("tbs.sha1") + " -sigfile " + chain_.Path("tbs.sig"));
  EXPECT_EQ(run.status, 0) << run.output;
  // A detached inner content is the bare SEQUENCE { data OID }.
  Bytes bare = FromHex("300b06092a864886f70d010701");
  EXPECT_NE(std::search(signedData.begin(), signedData.end(), bare.begin(), bare.end()), signedData.end());
}

TEST_F(DerPkcs7Chain, CertificatesOnlyMessageDecodes) {
  // With -nocrl this gives a SignedData that carries certificates but no signer and no content.
  RunResult run = dertest::Run("openssl crl2pkcs7 -nocrl -certfile " + chain_.Path("chain.pem") +
                               " -outform DER -out " + chain_.Path("certs.p7"));
  ASSERT_EQ(run.status, 0) << run.output;
  std::string text = testsupport::ReadFile(chain_.Path("certs.p7"));
  Bytes der(text.begin(), text.end());
  CDerPkcs7 message;
  ASSERT_EQ(message.Decode(der.data(), der.size()), kDerOk);
  ASSERT_EQ(message.CertificateCount(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // Decoding keeps the order of the message. This one holds the signer first, so the indexes
    // agree, unlike in messages encoded by CDerPkcs7.
    EXPECT_EQ(message.Certificate(i).Compare(certificates_[i]), kDerOk) << i;
    EXPECT_TRUE(message.Certificate(i).IsDecoded());
  }
  EXPECT_EQ(message.Certificate(2).SubjectText(), "2.5.4.6=SE, 2.5.4.10=Varnel Test, 2.5.4.3=Test Root");
  // Views stay valid after the input is gone.
  std::fill(der.begin(), der.end(), 0);
  EXPECT_EQ(message.Certificate(0).SubjectText(), certificates_[0].SubjectText());
}

TEST_F(DerPkcs7Chain, EnvelopedRecipientsCarryIssuerAndSerial) {
  Bytes data(300, 'm');
  WriteBytes(chain_.Path("plain.bin"), data);
  struct Case {
    std::string recipients;
    std::vector<int> which;  // index into certificates_
  } cases[] = {{"signer.pem", {0}}, {"signer.pem ca.pem root.pem", {0, 1, 2}}};
  for (const Case& c : cases) {
    std::string recipients;
    // Splits the list at spaces and puts the tree's path before each name. For the three names q
    // stops at 10, 17 and 26; the last is the string's end, taken when find has no more spaces,
    // and p = 27 then ends the loop.
    for (size_t p = 0, q; p < c.recipients.size(); p = q + 1) {
      q = c.recipients.find(' ', p);
      if (q == std::string::npos) q = c.recipients.size();
      recipients += " " + chain_.Path(c.recipients.substr(p, q - p));
    }
    RunResult run = dertest::Run("openssl cms -encrypt -binary -des3 -outform DER -in " +
                                 chain_.Path("plain.bin") + " -out " + chain_.Path("env.p7") + recipients);
    ASSERT_EQ(run.status, 0) << run.output;
    std::string text = testsupport::ReadFile(chain_.Path("env.p7"));
    Bytes der(text.begin(), text.end());
    CDerPkcs7 message;
    ASSERT_EQ(message.Decode(der.data(), der.size()), kDerOk) << c.recipients;
    EXPECT_STREQ(message.ContentType().text, kPkcs7EnvelopedData);
    EXPECT_EQ(message.Version(), 0u);
    // Room for recipients grows with the size of the SET. Three encrypted keys of 260 bytes alone
    // give 780 / 100 + 1 = 8 places, so none is dropped.
    ASSERT_EQ(message.RecipientCount(), c.which.size());
    // openssl writes the SET in DER order, not in the order given.
    std::vector<bool> seen(3, false);
    for (size_t i = 0; i < c.which.size(); ++i) {
      const Pkcs7RecipientInfo& r = message.Recipient(i);
      std::string serial = ToHex(r.serialNumber.data, r.serialNumber.length);
      int match = -1;
      for (int w : c.which) {
        if (ToHex(certificates_[w].SerialNumber().data, certificates_[w].SerialNumber().length) == serial)
          match = w;
      }
      ASSERT_GE(match, 0) << serial;
      // Equal counts and no certificate matched twice make this a one-to-one match in whatever
      // order the recipients stand.
      EXPECT_FALSE(seen[match]);
      seen[match] = true;
      const CDerCertificate& expected = certificates_[match];
      // A recipient is named by its certificate's issuer and serial number, so for the signer this
      // is the CA's name and not its own.
      EXPECT_EQ(ToHex(r.issuer.data, r.issuer.length),
                ToHex(expected.Issuer().data, expected.Issuer().length));
      EXPECT_TRUE(r.version.present);
      EXPECT_EQ(r.version.value, 0u);
      EXPECT_STREQ(r.keyEncryptionAlgorithm.text, kPkcs7RsaEncryption);
      // The value includes its own head: 04 82 01 00, then the 256 bytes of an RSA-2048
      // ciphertext.
      EXPECT_EQ(r.encryptedKey.length, 2u + 2u + 256u);
    }
    // The element is kept whole from its SEQUENCE tag on, and 3DES pads the 300 bytes to 304, so
    // it has to be longer than the data.
    ASSERT_GT(message.EncryptedContentInfo().length, data.size());
    EXPECT_EQ(message.EncryptedContentInfo().data[0], kDerSequence);
  }
}

TEST(DerPkcs7, SigningTimeText) {
  CDerPkcs7 message;
  struct Case {
    int64_t seconds;
    const char* text;
  } cases[] = {{kJanuary2005, "050101000000Z"}, {951782399, "000228235959Z"}, {4102444800, "000101000000Z"}};
  // 951782399 is the last second of 28 February 2000, just before a leap day. 4102444800 is the
  // start of 2100, whose year comes out as 00, the same two digits as 2000.
  for (const Case& c : cases) {
    ASSERT_EQ(message.SetSigningTime(c.seconds), kDerOk);
    EXPECT_STREQ(message.SigningTime(), c.text);
  }
  // For zero the test fixes the length but not the text: six two-digit fields from year to second,
  // then Z.
  ASSERT_EQ(message.SetSigningTime(0), kDerOk);
  EXPECT_EQ(std::strlen(message.SigningTime()), 13u);
}

// A hand-made EnvelopedData with `count` small recipients.
Bytes Enveloped(int count) {
  // SEQUENCE { version 0, { issuer {}, serial 7 }, { OID }, key }: 22 bytes
  Bytes recipient = FromHex(
      "3014"
      "020100"
      "3005"
      "3000"
      "020107"
      "3005"
      "06032a0304"
      "0401ff");
  Bytes set;
  for (int i = 0; i < count; ++i) set.insert(set.end(), recipient.begin(), recipient.end());
  // The content starts at the front of the buffer, and DerPutHead puts the head before it, using
  // the 8 spare bytes. length goes in as the content size and comes back as the total: 44 bytes of
  // recipients become 46, beginning 31 2C.
  auto wrap = [](uint8_t tag, const Bytes& content) {
    Bytes out(content.size() + 8);
    std::copy(content.begin(), content.end(), out.begin());
    size_t length = content.size();
    EXPECT_EQ(DerPutHead(tag, out.data(), &length, out.size()), kDerOk);
    out.resize(length);
    return out;
  };
  Bytes body = FromHex("020100");
  Bytes recipients = wrap(0x31, set);
  body.insert(body.end(), recipients.begin(), recipients.end());
  // An EncryptedContentInfo with the data type and an empty algorithm; the optional ciphertext is
  // left out.
  Bytes encrypted = FromHex("300d06092a864886f70d0107013000");
  body.insert(body.end(), encrypted.begin(), encrypted.end());
  Bytes envelope = FromHex("06092a864886f70d010703");
  // Built from the inside out, since a head needs the finished length of what it encloses.
  Bytes tagged = wrap(0xA0, wrap(0x30, body));
  envelope.insert(envelope.end(), tagged.begin(), tagged.end());
  return wrap(0x30, envelope);
}

TEST(DerPkcs7, RecipientsBeyondTheArrayAreTraced) {
  struct Case {
    int count;
    size_t decoded;
    bool traced;
  } cases[] = {{1, 1, false}, {4, 1, true}, {10, 3, true}};  // room for SET length / 100 + 1
  // 4 recipients make 88 bytes and 88 / 100 + 1 = 1 place, so 66 bytes are ignored; 10 make 220
  // bytes and 3 places, so 154 are. Decode still returns kDerOk, and the trace line tells of the
  // loss.
  for (const Case& c : cases) {
    Bytes der = Enveloped(c.count);
    testsupport::TempTree tree;
    TraceSetFile(tree.Path("trace.txt").c_str());
    CDerPkcs7 message;
    ASSERT_EQ(message.Decode(der.data(), der.size()), kDerOk) << c.count;
    TraceSetFile(nullptr);
    EXPECT_EQ(message.RecipientCount(), c.decoded);
    // Index 2 is the value itself, behind tag and length (02 01 07).
    EXPECT_EQ(message.Recipient(0).serialNumber.data[2], 7);
    std::string trace = testsupport::ReadFile(tree.Path("trace.txt"));
    std::string line = "DerPkcs7 - " + std::to_string((c.count - static_cast<int>(c.decoded)) * 22) +
                       " bytes ignored at end of info";
    EXPECT_EQ(trace.find(line) != std::string::npos, c.traced) << trace;
  }
}

TEST(DerPkcs7, MalformedInputIsRefused) {
  Bytes good = Enveloped(2);
  struct Case {
    const char* name;
    Bytes der;
  } cases[] = {
      {"empty", {}},
      {"not a sequence", FromHex("0400")},
      {"length past the end", FromHex("3084ffffff00")},
      {"no content", FromHex("300b06092a864886f70d010701")},
      {"unknown type", FromHex("3010060a2a864886f70d01070501a0020400")},
      {"data without octet string", FromHex("300f06092a864886f70d010701a0020500")},
      {"signed data with a short version", FromHex("301106092a864886f70d010702a00430020201")},
  };
  // Errors are negative, and the inputs break at different depths. The length FF FF FF 00 claims
  // 4294967040 bytes with none left; the short version is an INTEGER that announces one byte and
  // ends.
  for (const Case& c : cases) {
    CDerPkcs7 message;
    EXPECT_LT(message.Decode(c.der.data(), c.der.size()), 0) << c.name;
  }
  // Every cut of a good message fails cleanly.
  for (size_t cut = 0; cut < good.size(); ++cut) {
    CDerPkcs7 message;
    EXPECT_LT(message.Decode(good.data(), cut), 0) << cut;
  }
}

TEST(DerPkcs7, DataDecodesToItsContent) {
  Bytes der = FromHex("301406092a864886f70d010701a00704056869207468");
  CDerPkcs7 message;
  ASSERT_EQ(message.Decode(der.data(), der.size()), kDerOk);
  // Here the OCTET STRING head 04 05 is stripped and its 5 bytes remain, while serial numbers and
  // encrypted keys of recipients keep their heads.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(message.Content().data), message.Content().length),
            "hi th");
}

// With tracing on, GetToBeSigned also writes its bytes to pkcs7_tbs.bin in the directory of the
// trace file. The test tries three states of that path: absent, an older file with wider
// permissions, and a symbolic link to another file.
TEST(DerPkcs7, DumpsArePrivateNewFilesBesideTheTrace) {
  enum class Plant { kNone, kOwnOpenFile, kLink };
  for (Plant plant : {Plant::kNone, Plant::kOwnOpenFile, Plant::kLink}) {
    testsupport::TempTree tree;
    std::string dump = tree.Path("pkcs7_tbs.bin");
    std::string victim = tree.Path("victim.txt");
    testsupport::WriteFile(victim, "keep");
    if (plant == Plant::kOwnOpenFile) {
      testsupport::WriteFile(dump, "old dump");
      // Set explicitly because the mode of a newly written file depends on the umask.
      ASSERT_EQ(chmod(dump.c_str(), 0644), 0);
    } else if (plant == Plant::kLink) {
      ASSERT_EQ(symlink(victim.c_str(), dump.c_str()), 0);
    }
    TraceSetFile(tree.Path("trace.txt").c_str());
    CDerPkcs7 message;
    uint8_t digest[kSha1DigestLength] = {1, 2, 3};
    message.SetDigest(kPkcs7Sha1, digest, sizeof(digest));
    message.SetSigningTime(kJanuary2005);
    uint8_t out[512];
    size_t length = sizeof(out);
    // The call succeeds for the link too, so a dump that is not written does not cost the caller
    // the result.
    ASSERT_EQ(message.GetToBeSigned(out, &length), kDerOk);
    TraceSetFile(nullptr);
    EXPECT_EQ(testsupport::ReadFile(victim), "keep");
    struct stat info {};
    // lstat looks at the link itself; stat would follow it to victim.txt and report a regular
    // file.
    ASSERT_EQ(lstat(dump.c_str(), &info), 0);
    if (plant == Plant::kLink) {
      EXPECT_TRUE(S_ISLNK(info.st_mode)) << "a planted link is left alone, never written through";
      continue;
    }
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // Writing into the old file would leave its 0644, since the mode passed to open counts only
    // when a file is created.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(testsupport::ReadFile(dump), std::string(out, out + length));
  }
}

}  // namespace

namespace {

// openssl-made messages of each kind (the fuzzer's seeds).
TEST(DerPkcs7, OpensslMessagesDecode) {
  struct Case {
    const char* file;
    const char* type;
    size_t certificates;
    size_t recipients;
    size_t content;
  } cases[] = {{"certs_only.p7", kPkcs7SignedData, 1, 0, 0},
               {"signed.p7", kPkcs7SignedData, 1, 0, 12},
               {"signed_detached.p7", kPkcs7SignedData, 1, 0, 0},
               {"enveloped.p7", kPkcs7EnvelopedData, 0, 1, 0},
               {"data.p7", kPkcs7Data, 0, 0, 5},
               // Streamed (indefinite lengths); the content in pieces is not joined.
               {"signed_ber.p7", kPkcs7SignedData, 1, 0, 0},
               {"enveloped_ber.p7", kPkcs7EnvelopedData, 0, 2, 0}};
  for (const Case& c : cases) {
    std::string text = testsupport::ReadFile(std::string(VRN_SOURCE_DIR) + "/tests/fixtures/pkcs7/" + c.file);
    Bytes der(text.begin(), text.end());
    CDerPkcs7 message;
    ASSERT_EQ(message.Decode(der.data(), der.size()), kDerOk) << c.file;
    EXPECT_STREQ(message.ContentType().text, c.type) << c.file;
    EXPECT_EQ(message.CertificateCount(), c.certificates) << c.file;
    EXPECT_EQ(message.RecipientCount(), c.recipients) << c.file;
    // Length 0 has two causes among the signed messages with a signer: signed_detached.p7 has no
    // content, while signed_ber.p7 has it in pieces that stay unjoined. The length alone does not
    // tell a caller which it is.
    EXPECT_EQ(message.Content().length, c.content) << c.file;
    if (c.certificates > 0) {
      EXPECT_EQ(message.Certificate(0).SubjectText(), "2.5.4.3=Seed");
    }
  }
}

}  // namespace
