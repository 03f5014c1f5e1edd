// Keys and key parameters: RSA key pairs generated on the token with the
// container's identifier, session keys (DES, triple DES, RC2, RC4) as
// session objects, the container's key pair, key destruction and the key
// parameters, the key's certificate among them.
#include "csp/csp_key.h"

#include <cstring>
#include <string>
#include <vector>

#include "common/base/trace.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "common/pkcs11/slot_ranges.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "csp/csp_container.h"
#include "csp/csp_exports.h"
#include "csp/csp_frame.h"
#include "csp/csp_pin.h"

using namespace capi;

namespace {

// Bit 0 of the flags. The upper 16 bits of the same word carry the key length in bits, so
// 0x08000001 asks for an exportable key of 2048 bits.
constexpr DWORD kExportable = 1;
constexpr CK_ULONG kDefaultModulusBits = 1024;
// 16 bytes make a 128-bit key. The value reaches the token only for RC2 and RC4, since the
// template of the other two kinds is cut before its length entry.
constexpr CK_ULONG kDefaultSessionKeyBytes = 16;

// One row ties a CryptoAPI algorithm to the token's generation mechanism and key type. The table
// is read both ways: by algorithm when a key is made, by key type when KP_ALGID is asked.
struct SessionKeyKind {
  ALG_ID algorithm;
  CK_MECHANISM_TYPE mechanism;
  CK_KEY_TYPE keyType;
};

// Algorithms and key types must both stay unique here, as SessionKeyOf takes the first match and
// KP_ALGID keeps the last. A new row is enough for CPGenKey to accept the algorithm, but the
// length rules in CspGenSessionKey and under KP_KEYLEN name the key types themselves and must be
// extended with it.
constexpr SessionKeyKind kSessionKeys[] = {
    {CALG_DES, CKM_DES_KEY_GEN, CKK_DES},
    {CALG_RC2, CKM_RC2_KEY_GEN, CKK_RC2},
    {CALG_3DES, CKM_DES3_KEY_GEN, CKK_DES3},
    {CALG_RC4, CKM_RC4_KEY_GEN, CKK_RC4},
};

// The result points into the constant table and is not freed. CPGenKey uses it to choose the
// branch, and CspGenSessionKey looks again because it can be called on its own.
const SessionKeyKind* SessionKeyOf(ALG_ID algorithm) {
  for (const SessionKeyKind& kind : kSessionKeys) {
    if (kind.algorithm == algorithm) return &kind;
  }
  return nullptr;
}

// The identifier a new key pair gets: the text after the container name's
// last backslash (the whole name without one), at most 32 bytes.
std::string NewKeyIdentifier(const CspContext& context) {
  // A context without a name gives an empty identifier, as does a name that ends in a backslash;
  // "A\B\key1" gives "key1".
  const std::string name = context.containerName.value_or("");
  const size_t slash = name.rfind('\\');
  std::string id = slash == std::string::npos ? name : name.substr(slash + 1);
  if (id.size() > kCspIdLength) id.resize(kCspIdLength);
  return id;
}

// Both halves of a pair must carry the same CKA_ID, because certificates and keys are matched
// through it. When the identifier cannot be written the pair is destroyed here, so the caller has
// only the error to set.
bool SetIdentifier(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE publicKey, CK_OBJECT_HANDLE privateKey,
                   const CspContext& context) {
  CWrapperPkcs11& w = WrapperPkcs11();
  uint8_t current[kCspIdLength];
  CK_ATTRIBUTE read = {CKA_ID, current, sizeof current};
  // Only an ID that reads as empty is replaced. A token's own ID is kept, also one longer than the
  // 32-byte buffer, for which the read fails.
  if (w.GetAttributeValue(session, privateKey, &read, 1) != CKR_OK || read.ulValueLen != 0) return true;
  std::string id = NewKeyIdentifier(context);
  CK_ATTRIBUTE write = {CKA_ID, id.data(), id.size()};
  if (w.SetAttributeValue(session, publicKey, &write, 1) == CKR_OK &&
      w.SetAttributeValue(session, privateKey, &write, 1) == CKR_OK) {
    return true;
  }
  Trace("CSP - Failed to set the new CKA_ID value");
  // The public key may already have its identifier when the private one fails, so both objects go
  // and no half-marked pair stays on the token.
  w.DestroyObject(session, publicKey);
  w.DestroyObject(session, privateKey);
  return false;
}

// The value counts only when the result is true. The length check refuses an attribute that did
// not fill the whole CK_ULONG, whose size differs between platforms.
bool ReadUlong(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_ULONG* value) {
  CK_ATTRIBUTE attribute = {type, value, sizeof *value};
  return WrapperPkcs11().GetAttributeValue(session, object, &attribute, 1) == CKR_OK &&
         attribute.ulValueLen == sizeof *value;
}

// A 4-byte answer: no data asks for the size, a short buffer gets
// ERROR_MORE_DATA; setLength: the length becomes 4.
bool AnswerWord(DWORD value, BYTE* data, DWORD* length, bool setLength) {
  if (data == nullptr) {
    *length = 4;
    return true;
  }
  if (*length < 4) {
    CspSetLastError(ERROR_MORE_DATA);
    return false;
  }
  // The bytes go out lowest first whatever the host's byte order, and the caller's buffer needs no
  // alignment: 0x00006602 becomes 02 66 00 00.
  for (int i = 0; i < 4; ++i) data[i] = static_cast<BYTE>(value >> (8 * i));
  if (setLength) *length = 4;
  return true;
}

// The inverse of AnswerWord. No length comes with the data, so the caller must supply four
// readable bytes. Each byte is widened before its shift, since a top byte of 0x80 or more would
// otherwise reach the sign bit of an int.
DWORD ReadWord(const BYTE* data) {
  return static_cast<DWORD>(data[0]) | static_cast<DWORD>(data[1]) << 8 | static_cast<DWORD>(data[2]) << 16 |
         static_cast<DWORD>(data[3]) << 24;
}

// Padding and mode have a meaning for these types alone; CPGetKeyParam refuses both questions for
// RC4 and RSA keys.
bool IsBlockCipher(CK_KEY_TYPE type) { return type == CKK_DES || type == CKK_DES3 || type == CKK_RC2; }

}  // namespace

// The order matters: the slot is settled first, then comes the login, because a login holds for
// one token, and only then the generation. A move to the partner slot stays in the context even if
// a later step fails.
bool CspGenKeyPair(CspContext& context, DWORD keySpec, DWORD flags, CspKey& key) {
  CWrapperPkcs11& w = WrapperPkcs11();
  // A reader's signature key lives on its partner slot; a context without
  // a slot has no reader to move in.
  if (keySpec == AT_SIGNATURE && context.slot >= kFirstReaderSlot && context.slot <= kLastReaderSlot) {
    // The partner is looked up in a copy, so the context keeps its slot when no session can be
    // opened. Generation then goes on where the context already is.
    CK_SLOT_ID slot = context.slot;
    const CK_SESSION_HANDLE session = CspOpenNextSlotSession(&slot);
    if (session != 0) {
      // The old session is closed only once its successor is open, and session and slot change
      // together, so the context does not end up with a handle from another slot.
      w.CloseSession(context.session);
      context.session = session;
      context.slot = slot;
    }
  }
  if (!CspLogon(context, kCspPurposeGenerate, keySpec)) {
    Trace("CSP - Failed to login");
    CspSetLastError(NTE_BAD_ALGID);
    return false;
  }
  // Every key spec other than AT_SIGNATURE counts as exchange here; CPGenKey lets just the two
  // specs through.
  const bool exchange = keySpec != AT_SIGNATURE;
  CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY, privateClass = CKO_PRIVATE_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  // Flags of 0x08000000 give 2048 bits; an empty upper half gives 1024.
  CK_ULONG bits = (flags >> 16) != 0 ? (flags >> 16) : kDefaultModulusBits;
  // Every generated pair gets 65537, the signature pair too.
  CK_BYTE exponent[] = {0x01, 0x00, 0x01};
  // The two attributes are set as opposites. An exportable key is extractable and not sensitive;
  // without the flag the token is told to keep the private key from leaving in the clear.
  CK_BBOOL sensitive = (flags & kExportable) != 0 ? CK_FALSE : CK_TRUE;
  CK_BBOOL extractable = (flags & kExportable) != 0 ? CK_TRUE : CK_FALSE;
  CK_ATTRIBUTE publicTemplate[] = {{CKA_CLASS, &publicClass, sizeof publicClass},
                                   {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                   {CKA_TOKEN, &yes, sizeof yes},
                                   {CKA_MODULUS_BITS, &bits, sizeof bits},
                                   {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                                   {CKA_VERIFY, &yes, sizeof yes},
                                   {CKA_WRAP, exchange ? &yes : &no, sizeof yes},
                                   {CKA_ENCRYPT, &no, sizeof no}};
  CK_ATTRIBUTE privateTemplate[] = {{CKA_CLASS, &privateClass, sizeof privateClass},
                                    {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                    {CKA_SENSITIVE, &sensitive, sizeof sensitive},
                                    {CKA_EXTRACTABLE, &extractable, sizeof extractable},
                                    {CKA_PRIVATE, &yes, sizeof yes},
                                    {CKA_TOKEN, &yes, sizeof yes},
                                    {CKA_SIGN, &yes, sizeof yes},
                                    {CKA_UNWRAP, exchange ? &yes : &no, sizeof yes},
                                    {CKA_DECRYPT, &no, sizeof no}};
  // An exchange pair leaves out the last entry of each template, so 7 of 8 public and 8 of 9
  // private attributes are sent and the token's default decides on encryption and decryption.
  // CKA_ENCRYPT and CKA_DECRYPT must therefore stay last in their arrays.
  const CK_ULONG publicCount = std::size(publicTemplate) - (exchange ? 1 : 0);
  const CK_ULONG privateCount = std::size(privateTemplate) - (exchange ? 1 : 0);
  CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  if (w.GenerateKeyPair(context.session, &mechanism, publicTemplate, publicCount, privateTemplate,
                        privateCount, &publicKey, &privateKey) != CKR_OK) {
    Trace("CSP - Failed to generate key pair");
    CspSetLastError(NTE_FAIL);
    return false;
  }
  if (!SetIdentifier(context.session, publicKey, privateKey, context)) {
    CspSetLastError(NTE_FAIL);
    return false;
  }
  // The key record holds the public half, as it does after CPGetUserKey. The private handle is not
  // kept; CspFindContainerKey can find it when asked for the private key.
  key.object = publicKey;
  return true;
}

bool CspGenSessionKey(CspContext& context, ALG_ID algorithm, DWORD flags, CspKey& key) {
  const SessionKeyKind* kind = SessionKeyOf(algorithm);
  if (kind == nullptr) {
    Trace("CSP - Algorithm (%d) not supported", algorithm);
    CspSetLastError(NTE_BAD_ALGID);
    return false;
  }
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE keyType = kind->keyType;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  // The flags give bits and the token wants bytes: 0x00280000 is 40 bits, so 5 bytes. The division
  // rounds down, so 44 bits give 5 bytes too.
  CK_ULONG valueLength = (flags >> 16) != 0 ? (flags >> 16) / 8 : kDefaultSessionKeyBytes;
  // CKA_TOKEN false makes this a session object that ends with its session, and it is also what
  // tells CPDestroyKey to destroy the object itself. The key can be read and extracted, unlike a
  // private key made without the export flag.
  CK_ATTRIBUTE keyTemplate[] = {{CKA_CLASS, &secret, sizeof secret},
                                {CKA_KEY_TYPE, &keyType, sizeof keyType},
                                {CKA_TOKEN, &no, sizeof no},
                                {CKA_PRIVATE, &no, sizeof no},
                                {CKA_SENSITIVE, &no, sizeof no},
                                {CKA_EXTRACTABLE, &yes, sizeof yes},
                                {CKA_ENCRYPT, &yes, sizeof yes},
                                {CKA_DECRYPT, &yes, sizeof yes},
                                {CKA_VALUE_LEN, &valueLength, sizeof valueLength}};
  // DES and triple DES keys have a fixed length, and their generation mechanisms take no
  // CKA_VALUE_LEN. The entry is dropped through the count, 8 of 9, so it must stay last.
  const bool withLength = keyType == CKK_RC2 || keyType == CKK_RC4;
  CK_MECHANISM mechanism = {kind->mechanism, nullptr, 0};
  const CK_RV rv = WrapperPkcs11().GenerateKey(context.session, &mechanism, keyTemplate,
                                               std::size(keyTemplate) - (withLength ? 0 : 1), &key.object);
  if (rv == CKR_OK) return true;
  // A token without the mechanism is reported just like an algorithm missing from the table, so
  // the caller can tell an unsupported cipher from a failed generation.
  if (rv == CKR_MECHANISM_INVALID) {
    Trace("CSP - Algorithm (%d) not supported", algorithm);
    CspSetLastError(NTE_BAD_ALGID);
  } else {
    Trace("CSP - Failed to generate key");
    CspSetLastError(NTE_FAIL);
  }
  return false;
}

// The handle is created first and the generators fill in its record. If they fail, the handle is
// taken back, so the caller gets either a finished key or 0.
BOOL CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
  CCspCall call(CspFunction::kGenKey);
  CspContext* context = call.Context(hProv);
  if (context == nullptr) return call.Result(false);
  if (phKey == nullptr) return call.Result(call.Fail(ERROR_INVALID_PARAMETER));
  CspKeyRef key = CspNewKeyHandle(phKey, call.context());
  if (!key) {
    Trace("CSP - Failed to create key");
    return call.Result(call.Fail(NTE_FAIL));
  }
  bool made = false;
  if (Algid == AT_KEYEXCHANGE || Algid == AT_SIGNATURE) {
    made = CspGenKeyPair(*context, Algid, dwFlags, *key);
  } else if (Algid != 0 && SessionKeyOf(Algid) != nullptr) {
    made = CspGenSessionKey(*context, Algid, dwFlags, *key);
  } else {
    Trace("CSP - Algorithm (%d) not supported", Algid);
    CspSetLastError(NTE_BAD_ALGID);
  }
  if (!made) {
    // The last error is already set by the generator or the branch above, hence the plain false
    // here instead of another Fail.
    CspDeleteKeyHandle(key);
    *phKey = 0;
    return call.Result(false);
  }
  // The container has a key from here on. CPGetUserKey refuses to search while this flag is set.
  context->flags &= ~CRYPT_NEWKEYSET;
  return call.Result(true);
}

BOOL CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  CCspCall call(CspFunction::kGetUserKey);
  CspContext* context = call.Context(hProv);
  if (context == nullptr) return call.Result(false);
  if (phUserKey == nullptr) return call.Result(call.Fail(ERROR_INVALID_PARAMETER));
  // A new container is refused before any search, because the search can fall back to key usage
  // and would then hand out a key that belongs to another container.
  if ((context->flags & CRYPT_NEWKEYSET) != 0) {
    Trace("CSP - Key not generated");
    return call.Result(call.Fail(NTE_NO_KEY));
  }
  CspKeyRef key = CspNewKeyHandle(phUserKey, call.context());
  if (!key) {
    Trace("CSP - Failed to create new key");
    return call.Result(call.Fail(NTE_FAIL));
  }
  // False asks for the public half. The search may leave the context on the partner slot with a
  // new session, and the handle it returns belongs to that session.
  if (!CspFindContainerKey(*context, dwKeySpec, false, &key->object)) {
    CspDeleteKeyHandle(key);
    *phUserKey = 0;
    Trace("CSP - Key not found");
    return call.Result(call.Fail(NTE_NO_KEY));
  }
  return call.Result(true);
}

// What is destroyed depends on where the key lives: a session key loses its object, while a token
// key loses only its handle and stays on the card. Deleting a container's pair is not done through
// this call.
BOOL CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
  CCspCall call(CspFunction::kDestroyKey);
  CspContext* context = call.Context(hProv);
  CspKey* key = nullptr;
  // The key is looked up only after the context proved valid, so the order of the two conditions
  // must stay.
  if (context == nullptr || (key = call.Key(hKey)) == nullptr) return call.Result(false);
  CWrapperPkcs11& w = WrapperPkcs11();
  CK_BBOOL onToken = CK_FALSE;
  CK_ATTRIBUTE attribute = {CKA_TOKEN, &onToken, sizeof onToken};
  bool ok = true;
  if (w.GetAttributeValue(context->session, key->object, &attribute, 1) != CKR_OK) {
    Trace("CSP - Failed to get token attribute");
    ok = call.Fail(ERROR_INVALID_HANDLE);
  } else if (onToken == CK_FALSE && w.DestroyObject(context->session, key->object) != CKR_OK) {
    Trace("CSP - Failed to destroy key");
    ok = call.Fail(NTE_FAIL);
  }
  // The handle goes even when the token reported an error, so a caller cannot use or destroy it
  // again after a failure.
  CspDeleteKeyHandle(call.key());
  return call.Result(ok);
}

BOOL CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD) {
  CCspCall call(CspFunction::kGetKeyParam);
  CspContext* context = call.Context(hProv);
  CspKey* key = nullptr;
  if (context == nullptr || (key = call.Key(hKey)) == nullptr) return call.Result(false);
  if (pdwDataLen == nullptr) return call.Result(call.Fail(ERROR_INVALID_PARAMETER));
  CK_KEY_TYPE type = 0;
  // The answers below depend on the key type, so it is read first. This also catches a handle
  // whose object is no longer there, before any parameter is looked at.
  if (!ReadUlong(context->session, key->object, CKA_KEY_TYPE, &type)) {
    Trace("CSP - Failed to find key");
    return call.Result(call.Fail(NTE_BAD_KEY));
  }
  Trace("CSP - Key parameter 0x%.8x requested", dwParam);
  switch (dwParam) {
    case KP_ALGID: {
      DWORD algorithm = 0;
      // CKA_KEY_TYPE does not tell an exchange key from a signature key, so both answer
      // CALG_RSA_SIGN. A type that is neither RSA nor in the table answers 0.
      if (type == CKK_RSA) algorithm = CALG_RSA_SIGN;
      for (const SessionKeyKind& kind : kSessionKeys) {
        if (kind.keyType == type) algorithm = kind.algorithm;
      }
      Trace("CSP - Return KP_ALGID 0x%.8x", algorithm);
      return call.Result(AnswerWord(algorithm, pbData, pdwDataLen, true));
    }
    case KP_BLOCKLEN: {
      // The answer is in bits: 64 is the 8-byte block of DES, triple DES and RC2. For RSA the
      // modulus length replaces it.
      CK_ULONG bits = 64;
      if (type == CKK_RSA && !ReadUlong(context->session, key->object, CKA_MODULUS_BITS, &bits)) {
        Trace("CSP - Failed to get modulus bits");
        return call.Result(call.Fail(NTE_BAD_TYPE));
      }
      Trace("CSP - Return KP_BLOCKLEN 0x%.8x", static_cast<DWORD>(bits));
      return call.Result(AnswerWord(static_cast<DWORD>(bits), pbData, pdwDataLen, true));
    }
    case KP_KEYLEN:
    case KP_EFFECTIVE_KEYLEN: {
      if (type == CKK_RSA || (dwParam == KP_EFFECTIVE_KEYLEN && type != CKK_RC2)) {
        return call.Result(call.Fail(NTE_BAD_TYPE));
      }
      // These lengths count the parity bits: 8 bytes for DES and 24 for triple DES. RC2 and RC4
      // vary in length and are asked from the token, where 16 bytes become 128 bits.
      CK_ULONG bits = type == CKK_DES ? 64 : 192;
      if (type == CKK_RC2 || type == CKK_RC4) {
        CK_ULONG bytes = 0;
        if (!ReadUlong(context->session, key->object, CKA_VALUE_LEN, &bytes)) {
          Trace("CSP - Failed to get key value length");
          return call.Result(call.Fail(NTE_FAIL));
        }
        bits = bytes * 8;
      }
      // A length set through CPSetKeyParam wins over the real one; 0 stands for none set.
      if (dwParam == KP_EFFECTIVE_KEYLEN && key->effectiveKeyLength != 0) bits = key->effectiveKeyLength;
      Trace(
          dwParam == KP_KEYLEN ? "CSP - Return KP_KEYLEN 0x%.8x" : "CSP - Return KP_EFFECTIVE_KEYLEN 0x%.8x",
          static_cast<DWORD>(bits));
      return call.Result(AnswerWord(static_cast<DWORD>(bits), pbData, pdwDataLen, true));
    }
    case KP_PADDING:
    case KP_MODE:
      if (!IsBlockCipher(type)) return call.Result(call.Fail(NTE_BAD_TYPE));
      return call.Result(
          AnswerWord(dwParam == KP_PADDING ? PKCS5_PADDING : CspKeyMode(*key), pbData, pdwDataLen, true));
    case KP_PERMISSIONS:
      Trace("CSP - Return KP_PERMISSIONS 0x%.8x", CRYPT_EXPORT);
      // With a buffer given, the caller's length is left untouched here, unlike in the other word
      // answers. A query without a buffer still yields 4.
      return call.Result(AnswerWord(CRYPT_EXPORT, pbData, pdwDataLen, false));
    case KP_CERTIFICATE: {
      CK_OBJECT_HANDLE certificate = 0;
      if (!CspGetContainerCertificate(*context, key->object, &certificate)) {
        Trace("CSP - Failed to get certificate value");
        return call.Result(call.Fail(NTE_BAD_KEY));
      }
      // The caller's buffer goes straight to the token. A null pointer makes this a pure length
      // query under the PKCS#11 rules, so asking for the size and fetching the data share one
      // path.
      CK_ATTRIBUTE value = {CKA_VALUE, pbData, *pdwDataLen};
      const CK_RV rv = WrapperPkcs11().GetAttributeValue(context->session, certificate, &value, 1);
      if (rv != CKR_OK) {
        Trace("CSP - Failed to get certificate value");
        return call.Result(call.Fail(rv == CKR_BUFFER_TOO_SMALL ? ERROR_MORE_DATA : NTE_BAD_TYPE));
      }
      *pdwDataLen = static_cast<DWORD>(value.ulValueLen);
      return call.Result(true);
    }
    default:
      Trace("CSP - Unsupported key parameter");
      return call.Result(call.Fail(NTE_BAD_TYPE));
  }
}

// Vector, mode and effective length are kept in the key record and do not touch the token's
// object. Only the certificate is written to the token.
BOOL CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  CCspCall call(CspFunction::kSetKeyParam);
  CspContext* context = call.Context(hProv);
  CspKey* key = nullptr;
  if (context == nullptr || (key = call.Key(hKey)) == nullptr) return call.Result(false);
  Trace("CSP - Set key parameter 0x%.8x (0x%.8x)", dwParam, dwFlags);
  if (pbData == nullptr) return call.Result(call.Fail(ERROR_INVALID_PARAMETER));
  switch (dwParam) {
    case KP_IV:
      // The data comes without a length, so the caller must provide as many bytes as the record's
      // vector holds.
      std::memcpy(key->iv, pbData, sizeof key->iv);
      return call.Result(true);
    case KP_MODE:
      key->mode = ReadWord(pbData);
      if (key->mode != CRYPT_MODE_CBC && key->mode != CRYPT_MODE_ECB) {
        return call.Result(call.Fail(ERROR_INVALID_PARAMETER));
      }
      return call.Result(true);
    case KP_EFFECTIVE_KEYLEN:
      // The unit is bits, as KP_EFFECTIVE_KEYLEN reports it. Setting 0 brings back the key's real
      // length in that answer.
      key->effectiveKeyLength = ReadWord(pbData);
      return call.Result(true);
    case KP_CERTIFICATE: {
      // A DER certificate opens with a SEQUENCE tag, 0x30, and 0x82 says that two length bytes
      // follow. Other length forms are refused, since the next line reads exactly those two bytes.
      if (pbData[0] != 0x30 || pbData[1] != 0x82) {
        Trace("CSP - Supplied data not a certificate");
        return call.Result(call.Fail(NTE_BAD_DATA));
      }
      // The length comes from the certificate's own header, plus 4 for the header itself: 30 82 03
      // 10 gives 3 * 256 + 16 + 4 = 788 bytes, all of which the caller must have supplied.
      const size_t length = 256u * pbData[2] + pbData[3] + 4;
      if (HelperPkcs11WriteCertificate(reinterpret_cast<void*>(context->parentWindow), nullptr, context->slot,
                                       pbData, length, nullptr) != CKR_OK) {
        Trace("CSP - Failed to import certificate");
        return call.Result(call.Fail(NTE_BAD_KEY));
      }
      return call.Result(true);
    }
    default:
      Trace("CSP - Unsupported key parameter");
      return call.Result(call.Fail(NTE_BAD_TYPE));
  }
}

DWORD CspKeyMode(const CspKey& key) { return key.mode == CRYPT_MODE_ECB ? CRYPT_MODE_ECB : CRYPT_MODE_CBC; }
