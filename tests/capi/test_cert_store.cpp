/*
 * Tests the certificate store through its CryptoAPI-like layer, CCertStore, and through the file
 * layer underneath, CCertStoreFiles. Certificates from the PKI fixture are added, found, replaced
 * and deleted, and the results are compared with openssl output, with the files on disk, or with
 * what the other layer reads. A store is a folder, and a certificate is a file in it named by its
 * thumbprint, so several processes and both layers can share one store. Additions to ROOT also
 * pass through a confirmation callback, which a test must set before it can fill that store.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "common/base/brand.h"
#include "common/capi/capi_error.h"
#include "common/capi/cert_store.h"
#include "platform/cert_store_files.h"
#include "tests/capi/capi_pki.h"

namespace {

using capi::AddDisposition;
using capi::CCertStore;
using capi::CertContextPtr;
using capitest::Bytes;

// Add opens the store anew on each call and uses kNew, so a second addition of the same
// certificate fails. The reason for a failure is left in capi::GetLastError.
class CertStoreTest : public capitest::PkiTest {
 protected:
  static bool Add(const char* store, const std::string& stem) {
    auto s = CCertStore::Open(store);
    Bytes der = pki_.Der(stem);
    return s && s->Add(der.data(), der.size(), AddDisposition::kNew, nullptr);
  }
  // The DER with the last byte of its serial number changed.
  static Bytes WithSerialByte(const std::string& stem, uint8_t value) {
    Bytes der = pki_.Der(stem);
    CertContextPtr c = capi::CCertContext::Create(der.data(), der.size());
    const uint8_t* serial = c->SerialNumber().data;
    // Finds the serial number by its bytes and overwrites only the last one: with the serial at
    // offset 15 and 20 bytes long, that is offset 34. No length changes, so the DER can still be
    // parsed, but its thumbprint differs. The context must live until here because serial points
    // into its data.
    auto found = std::search(der.begin(), der.end(), serial, serial + c->SerialNumber().length);
    size_t at = static_cast<size_t>(found - der.begin()) + c->SerialNumber().length - 1;
    der[at] = value;
    return der;
  }
};

using capitest::AllowRoot;
bool RefuseRoot(const capi::CCertContext&) { return false; }

TEST_F(CertStoreTest, ThumbprintAndKeyIdsAgreeWithOpenssl) {
  for (const char* stem : {"root", "ca", "signer", "recipient"}) {
    CertContextPtr c = Context(stem);
    ASSERT_TRUE(c) << stem;
    std::string fingerprint = capitest::OpensslText("openssl x509 -noout -fingerprint -sha1 -in " +
                                                    pki_.Path(std::string(stem) + ".pem"));
    fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
    fingerprint.erase(std::remove(fingerprint.begin(), fingerprint.end(), ':'), fingerprint.end());
    EXPECT_EQ(c->Thumbprint(), fingerprint) << stem;
    std::string ski = capitest::OpensslText("openssl x509 -noout -ext subjectKeyIdentifier -in " +
                                            pki_.Path(std::string(stem) + ".pem"));
    ski = ski.substr(ski.find('\n') + 1);
    // openssl prints the id as pairs of digits with colons and indentation. These are removed, and
    // ToHex is called with true to get the same upper-case digits.
    ski.erase(std::remove_if(ski.begin(), ski.end(), [](char ch) { return ch == ':' || ch == ' '; }), ski.end());
    EXPECT_EQ(testsupport::ToHex(c->SubjectKeyId().data(), c->SubjectKeyId().size(), true), ski) << stem;
  }
  // This equality ties a certificate to its issuer: the CA's own key id is the one the signer
  // names as its authority.
  EXPECT_EQ(Context("ca")->SubjectKeyId(), Context("signer")->AuthorityKeyId());
}

TEST_F(CertStoreTest, NamesAreCaseInsensitiveAndConfined) {
  ASSERT_TRUE(Add("addressbook", "signer"));
  auto store = CCertStore::Open("AddressBook");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Name(), "AddressBook");
  EXPECT_EQ(store->Enumerate().size(), 1u);
  // A store name becomes a folder name, so separators, dots and blanks must be refused before they
  // can lead out of the store root or create odd folders.
  for (const char* bad : {"", "../MY", "a/b", ".", "M Y"}) {
    EXPECT_FALSE(CCertStore::Open(bad)) << bad;
    EXPECT_EQ(capi::GetLastError(), capi::kErrorInvalidParameter);
  }
  struct stat info {};
  // On disk the name is in upper case whatever spelling was used to open the store, which makes
  // "addressbook" and "AddressBook" the same store. Folder and file are open to their owner only.
  ASSERT_EQ(stat((capi::StoreRootFolder() + "ADDRESSBOOK").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  std::string file = capi::StoreRootFolder() + "ADDRESSBOOK/" + Context("signer")->Thumbprint() + ".cer";
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(CertStoreTest, AddDispositionsAndDelete) {
  auto store = CCertStore::Open("MY");
  Bytes der = pki_.Der("signer");
  ASSERT_TRUE(store->Add(der.data(), der.size(), AddDisposition::kNew, nullptr));
  EXPECT_FALSE(store->Add(der.data(), der.size(), AddDisposition::kNew, nullptr));
  EXPECT_EQ(capi::GetLastError(), capi::kCryptEExists);
  capi::CertProperties props;
  props.friendlyName = "Mine";
  props.hasKeyProvInfo = true;
  props.keyProvInfo = {"Varnel - CSP", "slot 4", capi::kProvRsaFull, capi::kAtSignature};
  CertContextPtr kept;
  // kUseExisting succeeds without writing: it hands back the stored certificate and ignores the
  // new properties, hence the empty friendly name. Only kReplaceExisting stores them.
  ASSERT_TRUE(store->Add(der.data(), der.size(), AddDisposition::kUseExisting, &props, &kept));
  EXPECT_EQ(kept->Properties().friendlyName, "");
  ASSERT_TRUE(store->Add(der.data(), der.size(), AddDisposition::kReplaceExisting, &props, &kept));
  CertContextPtr found = store->FindExisting(der.data(), der.size());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Properties().friendlyName, "Mine");
  EXPECT_TRUE(found->Properties().hasKeyProvInfo);
  EXPECT_EQ(found->Properties().keyProvInfo.container, "slot 4");
  EXPECT_EQ(found->Properties().keyProvInfo.keySpec, capi::kAtSignature);
  // Properties are saved as lines of the form Key=value, so a line break inside a value would
  // start a line of its own when read back.
  props.friendlyName = "two\nlines";
  EXPECT_FALSE(store->SetProperties(*found, props));
  EXPECT_EQ(capi::GetLastError(), capi::kErrorInvalidParameter);
  EXPECT_TRUE(store->Delete(*found));
  EXPECT_FALSE(store->FindExisting(der.data(), der.size()));
  EXPECT_EQ(capi::GetLastError(), capi::kCryptENotFound);
  // The context is still usable after its file is gone, but a second deletion reports failure.
  EXPECT_FALSE(store->Delete(*found));
  // Well-formed DER, a SEQUENCE holding the INTEGER 1, but no certificate. Correct encoding alone
  // must not be enough to enter a store.
  Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_FALSE(store->Add(junk.data(), junk.size(), AddDisposition::kNew, nullptr));
}

// Three states are tried in turn: no confirmation set by the test, one that refuses and one that
// agrees. Without a callback the addition is cancelled rather than let through.
TEST_F(CertStoreTest, RootAdditionsNeedConfirmation) {
  EXPECT_FALSE(Add("root", "root"));
  EXPECT_EQ(capi::GetLastError(), capi::kErrorCancelled);
  capi::SetRootAddConfirmation(RefuseRoot);
  EXPECT_FALSE(Add("ROOT", "root"));
  capi::SetRootAddConfirmation(AllowRoot);
  EXPECT_TRUE(Add("ROOT", "root"));
  EXPECT_EQ(CCertStore::Open("Root")->Enumerate().size(), 1u);
}

TEST_F(CertStoreTest, IssuerOfWalksTheChainLikeOpensslVerify) {
  capi::SetRootAddConfirmation(AllowRoot);
  ASSERT_TRUE(Add("CA", "ca"));
  ASSERT_TRUE(Add("ROOT", "root"));
  auto ca = CCertStore::Open("CA");
  auto root = CCertStore::Open("ROOT");
  CertContextPtr issuer = ca->FindIssuerOf(*Context("signer"));
  ASSERT_TRUE(issuer);
  EXPECT_EQ(issuer->Der(), pki_.Der("ca"));
  // The CA's issuer is the root, which lies only in ROOT. The lookup stays within its own store,
  // so walking a chain means asking both stores.
  EXPECT_FALSE(ca->FindIssuerOf(*issuer));
  CertContextPtr top = root->FindIssuerOf(*issuer);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->Der(), pki_.Der("root"));
  // Lets openssl confirm the same path, with the root as the trusted end and the CA as the link
  // between.
  EXPECT_EQ(capitest::OpensslText("openssl verify -CAfile " + pki_.Path("root.pem") + " -untrusted " +
                                  pki_.Path("ca.pem") + " " + pki_.Path("signer.pem")),
            pki_.Path("signer.pem") + ": OK");
  // The SHA-1 signed signer is checked with the CA's key.
  EXPECT_TRUE(Context("signer")->SignedBy(*Context("ca")));
  EXPECT_FALSE(Context("signer")->SignedBy(*Context("root")));
}

TEST_F(CertStoreTest, FindsByIssuerSerialKeyIdAndEquality) {
  ASSERT_TRUE(Add("MY", "signer"));
  ASSERT_TRUE(Add("MY", "recipient"));
  auto my = CCertStore::Open("MY");
  CertContextPtr recipient = Context("recipient");
  CertContextPtr found = my->FindByIssuerSerial(recipient->Issuer().data, recipient->Issuer().length,
                                                recipient->SerialNumber().data, recipient->SerialNumber().length);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Der(), recipient->Der());
  found = my->FindBySubjectKeyId(recipient->SubjectKeyId().data(), recipient->SubjectKeyId().size());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Der(), recipient->Der());
  // An empty key id must find nothing, rather than match the first certificate.
  EXPECT_FALSE(my->FindBySubjectKeyId(nullptr, 0));
  // Equal issuer and serial with other bytes: equal for CryptoAPI, not the same DER.
  Bytes other = pki_.Der("signer");
  // Flips one bit at the end, inside the signature, so issuer, serial number and all lengths stay
  // the same. FindEqual goes by issuer and serial number and still finds the signer, while
  // FindExisting goes by the whole encoding and does not.
  other[other.size() - 1] ^= 1;
  CertContextPtr twin = capi::CCertContext::Create(other.data(), other.size());
  ASSERT_TRUE(twin);
  EXPECT_TRUE(my->FindEqual(*twin));
  EXPECT_FALSE(my->FindExisting(other.data(), other.size()));
}

// Two processes write to one store at the same time. A lost or overwritten entry would show in the
// final count, a failed addition in a child's exit status.
TEST_F(CertStoreTest, TwoProcessesAddingTwentyEachEndWithForty) {
  pid_t children[2];
  for (int p = 0; p < 2; ++p) {
    children[p] = fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      int failures = 0;
      for (int i = 0; i < 20; ++i) {
        auto store = CCertStore::Open("CA");
        // The first child uses the values 0 to 19 and the second 20 to 39, so all forty
        // certificates differ and none is refused as already present.
        Bytes der = WithSerialByte("recipient", static_cast<uint8_t>(p * 20 + i));
        if (!store || !store->Add(der.data(), der.size(), AddDisposition::kNew, nullptr)) ++failures;
      }
      // Leaves at once, without the exit handlers and fixture clean-up that belong to the parent.
      // The status carries the number of failures, at most 20, which fits its eight bits.
      _exit(failures);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(CCertStore::Open("CA")->Enumerate().size(), 40u);
}

}  // namespace

namespace {

TEST_F(CertStoreTest, PlantedAndMisnamedFilesAreNotCertificatesOfTheStore) {
  ASSERT_TRUE(Add("MY", "signer"));
  const std::string folder = capi::StoreRootFolder() + "MY/";
  // A link under a thumbprint name and a certificate under another's name.
  const std::string recipient = Context("recipient")->Thumbprint();
  dertest::WriteBytes(tree_.Path("outside.cer"), pki_.Der("recipient"));
  // Name and content agree here, so the only ground for passing the entry over is that it is a
  // link and not a regular file.
  ASSERT_EQ(symlink(tree_.Path("outside.cer").c_str(), (folder + recipient + ".cer").c_str()), 0);
  const std::string root = Context("root")->Thumbprint();
  // The name is a proper thumbprint, but the content has another one. The next file is not named
  // by a thumbprint at all.
  dertest::WriteBytes(folder + root + ".cer", pki_.Der("ca"));
  dertest::WriteBytes(folder + "notes.cer", pki_.Der("ca"));
  auto all = CCertStore::Open("MY")->Enumerate();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->Der(), pki_.Der("signer"));
}

}  // namespace

namespace {

// Kept outside the fixture because the confirmation is a plain function without access to a test
// object. The test sets it to 0 before use.
int rootQuestions = 0;

// Looks into ROOT while it answers, as a dialog showing the store would.
bool CountAndLook(const capi::CCertContext&) {
  // Enumerating the store from inside the question would get stuck if Add still held a lock that
  // the enumeration needs. The limit of 10 is far from reached here, so the answer is yes.
  ++rootQuestions;
  return CCertStore::Open("ROOT")->Enumerate().size() < 10;
}

TEST_F(CertStoreTest, TheRootQuestionIsAskedOutsideTheLockAndOnlyForAChange) {
  rootQuestions = 0;
  capi::SetRootAddConfirmation(CountAndLook);
  auto root = CCertStore::Open("ROOT");
  Bytes der = pki_.Der("root");
  ASSERT_TRUE(root->Add(der.data(), der.size(), AddDisposition::kNew, nullptr));
  EXPECT_EQ(rootQuestions, 1);
  CertContextPtr kept;
  // The certificate is already there, so kUseExisting changes nothing and kNew fails. Neither may
  // ask, and the count stays at 1. Replacing does write, and so asks again.
  EXPECT_TRUE(root->Add(der.data(), der.size(), AddDisposition::kUseExisting, nullptr, &kept));
  EXPECT_FALSE(root->Add(der.data(), der.size(), AddDisposition::kNew, nullptr));
  EXPECT_EQ(rootQuestions, 1);
  EXPECT_TRUE(root->Add(der.data(), der.size(), AddDisposition::kReplaceExisting, nullptr));
  EXPECT_EQ(rootQuestions, 2);
}

}  // namespace

namespace {

// Another program (the card tool) writes MY through the file layer alone;
// the CryptoAPI layer sees its certificate with the key provider, and the
// other way round.
TEST_F(CertStoreTest, CertificatesWrittenThroughTheFileLayerAloneMeetTheStore) {
  std::optional<platform::CCertStoreFiles> files;
  ASSERT_EQ(platform::CCertStoreFiles::Open(Brand().prefix, "my", &files), platform::CertStoreResult::kOk);
  platform::CertStoreProperties written;
  written.hasKeyProvider = true;
  written.keyProvider = {"QIRO Smart Card CSP v1.0", "Ali Veli", capi::kProvRsaFull, capi::kAtSignature};
  const Bytes signer = pki_.Der("signer");
  // The file layer takes the thumbprint as a mere name and does not compare it with the bytes, as
  // the next Put shows by succeeding. The mismatch is caught when the CryptoAPI layer enumerates,
  // which then lists one certificate.
  ASSERT_EQ(files->Put(Context("signer")->Thumbprint(), signer, written), platform::CertStoreResult::kOk);
  // Under another certificate's thumbprint the bytes are no certificate of the store.
  ASSERT_EQ(files->Put(Context("root")->Thumbprint(), pki_.Der("ca"), written),
            platform::CertStoreResult::kOk);

  auto my = CCertStore::Open("MY");
  auto all = my->Enumerate();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->Der(), signer);
  const capi::CertProperties& seen = all[0]->Properties();
  EXPECT_TRUE(seen.hasKeyProvInfo);
  EXPECT_EQ(seen.keyProvInfo.provider, "QIRO Smart Card CSP v1.0");
  EXPECT_EQ(seen.keyProvInfo.container, "Ali Veli");
  EXPECT_EQ(seen.keyProvInfo.providerType, capi::kProvRsaFull);
  EXPECT_EQ(seen.keyProvInfo.keySpec, capi::kAtSignature);

  capi::CertProperties props;
  props.friendlyName = "Mine";
  props.hasKeyProvInfo = true;
  props.keyProvInfo = {"Varnel - CSP", "slot 4", capi::kProvRsaFull, capi::kAtKeyExchange};
  Put("MY", "recipient", &props);
  Bytes der;
  platform::CertStoreProperties read;
  ASSERT_EQ(files->Find(Context("recipient")->Thumbprint(), &der, &read), platform::CertStoreResult::kOk);
  EXPECT_EQ(der, pki_.Der("recipient"));
  EXPECT_EQ(read.friendlyName, "Mine");
  EXPECT_EQ(read.keyProvider.container, "slot 4");
  // Pins the exact text, including the order of the lines, because programs that use only the file
  // layer read the same file. The numbers are the CryptoAPI values, 1 for a full RSA provider and
  // 1 for a key exchange key.
  EXPECT_EQ(testsupport::ReadFile(files->Folder() + Context("recipient")->Thumbprint() + ".props"),
            "FriendlyName=Mine\nKeyProvider=Varnel - CSP\nContainer=slot 4\nProvType=1\nKeySpec=1\n");
  EXPECT_EQ(files->Delete(Context("signer")->Thumbprint()), platform::CertStoreResult::kOk);
  // The store object was opened before the deletion and still notices it, so lookups must read the
  // folder and not a list kept from earlier.
  EXPECT_FALSE(my->FindExisting(signer.data(), signer.size()));
}

}  // namespace
