/*
 * Lets CryptoAPI-style callers use a private key that lives on a PKCS #11 token.
 * AddTokenKeyCertificate stores a certificate whose key information carries the provider name and
 * the slot number as container text. Acquire turns that text back into a slot and returns a
 * context, which keeps the PIN given through SetParam. SignHash and DecryptKey both go through
 * Run, which opens a session, logs in, uses the key and closes again for each operation. The PIN
 * must therefore be set before the first key operation.
 */
#include "tests/support/token_key_provider.h"

#include <string.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "common/capi/capi_error.h"
#include "common/capi/cert_store.h"
#include "common/capi/provider.h"
#include "common/pkcs11/wrapper_pkcs11.h"

namespace testsupport {
namespace {

constexpr char kSha1Oid[] = "1.3.14.3.2.26";
// CKM_RSA_PKCS pads its input but does not name the hash, so SignHash puts these 15 bytes before
// the 20 of the hash and signs 35.
constexpr uint8_t kSha1DigestInfo[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                       0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};

class CTokenKeyContext : public capi::CProviderContext {
 public:
  explicit CTokenKeyContext(CK_SLOT_ID slot) : slot_(slot) {}
  ~CTokenKeyContext() override { explicit_bzero(pin_.data(), pin_.size()); }

  // The old PIN is wiped before it is replaced. One closing zero byte is dropped, so "1234" passed
  // with length 5 is stored as 4 characters. Other parameters are accepted and ignored.
  bool SetParam(uint32_t param, const void* data, size_t length) override {
    if (param == capi::kPpKeyExchangePin || param == capi::kPpSignaturePin) {
      explicit_bzero(pin_.data(), pin_.size());
      pin_.assign(static_cast<const char*>(data), length);
      if (!pin_.empty() && pin_.back() == '\0') pin_.pop_back();
    }
    return true;
  }
  bool SignHash(uint32_t, const char* hashOid, const uint8_t* hash, size_t length,
                std::vector<uint8_t>* signature) override {
    if (std::strcmp(hashOid, kSha1Oid) != 0 || length != 20) return Fail(capi::kNteBadAlgorithm);
    std::vector<uint8_t> info(kSha1DigestInfo, kSha1DigestInfo + sizeof kSha1DigestInfo);
    info.insert(info.end(), hash, hash + length);
    return Run(false, info.data(), info.size(), signature);
  }
  bool DecryptKey(uint32_t, const uint8_t* block, size_t length, std::vector<uint8_t>* key) override {
    return Run(true, block, length, key);
  }

 private:
  bool Fail(uint32_t error) {
    capi::SetLastError(error);
    return false;
  }
  // The token work sits in its own method so that each of its return paths still reaches Finalize,
  // which pairs with the Initialize here.
  bool Run(bool decrypt, const uint8_t* input, size_t length, std::vector<uint8_t>* output) {
    CWrapperPkcs11& wrapper = WrapperPkcs11();
    if (wrapper.Initialize(nullptr, true) != CKR_OK) return Fail(capi::kNteBadKeyset);
    const bool ok = RunOnToken(wrapper, decrypt, input, length, output);
    wrapper.Finalize(nullptr);
    return ok;
  }
  bool RunOnToken(CWrapperPkcs11& wrapper, bool decrypt, const uint8_t* input, size_t length,
                  std::vector<uint8_t>* output) {
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    if (wrapper.OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
      return Fail(capi::kNteBadKeyset);
    bool ok = false;
    const CK_RV login =
        wrapper.Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(pin_.data()), pin_.size());
    // A PKCS #11 login holds for all of the application's sessions with the token, so a user who
    // is already logged in can use the key as well.
    if (login == CKR_OK || login == CKR_USER_ALREADY_LOGGED_IN) {
      CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
      CK_ATTRIBUTE search[] = {{CKA_CLASS, &privateKey, sizeof privateKey}};
      CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
      // Stays 0 when the search cannot start or finds nothing; ok then stays false and the caller
      // gets kNteBadData.
      CK_ULONG found = 0;
      if (wrapper.FindObjectsInit(session, search, 1) == CKR_OK) {
        wrapper.FindObjects(session, &object, 1, &found);
        wrapper.FindObjectsFinal(session);
      }
      CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
      std::vector<uint8_t> out(512);
      // Goes in as the room in the buffer and comes back as the length of the result. 512 bytes
      // hold the result of an RSA key of up to 4096 bits.
      CK_ULONG outLength = out.size();
      CK_BYTE_PTR in = const_cast<uint8_t*>(input);
      if (found == 1) {
        ok = decrypt ? wrapper.DecryptInit(session, &mechanism, object) == CKR_OK &&
                           wrapper.Decrypt(session, in, length, out.data(), &outLength) == CKR_OK
                     : wrapper.SignInit(session, &mechanism, object) == CKR_OK &&
                           wrapper.Sign(session, in, length, out.data(), &outLength) == CKR_OK;
      }
      // Copied out before the wipe below, because after a decryption the buffer holds the plain
      // content key.
      if (ok) output->assign(out.begin(), out.begin() + static_cast<long>(outLength));
      explicit_bzero(out.data(), out.size());
      wrapper.Logout(session);
      if (!ok) capi::SetLastError(capi::kNteBadData);
    } else {
      // Any other login failure is reported as a wrong PIN, whatever the token answered.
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
  // The token is not touched here, so a slot that does not exist shows up at the first key
  // operation. Text that is not a number gives slot 0.
  std::unique_ptr<capi::CProviderContext> Acquire(const char* container, uint32_t, uint32_t) override {
    return std::make_unique<CTokenKeyContext>(std::strtoul(container, nullptr, 10));
  }
};

}  // namespace

bool AddTokenKeyCertificate(const std::string& der, unsigned long slot) {
  // A function-local static is initialised once even when several threads arrive together, so the
  // provider is registered a single time per process.
  static const bool registered = [] {
    capi::ProviderRegister(kTokenKeyProvider, std::make_shared<CTokenKeyProvider>());
    return true;
  }();
  (void)registered;
  capi::CertProperties properties;
  properties.hasKeyProvInfo = true;
  properties.keyProvInfo.provider = kTokenKeyProvider;
  properties.keyProvInfo.container = std::to_string(slot);
  std::unique_ptr<capi::CCertStore> my = capi::CCertStore::Open("MY");
  return my && my->Add(reinterpret_cast<const uint8_t*>(der.data()), der.size(),
                       capi::AddDisposition::kReplaceExisting, &properties);
}

}  // namespace testsupport
