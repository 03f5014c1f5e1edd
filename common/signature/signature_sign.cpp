/*
 * Signs a library file with a private key that stays on a PKCS #11 token.
 * SignatureSignLibraryCommand splits the command text into path and PIN for SignatureSignLibrary.
 * That looks for a token holding the private half of a built-in key, reads the file's digest and
 * slot offset, has the token sign the digest, then writes the slot and verifies the file. A
 * successful key search leaves its session open, and the caller has to close it.
 */
#include <cstring>
#include <string>

#include "common/base/helper.h"
#include "common/base/host_services.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "common/signature/signature.h"

namespace {

constexpr CK_ULONG kSlotLimit = 100;
constexpr const char* kCommandWord = "-signlibrary";

// The PIN as typed, wiped when it goes.
struct PinText {
  char text[64] = {};
  ~PinText() { HelperWipe(text, sizeof text); }
};

// One object of the class with the modulus, in the session.
bool FindOne(CWrapperPkcs11& wrapper, CK_SESSION_HANDLE session, CK_OBJECT_CLASS objectClass,
             const uint8_t* modulus, size_t modulusLength, CK_OBJECT_HANDLE* found) {
  // Limits the match to objects stored on the token, so a session object with the same modulus
  // does not count.
  CK_BBOOL token = CK_TRUE;
  CK_ATTRIBUTE search[] = {
      {CKA_CLASS, &objectClass, sizeof objectClass},
      {CKA_TOKEN, &token, sizeof token},
      {CKA_MODULUS, const_cast<uint8_t*>(modulus), modulusLength},
  };
  if (wrapper.FindObjectsInit(session, search, 3) != CKR_OK) return false;
  // Room for two, so that a duplicate shows as a count of 2 and is refused; with room for one it
  // would look unique.
  CK_OBJECT_HANDLE objects[2] = {};
  CK_ULONG count = 0;
  CK_RV rv = wrapper.FindObjects(session, objects, 2, &count);
  // Ended before the result is looked at: a session runs one search at a time, and an open one
  // would make the next FindObjectsInit fail.
  wrapper.FindObjectsFinal(session);
  if (rv != CKR_OK || count != 1) return false;
  *found = objects[0];
  return true;
}

// Reports nothing: the caller learns the outcome from whether the private key can be found
// afterwards.
void LogIn(CWrapperPkcs11& wrapper, CK_SLOT_ID slot, CK_SESSION_HANDLE session, const char* pin) {
  if (pin != nullptr) {
    wrapper.Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                  StringLength(pin));
    return;
  }
  // The prompt logs the token in itself.
  PinDialogContext context;
  context.slot = static_cast<uint32_t>(slot);
  context.purpose = 1;
  HostEnterPin(nullptr, &context);
  HelperWipe(context.pin, sizeof context.pin);
}

}  // namespace

bool SignatureFindKeyForModulus(const uint8_t* modulus, size_t modulusLength, const char* pin,
                                CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* key) {
  if (modulus == nullptr || session == nullptr || key == nullptr) return false;
  CWrapperPkcs11& wrapper = WrapperPkcs11();
  CK_SLOT_ID slots[kSlotLimit];
  CK_ULONG count = kSlotLimit;
  if (wrapper.GetSlotList(CK_TRUE, slots, &count) != CKR_OK) return false;
  if (count > kSlotLimit) count = kSlotLimit;
  bool publicFound = false;
  // Walks the slots from the last to the first; with a count of 3 it visits 2, 1, 0, and with 0
  // none.
  for (CK_ULONG i = count; i-- > 0;) {
    CK_SESSION_HANDLE s = 0;
    if (wrapper.OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) continue;
    CK_OBJECT_HANDLE object = 0;
    // A public key can be found without a login, so no PIN is presented or asked for until a
    // public half with this modulus has turned up.
    if (!publicFound) publicFound = FindOne(wrapper, s, CKO_PUBLIC_KEY, modulus, modulusLength, &object);
    if (publicFound) {
      LogIn(wrapper, slots[i], s, pin);
      if (FindOne(wrapper, s, CKO_PRIVATE_KEY, modulus, modulusLength, &object)) {
        *session = s;
        *key = object;
        return true;
      }
    }
    wrapper.CloseSession(s);
  }
  return false;
}

bool SignatureFindSigningKey(const char* pin, CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* key,
                             size_t* modulusLength) {
  for (size_t i = 0; i < SignatureKeyCount(); ++i) {
    const SignatureKey* k = SignatureKeyAt(i);
    if (SignatureFindKeyForModulus(k->modulus, k->modulusLength, pin, session, key)) {
      if (modulusLength != nullptr) *modulusLength = k->modulusLength;
      return true;
    }
  }
  return false;
}

CK_RV SignatureSignLibrary(const char* path, const char* pin) {
  if (path == nullptr) return kSignatureInvalid;
  CWrapperPkcs11& wrapper = WrapperPkcs11();
  CK_RV rv = wrapper.Initialize(nullptr, false);
  if (rv != CKR_OK) return rv;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE key = 0;
  size_t modulusLength = 0;
  uint8_t digest[kSha1DigestLength];
  uint8_t signature[kSignatureModulusLimit];
  CK_ULONG signatureLength = 0;
  uint64_t offset = 0;
  bool haveSession = false;
  if (!SignatureFindSigningKey(pin, &session, &key, &modulusLength)) {
    Trace("Signature - Failed to find private key");
    rv = kSignatureInvalid;
  } else {
    haveSession = true;
    // The signature read here is the slot's old content and is overwritten by Sign; the digest and
    // the offset are what the later steps use.
    rv = SignatureReadFile(path, digest, signature, modulusLength, &offset);
    if (rv != CKR_OK) Trace("Signature - Failed to get digest and signature '%s'", path);
  }
  if (rv == CKR_OK) {
    // This mechanism pads its input but adds no hash identifier, so the bare 20-byte digest is
    // what gets signed.
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    rv = wrapper.SignInit(session, &mechanism, key);
    if (rv != CKR_OK) Trace("Signature - Failed to init sign operation");
  }
  if (rv == CKR_OK) {
    signatureLength = modulusLength;
    rv = wrapper.Sign(session, digest, sizeof digest, signature, &signatureLength);
    if (rv != CKR_OK || signatureLength != modulusLength) {
      Trace("Signature - Failed to do sign operation");
      if (rv == CKR_OK) rv = kSignatureInvalid;
    }
  }
  if (haveSession) wrapper.CloseSession(session);
  wrapper.Finalize(nullptr);
  // The file is touched only after the token's part has succeeded; a failure up to here leaves it
  // as it was.
  if (rv != CKR_OK) return rv;
  rv = SignatureWriteSlot(path, offset, signature, signatureLength);
  if (rv != CKR_OK) return rv;
  // Success therefore means that a built-in key accepts the file as it now stands on disk.
  return SignatureVerifyFile(path);
}

CK_RV SignatureSignLibraryCommand(const char* command) {
  if (command == nullptr) return kSignatureInvalid;
  std::string text = command;
  if (text.starts_with(kCommandWord)) text.erase(0, StringLength(kCommandWord));
  size_t start = text.find_first_not_of(' ');
  if (start == std::string::npos) return kSignatureInvalid;
  text.erase(0, start);
  size_t blank = text.find(' ');
  std::string path = text.substr(0, blank);
  PinText pin;
  // For "/a/lib.so 1234" the blank is at 9 and the PIN starts at 10. A lone trailing blank gives
  // 10 >= 10, which counts as no PIN and leads to the prompt.
  bool prompt = blank == std::string::npos || blank + 1 >= text.size();
  if (!prompt) StringCopyN(pin.text, text.c_str() + blank + 1, sizeof pin.text - 1);
  HelperWipe(text.data(), text.size());
  return SignatureSignLibrary(path.c_str(), prompt ? nullptr : pin.text);
}
