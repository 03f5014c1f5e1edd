/*
 * Runs DES, triple DES, RC2 and RC4 through one engine, and generates keys for them. Init takes
 * the mechanism parameter and then the key; the public calls go through Run to EncryptData or
 * DecryptData, which hand single blocks to CipherBlock. Between calls, iv_ carries the chaining
 * value and buffer_ the input that could not be processed yet. Wrap and unwrap use the same two
 * data methods as one final call, without Run. The generator is a separate engine that checks a
 * template, draws random bytes and has the session create the key object.
 */
#include "p11/engine_secret.h"

#include <cstring>

#include "common/base/trace.h"
#include "p11/attributes.h"
#include "p11/random_helpers.h"
#include "p11/session.h"

namespace {

bool IsCipherOperation(EngineOperation operation) {
  return operation == EngineOperation::kEncrypt || operation == EngineOperation::kDecrypt ||
         operation == EngineOperation::kWrap || operation == EngineOperation::kUnwrap;
}

// A pointer without a length, or a length without a pointer, also counts as a parameter.
bool HasParameter(const CK_MECHANISM* mechanism) {
  return mechanism != nullptr && (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0);
}

// RC2's effective key bits lie between 1 and 1024.
bool EffectiveBitsValid(CK_ULONG bits) { return bits >= 1 && bits <= 1024; }

// Cuts a size to whole blocks: 13 gives 8, and 16 stays 16.
size_t RoundDown(size_t n) { return n / CEngineSecret::kBlock * CEngineSecret::kBlock; }

}  // namespace

CEngineSecret::CEngineSecret(CSession* session, CK_MECHANISM_TYPE type, CK_KEY_TYPE keyType, unsigned mode,
                             CK_ULONG minimumBits, CK_ULONG maximumBits)
    : CEngine(session, type), keyType_(keyType), mode_(mode) {
  info_ = {minimumBits, maximumBits, CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP};
}

// Wiping the whole union covers whichever cipher's key state was in use, without asking keyType_.
CEngineSecret::~CEngineSecret() {
  WipeBytes(&state_, sizeof(state_));
  WipeBytes(iv_, sizeof(iv_));
  WipeBytes(buffer_, sizeof(buffer_));
}

// Reads the key's type and value from its object and checks both against the engine before the
// cipher state is set up. A key that lacks one of these attributes is reported as the wrong type
// of key.
CK_RV CEngineSecret::Init(EngineOperation operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  CK_RV rv = CEngine::Init(operation, mechanism, key);
  if (rv != CKR_OK) {
    Trace("Engine Secret - Generic initialization failed");
    return rv;
  }
  if (!IsCipherOperation(operation)) {
    Trace("Engine Secret - Operation not supported by mechanism");
    return CKR_MECHANISM_INVALID;
  }
  // The parameter has to go in before the key, because SetKey expands an RC2 key with the
  // effective bits stored here.
  rv = mechanism != nullptr ? SetParameters(mechanism->pParameter, mechanism->ulParameterLen)
                            : SetParameters(nullptr, 0);
  if (rv != CKR_OK) {
    Trace("Engine Secret - Failed to set mechanism parameters");
    return rv;
  }
  CAttributes read;
  rv = read.SetValue(CKA_KEY_TYPE, nullptr, 0);
  if (rv == CKR_OK) rv = read.SetValue(CKA_VALUE, nullptr, 0);
  if (rv == CKR_OK) rv = ReadAttributes(key, read);
  CK_ULONG keyType = 0;
  if (rv == CKR_OK) rv = read.GetULong(CKA_KEY_TYPE, &keyType);
  if (rv != CKR_OK) {
    Trace("Engine Secret - Failed to get secret key attributes");
    return rv == CKR_ATTRIBUTE_TYPE_INVALID ? CKR_KEY_TYPE_INCONSISTENT : rv;
  }
  if (keyType != keyType_) {
    Trace("Engine Secret - Bad key");
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  const CK_ULONG length = read.GetValueLength(CKA_VALUE);
  // The limits are in bits and the value is in bytes. A DES key counts with its parity bits, so 8
  // bytes make the 64 that the DES engine demands, and 24 bytes the 192 of triple DES.
  if (8 * length < info_.ulMinKeySize || 8 * length > info_.ulMaxKeySize) {
    Trace("Engine Secret - Bad key length");
    return CKR_KEY_SIZE_RANGE;
  }
  rv = SetKey(static_cast<const unsigned char*>(read.GetValuePointer(CKA_VALUE)), length);
  if (rv != CKR_OK) Trace("Engine Secret - Failed to set secret key value");
  return rv;
}

// Does the work of Init for a caller that holds the key bytes: there is no mechanism, no handle
// and no attribute to read. The parameter still precedes the key, and judging the key length is
// left to SetKey.
CK_RV CEngineSecret::InitWithKey(EngineOperation operation, const unsigned char* key, size_t keyLength,
                                 const void* parameter, size_t parameterLength) {
  CK_RV rv = CEngine::Init(operation, nullptr, 0);
  if (rv != CKR_OK) return rv;
  if (!IsCipherOperation(operation)) {
    Trace("Engine Secret - Operation not supported by mechanism");
    return CKR_MECHANISM_INVALID;
  }
  rv = SetParameters(parameter, parameterLength);
  if (rv == CKR_OK) rv = SetKey(key, keyLength);
  return rv;
}

// Picks the expected layout from mode and key type: a bare 8-byte IV for DES and triple DES in
// CBC, a structure with effective bits and IV for RC2 in CBC, the bits alone for RC2 in ECB, and
// nothing for the rest. A wrong length is refused before anything is stored.
CK_RV CEngineSecret::SetParameters(const void* parameter, size_t length) {
  if (parameter == nullptr && length != 0) return CKR_MECHANISM_PARAM_INVALID;
  const auto* bytes = static_cast<const unsigned char*>(parameter);
  if ((mode_ & kSecretCbc) != 0 && (keyType_ == CKK_DES || keyType_ == CKK_DES3)) {
    if (length != kBlock) {
      Trace("Engine Secret - Mechanism should have 8 bytes iv as parameter");
      return CKR_MECHANISM_PARAM_INVALID;
    }
    std::memcpy(iv_, bytes, kBlock);
    return CKR_OK;
  }
  if ((mode_ & kSecretCbc) != 0 && keyType_ == CKK_RC2) {
    CK_RC2_CBC_PARAMS cbc{};
    // Copied into a local because the caller's bytes need not be aligned for the structure. On a
    // wrong length the local stays zero and the condition below refuses it.
    if (length == sizeof(cbc)) std::memcpy(&cbc, bytes, sizeof(cbc));
    if (length != sizeof(cbc) || !EffectiveBitsValid(cbc.ulEffectiveBits)) {
      Trace("Engine Secret - Mechanism should have CK_RC2_CBC_PARAMS parameter");
      return CKR_MECHANISM_PARAM_INVALID;
    }
    effectiveBits_ = cbc.ulEffectiveBits;
    std::memcpy(iv_, cbc.iv, kBlock);
    return CKR_OK;
  }
  if ((mode_ & kSecretEcb) != 0 && keyType_ == CKK_RC2) {
    CK_RC2_PARAMS bits = 0;
    if (length == sizeof(bits)) std::memcpy(&bits, bytes, sizeof(bits));
    if (length != sizeof(bits) || !EffectiveBitsValid(bits)) {
      Trace("Engine Secret - Mechanism should have CK_RC2_PARAMS parameter");
      return CKR_MECHANISM_PARAM_INVALID;
    }
    effectiveBits_ = bits;
    return CKR_OK;
  }
  if (length != 0) {
    Trace("Engine Secret - Mechanism have no parameter");
    return CKR_MECHANISM_PARAM_INVALID;
  }
  return CKR_OK;
}

// Fills the union member that belongs to keyType_. CipherBlock switches on the same field, so the
// two must agree on which member is live.
CK_RV CEngineSecret::SetKey(const unsigned char* key, size_t length) {
  int failed = -1;
  switch (keyType_) {
    case CKK_DES:
    case CKK_DES3:
      failed = Des3SetKey(&state_.des, key, length);
      break;
    case CKK_RC2:
      state_.rc2.effectiveBits = static_cast<uint32_t>(effectiveBits_);
      failed = Rc2ExpandKey(&state_.rc2, key, length);
      break;
    case CKK_RC4:
      failed = Rc4Init(&state_.rc4, key, length);
      break;
    default:
      Trace("Engine Secret - Unsupported key type");
      return CKR_KEY_TYPE_INCONSISTENT;
  }
  return failed == 0 ? CKR_OK : CKR_KEY_SIZE_RANGE;
}

// The caller passes exactly one block for the block ciphers, whose branches ignore length; only
// RC4 uses it. RC4 also ignores the direction, since the same keystream XOR encrypts and decrypts,
// and each call moves its state forward.
void CEngineSecret::CipherBlock(bool encrypt, unsigned char* data, size_t length) {
  unsigned char block[kBlock];
  switch (keyType_) {
    case CKK_DES:
      // DES writes to a separate block first and the result is then copied back over the input.
      DesEcbBlock(&state_.des, encrypt ? kDesEncrypt : kDesDecrypt, block, data);
      std::memcpy(data, block, kBlock);
      break;
    case CKK_DES3:
      Des3EcbBlock(&state_.des, encrypt ? kDesEncrypt : kDesDecrypt, block, data);
      std::memcpy(data, block, kBlock);
      break;
    case CKK_RC2:
      Rc2Crypt(&state_.rc2, encrypt ? 0 : kRc2Decrypt, data, data);
      break;
    case CKK_RC4:
      Rc4Crypt(&state_.rc4, data, data, length);
      break;
    default:
      break;
  }
  WipeBytes(block, sizeof(block));
}

CK_RV CEngineSecret::Gather(const CBuffer& in, CBuffer& all) const {
  CK_RV rv = all.Set(buffer_, buffered_);
  if (rv == CKR_OK) rv = all.AppendBuffer(in);
  return rv;
}

// Encrypts the held-back bytes followed by the input. A call that is not final puts out whole
// blocks and keeps the rest: with 5 bytes buffered and 8 new ones, 8 go out and 5 stay. The size
// checks come before any change to iv_, buffer_ or the RC4 state, so a call refused for a short
// buffer can be repeated.
CK_RV CEngineSecret::EncryptData(bool final, const CBuffer& in, CBuffer& out) {
  const size_t n = in.GetLength();
  if ((mode_ & kSecretStream) != 0) {
    if (!OutputFits(out, n)) {
      Trace("Engine Secret - Buffer to small");
      return CKR_BUFFER_TOO_SMALL;
    }
    CK_RV rv = out.SetFrom(in);
    if (rv == CKR_OK) CipherBlock(true, out.GetData(), n);
    return rv;
  }
  const bool padding = (mode_ & kSecretPadding) != 0;
  const size_t total = buffered_ + n;
  if (final && !padding && total % kBlock != 0) {
    Trace("Engine Secret - Indata must be allocated with 8 byte blocks");
    return CKR_DATA_LEN_RANGE;
  }
  // Padding adds at least one byte, so a full last block is followed by a whole block of padding:
  // 13 bytes give 16, and 16 give 24.
  const size_t needed = final && padding ? RoundDown(total + kBlock) : final ? total : RoundDown(total);
  if (!OutputFits(out, needed)) {
    Trace("Engine Secret - Outdata buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  CBuffer all;
  CK_RV rv = Gather(in, all);
  if (rv == CKR_OK) rv = out.SetLength(needed);
  if (rv != CKR_OK) return rv;
  const size_t whole = RoundDown(total);
  const size_t rest = total - whole;
  if (final && padding) {
    // The last block: the remaining bytes, then as many bytes of that count.
    rv = all.SetLength(whole + kBlock);
    if (rv != CKR_OK) return rv;
    // With 13 bytes in total, rest is 5 and three bytes of value 3 follow the data.
    std::memset(all.GetData() + total, static_cast<int>(kBlock - rest), kBlock - rest);
  }
  unsigned char* o = out.GetData();
  for (size_t at = 0; at < needed; at += kBlock) {
    std::memcpy(o + at, all.GetData() + at, kBlock);
    // In CBC each block is mixed with the ciphertext before it, or with the IV for the first one.
    // Storing the result in iv_ also links this call to the next.
    if ((mode_ & kSecretCbc) != 0)
      for (size_t i = 0; i < kBlock; ++i) o[at + i] ^= iv_[i];
    CipherBlock(true, o + at, kBlock);
    if ((mode_ & kSecretCbc) != 0) std::memcpy(iv_, o + at, kBlock);
  }
  buffered_ = final ? 0 : rest;
  if (!final && rest > 0) std::memcpy(buffer_, all.GetData() + whole, rest);
  return CKR_OK;
}

// Takes the held-back bytes followed by the input, as EncryptData does, and on a final call with
// padding also checks and strips it. RC4 is passed on to EncryptData because both directions are
// the same operation.
CK_RV CEngineSecret::DecryptData(bool final, const CBuffer& in, CBuffer& out) {
  const size_t n = in.GetLength();
  if ((mode_ & kSecretStream) != 0) return EncryptData(final, in, out);
  const bool padding = (mode_ & kSecretPadding) != 0;
  const size_t total = buffered_ + n;
  if (final && total % kBlock != 0) {
    Trace("Engine Secret - Indata not multiple of 8 bytes");
    return CKR_ENCRYPTED_DATA_LEN_RANGE;
  }
  // An upper bound: with padding, the result may be shorter than the size demanded here.
  const size_t needed = final ? total : RoundDown(total);
  if (!OutputFits(out, needed)) {
    Trace("Engine Secret - Outdata buffer may be too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  // With padding a call that is not the last keeps a whole block back, so
  // that the final call can take the padding off.
  const size_t blocks = final || !padding ? total / kBlock : (total == 0 ? 0 : (total - 1) / kBlock);
  CBuffer all;
  CK_RV rv = Gather(in, all);
  if (rv == CKR_OK) rv = out.SetLength(blocks * kBlock);
  if (rv != CKR_OK) return rv;
  unsigned char* o = out.GetData();
  for (size_t at = 0; at < blocks * kBlock; at += kBlock) {
    std::memcpy(o + at, all.GetData() + at, kBlock);
    CipherBlock(false, o + at, kBlock);
    if ((mode_ & kSecretCbc) != 0) {
      for (size_t i = 0; i < kBlock; ++i) o[at + i] ^= iv_[i];
      // The next block needs this block's ciphertext, which is taken from the gathered copy
      // because the output already holds plaintext.
      std::memcpy(iv_, all.GetData() + at, kBlock);
    }
  }
  // With padding, 16 bytes in a call that is not final give one block out and 8 kept, which just
  // fills buffer_; 17 bytes give two blocks out and 1 kept.
  buffered_ = total - blocks * kBlock;
  if (buffered_ > 0) std::memcpy(buffer_, all.GetData() + blocks * kBlock, buffered_);
  if (!final || !padding) return CKR_OK;
  // Every padding byte holds the count, 1 to 8; looked at without a branch
  // on the plaintext.
  const size_t length = out.GetLength();
  // Empty input is bad as well, since padded data has at least one block.
  unsigned bad = length == 0 ? 1u : 0u;
  const unsigned count = length == 0 ? 0u : o[length - 1];
  bad |= static_cast<unsigned>(count == 0) | static_cast<unsigned>(count > kBlock);
  // Looks at all eight last bytes whatever the count is, and lets only those inside the padding
  // affect the result. For a block ending in 3 3 3, positions 1 to 3 are compared and 16 bytes
  // shrink to 13.
  for (size_t i = 1; length >= kBlock && i <= kBlock; ++i) {
    const unsigned inPadding = static_cast<unsigned>(i <= count);
    bad |= inPadding & static_cast<unsigned>(o[length - i] != count);
  }
  if (bad != 0) {
    Trace("Engine Secret - Data not correct padded");
    out.Clear();
    return CKR_ENCRYPTED_DATA_INVALID;
  }
  return out.SetLength(length - count);
}

// The common gate of the six public data calls. A final call ends the operation before the work
// starts, and any failure other than a short buffer ends it too.
CK_RV CEngineSecret::Run(EngineOperation operation, bool final, const CBuffer& in, CBuffer& out) {
  if (!Running(operation, "Engine Secret")) return CKR_OPERATION_NOT_INITIALIZED;
  if (final) operation_ = EngineOperation::kNone;
  CK_RV rv =
      operation == EngineOperation::kEncrypt ? EncryptData(final, in, out) : DecryptData(final, in, out);
  // Nothing has been consumed at this point, so the operation is made active again and the caller
  // can retry with more room.
  if (rv == CKR_BUFFER_TOO_SMALL) {
    operation_ = operation;
    return rv;
  }
  if (rv != CKR_OK) {
    Trace("Engine Secret - Failed to encrypt");
    operation_ = EngineOperation::kNone;
  }
  return rv;
}

CK_RV CEngineSecret::Encrypt(CBuffer& in, CBuffer& out) {
  return Run(EngineOperation::kEncrypt, true, in, out);
}

CK_RV CEngineSecret::EncryptUpdate(CBuffer& in, CBuffer& out) {
  return Run(EngineOperation::kEncrypt, false, in, out);
}

CK_RV CEngineSecret::EncryptFinal(CBuffer& out) {
  // With no new input, only the held-back bytes are left to process. A padding engine still puts
  // out a block here: eight bytes of value 8 if nothing was held back.
  const CBuffer none;
  return Run(EngineOperation::kEncrypt, true, none, out);
}

CK_RV CEngineSecret::Decrypt(CBuffer& in, CBuffer& out) {
  return Run(EngineOperation::kDecrypt, true, in, out);
}

CK_RV CEngineSecret::DecryptUpdate(CBuffer& in, CBuffer& out) {
  return Run(EngineOperation::kDecrypt, false, in, out);
}

CK_RV CEngineSecret::DecryptFinal(CBuffer& out) {
  const CBuffer none;
  return Run(EngineOperation::kDecrypt, true, none, out);
}

// Encrypts the key's value in one final step. The size is worked out here first: a 24-byte value
// needs 32 bytes with padding and 24 without, while RC4 keeps the length.
CK_RV CEngineSecret::WrapKey(CK_OBJECT_HANDLE key, CBuffer& out) {
  operation_ = EngineOperation::kNone;
  CBuffer value;
  CK_RV rv = ReadWrappableValue(key, value);
  if (rv != CKR_OK) return rv;
  const size_t length = value.GetLength();
  const size_t needed = (mode_ & kSecretPadding) != 0  ? RoundDown(length + kBlock)
                        : (mode_ & kSecretStream) != 0 ? length
                                                       : RoundDown(length + kBlock - 1);
  if (!OutputFits(out, needed)) {
    Trace("Engine Secret - Buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  rv = EncryptData(true, value, out);
  if (rv != CKR_OK) Trace("Engine Secret - Failed to encrypt key value");
  // A value that does not fill the mechanism's blocks is a key size it
  // cannot wrap.
  return rv == CKR_DATA_LEN_RANGE ? CKR_KEY_SIZE_RANGE : rv;
}

// Decrypts into a buffer of its own and places the result in the template as CKA_VALUE, so the
// session creates the new key from the caller's other attributes.
CK_RV CEngineSecret::UnwrapKey(CBuffer& wrapped, CAttributes& attributes, CK_OBJECT_HANDLE* key) {
  operation_ = EngineOperation::kNone;
  CBuffer value;
  // The plaintext is not longer than the wrapped key, so this length meets the output check in
  // DecryptData, which then sets the real one.
  CK_RV rv = value.SetLength(wrapped.GetLength());
  if (rv == CKR_OK) rv = DecryptData(true, wrapped, value);
  if (rv != CKR_OK) {
    Trace("Engine Secret - Failed to decrypt key value");
    return rv;
  }
  rv = attributes.SetBuffer(CKA_VALUE, value);
  if (rv == CKR_OK) rv = session_ != nullptr ? session_->CreateObject(attributes, key) : CKR_SESSION_CLOSED;
  if (rv != CKR_OK) Trace("Engine Secret - Failed to create new key object");
  return rv;
}

// ---- key generation --------------------------------------------------------------

CEngineSecretKeyGen::CEngineSecretKeyGen(CSession* session, CK_MECHANISM_TYPE type, CK_KEY_TYPE keyType,
                                         CK_ULONG minimumBits, CK_ULONG maximumBits)
    : CEngine(session, type), keyType_(keyType) {
  info_ = {minimumBits, maximumBits, CKF_GENERATE};
}

CK_RV CEngineSecretKeyGen::Init(EngineOperation operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE) {
  CK_RV rv = CEngine::Init(operation, mechanism, 0);
  if (rv != CKR_OK) {
    Trace("Engine SecretKeyGen - Generic initialization failed");
    return rv;
  }
  if (operation != EngineOperation::kGenerate) {
    Trace("Engine SecretKeyGen - Operation not supported by mechanism");
    return CKR_MECHANISM_INVALID;
  }
  if (HasParameter(mechanism)) {
    Trace("Engine SecretKeyGen - Mechanism have no parameters");
    return CKR_MECHANISM_PARAM_INVALID;
  }
  return CKR_OK;
}

// Class and key type may be left out of the template, but must match the engine if given. DES and
// triple DES have fixed sizes and refuse CKA_VALUE_LEN; RC2 and RC4 need it, in bytes.
CK_RV CEngineSecretKeyGen::GenerateKey(CAttributes& attributes, CK_OBJECT_HANDLE* key) {
  operation_ = EngineOperation::kNone;
  if (attributes.Has(CKA_CLASS) && !attributes.EqualsULong(CKA_CLASS, CKO_SECRET_KEY)) {
    Trace("Engine SecretKeyGen - CKA_CLASS not CKO_SECRET_KEY");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (attributes.Has(CKA_KEY_TYPE) && !attributes.EqualsULong(CKA_KEY_TYPE, keyType_)) {
    Trace("Engine SecretKeyGen - CKA_KEY_TYPE not correct");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  const bool des = keyType_ == CKK_DES || keyType_ == CKK_DES3;
  CK_ULONG length = keyType_ == CKK_DES ? 8 : 24;
  if (des && attributes.Has(CKA_VALUE_LEN)) {
    Trace("Engine SecretKeyGen - CKA_VALUE_LEN must not be specified");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  if (!des && attributes.GetULong(CKA_VALUE_LEN, &length) != CKR_OK) {
    Trace("Engine SecretKeyGen - CKA_VALUE_LEN must be specified");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  // Dividing the maximum first rejects huge lengths before 8 * length can overflow. For RC2, with
  // 40 to 1024 bits, 5 to 128 bytes pass.
  if (length > info_.ulMaxKeySize / 8 || 8 * length < info_.ulMinKeySize) {
    Trace("Engine SecretKeyGen - Bad key length");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  CBuffer value;
  CK_RV rv = value.SetLength(length);
  if (rv == CKR_OK) rv = RandomText(kRandomAnyByte, value.GetData(), length);
  if (rv != CKR_OK) {
    Trace("Engine SecretKeyGen - Failed to generate random data");
    return rv;
  }
  // Keys made here have DES's odd parity in every byte, as peers expect.
  if (des)
    for (size_t at = 0; at < length; at += 8) DesSetParity(value.GetData() + at);
  // Written into the caller's template, replacing what it held for these attributes, so the
  // object's class, type and value are the engine's own.
  rv = attributes.SetULong(CKA_CLASS, CKO_SECRET_KEY);
  if (rv == CKR_OK) rv = attributes.SetULong(CKA_KEY_TYPE, keyType_);
  if (rv == CKR_OK) rv = attributes.SetBool(CKA_LOCAL, CK_TRUE);
  if (rv == CKR_OK) rv = attributes.SetBuffer(CKA_VALUE, value);
  if (rv != CKR_OK) return rv;
  if (session_ == nullptr) return CKR_SESSION_CLOSED;
  rv = session_->CreateObject(attributes, key, ObjectOrigin::kGenerated);
  if (rv != CKR_OK) Trace("Engine SecretKeyGen - Failed to create key object");
  return rv;
}
