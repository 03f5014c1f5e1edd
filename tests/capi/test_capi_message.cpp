#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "common/base/brand.h"
#include "common/capi/capi_asn1.h"
#include "common/capi/cert_item.h"
#include "common/capi/helper_csp.h"
#include "common/capi/message.h"
#include "platform/clock.h"
#include "platform/folders.h"
#include "tests/capi/capi_pki.h"
#include "tests/capi/soft_provider.h"

namespace {

using capitest::Bytes;

constexpr const char* kProvider = "Test Soft Provider";

class MessageTest : public capitest::PkiTest {
 protected:
  void SetUp() override {
    capitest::PkiTest::SetUp();
    state_ = capitest::SoftProviderState{};
    state_.folder = pki_.dir;
    capi::ProviderRegister(kProvider, std::make_shared<capitest::CSoftProvider>(&state_));
    capi::SetRootAddConfirmation(capitest::AllowRoot);
    Put("CA", "ca");
    Put("ROOT", "root");
    MyWithKey("signer", "signer", capi::kAtSignature);
    MyWithKey("recipient", "recipient", capi::kAtKeyExchange);
    data_ = Bytes(300);
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<uint8_t>(i * 7 + 1);
    dertest::WriteBytes(pki_.Path("data.bin"), data_);
  }
  void TearDown() override { capi::ProviderUnregister(kProvider); }
  void MyWithKey(const std::string& stem, const std::string& container, uint32_t keySpec) {
    capi::CertProperties properties;
    properties.hasKeyProvInfo = true;
    properties.keyProvInfo = {kProvider, container, capi::kProvRsaFull, keySpec};
    Put("MY", stem, &properties);
  }
  static Bytes Take(uint8_t* buffer, size_t length) {
    Bytes bytes(buffer, buffer + length);
    std::free(buffer);
    return bytes;
  }
  Bytes OpensslMessage(const std::string& command) {
    dertest::RunResult run = dertest::Run(command);
    EXPECT_EQ(run.status, 0) << command << "\n" << run.output;
    return pki_.Read("msg.p7");
  }
  long Verify(Bytes message, Bytes* content, std::vector<HelperCspContext>* signers, bool* trusted = nullptr) {
    size_t length = message.size();
    uint8_t* out = nullptr;
    size_t outLength = 0;
    size_t count = signers->size();
    long code = HelperCspVerifyMessage(false, message.data(), &length, &out, &outLength, signers->data(), &count,
                                       trusted);
    if (code == 0) {
      *content = Take(out, outLength);
      signers->resize(count);
    }
    return code;
  }
  long Decrypt(const Bytes& message, Bytes* content, const char* pin = nullptr) {
    uint8_t* out = nullptr;
    size_t outLength = 0;
    long code = HelperCspDecryptMessage(reinterpret_cast<void*>(0x1234), message.data(), message.size(), &out,
                                        &outLength, pin);
    if (code == 0) *content = Take(out, outLength);
    return code;
  }

  capitest::SoftProviderState state_;
  Bytes data_;
};

TEST_F(MessageTest, OurSignaturesVerifyWithOpenssl) {
  HelperCspContext signer = HelperCspFindInMy(pki_.Der("signer").data(), pki_.Der("signer").size());
  ASSERT_TRUE(signer);
  for (bool detached : {false, true}) {
    uint8_t* result = nullptr;
    size_t length = 0;
    ASSERT_EQ(HelperCspSignMessage(reinterpret_cast<void*>(0x77), signer, nullptr, detached, true, true,
                                   1700000000, data_.data(), data_.size(), &result, &length),
              0);
    EXPECT_EQ(state_.lastWindow, nullptr);  // handed back after signing
    dertest::WriteBytes(pki_.Path("sig.p7"), Take(result, length));
    std::string command = "openssl cms -verify -inform DER -binary -in " + pki_.Path("sig.p7") + " -CAfile " +
                          pki_.Path("root.pem") + " -purpose any -out " + pki_.Path("out.bin");
    if (detached) command += " -content " + pki_.Path("data.bin");
    dertest::RunResult run = dertest::Run(command);
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(pki_.Read("out.bin"), data_);
    std::string printed = dertest::Run("openssl cms -cmsout -print -inform DER -in " + pki_.Path("sig.p7")).output;
    EXPECT_NE(printed.find("UTCTIME:Nov 14 22:13:20 2023 GMT"), std::string::npos);  // the signing time
  }
}

TEST_F(MessageTest, OpensslSignaturesVerifyIncludingNestedAndBase64) {
  Bytes single = OpensslMessage("openssl cms -sign -md sha1 -nodetach -binary -outform DER -in " +
                                pki_.Path("data.bin") + " -signer " + pki_.Path("signer.pem") + " -inkey " +
                                pki_.Path("signer.key") + " -out " + pki_.Path("msg.p7"));
  Bytes content;
  std::vector<HelperCspContext> signers(4);
  bool trusted = false;
  ASSERT_EQ(Verify(single, &content, &signers, &trusted), 0);
  EXPECT_EQ(content, data_);
  ASSERT_EQ(signers.size(), 1u);
  EXPECT_EQ(signers[0]->Der(), pki_.Der("signer"));
  EXPECT_TRUE(trusted);
  dertest::WriteBytes(pki_.Path("inner.p7"), single);
  Bytes nested = OpensslMessage("openssl cms -sign -md sha1 -nodetach -binary -outform DER -in " +
                                pki_.Path("inner.p7") + " -signer " + pki_.Path("recipient.pem") + " -inkey " +
                                pki_.Path("recipient.key") + " -out " + pki_.Path("msg.p7"));
  signers.assign(4, nullptr);
  ASSERT_EQ(Verify(nested, &content, &signers, &trusted), 0);
  EXPECT_EQ(content, data_);
  ASSERT_EQ(signers.size(), 2u);
  EXPECT_EQ(signers[0]->Der(), pki_.Der("recipient"));
  EXPECT_EQ(signers[1]->Der(), pki_.Der("signer"));
  // Room for one signer: the outer layer only.
  signers.assign(1, nullptr);
  ASSERT_EQ(Verify(nested, &content, &signers), 0);
  EXPECT_EQ(content, single);
  // Base64 text is read as well.
  dertest::RunResult b64 = dertest::Run("openssl base64 -A -in " + pki_.Path("inner.p7"));
  signers.assign(2, nullptr);
  ASSERT_EQ(Verify(Bytes(b64.output.begin(), b64.output.end()), &content, &signers), 0);
  EXPECT_EQ(content, data_);
  // Without ROOT the signer does not chain to a trusted certificate.
  auto root = capi::CCertStore::Open("ROOT");
  root->Delete(*Context("root"));
  ASSERT_EQ(Verify(single, &content, &signers, &trusted), 0);
  EXPECT_FALSE(trusted);
  // A changed content byte breaks the signature.
  Bytes tampered = single;
  auto at = std::search(tampered.begin(), tampered.end(), data_.begin(), data_.begin() + 16);
  ASSERT_NE(at, tampered.end());
  at[5] ^= 1;
  EXPECT_EQ(Verify(tampered, &content, &signers), 1627);
  Bytes detached = OpensslMessage("openssl cms -sign -md sha1 -binary -outform DER -in " + pki_.Path("data.bin") +
                                  " -signer " + pki_.Path("signer.pem") + " -inkey " + pki_.Path("signer.key") +
                                  " -out " + pki_.Path("msg.p7"));
  size_t length = detached.size();
  uint8_t* data = data_.data();
  size_t dataLength = data_.size();
  HelperCspContext one[1];
  size_t count = 1;
  EXPECT_EQ(HelperCspVerifyMessage(true, detached.data(), &length, &data, &dataLength, one, &count), 0);
  EXPECT_EQ(count, 1u);
  data_[0] ^= 1;
  EXPECT_EQ(HelperCspVerifyMessage(true, detached.data(), &length, &data, &dataLength, one, &count), 1627);
}

struct CipherCase {
  const char* oid;
  const char* opensslOption;  // null: openssl has no CMS form of it
};

TEST_F(MessageTest, OurEnvelopesDecryptWithOpenssl) {
  HelperCspContext recipient = HelperCspFindInMy(pki_.Der("recipient").data(), pki_.Der("recipient").size());
  ASSERT_TRUE(recipient);
  for (CipherCase c : {CipherCase{capi::kOidDes3, ""}, CipherCase{capi::kOidDes, "-provider legacy -provider default"},
                       CipherCase{capi::kOidRc2, "-provider legacy -provider default"},
                       CipherCase{capi::kOidRc4, "-provider legacy -provider default"}}) {
    uint8_t* result = nullptr;
    size_t length = 0;
    ASSERT_EQ(HelperCspEncryptMessage(c.oid, false, &recipient, 1, data_.data(), data_.size(), &result, &length), 0);
    Bytes message = Take(result, length);
    Bytes back;
    ASSERT_EQ(Decrypt(message, &back), 0) << c.oid;
    EXPECT_EQ(back, data_) << c.oid;
    if (c.opensslOption == nullptr) continue;
    dertest::WriteBytes(pki_.Path("env.p7"), message);
    dertest::RunResult run = dertest::Run("openssl cms -decrypt " + std::string(c.opensslOption) + " -inform DER -in " +
                                 pki_.Path("env.p7") + " -recip " + pki_.Path("recipient.pem") + " -inkey " +
                                 pki_.Path("recipient.key") + " -out " + pki_.Path("out.bin"));
    ASSERT_EQ(run.status, 0) << c.oid << "\n" << run.output;
    EXPECT_EQ(pki_.Read("out.bin"), data_) << c.oid;
  }
  uint8_t* result = nullptr;
  size_t length = 0;
  ASSERT_EQ(HelperCspEncryptMessage(capi::kOidDes3, true, &recipient, 1, data_.data(), data_.size(), &result, &length),
            0);
  Bytes appended = Take(result, length);
  capi::Tlv first;
  ASSERT_TRUE(capi::ReadTlv(appended.data(), appended.size(), &first));
  EXPECT_EQ(Bytes(appended.begin() + static_cast<long>(first.size), appended.end()), pki_.Der("recipient"));
  EXPECT_EQ(HelperCspEncryptMessage(capi::kOidDes3, false, nullptr, 0, data_.data(), data_.size(), &result, &length),
            1627);
  if (dertest::Run("cmsutil -h").output.find("-D") != std::string::npos) {
    // NSS as a second reader: it opens our envelope with the recipient's
    // key and verifies our signature against the root.
    const std::string db = pki_.Path("nss");
    dertest::RunResult setup = dertest::Run(
        "rm -rf " + db + " && mkdir " + db + " && certutil -N -d " + db + " --empty-password && certutil -A -d " +
        db + " -n root -t C,C,C -i " + pki_.Path("root.pem") + " && openssl pkcs12 -export -in " +
        pki_.Path("recipient.pem") + " -inkey " + pki_.Path("recipient.key") + " -out " + pki_.Path("r.p12") +
        " -passout pass:x && pk12util -i " + pki_.Path("r.p12") + " -d " + db + " -W x");
    ASSERT_EQ(setup.status, 0) << setup.output;
    dertest::WriteBytes(pki_.Path("env.p7"), Bytes(appended.begin(), appended.begin() + static_cast<long>(first.size)));
    dertest::RunResult run = dertest::Run("cmsutil -D -d " + db + " -i " + pki_.Path("env.p7") + " -o " +
                                          pki_.Path("nss.bin"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(pki_.Read("nss.bin"), data_);
    HelperCspContext signer = HelperCspFindInMy(pki_.Der("signer").data(), pki_.Der("signer").size());
    // NSS checks the chain at the signing time.
    ASSERT_EQ(HelperCspSignMessage(nullptr, signer, nullptr, false, true, true, platform::WallNow().seconds,
                                   data_.data(), data_.size(), &result, &length),
              0);
    dertest::WriteBytes(pki_.Path("sig.p7"), Take(result, length));
    run = dertest::Run("cmsutil -D -d " + db + " -i " + pki_.Path("sig.p7") + " -o " + pki_.Path("nss.bin"));
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(pki_.Read("nss.bin"), data_);
  }
}

TEST_F(MessageTest, OpensslEnvelopesDecryptWithOursAndPinsAreTakenBack) {
  for (const char* cipher : {"-des3", "-des", "-rc2", "-rc4"}) {
    std::string legacy = std::strcmp(cipher, "-des3") == 0 ? "" : " -provider legacy -provider default";
    Bytes message = OpensslMessage("openssl cms -encrypt" + legacy + " -binary " + cipher + " -outform DER -in " +
                                   pki_.Path("data.bin") + " -out " + pki_.Path("msg.p7") + " " +
                                   pki_.Path("recipient.pem"));
    Bytes back;
    ASSERT_EQ(Decrypt(message, &back), 0) << cipher;
    EXPECT_EQ(back, data_) << cipher;
  }
  Bytes message = pki_.Read("msg.p7");
  Bytes back;
  state_.requiredPin = "1234";
  EXPECT_EQ(Decrypt(message, &back, "9999"), 5);
  EXPECT_EQ(Decrypt(message, &back), 1627);
  EXPECT_EQ(Decrypt(message, &back, "1234"), 0);
  EXPECT_EQ(back, data_);
  EXPECT_EQ(state_.lastPin, "");  // cleared after decryption
  EXPECT_EQ(state_.lastWindow, nullptr);
  state_.requiredPin.clear();
  // The store names the wrong key for the recipient.
  MyWithKey("recipient", "signer", capi::kAtKeyExchange);
  EXPECT_EQ(Decrypt(message, &back), 1627);
  capi::CCertStore::Open("MY")->Delete(*Context("recipient"));
  EXPECT_EQ(Decrypt(message, &back), 1627);
}

TEST_F(MessageTest, CertificateItemsSignEncryptAndDecryptData) {
  CertItem* signer = CertItemCreate(pki_.Der("signer").data(), pki_.Der("signer").size());
  uint8_t* result = nullptr;
  size_t length = 0;
  // No token holds the certificate, so the key provider of MY signs.
  ASSERT_EQ(CertificateSignMessage(nullptr, signer, nullptr, data_.data(), data_.size(), false, false, true, true,
                                   &result, &length),
            0);
  Bytes signature = Take(result, length);
  dertest::WriteBytes(pki_.Path("sig.p7"), signature);
  dertest::RunResult run = dertest::Run("openssl cms -verify -inform DER -binary -in " + pki_.Path("sig.p7") + " -CAfile " +
                               pki_.Path("root.pem") + " -purpose any -out " + pki_.Path("out.bin"));
  ASSERT_EQ(run.status, 0) << run.output;
  CertItem* signers[2] = {};
  size_t count = 2;
  size_t messageLength = signature.size();
  uint8_t* content = nullptr;
  size_t contentLength = 0;
  bool trusted = false;
  ASSERT_EQ(CertificateVerifyMessage(false, signature.data(), &messageLength, &content, &contentLength, signers,
                                     &count, &trusted),
            0);
  EXPECT_EQ(Take(content, contentLength), data_);
  ASSERT_EQ(count, 1u);
  EXPECT_TRUE(CertItemEqual(signers[0], signer));
  EXPECT_TRUE(trusted);
  CertItemListFree(signers, 2);

  CertItem* recipient = CertItemCreate(pki_.Der("recipient").data(), pki_.Der("recipient").size());
  ASSERT_EQ(CertificateEncryptMessage(capi::kOidDes3, false, &recipient, 1, data_.data(), data_.size(), &result,
                                      &length),
            0);
  Bytes envelope = Take(result, length);
  std::vector<uint8_t> output(envelope.size() - 1);
  size_t outputLength = output.size();
  EXPECT_EQ(DecryptData(nullptr, envelope.data(), envelope.size(), output.data(), &outputLength, nullptr), 336);
  output.resize(envelope.size() + 40);
  outputLength = output.size();
  // Bytes behind the message are not part of it.
  Bytes padded = envelope;
  padded.insert(padded.end(), 40, 0xEE);
  ASSERT_EQ(DecryptData(nullptr, padded.data(), padded.size(), output.data(), &outputLength, nullptr), 0);
  EXPECT_EQ(Bytes(output.begin(), output.begin() + static_cast<long>(outputLength)), data_);
  Bytes junk = {0x30, 0x00};
  EXPECT_EQ(CertificateDecryptMessage(nullptr, junk.data(), junk.size(), &result, &length, nullptr), 6);
  CertItemFree(signer);
  CertItemFree(recipient);
}

TEST(Pkcs1, TypeTwoUnpaddingIsStrict) {
  std::vector<uint8_t> block, out;
  const uint8_t key[16] = {1, 2, 3};
  ASSERT_TRUE(capi::Pkcs1Type2Block(key, sizeof key, 128, &block));
  ASSERT_TRUE(capi::Pkcs1Type2Unpad(block.data(), block.size(), &out));
  EXPECT_EQ(out, std::vector<uint8_t>(key, key + sizeof key));
  std::vector<uint8_t> bad = block;
  bad[0] = 1;
  EXPECT_FALSE(capi::Pkcs1Type2Unpad(bad.data(), bad.size(), &out));
  bad = block;
  bad[1] = 1;
  EXPECT_FALSE(capi::Pkcs1Type2Unpad(bad.data(), bad.size(), &out));
  bad = block;
  bad[5] = 0;  // fewer than eight padding bytes
  EXPECT_FALSE(capi::Pkcs1Type2Unpad(bad.data(), bad.size(), &out));
  bad = block;
  for (size_t i = 2; i < bad.size(); ++i) bad[i] |= 1;  // no separator
  EXPECT_FALSE(capi::Pkcs1Type2Unpad(bad.data(), bad.size(), &out));
  for (size_t separator : {9, 10}) {  // seven padding bytes, then eight
    bad = block;
    for (size_t i = 2; i < bad.size(); ++i) bad[i] |= 1;
    bad[separator] = 0;
    EXPECT_EQ(capi::Pkcs1Type2Unpad(bad.data(), bad.size(), &out), separator == 10);
  }
}

}  // namespace

namespace {

TEST_F(MessageTest, ViewWritesANewPrivateFileEachTime) {
  // The host program started for "-view" is this test program: it runs no test.
  setenv("GTEST_FILTER", "NoSuchSuite.NoSuchTest", 1);
  CertItem* item = CertItemCreate(pki_.Der("signer").data(), pki_.Der("signer").size());
  const std::string folder = platform::WithSeparator(platform::PrivateTempFolder(Brand().prefix));
  const std::string stem = folder + Brand().tempPrefix;
  // A link planted under the first name is not followed.
  testsupport::WriteFile(pki_.Path("target"), "keep");
  ASSERT_EQ(symlink(pki_.Path("target").c_str(), (stem + "001.cer").c_str()), 0);
  EXPECT_TRUE(CertificateView(item));
  Bytes root = pki_.Der("root");
  EXPECT_TRUE(CertificateViewDer(root.data(), root.size()));
  unsetenv("GTEST_FILTER");
  EXPECT_EQ(testsupport::ReadFile(pki_.Path("target")), "keep");
  struct stat info {};
  ASSERT_EQ(lstat((stem + "001.cer").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::string first = testsupport::ReadFile(stem + "001.cer");
  EXPECT_EQ(Bytes(first.begin(), first.end()), pki_.Der("signer"));
  std::string second = testsupport::ReadFile(stem + "002.cer");
  EXPECT_EQ(Bytes(second.begin(), second.end()), root);
  EXPECT_FALSE(CertificateViewDer(nullptr, 0));
  CertItemFree(item);
}

}  // namespace

namespace {

// Other ways peers write their messages, and what we do not read.
TEST_F(MessageTest, PeerVariantsAndRefusedAlgorithms) {
  const std::string sign = "-md sha1 -nodetach -binary -outform DER -in " + pki_.Path("data.bin") + " -signer " +
                           pki_.Path("signer.pem") + " -inkey " + pki_.Path("signer.key") + " -out " +
                           pki_.Path("msg.p7");
  struct Case {
    std::string command;
    long code;
  } cases[] = {
      {"openssl cms -sign -keyid " + sign, 0},        // signer named by its key identifier
      {"openssl smime -sign -nocerts -certfile " + pki_.Path("signer.pem") + " " + sign, 0},
      {"openssl smime -sign " + sign, 0},             // PKCS #7 rather than CMS
      {"openssl cms -sign -nocerts " + sign, 1627},  // no certificate to check with
      {"openssl cms -sign -md sha256 -nodetach -binary -outform DER -in " + pki_.Path("data.bin") + " -signer " +
           pki_.Path("signer.pem") + " -inkey " + pki_.Path("signer.key") + " -out " + pki_.Path("msg.p7"),
       1627},
  };
  for (const Case& c : cases) {
    Bytes message = OpensslMessage(c.command);
    Bytes content;
    std::vector<HelperCspContext> signers(2);
    EXPECT_EQ(Verify(message, &content, &signers), c.code) << c.command;
    if (c.code == 0) {
      EXPECT_EQ(content, data_) << c.command;
    }
  }
  // openssl smime reads our PKCS #7.
  HelperCspContext signer = HelperCspFindInMy(pki_.Der("signer").data(), pki_.Der("signer").size());
  uint8_t* result = nullptr;
  size_t length = 0;
  ASSERT_EQ(HelperCspSignMessage(nullptr, signer, nullptr, false, true, true, 1700000000, data_.data(), data_.size(),
                                 &result, &length),
            0);
  dertest::WriteBytes(pki_.Path("sig.p7"), Take(result, length));
  dertest::RunResult run = dertest::Run("openssl smime -verify -inform DER -binary -in " + pki_.Path("sig.p7") +
                                        " -CAfile " + pki_.Path("root.pem") + " -purpose any -out " +
                                        pki_.Path("out.bin"));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(pki_.Read("out.bin"), data_);
  // Ciphers we do not make are refused, not misread.
  Bytes aes = OpensslMessage("openssl cms -encrypt -aes256 -binary -outform DER -in " + pki_.Path("data.bin") +
                             " -out " + pki_.Path("msg.p7") + " " + pki_.Path("recipient.pem"));
  Bytes back;
  EXPECT_EQ(Decrypt(aes, &back), 1627);
  EXPECT_EQ(capi::GetLastError(), capi::kCryptEUnknownAlgorithm);
}

TEST_F(MessageTest, TheRecipientWithAKeyInMyDecrypts) {
  // Two recipients; only the second has its key in MY.
  capi::CCertStore::Open("MY")->Delete(*Context("recipient"));
  HelperCspContext recipients[2] = {Context("recipient"), Context("signer")};
  uint8_t* result = nullptr;
  size_t length = 0;
  ASSERT_EQ(HelperCspEncryptMessage(capi::kOidDes3, false, recipients, 2, data_.data(), data_.size(), &result,
                                    &length),
            0);
  Bytes message = Take(result, length);
  Bytes back;
  ASSERT_EQ(Decrypt(message, &back), 0);
  EXPECT_EQ(back, data_);
  dertest::WriteBytes(pki_.Path("env.p7"), message);
  dertest::RunResult run = dertest::Run("openssl cms -decrypt -inform DER -in " + pki_.Path("env.p7") + " -recip " +
                                        pki_.Path("recipient.pem") + " -inkey " + pki_.Path("recipient.key") +
                                        " -out " + pki_.Path("out.bin"));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(pki_.Read("out.bin"), data_);
  capi::CCertStore::Open("MY")->Delete(*Context("signer"));
  EXPECT_EQ(Decrypt(message, &back), 1627);
  EXPECT_EQ(capi::GetLastError(), capi::kCryptENoDecryptCert);
}

}  // namespace
