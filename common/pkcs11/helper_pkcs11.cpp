/*
 * Wraps the PKCS#11 module for callers that start from a certificate or a slot: it reads token
 * information, logs in and out, and finds keys and certificates on the tokens. A certificate is
 * decoded to its RSA modulus, which is then searched for slot by slot; certificates themselves are
 * matched by their whole encoding. CSession closes a session on every early return, and Release
 * hands it to the caller when a search succeeds, so a handle passed out must be closed by whoever
 * receives it. Login and logout run under a CTokenStep for the slot, which keeps them from
 * interleaving.
 */
#include "common/pkcs11/helper_pkcs11.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "common/base/encode.h"
#include "common/base/helper.h"
#include "common/base/trace.h"
#include "common/crypto/sha1.h"
#include "common/der/der_certificate.h"
#include "common/der/der_key_pair.h"
#include "common/pkcs11/helper_pkcs11_session.h"
#include "common/pkcs11/slot_ranges.h"
#include "common/pkcs11/token_step.h"
#include "common/pkcs11/vsc.h"
#include "common/pkcs11/wrapper_pkcs11.h"

namespace {

// The length of at most max bytes of text that ends on a character boundary.
size_t Utf8Cut(const char* text, size_t length, size_t max) {
  if (length <= max) return length;
  // text[cut] is the first byte left out. While it is a continuation byte (10xxxxxx), the cut
  // would split a character, so it moves back. For the bytes 61 C3 A9 and max 2, text[2] is A9, so
  // the cut becomes 1 and only "a" stays.
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// The certificate's RSA modulus, viewed in the key object.
bool CertificateModulus(const uint8_t* certificate, size_t length, CDerCertificate* decoded,
                        CDerKeyPair* key) {
  // Both decoders belong to the caller, so the modulus can still be read from key after the
  // return. A public key without an RSA modulus fails just like a certificate that does not
  // decode.
  if (certificate == nullptr || decoded->Decode(certificate, length) != kDerOk) {
    Trace("HelperPkcs11 - Failed to decode certificate");
    return false;
  }
  const DerValue& spki = decoded->PublicKey();
  if (spki.data == nullptr || key->Decode(spki.data, spki.length) != kDerOk ||
      key->values[kRsaModulus].data == nullptr) {
    Trace("HelperPkcs11 - Failed to decode certificate");
    return false;
  }
  return true;
}

}  // namespace

// ---- shared pieces ----

namespace helperpkcs11 {

CSession::~CSession() { Close(); }

// The handle is reset even when CloseSession fails, so a second Close, or the destructor after it,
// does nothing.
void CSession::Close() {
  if (handle_ != CK_INVALID_HANDLE) (void)WrapperPkcs11().CloseSession(handle_);
  handle_ = CK_INVALID_HANDLE;
}

// The session held before is closed first, so after a failed Open the object holds none. PKCS#11
// requires CKF_SERIAL_SESSION on every open.
CK_RV CSession::Open(CK_SLOT_ID slot, bool readWrite) {
  Close();
  CK_FLAGS flags = CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0);
  CK_SESSION_HANDLE opened = CK_INVALID_HANDLE;
  CK_RV rv = WrapperPkcs11().OpenSession(slot, flags, nullptr, nullptr, &opened);
  if (rv == CKR_OK) handle_ = opened;
  return rv;
}

// The destructor no longer closes the session after this; the caller has to, either directly or by
// giving it to Adopt on another CSession.
CK_SESSION_HANDLE CSession::Release() {
  CK_SESSION_HANDLE handle = handle_;
  handle_ = CK_INVALID_HANDLE;
  return handle;
}

void CSession::Adopt(CK_SESSION_HANDLE handle) {
  Close();
  handle_ = handle;
}

// The session must have no search running, since PKCS#11 allows one at a time; for the same reason
// the search is ended even when FindObjects fails. An error returns 0, just like no match.
size_t FindObjects(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes, CK_ULONG count,
                   CK_OBJECT_HANDLE* found, size_t max) {
  CWrapperPkcs11& w = WrapperPkcs11();
  if (w.FindObjectsInit(session, attributes, count) != CKR_OK) return 0;
  CK_ULONG got = 0;
  if (w.FindObjects(session, found, max, &got) != CKR_OK) got = 0;
  (void)w.FindObjectsFinal(session);
  return got;
}

// Asks for two objects although one is wanted: a second match makes the result ambiguous, and the
// answer is then CK_INVALID_HANDLE, as for no match at all.
CK_OBJECT_HANDLE FindOne(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes, CK_ULONG count) {
  CK_OBJECT_HANDLE found[2] = {CK_INVALID_HANDLE, CK_INVALID_HANDLE};
  return FindObjects(session, attributes, count, found, 2) == 1 ? found[0] : CK_INVALID_HANDLE;
}

// Lists only slots with a token present. If the module has more than kHelperMaxSlots of them,
// GetSlotList reports a buffer that is too small, and the result is false with an empty list
// rather than a partial one.
bool TokenSlots(std::vector<CK_SLOT_ID>* slots) {
  slots->assign(kHelperMaxSlots, 0);
  CK_ULONG count = kHelperMaxSlots;
  if (WrapperPkcs11().GetSlotList(CK_TRUE, slots->data(), &count) != CKR_OK) {
    slots->clear();
    return false;
  }
  slots->resize(count < kHelperMaxSlots ? count : kHelperMaxSlots);
  return true;
}

bool ReadAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                   std::vector<uint8_t>* value, size_t max) {
  CWrapperPkcs11& w = WrapperPkcs11();
  // A null pValue asks for the length alone, so a value above max is turned down before any memory
  // is taken for it.
  CK_ATTRIBUTE attribute{type, nullptr, 0};
  if (w.GetAttributeValue(session, object, &attribute, 1) != CKR_OK ||
      attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION || attribute.ulValueLen > max) {
    return false;
  }
  // An empty attribute still gets one byte, because a null pointer would turn the second call into
  // another length query. The resize afterwards brings the vector back to zero bytes.
  value->assign(attribute.ulValueLen > 0 ? attribute.ulValueLen : 1, 0);
  attribute.pValue = value->data();
  if (w.GetAttributeValue(session, object, &attribute, 1) != CKR_OK) return false;
  value->resize(attribute.ulValueLen);
  return true;
}

bool DecodeInput(const uint8_t* data, size_t length, std::vector<uint8_t>* out) {
  if (data == nullptr || length == 0) return false;
  // Tells Base64 from DER by the first byte. DER certificates start with 0x30, whose upper six
  // bits are 12, and Base64 writes 12 as 'M'. Input starting with anything else is copied as it
  // is.
  if (data[0] != 'M') {
    out->assign(data, data + length);
    return true;
  }
  std::vector<char> text(data, data + length);
  // Base64 turns four characters into at most three bytes, so the input length is always room
  // enough; the vector shrinks to the decoded length afterwards.
  out->assign(length, 0);
  int decoded = Base64Decode(out->data(), out->size(), text.data(), text.size());
  HelperWipe(text.data(), text.size());
  if (decoded <= 0) return false;
  out->resize(static_cast<size_t>(decoded));
  return true;
}

}  // namespace helperpkcs11

using helperpkcs11::CSession;

// ---- token information and login ----

void HelperPkcs11CopyPaddedText(const CK_UTF8CHAR* field, size_t fieldLength, char* out, size_t size) {
  if (out == nullptr || size == 0) return;
  out[0] = '\0';
  if (field == nullptr) return;
  // PKCS#11 pads these fields with blanks and does not terminate them, so the end is found from
  // the back. "AB  " gives "AB", and a field of blanks alone gives an empty text.
  size_t length = fieldLength;
  while (length > 0 && field[length - 1] == ' ') --length;
  const char* text = reinterpret_cast<const char*>(field);
  length = Utf8Cut(text, length, size - 1);
  std::memcpy(out, text, length);
  out[length] = '\0';
}

CK_RV HelperPkcs11GetTokenInfo(CK_SLOT_ID slot, HelperTokenInfo* info) {
  CK_TOKEN_INFO token{};
  CK_RV rv = WrapperPkcs11().GetTokenInfo(slot, &token);
  if (rv != CKR_OK) {
    Trace("HelperPkcs11 - Failed to get token info for slot %d", static_cast<int>(slot));
    return rv;
  }
  if (info == nullptr) return CKR_OK;
  HelperPkcs11CopyPaddedText(token.label, sizeof(token.label), info->label, sizeof(info->label));
  HelperPkcs11CopyPaddedText(token.serialNumber, sizeof(token.serialNumber), info->serialNumber,
                             sizeof(info->serialNumber));
  HelperPkcs11CopyPaddedText(token.manufacturerID, sizeof(token.manufacturerID), info->manufacturer,
                             sizeof(info->manufacturer));
  // One byte more than the field, so a model that uses its full width is kept whole with its
  // terminator.
  char model[sizeof(token.model) + 1];
  HelperPkcs11CopyPaddedText(token.model, sizeof(token.model), model, sizeof(model));
  const unsigned major = token.hardwareVersion.major;
  const unsigned minor = token.hardwareVersion.minor;
  // For this model prefix the minor number carries two parts: major 4 and minor 31 are shown as
  // 4.3.1, while another model with the same numbers shows 4.31.
  if (strncasecmp(model, "SetCOS", 6) == 0) {
    std::snprintf(info->model, sizeof(info->model), "%s %u.%u.%u", model, major, minor / 10, minor % 10);
  } else {
    std::snprintf(info->model, sizeof(info->model), "%s %u.%u", model, major, minor);
  }
  info->minPinLength = token.ulMinPinLen;
  info->maxPinLength = token.ulMaxPinLen;
  info->flags = token.flags;
  return CKR_OK;
}

bool HelperPkcs11HasPinPad(CK_SLOT_ID slot) {
  HelperTokenInfo info;
  if (HelperPkcs11GetTokenInfo(slot, &info) != CKR_OK) return false;
  return (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) != 0;
}

// Login state belongs to the token and is shared by all sessions the application has on it, so a
// fresh read-only session shows it. Being read-only, it can only report the read-only user state.
// A failure to open or query it counts as not logged in.
bool HelperPkcs11IsLoggedIn(CK_SLOT_ID slot) {
  CSession session;
  if (session.Open(slot, false) != CKR_OK) return false;
  CK_SESSION_INFO info{};
  return WrapperPkcs11().GetSessionInfo(session.get(), &info) == CKR_OK &&
         info.state == CKS_RO_USER_FUNCTIONS;
}

CK_RV HelperPkcs11Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, const char* pin) {
  CK_RV rv = CKR_OK;
  // A null PIN leaves its entry to the token's own protected path, such as a PIN pad. An empty
  // string is a different case and is passed on as a PIN of length 0.
  if (pin == nullptr) {
    rv = WrapperPkcs11().Login(session, user, nullptr, 0);
  } else {
    // "ANSI" is UTF-8 here: the text goes as it is, from a copy that is wiped.
    const size_t length = std::strlen(pin);
    std::vector<CK_UTF8CHAR> copy(pin, pin + length);
    // The extra byte keeps data() non-null for an empty PIN, which the module would otherwise take
    // for the null case above. The length passed to Login leaves it out.
    copy.push_back(0);
    rv = WrapperPkcs11().Login(session, user, copy.data(), length);
    HelperWipe(copy.data(), copy.size());
  }
  // Another thread of the process logged the token in since the caller
  // looked: it is logged in all the same.
  return rv == CKR_USER_ALREADY_LOGGED_IN ? CKR_OK : rv;
}

CK_RV HelperPkcs11EnsureLogin(void* window, CK_SESSION_HANDLE session, CK_USER_TYPE user, const char* pin,
                              const PinDialogContext* context) {
  // This first query serves only to learn the slot the step needs. The state is read again once
  // the step is held, because it may have changed while waiting for it.
  CK_SESSION_INFO info{};
  CK_RV rv = WrapperPkcs11().GetSessionInfo(session, &info);
  if (rv != CKR_OK) {
    Trace("HelperPkcs11 - Failed to get session info");
    return rv;
  }
  // No signature's logout lands between the look at the state, the login
  // and the prompt's answer.
  CTokenStep step(info.slotID);
  rv = WrapperPkcs11().GetSessionInfo(session, &info);
  if (rv != CKR_OK) {
    Trace("HelperPkcs11 - Failed to get session info");
    return rv;
  }
  if (HelperPkcs11UserState(info.state)) return CKR_OK;
  // Works on a copy, so setting the slot leaves the caller's context as it was.
  PinDialogContext request;
  if (context != nullptr) request = *context;
  request.slot = static_cast<uint32_t>(info.slotID);
  // An empty PIN counts as none given and goes straight to the prompt. A wrong one ends here with
  // the module's error, without a prompt.
  if (pin != nullptr && pin[0] != '\0') {
    rv = HelperPkcs11Login(session, user, pin);
    if (rv != CKR_OK) {
      HelperWipe(&request, sizeof(request));
      Trace("HelperPkcs11 - Failed to login session");
      return rv;
    }
  }
  // The prompt answers 1 at once for a token that is logged in. Without a
  // prompt nobody can type a PIN, but a token the given PIN logged in
  // counts as logged in all the same.
  int answer = 0;
  if (HostHasPinPrompt()) {
    answer = HostEnterPin(window, &request);
  } else if (WrapperPkcs11().GetSessionInfo(session, &info) == CKR_OK && HelperPkcs11UserState(info.state)) {
    answer = 1;
  }
  HelperWipe(&request, sizeof(request));
  if (answer != 1) {
    Trace("HelperPkcs11 - Failed to login session");
    return CKR_CANCEL;
  }
  // Still CKR_OK at this point, either from the second state query or from the login with the
  // given PIN.
  return rv;
}

void HelperPkcs11LogoutCertificateToken(const uint8_t* certificate, size_t length) {
  CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  PinDialogContext found;
  // Looks for the public key, which tokens normally show without a login. PKCS#11 logs out all of
  // the application's sessions on the token at once, so this new session is enough to end a login
  // made through another.
  if (!HelperPkcs11FindKeyForCertificate(certificate, length, false, &found, &handle, &object)) return;
  CSession session;
  session.Adopt(handle);
  CTokenStep step(found.slot);
  (void)WrapperPkcs11().Logout(session.get());
}

// ---- keys and certificates ----

void HelperPkcs11ComputeKeyId(const uint8_t* data, size_t length, uint8_t* id, size_t* room) {
  // Failure is silent: with less than kHelperKeyIdLength bytes of room nothing is written, and
  // *room changes only after the hash succeeded.
  if (id == nullptr || room == nullptr || *room < kHelperKeyIdLength) return;
  Sha1Context context;
  Sha1Init(&context);
  if (Sha1Update(&context, data, length) != 0 || Sha1Final(&context, id) != 0) return;
  *room = kHelperKeyIdLength;
}

namespace {

// The token object of the class with the modulus on the slot's token: its
// read/write session is handed out.
bool FindKeyOnToken(CK_SLOT_ID slot, const DerValue& modulus, bool privateKey, CK_SESSION_HANDLE* session,
                    CK_OBJECT_HANDLE* object) {
  CK_OBJECT_CLASS keyClass = privateKey ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &keyClass, sizeof(keyClass)},
                           {CKA_MODULUS, const_cast<uint8_t*>(modulus.data), modulus.length},
                           {CKA_TOKEN, &yes, sizeof(yes)}};
  CSession opened;
  // On every failure below, the CSession closes itself and the outputs keep their values. Private
  // objects are visible only after login, so a search for a private key can fail on a token that
  // holds it.
  if (opened.Open(slot, true) != CKR_OK) return false;
  CK_OBJECT_HANDLE found = helperpkcs11::FindOne(opened.get(), wanted, 3);
  if (found == CK_INVALID_HANDLE) return false;
  *object = found;
  *session = opened.Release();
  return true;
}

}  // namespace

bool HelperPkcs11FindKeyForCertificate(const uint8_t* certificate, size_t length, bool privateKey,
                                       PinDialogContext* context, CK_SESSION_HANDLE* session,
                                       CK_OBJECT_HANDLE* object) {
  CDerCertificate decoded;
  CDerKeyPair key;
  if (session == nullptr || object == nullptr || !CertificateModulus(certificate, length, &decoded, &key)) {
    return false;
  }
  std::vector<CK_SLOT_ID> slots;
  if (!helperpkcs11::TokenSlots(&slots)) return false;
  // The first token in slot order that holds exactly one matching key wins. The caller then owns
  // the open read/write session; in context only the slot is set.
  for (CK_SLOT_ID slot : slots) {
    if (!FindKeyOnToken(slot, key.values[kRsaModulus], privateKey, session, object)) continue;
    if (context != nullptr) context->slot = static_cast<uint32_t>(slot);
    return true;
  }
  return false;
}

bool HelperPkcs11FindKeyInSlot(CK_SLOT_ID slot, const uint8_t* certificate, size_t length, bool privateKey,
                               CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* object) {
  CDerCertificate decoded;
  CDerKeyPair key;
  if (session == nullptr || object == nullptr || !CertificateModulus(certificate, length, &decoded, &key)) {
    return false;
  }
  return FindKeyOnToken(slot, key.values[kRsaModulus], privateKey, session, object);
}

namespace {

// The key of the class with the object's CKA_ID (read in one call, at most
// 1024 bytes), searched for in the second session.
bool FindKeyWithIdOf(CK_SESSION_HANDLE session, CK_SESSION_HANDLE search, CK_OBJECT_HANDLE object,
                     bool privateKey, CK_OBJECT_HANDLE* found) {
  uint8_t id[1024];
  CK_ATTRIBUTE read{CKA_ID, id, sizeof(id)};
  // The ID is read in one go into the fixed buffer; a longer one makes the module report an error,
  // and the lookup ends without a match.
  if (found == nullptr || WrapperPkcs11().GetAttributeValue(session, object, &read, 1) != CKR_OK ||
      read.ulValueLen > sizeof(id)) {
    return false;
  }
  CK_OBJECT_CLASS keyClass = privateKey ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE wanted[] = {{CKA_ID, id, read.ulValueLen},
                           {CKA_CLASS, &keyClass, sizeof(keyClass)},
                           {CKA_TOKEN, &yes, sizeof(yes)}};
  CK_OBJECT_HANDLE one = helperpkcs11::FindOne(search, wanted, 3);
  if (one == CK_INVALID_HANDLE) return false;
  *found = one;
  return true;
}

}  // namespace

bool HelperPkcs11FindKeyById(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, bool privateKey,
                             CK_OBJECT_HANDLE* found) {
  CK_SESSION_INFO info{};
  if (found == nullptr || WrapperPkcs11().GetSessionInfo(session, &info) != CKR_OK) return false;
  // A search of its own: the caller's session may be inside one.
  CSession search;
  // The found handle outlives this session: handles of token objects hold for all sessions of the
  // application, so the caller can use it in its own.
  if (search.Open(info.slotID, false) != CKR_OK) return false;
  return FindKeyWithIdOf(session, search.get(), object, privateKey, found);
}

// Searches in the caller's session itself, so that session must not be in the middle of another
// search, such as a walk with HelperPkcs11NextCertificate.
bool HelperPkcs11FindKeyByIdInSession(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, bool privateKey,
                                      CK_OBJECT_HANDLE* found) {
  return FindKeyWithIdOf(session, session, object, privateKey, found);
}

// Tells whether the login is gone after one signature with this key. An unexpected error while
// reading the attribute, or an info object that does not decode, answers true, so the caller
// reckons with a new login. Tokens outside the soft slots are judged by the key attribute alone.
bool HelperPkcs11SignatureLogsOut(CK_SESSION_HANDLE session, CK_SLOT_ID slot, CK_OBJECT_HANDLE privateKey) {
  CWrapperPkcs11& w = WrapperPkcs11();
  CK_BBOOL always = CK_FALSE;
  CK_ATTRIBUTE asks{CKA_ALWAYS_AUTHENTICATE, &always, sizeof(always)};
  const CK_RV rv = w.GetAttributeValue(session, privateKey, &asks, 1);
  // A module older than the attribute has no such keys.
  if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID) return true;
  if (rv == CKR_OK && always != CK_FALSE) return true;
  if (!SlotIsSoft(slot)) return false;
  // The soft token's policy lives in its info object.
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &data, sizeof(data)},
                           {CKA_TOKEN, &yes, sizeof(yes)},
                           {CKA_LABEL, const_cast<char*>(kVscInfoLabel), std::strlen(kVscInfoLabel)}};
  const CK_OBJECT_HANDLE object = helperpkcs11::FindOne(session, wanted, 3);
  if (object == CK_INVALID_HANDLE) return false;
  uint8_t value[kVscInfoMaxLength];
  CK_ATTRIBUTE read{CKA_VALUE, value, sizeof(value)};
  SoftTokenInfoValue decoded;
  if (w.GetAttributeValue(session, object, &read, 1) != CKR_OK ||
      !VscDecodeInfo(value, read.ulValueLen, &decoded))
    return true;
  return (decoded.pinType & kVscLogoutAfterSign) != 0;
}

// *idLength is the room on entry and the length of the ID on success. A 20-byte ID with room for
// 16 returns false and leaves both outputs alone.
bool HelperPkcs11GetKeyId(const uint8_t* certificate, size_t length, uint8_t* id, size_t* idLength) {
  if (id == nullptr || idLength == nullptr) return false;
  CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  if (!HelperPkcs11FindKeyForCertificate(certificate, length, false, nullptr, &handle, &object)) return false;
  CSession session;
  session.Adopt(handle);
  std::vector<uint8_t> value;
  if (!helperpkcs11::ReadAttribute(session.get(), object, CKA_ID, &value, 1024) || value.size() > *idLength) {
    return false;
  }
  // An empty ID is still a success, with length 0; the test keeps memcpy away from the null
  // pointer an empty vector may hold.
  if (!value.empty()) std::memcpy(id, value.data(), value.size());
  *idLength = value.size();
  return true;
}

bool HelperPkcs11GetKeyIdText(const uint8_t* certificate, size_t length, char* text, size_t size) {
  if (text == nullptr || size == 0) return false;
  text[0] = '\0';
  uint8_t id[256];
  size_t idLength = sizeof(id);
  if (!HelperPkcs11GetKeyId(certificate, length, id, &idLength)) return false;
  // Each byte takes two digits, so a 20-byte ID needs 41 characters with the terminator. Too
  // little room leaves the text empty, which is returned as false.
  if (BytesToHex(id, idLength, text, size) < 0) text[0] = '\0';
  return text[0] != '\0';
}

bool HelperPkcs11FindCertificateInSlot(const uint8_t* der, size_t length, CK_SLOT_ID slot,
                                       CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* object) {
  if (der == nullptr || length == 0) return false;
  CSession opened;
  if (opened.Open(slot, true) != CKR_OK) return false;
  CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &certificateClass, sizeof(certificateClass)},
                           {CKA_VALUE, const_cast<uint8_t*>(der), length},
                           {CKA_TOKEN, &yes, sizeof(yes)}};
  CK_OBJECT_HANDLE found = helperpkcs11::FindOne(opened.get(), wanted, 3);
  if (found == CK_INVALID_HANDLE) return false;
  if (object != nullptr) *object = found;
  // Without a session pointer the session closes on return, which suits callers that only ask
  // whether the certificate is there. With one, the caller has to close it.
  if (session != nullptr) *session = opened.Release();
  return true;
}

bool HelperPkcs11FindCertificateInAnySlot(const uint8_t* der, size_t length, CK_SLOT_ID* slot,
                                          CK_SESSION_HANDLE* session, CK_OBJECT_HANDLE* object) {
  std::vector<CK_SLOT_ID> slots;
  if (!helperpkcs11::TokenSlots(&slots)) return false;
  for (CK_SLOT_ID candidate : slots) {
    if (HelperPkcs11FindCertificateInSlot(der, length, candidate, session, object)) {
      if (slot != nullptr) *slot = candidate;
      return true;
    }
  }
  return false;
}

bool HelperPkcs11FindCertificate(CK_SLOT_ID slot, const uint8_t* der, size_t length) {
  // Slot 0 stands for every slot with a token, not for the slot with that number.
  if (slot == 0) return HelperPkcs11FindCertificateInAnySlot(der, length, nullptr, nullptr, nullptr);
  return HelperPkcs11FindCertificateInSlot(der, length, slot, nullptr, nullptr);
}

bool HelperPkcs11FindCertificateSlot(PinDialogContext* context, const uint8_t* certificate, size_t length) {
  CK_SESSION_HANDLE handle = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  PinDialogContext found;
  if (context == nullptr ||
      !HelperPkcs11FindKeyForCertificate(certificate, length, false, &found, &handle, &object)) {
    return false;
  }
  (void)WrapperPkcs11().CloseSession(handle);
  // Only the slot is copied, so the other fields of the caller's context survive. The session was
  // needed just for the search and is closed by now.
  context->slot = found.slot;
  return true;
}

bool HelperPkcs11GetCommonName(const uint8_t* certificate, size_t length, char* out, size_t size) {
  if (out == nullptr || size == 0) return false;
  out[0] = '\0';
  CDerCertificate decoded;
  if (certificate == nullptr || decoded.Decode(certificate, length) != kDerOk) return false;
  const DerResult common = decoded.GetNameAttribute(kDerSubject, "2.5.4.3=", out, size);
  if (common == kDerOk && out[0] != '\0') return true;
  // A common name too long for the buffer is a failure; falling through would return some other
  // attribute in its place.
  if (common == kDerBufferTooSmall) return false;
  // No common name: the first attribute value.
  const std::string& subject = decoded.SubjectText();
  // For the subject "O=Org,C=XX" the '=' is at 1 and the comma at 5, so three characters from
  // position 2 give "Org". Without a comma the value runs to the end.
  size_t equals = subject.find('=');
  if (equals == std::string::npos) return false;
  size_t end = subject.find(',', equals + 1);
  std::string value =
      subject.substr(equals + 1, end == std::string::npos ? std::string::npos : end - equals - 1);
  size_t cut = Utf8Cut(value.c_str(), value.size(), size - 1);
  std::memcpy(out, value.data(), cut);
  out[cut] = '\0';
  return cut > 0;
}

bool HelperPkcs11NextCertificate(CK_SESSION_HANDLE session, uint8_t* value, size_t* valueLength, char* label,
                                 size_t labelSize, bool* modifiable, uint32_t* state) {
  if (value == nullptr || valueLength == nullptr || state == nullptr) return false;
  CWrapperPkcs11& w = WrapperPkcs11();
  // State 0 starts the search, which stays open between calls and ends only when a call returns
  // false from the loop. Until then the session can take no other search. A new walk must start
  // with state 0 again.
  if (*state == 0) {
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &certificateClass, sizeof(certificateClass)},
                             {CKA_CERTIFICATE_TYPE, &x509, sizeof(x509)}};
    if (w.FindObjectsInit(session, wanted, 2) != CKR_OK) return false;
  }
  for (;;) {
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    CK_ULONG got = 0;
    if (w.FindObjects(session, &object, 1, &got) != CKR_OK || got == 0) {
      (void)w.FindObjectsFinal(session);
      return false;
    }
    char text[256] = {};
    CK_BBOOL canModify = CK_FALSE;
    // *valueLength is the room on entry and the certificate's length on return, so the caller has
    // to set it back to the buffer size before each call.
    CK_ATTRIBUTE read[] = {{CKA_VALUE, value, *valueLength},
                           {CKA_LABEL, text, sizeof(text) - 1},
                           {CKA_MODIFIABLE, &canModify, sizeof(canModify)}};
    // An object that cannot be read in full, such as a certificate larger than the buffer, is
    // passed over and the walk goes on.
    if (w.GetAttributeValue(session, object, read, 3) != CKR_OK) continue;
    *valueLength = read[0].ulValueLen;
    if (label != nullptr && labelSize > 0) {
      const size_t length = read[1].ulValueLen < sizeof(text) ? read[1].ulValueLen : 0;
      label[0] = '\0';
      // A label that does not fit is left empty rather than cut.
      if (length < labelSize) {
        std::memcpy(label, text, length);
        label[length] = '\0';
      }
    }
    if (modifiable != nullptr) *modifiable = canModify == CK_TRUE;
    // A counter, not a byte: a token with 256 certificates is walked to its end.
    if (*state != UINT32_MAX) ++*state;
    return true;
  }
}
