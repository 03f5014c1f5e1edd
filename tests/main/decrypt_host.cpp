// A host of the main library's commands for the decryption checks:
// EntryAdmin of the library's code in this process, with a key provider
// over the PKCS #11 module's token key registered in the CryptoAPI layer
// and the recipient's certificate put into MY naming it (as the
// certificate mover does for the suite's own provider).
//
//   vrnxdecrypt CERTIFICATE.der SLOT COMMAND-TEXT
//
// Exit status: EntryAdmin's result; 2 when the certificate cannot be stored.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/base/brand.h"
#include "common/capi/capi_error.h"
#include "common/capi/cert_store.h"
#include "common/capi/provider.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "main/admin_commands.h"
#include "tests/support/support.h"

namespace {

constexpr const char* kProvider = "Test Token Key Provider";

// The slot's first private key, logged in with the PIN given through the
// key-exchange PIN parameter.
class CTokenKeyContext : public capi::CProviderContext {
 public:
  explicit CTokenKeyContext(CK_SLOT_ID slot) : slot_(slot) {}
  ~CTokenKeyContext() override { explicit_bzero(pin_.data(), pin_.size()); }

  bool SetParam(uint32_t param, const void* data, size_t length) override {
    if (param == capi::kPpKeyExchangePin) {
      pin_.assign(static_cast<const char*>(data), length);
      if (!pin_.empty() && pin_.back() == '\0') pin_.pop_back();
    }
    return true;
  }
  bool SignHash(uint32_t, const char*, const uint8_t*, size_t, std::vector<uint8_t>*) override {
    return false;
  }
  bool DecryptKey(uint32_t, const uint8_t* block, size_t length, std::vector<uint8_t>* key) override {
    CWrapperPkcs11& wrapper = WrapperPkcs11();
    if (wrapper.Initialize(nullptr, true) != CKR_OK) return Fail(capi::kNteBadKeyset);
    bool ok = Decrypt(wrapper, block, length, key);
    wrapper.Finalize(nullptr);
    return ok;
  }

 private:
  bool Fail(uint32_t error) {
    capi::SetLastError(error);
    return false;
  }
  bool Decrypt(CWrapperPkcs11& wrapper, const uint8_t* block, size_t length, std::vector<uint8_t>* key) {
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (wrapper.OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
      return Fail(capi::kNteBadKeyset);
    bool ok = false;
    CK_RV login =
        wrapper.Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin_.data()), pin_.size());
    if (login == CKR_OK) {
      CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
      CK_ATTRIBUTE search[] = {{CKA_CLASS, &privateKey, sizeof privateKey}};
      CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
      CK_ULONG found = 0;
      if (wrapper.FindObjectsInit(session, search, 1) == CKR_OK) {
        wrapper.FindObjects(session, &object, 1, &found);
        wrapper.FindObjectsFinal(session);
      }
      CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
      std::vector<uint8_t> out(length);
      CK_ULONG outLength = out.size();
      ok = found == 1 && wrapper.DecryptInit(session, &mechanism, object) == CKR_OK &&
           wrapper.Decrypt(session, const_cast<uint8_t*>(block), length, out.data(), &outLength) == CKR_OK;
      if (ok) key->assign(out.begin(), out.begin() + static_cast<long>(outLength));
      explicit_bzero(out.data(), out.size());
      wrapper.Logout(session);
      if (!ok) capi::SetLastError(capi::kNteBadData);
    } else {
      capi::SetLastError(capi::kScardWWrongChv);
    }
    wrapper.CloseSession(session);
    return ok;
  }

  CK_SLOT_ID slot_;
  std::string pin_;
};

class CTokenKeyProvider : public capi::CProvider {
 public:
  std::unique_ptr<capi::CProviderContext> Acquire(const char* container, uint32_t, uint32_t) override {
    return std::make_unique<CTokenKeyContext>(std::strtoul(container, nullptr, 10));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: vrnxdecrypt CERTIFICATE.der SLOT COMMAND-TEXT\n");
    return 2;
  }
  BrandInitialize();
  capi::ProviderRegister(kProvider, std::make_shared<CTokenKeyProvider>());
  const std::string der = testsupport::ReadFile(argv[1]);
  capi::CertProperties properties;
  properties.hasKeyProvInfo = true;
  properties.keyProvInfo.provider = kProvider;
  properties.keyProvInfo.container = argv[2];
  std::unique_ptr<capi::CCertStore> my = capi::CCertStore::Open("MY");
  if (!my || !my->Add(reinterpret_cast<const uint8_t*>(der.data()), der.size(),
                      capi::AddDisposition::kReplaceExisting, &properties)) {
    std::fprintf(stderr, "vrnxdecrypt: the certificate cannot be stored\n");
    return 2;
  }
  return EntryAdmin(nullptr, nullptr, argv[3], 1);
}
