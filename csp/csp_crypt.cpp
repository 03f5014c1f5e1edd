// Encryption, decryption and random numbers on the token: RSA with a key
// pair (PKCS #1 v1.5, with a generic secret wrapped or unwrapped when the
// token does not encrypt with the key directly) and DES, triple DES, RC2
// and RC4 with session keys, in one call or in several.
#include <algorithm>
#include <cstring>
#include <vector>

#include "common/base/helper.h"
#include "common/base/trace.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "csp/csp_exports.h"
#include "csp/csp_frame.h"
#include "csp/csp_key.h"
#include "csp/csp_pin.h"

using namespace capi;

namespace {

// The least that PKCS #1 v1.5 encryption adds: two leading bytes, eight padding bytes and a zero
// byte. A 1024-bit key has 128 bytes and so takes at most 117 bytes of data.
constexpr CK_ULONG kRsaPadding = 11;

struct KeyKind {
  CK_OBJECT_CLASS keyClass = 0;
  CK_KEY_TYPE keyType = 0;
};

// Both attributes are read in one call, and the kind may be used only after a true result: an
// object lacking either of them makes the call fail.
bool ReadKind(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, KeyKind* kind) {
  CK_ATTRIBUTE attributes[] = {{CKA_CLASS, &kind->keyClass, sizeof kind->keyClass},
                               {CKA_KEY_TYPE, &kind->keyType, sizeof kind->keyType}};
  return WrapperPkcs11().GetAttributeValue(session, object, attributes, 2) == CKR_OK;
}

// The checks RSA makes first: an RSA key, one call, no hash.
bool RsaCallFits(CCspCall& call, const KeyKind& kind, BOOL final, HCRYPTHASH hash) {
  // All three refusals give the same error, so only the trace tells which check failed.
  if (kind.keyType != CKK_RSA) {
    Trace("CSP - Only RSA supported");
    return call.Fail(ERROR_INVALID_HANDLE);
  }
  if (final == 0) {
    Trace("CSP - Multipart operation not supported");
    return call.Fail(ERROR_INVALID_HANDLE);
  }
  if (hash != 0) {
    Trace("CSP - Multioperation not supported");
    return call.Fail(ERROR_INVALID_HANDLE);
  }
  return true;
}

// The mechanism of a session key: its mode (ECB only when set so, without
// an initialisation vector), its vector and, for RC2, its effective bits
// (0: the key's length), the same in both directions.
struct SessionMechanism {
  // For the block modes, pParameter points into this same structure (iv, rc2Cbc or rc2Bits). After
  // MakeMechanism the structure must therefore not be copied or moved, and it must live until the
  // token's init call has returned.
  CK_MECHANISM mechanism = {0, nullptr, 0};
  CK_RC2_CBC_PARAMS rc2Cbc{};
  CK_RC2_PARAMS rc2Bits = 0;
  CK_BYTE iv[8] = {};
  size_t block = 0;  // 0: a stream cipher
  // True when the token pads the last block itself, which the CBC mechanisms used here do. ECB
  // adds nothing, so there the data has to be whole blocks.
  bool padded = false;
};

// DES, triple DES and RC2 all have blocks of 8 bytes, which is also the length of their
// initialisation vector.
constexpr size_t kCipherBlock = 8;

bool MakeMechanism(CK_SESSION_HANDLE session, const CspKey& key, CK_KEY_TYPE type, SessionMechanism* out) {
  // Any mode other than ECB is treated as CBC with padding.
  const bool ecb = CspKeyMode(key) == CRYPT_MODE_ECB;
  std::memcpy(out->iv, key.iv, sizeof out->iv);
  switch (type) {
    case CKK_RC4:
      // RC4 takes no parameter; block stays 0 and padded false, which marks a stream cipher for
      // the size calculation.
      out->mechanism = {CKM_RC4, nullptr, 0};
      return true;
    case CKK_DES:
    case CKK_DES3: {
      const bool des = type == CKK_DES;
      out->block = kCipherBlock;
      out->padded = !ecb;
      out->mechanism.mechanism =
          ecb ? (des ? CKM_DES_ECB : CKM_DES3_ECB) : (des ? CKM_DES_CBC_PAD : CKM_DES3_CBC_PAD);
      if (!ecb) {
        out->mechanism.pParameter = out->iv;
        out->mechanism.ulParameterLen = sizeof out->iv;
      }
      return true;
    }
    case CKK_RC2: {
      out->block = kCipherBlock;
      out->padded = !ecb;
      // Without a length set on the key, the token is asked for the key's size in bytes: 16 bytes
      // give 128 effective bits. If it does not tell, no mechanism is made.
      CK_ULONG bits = key.effectiveKeyLength;
      if (bits == 0) {
        CK_ULONG bytes = 0;
        CK_ATTRIBUTE length = {CKA_VALUE_LEN, &bytes, sizeof bytes};
        if (WrapperPkcs11().GetAttributeValue(session, key.object, &length, 1) != CKR_OK) return false;
        bits = bytes * 8;
      }
      // The two RC2 mechanisms take different parameters: ECB the bare number of bits, CBC a
      // structure with the bits and the vector.
      if (ecb) {
        out->rc2Bits = bits;
        out->mechanism = {CKM_RC2_ECB, &out->rc2Bits, sizeof out->rc2Bits};
      } else {
        out->rc2Cbc.ulEffectiveBits = bits;
        std::memcpy(out->rc2Cbc.iv, key.iv, sizeof out->rc2Cbc.iv);
        out->mechanism = {CKM_RC2_CBC_PAD, &out->rc2Cbc, sizeof out->rc2Cbc};
      }
      return true;
    }
    default:
      return false;
  }
}

// A generic secret of one call's length: destroyed when it goes.
class CGenericSecret {
 public:
  // The session has to stay open for the lifetime of this object, as the destructor uses it to
  // destroy the secret. Copies are ruled out so that the secret is destroyed once.
  explicit CGenericSecret(CK_SESSION_HANDLE session) : session_(session) {}
  ~CGenericSecret() {
    if (object_ != 0) WrapperPkcs11().DestroyObject(session_, object_);
  }
  CGenericSecret(const CGenericSecret&) = delete;
  CGenericSecret& operator=(const CGenericSecret&) = delete;
  // The token call writes the new handle here. While it is still 0, as after a failed creation,
  // the destructor does nothing.
  CK_OBJECT_HANDLE* out() { return &object_; }
  CK_OBJECT_HANDLE get() const { return object_; }

 private:
  CK_SESSION_HANDLE session_;
  CK_OBJECT_HANDLE object_ = 0;
};

// Encrypts in place: data holds the plain text on entry and the cipher text on return. If the
// token refuses to start an encryption with this key, the same result is reached by wrapping the
// data as a secret key.
bool EncryptWithPublicKey(CCspCall& call, CspContext& context, CspKey& key, BYTE* data, DWORD* length,
                          DWORD bufferLength) {
  CWrapperPkcs11& w = WrapperPkcs11();
  CK_ULONG bits = 0;
  CK_ATTRIBUTE modulusBits = {CKA_MODULUS_BITS, &bits, sizeof bits};
  if (w.GetAttributeValue(context.session, key.object, &modulusBits, 1) != CKR_OK) {
    Trace("CSP - Failed to get CKA_MODULUS_BITS");
    return call.Fail(ERROR_INVALID_HANDLE);
  }
  const CK_ULONG k = bits / 8;
  // With a 1024-bit key k is 128: 117 bytes pass, as 117 + 11 = 128, and 118 are refused. The
  // check precedes the size query, so that fails too for data that is too long.
  if (*length + kRsaPadding > k) {
    Trace("CSP - Input buffer too big (%d > %d)", static_cast<int>(*length), static_cast<int>(k));
    return call.Fail(NTE_BAD_DATA);
  }
  if (data == nullptr) {
    *length = static_cast<DWORD>(k);
    return true;
  }
  // RSA cipher text is as long as the modulus however short the data is, so the buffer needs k
  // bytes. *length is left unchanged by this refusal.
  if (bufferLength < k) {
    Trace("CSP - Output buffer too small (%d < %d)", static_cast<int>(bufferLength), static_cast<int>(k));
    return call.Fail(NTE_BAD_LEN);
  }
  // The token writes its output to the buffer the input came in, so it is given a copy to read
  // from.
  std::vector<uint8_t> plain(data, data + *length);
  CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
  CK_ULONG out = bufferLength;
  // Only a refused init leads to the wrapping below. Once the init has succeeded, a failed
  // encryption is final.
  if (w.EncryptInit(context.session, &rsa, key.object) == CKR_OK) {
    const CK_RV rv = w.Encrypt(context.session, plain.data(), plain.size(), data, &out);
    // The copy of the plain text is cleared before the result is looked at, so that the failure
    // path does not leave it in memory.
    HelperWipe(plain.data(), plain.size());
    if (rv != CKR_OK) {
      Trace("CSP - Failed to encrypt");
      return call.Fail(NTE_FAIL);
    }
    *length = static_cast<DWORD>(out);
    return true;
  }
  // The data as a generic secret the token wraps; readable and extractable
  // whatever the token's defaults.
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ATTRIBUTE secretTemplate[] = {
      {CKA_CLASS, &secret, sizeof secret}, {CKA_KEY_TYPE, &generic, sizeof generic},
      {CKA_TOKEN, &no, sizeof no},         {CKA_VALUE, plain.data(), plain.size()},
      {CKA_EXTRACTABLE, &yes, sizeof yes}, {CKA_SENSITIVE, &no, sizeof no}};
  // Declared before the secret is created, so that each return from here on destroys it. It is a
  // session object, not one stored on the token.
  CGenericSecret object(context.session);
  const CK_RV created =
      w.CreateObject(context.session, secretTemplate, std::size(secretTemplate), object.out());
  // This must wait until CreateObject has returned, because the template points into plain.
  HelperWipe(plain.data(), plain.size());
  if (created != CKR_OK) {
    Trace("CSP - Failed to create the generic secret key");
    return call.Fail(NTE_FAIL);
  }
  // Wrapping with the RSA mechanism encrypts the secret's value, which is the caller's data, so
  // the receiver decrypts it like directly encrypted data. out still holds the buffer's size.
  if (w.WrapKey(context.session, &rsa, key.object, object.get(), data, &out) != CKR_OK) {
    Trace("CSP - Failed to wrap the generic secret key");
    return call.Fail(NTE_FAIL);
  }
  *length = static_cast<DWORD>(out);
  return true;
}

bool DecryptWithPrivateKey(CCspCall& call, CspContext& context, CspKey& key, BYTE* data, DWORD* length) {
  CWrapperPkcs11& w = WrapperPkcs11();
  CK_OBJECT_HANDLE privateKey = 0;
  // The key handle stands for the public key, and its private partner has to be looked up. Tokens
  // commonly show private keys only after a login, so a first search that fails is followed by a
  // logon and a second search.
  if (!HelperPkcs11FindKeyById(context.session, key.object, true, &privateKey) &&
      !(CspLogon(context, kCspPurposeDecrypt, AT_KEYEXCHANGE) &&
        HelperPkcs11FindKeyById(context.session, key.object, true, &privateKey))) {
    Trace("CSP - Failed to find corresponding private key");
    return call.Fail(NTE_BAD_KEY);
  }
  // A null pointer with a length would be read by the copy below; null with length 0 passes.
  if (data == nullptr && *length != 0) return call.Fail(ERROR_INVALID_PARAMETER);
  const std::vector<uint8_t> cipher(data, data + *length);
  CK_MECHANISM rsa = {CKM_RSA_PKCS, nullptr, 0};
  // The cipher text's length serves as the capacity. The plain text is at least 11 bytes shorter,
  // so it fits in the same buffer.
  CK_ULONG out = *length;
  if (w.DecryptInit(context.session, &rsa, privateKey) == CKR_OK) {
    if (w.Decrypt(context.session, const_cast<CK_BYTE*>(cipher.data()), cipher.size(), data, &out) !=
        CKR_OK) {
      Trace("CSP - Failed to decrypt");
      return call.Fail(NTE_FAIL);
    }
    *length = static_cast<DWORD>(out);
    return true;
  }
  // The reverse of the wrapping in EncryptWithPublicKey: the token unwraps the data into a
  // temporary secret, and the value is then read out. The secret must be extractable and not
  // sensitive, or that reading would be refused.
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_KEY_TYPE generic = CKK_GENERIC_SECRET;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ATTRIBUTE secretTemplate[] = {{CKA_CLASS, &secret, sizeof secret},
                                   {CKA_KEY_TYPE, &generic, sizeof generic},
                                   {CKA_TOKEN, &no, sizeof no},
                                   {CKA_EXTRACTABLE, &yes, sizeof yes},
                                   {CKA_SENSITIVE, &no, sizeof no}};
  CGenericSecret object(context.session);
  if (w.UnwrapKey(context.session, &rsa, privateKey, const_cast<CK_BYTE*>(cipher.data()), cipher.size(),
                  secretTemplate, std::size(secretTemplate), object.out()) != CKR_OK) {
    Trace("CSP - Failed to unwrap to generic secret key");
    return call.Fail(NTE_FAIL);
  }
  // The length goes in as the room in data and comes back as the size of the value, which becomes
  // the caller's length.
  CK_ATTRIBUTE value = {CKA_VALUE, data, *length};
  if (w.GetAttributeValue(context.session, object.get(), &value, 1) != CKR_OK) {
    Trace("CSP - Failed to get value from generic secret key");
    return call.Fail(NTE_FAIL);
  }
  *length = static_cast<DWORD>(value.ulValueLen);
  return true;
}

bool StartSessionOperation(CCspCall& call, CspContext& context, CspKey& key, CK_KEY_TYPE type, bool encrypt) {
  // Only the first step of an operation initialises the token. Later steps return here, so a mode
  // or vector changed on the key in between has no effect until the next operation.
  if (context.operationRunning) return true;
  SessionMechanism mechanism;
  CWrapperPkcs11& w = WrapperPkcs11();
  const bool made = MakeMechanism(context.session, key, type, &mechanism);
  // A key type without a mechanism is given an error code of its own, so that it ends in the same
  // failure path as a refused init.
  const CK_RV rv = !made     ? CKR_KEY_TYPE_INCONSISTENT
                   : encrypt ? w.EncryptInit(context.session, &mechanism.mechanism, key.object)
                             : w.DecryptInit(context.session, &mechanism.mechanism, key.object);
  if (rv != CKR_OK) {
    Trace(encrypt ? "CSP - Failed to initialize encrypt" : "CSP - Failed to initialize decrypt");
    return call.Fail(NTE_FAIL);
  }
  // A new operation starts with no plain text left over and with both byte counts at zero; the
  // size calculation depends on these counts.
  context.heldPlainText.clear();
  context.encryption = {mechanism.block, mechanism.padded, 0, 0};
  return true;
}

// The most an encryption step gives out for its plain text: a stream
// cipher as much as it takes, a block cipher the whole blocks of all it
// took so far less what it gave, and a padded one's final step the block
// the padding ends.
uint64_t EncryptionOutputSize(size_t block, bool padded, uint64_t taken, uint64_t given, BOOL final,
                              DWORD length) {
  if (block == 0) return length;
  // With padded 8-byte blocks, a first step of 5 bytes gives 0. Ten more make 15 and give 8. A
  // final step of 1 makes 16, and the padding adds a whole block: 24 less the 8 already given is
  // 16.
  const uint64_t total = taken + length;
  const uint64_t whole = final != 0 && padded ? (total / block + 1) * block
                         : final != 0         ? total
                                              : total / block * block;
  // The values are unsigned, so without this test a token that had already given more than
  // calculated would turn the result into a huge number.
  return whole > given ? whole - given : 0;
}

// Sizes are answered before the token's operation starts, so a size query
// or a buffer that is too small leaves the context as it was.
bool EncryptWithSessionKey(CCspCall& call, CspContext& context, CspKey& key, CK_KEY_TYPE type, BOOL final,
                           BYTE* data, DWORD* length, DWORD bufferLength) {
  size_t block = context.encryption.block;
  bool padded = context.encryption.padded;
  uint64_t taken = context.encryption.taken, given = context.encryption.given;
  // No operation is running, so the block size and padding come from a mechanism made just for the
  // calculation. It is not given to the token; StartSessionOperation makes its own.
  if (!context.operationRunning) {
    SessionMechanism mechanism;
    if (!MakeMechanism(context.session, key, type, &mechanism)) {
      Trace("CSP - Failed to initialize encrypt");
      return call.Fail(NTE_FAIL);
    }
    block = mechanism.block;
    padded = mechanism.padded;
    taken = given = 0;
  }
  const uint64_t needed = EncryptionOutputSize(block, padded, taken, given, final, *length);
  // The calculation is done in 64 bits, but the answer has to fit the caller's 32-bit length.
  if (needed > UINT32_MAX) return call.Fail(NTE_BAD_LEN);
  if (data == nullptr) {
    *length = static_cast<DWORD>(needed);
    return true;
  }
  if (bufferLength < needed) {
    Trace("CSP - Buffer too small, %d bytes needed", static_cast<int>(needed));
    *length = static_cast<DWORD>(needed);
    return call.Fail(ERROR_MORE_DATA);
  }
  // Up to here nothing in the context has changed; from here on the step counts.
  if (!StartSessionOperation(call, context, key, type, true)) return false;
  context.operationRunning = final == 0;
  // Input and output share the caller's buffer, so the token reads from a copy.
  std::vector<uint8_t> plain(data, data + *length);
  CK_ULONG out = bufferLength;
  CWrapperPkcs11& w = WrapperPkcs11();
  const CK_RV rv = final != 0 ? w.Encrypt(context.session, plain.data(), plain.size(), data, &out)
                              : w.EncryptUpdate(context.session, plain.data(), plain.size(), data, &out);
  HelperWipe(plain.data(), plain.size());
  if (rv == CKR_BUFFER_TOO_SMALL) {
    // The token keeps its operation for the retry with a larger buffer.
    context.operationRunning = true;
    Trace("CSP - Buffer too small, %d bytes needed", static_cast<int>(out));
    *length = static_cast<DWORD>(out);
    return call.Fail(ERROR_MORE_DATA);
  }
  if (rv != CKR_OK) {
    Trace("CSP - Failed to encrypt");
    return call.Fail(NTE_FAIL);
  }
  // These totals let the next step work out its output size. They are added only after a success,
  // so a step that has to be repeated is not counted twice.
  context.encryption.taken += plain.size();
  context.encryption.given += out;
  *length = static_cast<DWORD>(out);
  return true;
}

// A step never writes more than its input's length: what the token gives
// beyond it is held in the context and comes first in the next step; a
// final step whose rest does not fit answers ERROR_MORE_DATA with the size
// and gives the rest to the next final call.
bool DecryptWithSessionKey(CCspCall& call, CspContext& context, CspKey& key, CK_KEY_TYPE type, BOOL final,
                           BYTE* data, DWORD* length) {
  // Decryption gets no separate buffer size: *length is both the number of input bytes and all the
  // room there is for the output.
  if (data == nullptr && *length != 0) return call.Fail(ERROR_INVALID_PARAMETER);
  std::vector<uint8_t>& held = context.heldPlainText;
  // The token has already finished, and only the held rest is still to be delivered. The input of
  // this call is ignored; it must be a final call with room for the whole rest, otherwise the size
  // is answered again.
  if (context.finalPending) {
    if (final == 0 || *length < held.size()) {
      *length = static_cast<DWORD>(held.size());
      return call.Fail(ERROR_MORE_DATA);
    }
    std::copy(held.begin(), held.end(), data);
    *length = static_cast<DWORD>(held.size());
    HelperWipe(held.data(), held.size());
    held.clear();
    context.finalPending = false;
    return true;
  }
  std::vector<uint8_t> work;
  try {
    // The eight extra bytes make room for a block the token kept back in an earlier step. The
    // allocation comes before the operation starts, so running out of memory does not disturb the
    // context.
    work.resize(static_cast<size_t>(*length) + 8);
  } catch (const std::bad_alloc&) {
    Trace("CSP - Out of memory");
    return call.Fail(NTE_NO_MEMORY);
  }
  if (!StartSessionOperation(call, context, key, type, false)) return false;
  context.operationRunning = final == 0;
  CWrapperPkcs11& w = WrapperPkcs11();
  CK_ULONG out = work.size();
  const CK_RV rv = final != 0 ? w.Decrypt(context.session, data, *length, work.data(), &out)
                              : w.DecryptUpdate(context.session, data, *length, work.data(), &out);
  if (rv != CKR_OK) {
    // Plain text held from earlier steps is given up with the failed operation.
    HelperWipe(held.data(), held.size());
    held.clear();
    Trace("CSP - Failed to decrypt");
    return call.Fail(NTE_FAIL);
  }
  // The new output goes behind what was held, which keeps the plain text in order.
  held.insert(held.end(), work.begin(), work.begin() + static_cast<ptrdiff_t>(out));
  HelperWipe(work.data(), work.size());
  const size_t room = *length;
  // If 4 bytes are held and a step of 16 bytes yields 16 more, there are 20: the caller gets the
  // first 16, and 4 wait for the next step.
  const size_t given = std::min(room, held.size());
  // On the final step nothing is handed out in part. With room for 8 and 12 held, the answer is 12
  // and data is left alone; the next final call with a length of at least 12 gets all of them.
  if (final != 0 && held.size() > room) {
    context.finalPending = true;
    Trace("CSP - Buffer too small, %d bytes needed", static_cast<int>(held.size()));
    *length = static_cast<DWORD>(held.size());
    return call.Fail(ERROR_MORE_DATA);
  }
  std::copy(held.begin(), held.begin() + static_cast<ptrdiff_t>(given), data);
  HelperWipe(held.data(), given);
  // What remains moves to the front and is the first output of the next step.
  held.erase(held.begin(), held.begin() + static_cast<ptrdiff_t>(given));
  *length = static_cast<DWORD>(given);
  return true;
}

// Which worker a call goes to, by the key object's class: a key pair's
// public key to RSA (one call, no hash), a secret key to the session-key
// worker (no hash); false, with the error set, for anything else.
enum class Route { kRsa, kSession };

bool RouteOf(CCspCall& call, const CspContext& context, const CspKey& key, HCRYPTHASH hash, BOOL final,
             DWORD* length, Route* route, KeyKind* kind) {
  // The workers read and write *length without testing it, so null has to be refused here.
  if (length == nullptr) return call.Fail(ERROR_INVALID_PARAMETER);
  if (!ReadKind(context.session, key.object, kind)) {
    Trace("CSP - Failed to get key class and type");
    return call.Fail(ERROR_INVALID_HANDLE);
  }
  // A key pair is represented by its public key object for decryption as well;
  // DecryptWithPrivateKey finds the private key from it. For RSA a hash is refused with another
  // error than for session keys.
  if (kind->keyClass == CKO_PUBLIC_KEY) {
    *route = Route::kRsa;
    return RsaCallFits(call, *kind, final, hash);
  }
  if (kind->keyClass != CKO_SECRET_KEY) {
    Trace("CSP - Key handle not valid");
    return call.Fail(ERROR_INVALID_HANDLE);
  }
  if (hash != 0) {
    Trace("CSP - Multioperation not supported");
    return call.Fail(NTE_FAIL);
  }
  *route = Route::kSession;
  return true;
}

}  // namespace

BOOL CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD, BYTE* pbData,
               DWORD* pdwDataLen, DWORD dwBufLen) {
  CCspCall call(CspFunction::kEncrypt);
  CspContext* context = call.Context(hProv);
  CspKey* key = nullptr;
  // The key is looked up only when the context was found, and the workers are reached only with
  // both present.
  if (context == nullptr || (key = call.Key(hKey)) == nullptr) return call.Result(false);
  Route route;
  KeyKind kind;
  if (!RouteOf(call, *context, *key, hHash, Final, pdwDataLen, &route, &kind)) return call.Result(false);
  if (route == Route::kRsa) {
    // Final and the hash are not passed on, because RouteOf has already refused any RSA call that
    // is not a single one without a hash.
    return call.Result(EncryptWithPublicKey(call, *context, *key, pbData, pdwDataLen, dwBufLen));
  }
  return call.Result(
      EncryptWithSessionKey(call, *context, *key, kind.keyType, Final, pbData, pdwDataLen, dwBufLen));
}

BOOL CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD, BYTE* pbData,
               DWORD* pdwDataLen) {
  CCspCall call(CspFunction::kDecrypt);
  CspContext* context = call.Context(hProv);
  CspKey* key = nullptr;
  if (context == nullptr || (key = call.Key(hKey)) == nullptr) return call.Result(false);
  Route route;
  KeyKind kind;
  if (!RouteOf(call, *context, *key, hHash, Final, pdwDataLen, &route, &kind)) return call.Result(false);
  if (route == Route::kRsa)
    return call.Result(DecryptWithPrivateKey(call, *context, *key, pbData, pdwDataLen));
  // The key type read by RouteOf travels along, so the worker can choose the mechanism without
  // asking the token for it again.
  return call.Result(DecryptWithSessionKey(call, *context, *key, kind.keyType, Final, pbData, pdwDataLen));
}

BOOL CPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
  CCspCall call(CspFunction::kGenRandom);
  CspContext* context = call.Context(hProv);
  if (context == nullptr) return call.Result(false);
  // Null is accepted only with a length of 0; the request then still goes to the token, whose
  // answer decides the result.
  if (pbBuffer == nullptr && dwLen != 0) return call.Result(call.Fail(ERROR_INVALID_PARAMETER));
  // The bytes come from the token's generator through the context's session. Nothing here seeds it
  // with what the caller left in the buffer.
  if (WrapperPkcs11().GenerateRandom(context->session, pbBuffer, dwLen) != CKR_OK) {
    Trace("CSP - Failed to generate random data");
    return call.Result(call.Fail(NTE_FAIL));
  }
  return call.Result(true);
}
