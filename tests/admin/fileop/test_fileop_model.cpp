// The file-operation wizard's steps without windows: the proposed output
// names, the input decoded from what openssl and coreutils' base64 make
// (DER, Base64, S/MIME) with the certificates the messages carry, the
// properties and command sent to a stand-in main library that logs them,
// the result decoded by output format, the errors, the certificate list
// rules, and the output written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "admin/fileop/fileop_model.h"
#include "admin/res/text_ids.h"
#include "common/base/encode.h"
#include "tests/admin/admin_fixture.h"
#include "tests/support/support.h"

namespace {

using admintest::Base64;
using admintest::Shell;
using admintest::StubTree;

// Every character becomes one byte, embedded zeros included, so decoded text and DER can be
// compared directly with the model's byte vectors.
std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A small PKI made by openssl: a CA, two end entities it issued, and
// messages signed and enveloped with them.
class Pki {
 public:
  // The order matters: the folder has to exist before Run changes into it, and the CA's key and
  // certificate before the loop, which issues both end entities from them. No command's outcome is
  // checked here. A failed step shows up later as an empty or absent file, which SetUp looks for.
  explicit Pki(const std::string& folder) : dir_(folder) {
    std::filesystem::create_directories(dir_);
    Run("openssl req -x509 -newkey rsa:1024 -nodes -keyout ca.key -subj '/CN=Model CA' -days 3 "
        "-addext basicConstraints=critical,CA:TRUE -out ca.pem");
    for (const char* name : {"alice", "bob"}) {
      const std::string n = name;
      Run("openssl req -newkey rsa:1024 -nodes -keyout " + n + ".key -subj '/CN=" + n + "' -out " + n +
          ".csr");
      // The extension file carries the usages digitalSignature (128), nonRepudiation (64) and
      // keyEncipherment (32), so each end entity can both sign and receive encrypted content.
      // These are the same bits that CertificateListRules expects in the KeyUsage property: 192
      // for signing, 32 for encrypting. The DER copy is made last in the chain, so it is there
      // only if the certificate was issued.
      Run("printf 'keyUsage=digitalSignature,nonRepudiation,keyEncipherment\\n' > ext.cnf && "
          "openssl x509 -req -in " +
          n +
          ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3 -extfile ext.cnf "
          "-out " +
          n + ".pem && openssl x509 -in " + n + ".pem -outform DER -out " + n + ".der");
    }
    Run("openssl x509 -in ca.pem -outform DER -out ca.der");
    testsupport::WriteFile(Path("plain.txt"), "The content of the file.\n");
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string Read(const std::string& name) const { return testsupport::ReadFile(Path(name)); }
  // The command runs inside the PKI folder, which is why the tests can use bare file names. The &&
  // keeps it from running elsewhere when the folder is missing. The folder stands in single
  // quotes, so its path must not contain one.
  std::string Run(const std::string& command) const {
    return Shell("cd '" + dir_ + "' && " + command + " 2>/dev/null");
  }

 private:
  std::string dir_;
};

class FileOpModelTest : public testing::Test {
 protected:
  // Key generation is slow, so one PKI serves the whole suite. Files that a test adds to its
  // folder therefore stay for the tests after it, and new ones should take names that no other
  // test relies on.
  static void SetUpTestSuite() {
    pkiTree_ = new testsupport::TempTree;
    pki_ = new Pki(pkiTree_->Path("pki"));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete pkiTree_;
  }
  // A fatal assertion in SetUp skips the test body, so a missing or failing openssl gives this one
  // message instead of a series of misleading mismatches.
  void SetUp() override { ASSERT_FALSE(pki_->Read("alice.der").empty()) << "openssl made no certificate"; }

  // Builds a new item from the DER file at each call, owned by the returned pointer. Two calls for
  // the same name give separate objects, which is why the tests compare them with CertItemEqual
  // and not by address.
  static CertItemPtr Item(const std::string& name) {
    const std::string der = pki_->Read(name + ".der");
    return CertItemPtr(CertItemCreate(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
  }
  // The record of the "Certificate" enumeration for a certificate.
  static std::string Record(const std::string& name) {
    // The %d stays in the text as a placeholder; CertificateListRules puts the enumeration index
    // in its place before the line goes into a script.
    return "enum Certificate %d=1;1;01;" + name + ";i;s;" + Base64(pki_->Read(name + ".der"));
  }

  static testsupport::TempTree* pkiTree_;
  static Pki* pki_;
};

testsupport::TempTree* FileOpModelTest::pkiTree_ = nullptr;
Pki* FileOpModelTest::pki_ = nullptr;

// Runs the naming function on a buffer filled with 'X', so the terminating zero has to come from
// the function itself and not from cleared memory. The returned length must agree with the text,
// also when the name was cut or refused. The size includes the terminating zero.
std::string Proposed(int operation, const std::string& name, bool input = false,
                     size_t size = kFileOpNameSize, const FileOpSettings& settings = {}) {
  CFileOpModel model(operation, name.c_str(), settings);
  std::vector<char> buffer(size, 'X');
  const size_t length = FileOpMakeOutputName(model, input, buffer.data(), buffer.size());
  EXPECT_EQ(length, std::strlen(buffer.data()));
  return buffer.data();
}

// Signing and encrypting append the extension unless the path already contains it, compared with
// case: "p7s" as a folder name is enough, "P7S" is not. Verifying and decrypting cut a known
// extension from the very end, without regard to case: .p7, .p7s, .p7m or the configured one. So
// "data.p7mx" stays whole, and ".p7" stays because nothing would be left of it.
TEST(FileOpNameTest, OutputNamesByOperation) {
  FileOpSettings enc;
  enc.encryptExtension = "enc";
  const struct {
    int operation;
    const char* input;
    const char* proposed;
    FileOpSettings settings;
  } cases[] = {
      {kFileOpSign, "/home/u/report.pdf", "/home/u/report.pdf.p7s", {}},
      {kFileOpSign, "/home/u/a.txt", "/home/u/a.txt.p7s", {}},
      // The extension anywhere in the path counts: the input name itself.
      {kFileOpSign, "/home/u/p7s/a.txt", "/home/u/p7s/a.txt", {}},
      {kFileOpSign, "/home/u/a.P7S.txt", "/home/u/a.P7S.txt.p7s", {}},
      {kFileOpEncrypt, "/home/u/a.txt", "/home/u/a.txt.p7m", {}},
      {kFileOpEncrypt, "/home/u/a.txt", "/home/u/a.txt.enc", enc},
      {kFileOpEncrypt, "/home/u/a.p7m.txt", "/home/u/a.p7m.txt", {}},
      {kFileOpVerify, "/home/u/report.pdf.p7s", "/home/u/report.pdf", {}},
      {kFileOpDecrypt, "/home/u/report.pdf.p7m", "/home/u/report.pdf", {}},
      {kFileOpDecrypt, "data.P7M", "data", {}},
      {kFileOpDecrypt, "data.p7m.bak", "data.p7m.bak", {}},
      {kFileOpDecrypt, "data.p7", "data", {}},
      {kFileOpDecrypt, "data.p7mx", "data.p7mx", {}},
      {kFileOpDecrypt, "data.enc", "data.enc", {}},
      {kFileOpDecrypt, "data.ENC", "data", enc},
      {kFileOpVerify, "/x.p7/signed.P7S", "/x.p7/signed", {}},
      {kFileOpVerify, "/tmp/plain.txt", "/tmp/plain.txt", {}},
      {kFileOpVerify, ".p7", ".p7", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Proposed(c.operation, c.input, false, kFileOpNameSize, c.settings), c.proposed)
        << c.operation << " " << c.input;
}

TEST(FileOpNameTest, InputPageAndSizes) {
  // For the input page the name comes back unchanged whatever the operation, even where the output
  // rules would cut .p7m for decrypting.
  for (int operation : {kFileOpSign, kFileOpVerify, kFileOpEncrypt, kFileOpDecrypt})
    EXPECT_EQ(Proposed(operation, "/home/u/a.p7m", true), "/home/u/a.p7m");
  // What is appended is cut to the size; a name that does not fit is none.
  EXPECT_EQ(Proposed(kFileOpSign, "/a/b.txt", false, 12), "/a/b.txt.p7");
  // "/a/b.txt" has 8 characters. A size of 12 leaves room for 11 and the zero, so ".p7" still fits
  // of ".p7s"; 9 holds just the name and its zero; 8 has no place for the zero, and the result is
  // empty instead of a shortened path that would point to another file.
  EXPECT_EQ(Proposed(kFileOpSign, "/a/b.txt", false, 9), "/a/b.txt");
  EXPECT_EQ(Proposed(kFileOpDecrypt, "/a/b.txt", false, 8), "");
  // The wizard keeps names of fewer than 260 characters only.
  const std::string longName(260, 'a');
  EXPECT_EQ(Proposed(kFileOpSign, longName, true), "");
  CFileOpModel model(kFileOpSign, "/first", {});
  // A name that is too long is ignored without an error and the former one stays, so a caller that
  // must know has to read FileName() back. 259 characters are the longest accepted.
  model.SetFileName(false, longName.c_str());
  EXPECT_EQ(model.FileName(), "/first");
  model.SetFileName(false, std::string(259, 'b').c_str());
  EXPECT_EQ(model.FileName(), std::string(259, 'b'));
}

TEST(FileOpNameTest, SettingsOnlyWhenPresent) {
  StubTree tree(nullptr);
  FileOpSettings settings = FileOpReadSettings();
  EXPECT_EQ(settings.encryptExtension, "p7m");
  EXPECT_EQ(settings.signatureExtension, "p7s");
  EXPECT_EQ(settings.outputFormat, 0);
  tree.Machine("[File Extensions]\nEncrypt=enc\n[Encryption]\nFormat=1\n");
  settings = FileOpReadSettings();
  EXPECT_EQ(settings.encryptExtension, "enc");
  EXPECT_EQ(settings.outputFormat, 1);
  // Too long for its 16 characters: the default stays.
  tree.Machine("[File Extensions]\nEncrypt=abcdefghijklmnopq\n");
  // The value has 17 letters. It is dropped as a whole and not cut to 16, so no extension comes
  // into use that nobody configured.
  EXPECT_EQ(FileOpReadSettings().encryptExtension, "p7m");
}

TEST(FileOpNameTest, ResultDecodedByFormat) {
  std::vector<uint8_t> data;
  // "AAEC" gives the bytes 0, 1, 2 and "/w==" the single byte 255, so both a zero byte and a
  // padded last group are covered.
  EXPECT_TRUE(FileOpDecodeResult(kFileOpSign, 0, "AAEC/w==", &data));
  EXPECT_EQ(data, (std::vector<uint8_t>{0, 1, 2, 0xFF}));
  // S/MIME text for signing and encrypting in format 1, as it came.
  const std::string mime = "MIME-Version: 1.0\r\nContent-Type: x\r\n\r\nAAEC\r\n";
  EXPECT_TRUE(FileOpDecodeResult(kFileOpSign, 1, mime, &data));
  EXPECT_EQ(data, Bytes(mime));
  EXPECT_TRUE(FileOpDecodeResult(kFileOpEncrypt, 1, mime, &data));
  EXPECT_EQ(data, Bytes(mime));
  // Content is always Base64.
  EXPECT_TRUE(FileOpDecodeResult(kFileOpVerify, 1, "aGk=", &data));
  EXPECT_EQ(data, Bytes("hi"));
  EXPECT_TRUE(FileOpDecodeResult(kFileOpDecrypt, 1, "aGk=", &data));
  EXPECT_EQ(data, Bytes("hi"));
  // Empty text counts as a failure, not as an empty result. That is why FailuresKeepTheData
  // expects an error for an operation that succeeds but returns nothing.
  EXPECT_FALSE(FileOpDecodeResult(kFileOpVerify, 0, "", &data));
  EXPECT_FALSE(FileOpDecodeResult(kFileOpSign, 0, "!!!", &data));
}

// ---- the input ----

TEST_F(FileOpModelTest, VerifyInputAsDerBase64AndMime) {
  StubTree tree;
  // The -certfile option adds the CA certificate to the DER message, while the S/MIME message
  // carries the signer's alone; hence the different signer lists below. The -nodetach option keeps
  // the content inside the signature. The last command takes the PKCS#7 structure back out of the
  // mail, which gives the bytes the model should have decoded from it.
  pki_->Run(
      "openssl cms -sign -nodetach -binary -in plain.txt -signer alice.pem -inkey alice.key "
      "-certfile ca.pem -outform DER -out signed.der && base64 -w0 signed.der > signed.b64 && "
      "openssl smime -sign -nodetach -binary -in plain.txt -signer alice.pem -inkey alice.key -out "
      "signed.eml "
      "&& openssl smime -pk7out -in signed.eml | openssl pkcs7 -outform DER -out smime.der");
  const std::string der = pki_->Read("signed.der");
  ASSERT_FALSE(der.empty());
  // DER starts with the byte 0x30, whose upper six bits are 12, the Base64 letter 'M'.
  // "MIME-Version:" starts with the same letter, so the first character alone cannot tell Base64
  // from S/MIME. The two assertions make sure that the inputs really have this overlap.
  ASSERT_EQ(pki_->Read("signed.b64")[0], 'M');
  ASSERT_EQ(pki_->Read("signed.eml").rfind("MIME-Version:", 0), 0u);
  const struct {
    const char* file;
    std::string decoded;
    std::vector<std::string> signers;
  } cases[] = {
      {"signed.der", der, {"alice", "ca"}},
      {"signed.b64", der, {"alice", "ca"}},
      {"signed.eml", pki_->Read("smime.der"), {"alice"}},
  };
  for (const auto& c : cases) {
    CAdminApp app;
    ASSERT_EQ(app.Initialize(), 0);
    CFileOpModel model(kFileOpVerify, pki_->Path(c.file).c_str(), {});
    EXPECT_EQ(model.ReadInput(app), 0u) << c.file;
    EXPECT_EQ(model.Data(), Bytes(c.decoded)) << c.file;
    std::vector<std::string> found;
    for (const CertItemPtr& item : model.MessageCertificates()) {
      // The model's certificate table can hold empty places, so they are skipped here. The names
      // are sorted afterwards because the order of certificates within a message is not part of
      // what is tested.
      if (item == nullptr) continue;
      const uint8_t* bytes = nullptr;
      size_t length = 0;
      ASSERT_TRUE(CertItemGetEncoding(item.get(), &bytes, &length));
      const std::string itemDer(reinterpret_cast<const char*>(bytes), length);
      for (const char* name : {"alice", "ca"})
        if (itemDer == pki_->Read(std::string(name) + ".der")) found.push_back(name);
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.signers) << c.file;
    // The property carries the bare file name without its folder. The log grows over the three
    // cases, but each looks for its own name and so cannot match an earlier one.
    const std::string sent = "name='FileName' value='" + std::string(c.file) + "' length=";
    EXPECT_NE(tree.Log().find(sent), std::string::npos) << c.file;
  }
}

TEST_F(FileOpModelTest, InputErrors) {
  StubTree tree;
  CAdminApp app;
  ASSERT_EQ(app.Initialize(), 0);
  // Three faulty inputs: a signature made without certificates, a file of no bytes, and a mail
  // header with neither further headers nor a body.
  pki_->Run(
      "openssl cms -sign -nodetach -nocerts -binary -in plain.txt -signer alice.pem -inkey alice.key "
      "-outform DER -out nocerts.der && : > empty.bin && printf 'MIME-Version: 1.0\\r\\n' > nobody.eml");
  // Files that cannot be read or are empty give the open error whatever the operation; files that
  // are read but are not a usable message give the content error. The empty name leads to the
  // folder itself, which cannot be read as a file.
  const struct {
    int operation;
    std::string path;
    uint32_t error;
  } cases[] = {
      {kFileOpVerify, pki_->Path("missing.der"), AdminText::kOpenFileFailed},
      {kFileOpSign, pki_->Path("empty.bin"), AdminText::kOpenFileFailed},
      {kFileOpSign, pki_->Path(""), AdminText::kOpenFileFailed},
      // A signature that carries no certificate, text that is no message.
      {kFileOpVerify, pki_->Path("nocerts.der"), AdminText::kBadFileContent},
      {kFileOpVerify, pki_->Path("plain.txt"), AdminText::kBadFileContent},
      {kFileOpVerify, pki_->Path("nobody.eml"), AdminText::kBadFileContent},
      {kFileOpDecrypt, pki_->Path("plain.txt"), AdminText::kBadFileContent},
      // Signing and encrypting take any content.
      {kFileOpSign, pki_->Path("plain.txt"), 0},
      {kFileOpEncrypt, pki_->Path("nocerts.der"), 0},
  };
  for (const auto& c : cases) {
    CFileOpModel model(c.operation, c.path.c_str(), {});
    EXPECT_EQ(model.ReadInput(app), c.error) << c.path;
    // Data is filled exactly when there was no error, so a refused input leaves nothing behind
    // that a later step could take for content.
    EXPECT_EQ(model.Data().empty(), c.error != 0) << c.path;
  }
  // Only what was read is named: the two inputs that passed.
  const std::vector<std::string> log = tree.LogLines();
  EXPECT_EQ(
      std::count_if(log.begin(), log.end(),
                    [](const std::string& l) { return l.find("name='FileName'") != std::string::npos; }),
      2);
  EXPECT_TRUE(admintest::HasLine(log, "PlgSetProperty handle=1 name='FileName' value='plain.txt' length=9"));
}

TEST_F(FileOpModelTest, DecryptInputCertificatesAfterTheMessage) {
  StubTree tree;
  CAdminApp app;
  ASSERT_EQ(app.Initialize(), 0);
  // An enveloped message names its recipient by issuer and serial number but does not carry the
  // certificate. The cases below therefore append certificates directly after the message.
  pki_->Run("openssl cms -encrypt -binary -des3 -in plain.txt -outform DER -out enveloped.der bob.pem");
  const std::string enveloped = pki_->Read("enveloped.der");
  ASSERT_FALSE(enveloped.empty());
  const std::string alice = pki_->Read("alice.der");
  const std::string bob = pki_->Read("bob.der");
  // The scan goes on from the end of the message and stops at the first thing that is not a
  // complete certificate. In the third case the bytes 04 01 78 are well-formed DER but an octet
  // string, so bob's certificate behind them is not found. The fourth announces 0x7fffffff bytes,
  // about two gigabytes, with none following, and must be refused by comparison with what is left
  // of the input.
  const struct {
    const char* what;
    std::string content;
    std::vector<std::string> found;
  } cases[] = {
      {"two certificates follow", enveloped + alice + bob, {alice, bob}},
      {"a certificate, then a cut one", enveloped + alice + bob.substr(0, bob.size() - 1), {alice}},
      {"a certificate, then no certificate", enveloped + alice + std::string("\x04\x01x", 3) + bob, {alice}},
      {"a length past the end", enveloped + std::string("\x30\x84\x7f\xff\xff\xff", 6), {}},
      // Nothing follows and MY holds no recipient's certificate.
      {"the message alone", enveloped, {}},
  };
  for (const auto& c : cases) {
    testsupport::WriteFile(pki_->Path("input.p7m"), c.content);
    CFileOpModel model(kFileOpDecrypt, pki_->Path("input.p7m").c_str(), {});
    EXPECT_EQ(model.ReadInput(app), c.found.empty() ? AdminText::kBadFileContent : 0u) << c.what;
    std::vector<std::string> found;
    for (const CertItemPtr& item : model.MessageCertificates()) {
      if (item == nullptr) continue;
      const uint8_t* bytes = nullptr;
      size_t length = 0;
      CertItemGetEncoding(item.get(), &bytes, &length);
      found.emplace_back(reinterpret_cast<const char*>(bytes), length);
    }
    EXPECT_EQ(found, c.found) << c.what;
  }
  // At most the caller's count.
  HelperCspContext contexts[1];
  // The count goes in as the capacity of the array and comes out as the number found. Two
  // certificates follow the message here, so a scan that ignored the capacity would write past the
  // single context.
  size_t count = 1;
  const std::string content = enveloped + alice + bob;
  EXPECT_TRUE(FileOpListMessageCertificates(false, reinterpret_cast<const uint8_t*>(content.data()),
                                            content.size(), contexts, &count));
  EXPECT_EQ(count, 1u);
}

// ---- the operation ----

TEST_F(FileOpModelTest, SignSendsThePropertiesAndDecodesTheSignature) {
  StubTree tree;
  // The length is given explicitly because the last byte is zero; without it the string would end
  // after four bytes.
  const std::string signature = std::string("\x30\x03\x02\x01\x00", 5);
  for (int format : {0, 1}) {
    CAdminApp app;
    ASSERT_EQ(app.Initialize(), 0);
    FileOpSettings settings;
    settings.outputFormat = format;
    CFileOpModel model(kFileOpSign, pki_->Path("plain.txt").c_str(), settings);
    ASSERT_EQ(model.ReadInput(app), 0u);
    // Throws away what Initialize and ReadInput logged, so the exact comparison at the end of the
    // loop sees the operation's own calls.
    tree.TakeLog();
    // No certificate chosen: nothing is invoked.
    EXPECT_EQ(model.RunOperation(app),
              (std::vector<uint32_t>{AdminText::kNoCertificateSelected, AdminText::kSignFailed}));
    EXPECT_FALSE(admintest::HasLineStarting(tree.TakeLog(), "PlgInvoke"));
    CertItemPtr alice = Item("alice");
    // Signing needs no algorithm, so none is given, and the expected log has no Algorithm
    // property.
    model.SetCertificate(nullptr, alice.get());
    // The stand-in answers one line of text.
    const std::string text = format == 0 ? Base64(signature) : "MIME-Version: 1.0 MIIB";
    tree.Script("get Signature=" + text + "\n");
    EXPECT_TRUE(model.RunOperation(app).empty());
    EXPECT_EQ(model.Data(), format == 0 ? Bytes(signature) : Bytes(text));
    const std::vector<std::string> log = tree.TakeLog();
    const std::string content = Base64(pki_->Read("plain.txt"));
    const std::string certificate = Base64(pki_->Read("alice.der"));
    // The stub's tree outlives both rounds while each round makes a new application, so the
    // handles count on: 1 for format 0, 2 for format 1.
    const std::string handle = std::to_string(format + 1);
    auto set = [&handle](const std::string& name, const std::string& value) {
      return "PlgSetProperty handle=" + handle + " name='" + name + "' value='" + value +
             "' length=" + std::to_string(value.size());
    };
    // The whole log is compared, so order and absence count as well: the properties come before
    // the command that uses them, the result is read after it, and an additional call fails the
    // test. Exactly one of Base64 and MIME is true, depending on the format.
    const std::vector<std::string> expected = {
        set("UrlEncode", "false"),
        set("Data", content),
        set("Base64", format == 1 ? "false" : "true"),
        set("MIME", format == 1 ? "true" : "false"),
        set("Certificate", certificate),
        "PlgInvoke handle=" + handle + " command='Sign'",
        "PlgGetProperty handle=" + handle + " name='Signature'",
    };
    EXPECT_EQ(log, expected);
  }
}

TEST_F(FileOpModelTest, FailuresKeepTheData) {
  StubTree tree;
  CAdminApp app;
  ASSERT_EQ(app.Initialize(), 0);
  CertItemPtr bob = Item("bob");
  // Several scripts pair a failing command with a usable result, such as AAEC. The error must win
  // there, and the result must not replace the data. The others let the command succeed and return
  // nothing.
  const struct {
    int operation;
    const char* script;
    uint32_t error;
  } cases[] = {
      {kFileOpSign, "invoke Sign=5\nget Signature=AAEC\n", AdminText::kSignFailed},
      {kFileOpSign, "get Signature=\n", AdminText::kSignFailed},
      {kFileOpEncrypt, "invoke Encrypt=6\nget Data=AAEC\n", AdminText::kEncryptFailed},
      {kFileOpEncrypt, "get Data=\n", AdminText::kEncryptFailed},
      // A valid signature over empty content has no result: reported invalid.
      {kFileOpVerify, "get Data=\n", AdminText::kSignatureInvalid},
      {kFileOpVerify, "invoke Verify=2\n", AdminText::kSignatureInvalid},
      {kFileOpDecrypt, "invoke Decrypt=1627\nget Data=AAEC\n", AdminText::kDecryptFailed},
  };
  for (const auto& c : cases) {
    CFileOpModel model(c.operation, pki_->Path("plain.txt").c_str(), {});
    model.SetCertificate(kFileOpAlgorithms[1].oid, bob.get());
    // The data as the input page left it.
    if (c.operation == kFileOpSign || c.operation == kFileOpEncrypt) {
      // Verifying and decrypting skip this step because plain.txt is no message and would be
      // refused; their data is empty before and after.
      ASSERT_EQ(model.ReadInput(app), 0u);
    }
    const std::vector<uint8_t> before = model.Data();
    tree.Script(c.script);
    EXPECT_EQ(model.RunOperation(app), std::vector<uint32_t>{c.error}) << c.script;
    // The input survives a failure, so the operation can be run again, for instance with another
    // certificate, without reading the file a second time.
    EXPECT_EQ(model.Data(), before) << c.script;
  }
}

TEST_F(FileOpModelTest, EncryptVerifyAndDecryptSend) {
  StubTree tree;
  CAdminApp app;
  ASSERT_EQ(app.Initialize(), 0);
  CertItemPtr bob = Item("bob");
  const std::string certificate = Base64(pki_->Read("bob.der"));
  for (int operation : {kFileOpEncrypt, kFileOpVerify, kFileOpDecrypt}) {
    FileOpSettings settings;
    settings.outputFormat = 1;
    // With no file name and no ReadInput the model has no content; the test looks at which
    // properties and which command are sent, and these do not depend on it.
    CFileOpModel model(operation, nullptr, settings);
    model.SetCertificate(kFileOpAlgorithms[2].oid, bob.get());
    tree.Script("get Data=aGk=\n");
    tree.TakeLog();
    EXPECT_TRUE(model.RunOperation(app).empty());
    const std::vector<std::string> log = tree.TakeLog();
    const bool encrypt = operation == kFileOpEncrypt;
    // In format 1 an encrypted result is S/MIME text and is taken as it came, here the four
    // characters "aGk=". Verifying and decrypting return content, which is Base64 in either format
    // and decodes to "hi".
    EXPECT_EQ(model.Data(), encrypt ? Bytes("aGk=") : Bytes("hi"));
    EXPECT_TRUE(admintest::HasLine(log, "PlgSetProperty handle=1 name='Base64' value='" +
                                            std::string(encrypt ? "false" : "true") +
                                            "' length=" + (encrypt ? "5" : "4")));
    // Compared with the flag and not just expected, so the algorithm, and below it the
    // certificate, must be missing when verifying or decrypting.
    EXPECT_EQ(admintest::HasLine(log,
                                 "PlgSetProperty handle=1 name='Algorithm' value='1.2.840.113549.3.2' "
                                 "length=18"),
              encrypt);
    EXPECT_EQ(
        admintest::HasLineStarting(log, "PlgSetProperty handle=1 name='Certificate' value='" + certificate),
        encrypt);
    EXPECT_TRUE(admintest::HasLine(
        log, std::string("PlgInvoke handle=1 command='") + FileOpCommandOf(operation) + "'"));
    EXPECT_EQ(log.back(), "PlgGetProperty handle=1 name='Data'");
  }
}

TEST_F(FileOpModelTest, CertificateListRules) {
  StubTree tree;
  CAdminApp app;
  ASSERT_EQ(app.Initialize(), 0);
  // The indexes have to run from 0 without a gap, because the enumeration ends at the first index
  // that has no record.
  auto record = [](const std::string& name, int index) {
    std::string line = Record(name);
    line.replace(line.find("%d"), 2, std::to_string(index));
    return line + "\n";
  };
  // alice twice in a row, the CA, bob: alice once, no CA from the tokens.
  tree.Script(record("alice", 0) + record("alice", 1) + record("ca", 2) + record("bob", 3));
  std::vector<CertItemPtr> table(kFileOpCertificates);
  tree.TakeLog();
  // Of the four records the second alice is dropped as equal to the entry before it, and the CA
  // because signing takes no CA certificate: two remain.
  ASSERT_EQ(FileOpFillCertificates(app, kFileOpSign, table.data(), table.size()), 2u);
  EXPECT_TRUE(CertItemEqual(table[0].get(), Item("alice").get()));
  EXPECT_TRUE(CertItemEqual(table[1].get(), Item("bob").get()));
  std::vector<std::string> log = tree.TakeLog();
  EXPECT_EQ(
      std::vector<std::string>(log.begin(), log.begin() + 3),
      (std::vector<std::string>{"PlgSetProperty handle=1 name='KeyUsage' value='192' length=3",
                                "PlgSetProperty handle=1 name='Other' value='0' length=1",
                                "PlgSetProperty handle=1 name='AllowExternalCert' value='0' length=1"}));
  // Records exist for the indexes 0 to 3; the request for 4 finds none and ends the run.
  EXPECT_EQ(log.back(), "PlgEnumProperty handle=1 name='Certificate' index='4'");

  // Encrypting asks again for the address book, where a CA certificate
  // stays; bob is not added twice in a row across the runs.
  tree.Script(record("alice", 0) + record("ca", 1) + record("bob", 2));
  for (auto& place : table) place.reset();
  // The first run adds alice and bob and drops the CA; the second, over the address book, adds
  // alice, the CA and bob: 2 + 3 = 5. A new entry is compared with its direct predecessor alone,
  // so alice stands at both 0 and 2. The caller must expect such repeats.
  ASSERT_EQ(FileOpFillCertificates(app, kFileOpEncrypt, table.data(), table.size()), 5u);
  EXPECT_TRUE(CertItemEqual(table[2].get(), Item("alice").get()));
  EXPECT_TRUE(CertItemEqual(table[3].get(), Item("ca").get()));
  log = tree.TakeLog();
  EXPECT_TRUE(admintest::HasLine(log, "PlgSetProperty handle=1 name='KeyUsage' value='32' length=2"));
  EXPECT_TRUE(admintest::HasLine(log, "PlgSetProperty handle=1 name='Other' value='1' length=1"));
  EXPECT_TRUE(admintest::HasLine(log, "PlgSetProperty handle=1 name='AllowExternalCert' value='1' length=1"));
  // At most the table's size; nothing for verify.
  EXPECT_EQ(FileOpFillCertificates(app, kFileOpEncrypt, table.data(), 1), 1u);
  EXPECT_EQ(FileOpFillCertificates(app, kFileOpVerify, table.data(), table.size()), 0u);
}

TEST_F(FileOpModelTest, OutputWritten) {
  StubTree tree;
  CAdminApp app;
  ASSERT_EQ(app.Initialize(), 0);
  CFileOpModel model(kFileOpSign, pki_->Path("plain.txt").c_str(), {});
  // No operation is run, so the data to be written is still the input, and the output can be
  // compared with plain.txt.
  ASSERT_EQ(model.ReadInput(app), 0u);
  model.SetFileName(false, tree.Path("no/such/folder/out.p7s").c_str());
  EXPECT_EQ(model.WriteOutput(), AdminText::kSaveFailed);
  // A failed write keeps the data, so the user can choose another name and save again. A
  // successful one clears it, as the last line checks, and a second WriteOutput would then have
  // nothing left to write.
  EXPECT_FALSE(model.Data().empty());
  model.SetFileName(false, tree.Path("out.p7s").c_str());
  EXPECT_EQ(model.WriteOutput(), 0u);
  EXPECT_EQ(testsupport::ReadFile(tree.Path("out.p7s")), pki_->Read("plain.txt"));
  EXPECT_TRUE(model.Data().empty());
}

}  // namespace
