/*
 * Encrypts, decrypts, signs, verifies, wraps and unwraps with RSA in software, and generates RSA
 * key pairs. Init checks the request and has SetKey copy the key's values into keyValues_ and work
 * out k_, the modulus length in bytes on which the later length checks rest. The operations then
 * work on one block of k_ bytes: AddPadding builds it before the RSA step, RemovePadding takes it
 * apart afterwards, and the hashing mechanisms first replace the data by a DigestInfo. operation_
 * is cleared before the RSA work and put back by GiveOut when the result does not fit the output.
 */
#include "p11/engine_rsa.h"

#include <cstring>

#include "common/base/trace.h"
#include "p11/engine_digest.h"
#include "p11/random_helpers.h"
#include "p11/rsa_attributes.h"
#include "p11/session.h"

namespace {

// The DER headers of a PKCS #1 DigestInfo; the hash follows.
constexpr unsigned char kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                         0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr unsigned char kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                        0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr unsigned char kMd2Prefix[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                        0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};

// A PKCS #1 padding string is at least 8 bytes long.
constexpr size_t kMinimumPadding = 8;
// The 3 counts the leading 00, the block type and the 00 that ends the padding. 3 + 8 = 11, so a
// 128-byte modulus takes at most 117 bytes of data.
constexpr size_t kPkcs1Overhead = 3 + kMinimumPadding;

// Each value is read into a buffer this large.
constexpr CK_ULONG kValueLimit = CEngineRsa::kMaximumBits / 8 + 8;

constexpr CK_ATTRIBUTE_TYPE kPublicTypes[] = {CKA_MODULUS, CKA_PUBLIC_EXPONENT};
// SetKey asks for these only when the operation uses the private key, so a public key can serve
// the others.
constexpr CK_ATTRIBUTE_TYPE kPrivateTypes[] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
                                               CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT};

// All ones when a equals b, else zero; without a branch on the values.
unsigned EqualMask(unsigned a, unsigned b) {
  // x is 0 only for equal values. For any other x, x or its negative has the top bit set, so the
  // shift gives 1 and 1 - 1 = 0; for equal values 0 - 1 wraps to all ones. With 5 and 4, x is 1,
  // its negative is all ones, and the result is 0.
  const unsigned x = a ^ b;
  return ((x | (0u - x)) >> (8 * sizeof(unsigned) - 1)) - 1u;
}

// All ones when a < b (both below 2^31).
unsigned LessMask(unsigned a, unsigned b) { return 0u - ((a - b) >> (8 * sizeof(unsigned) - 1)); }

// The bit count of a big-endian number.
size_t BitLength(const unsigned char* value, size_t length) {
  size_t i = 0;
  while (i < length && value[i] == 0) ++i;
  // An empty or all-zero number has no top byte to look at; the return keeps value[i] below from
  // reading past the end.
  if (i == length) return 0;
  size_t bits = 8 * (length - i);
  // Each leading zero bit of the top byte takes one off. For 00 01 FF, i is 1 and bits starts at
  // 16; 01 needs seven shifts, which leaves 9.
  for (unsigned char top = value[i]; (top & 0x80) == 0; top <<= 1) --bits;
  return bits;
}

}  // namespace

CEngineRsa::CEngineRsa(CSession* session, CK_MECHANISM_TYPE type, RsaPadding padding)
    : CEngine(session, type), padding_(padding), digest_(DigestOf(type)) {
  // The key sizes are in bits; SetKey holds the modulus against these same two fields.
  info_ = {kMinimumBits, kMaximumBits,
           CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY | CKF_VERIFY_RECOVER |
               CKF_WRAP | CKF_UNWRAP};
  // A mechanism that hashes has no use for data recovery or encryption, so its flags shrink to the
  // two operations that CheckInit lets through.
  if (digest_ != 0) info_.flags = CKF_SIGN | CKF_VERIFY;
}

CK_MECHANISM_TYPE CEngineRsa::DigestOf(CK_MECHANISM_TYPE type) {
  switch (type) {
    case CKM_MD2_RSA_PKCS:
      return CKM_MD2;
    case CKM_MD5_RSA_PKCS:
      return CKM_MD5;
    case CKM_SHA1_RSA_PKCS:
      return CKM_SHA_1;
    default:
      // Zero means that the engine does not hash; the tests of digest_ against 0 elsewhere rely on
      // it.
      return 0;
  }
}

bool CEngineRsa::IsPrivateOperation(EngineOperation operation) {
  return operation == EngineOperation::kDecrypt || operation == EngineOperation::kSign ||
         operation == EngineOperation::kSignRecover || operation == EngineOperation::kUnwrap;
}

// The checks run in a fixed order, operation, key, parameters, so a call with several faults
// reports the first of them. prefix and noKey only shape the trace text.
CK_RV CEngineRsa::CheckInit(const char* prefix, const char* noKey, EngineOperation operation,
                            const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) const {
  const bool known = operation == EngineOperation::kEncrypt || operation == EngineOperation::kDecrypt ||
                     operation == EngineOperation::kSign || operation == EngineOperation::kSignRecover ||
                     operation == EngineOperation::kVerify || operation == EngineOperation::kVerifyRecover ||
                     operation == EngineOperation::kWrap || operation == EngineOperation::kUnwrap;
  if (!known ||
      (digest_ != 0 && operation != EngineOperation::kSign && operation != EngineOperation::kVerify)) {
    Trace("%s - Invalid operation for mechanism", prefix);
    return CKR_MECHANISM_INVALID;
  }
  if (key == 0) {
    Trace("%s - %s", prefix, noKey);
    return CKR_KEY_HANDLE_INVALID;
  }
  if (mechanism != nullptr && (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0)) {
    Trace("%s - No parameters for mechanism", prefix);
    return CKR_MECHANISM_PARAM_INVALID;
  }
  return CKR_OK;
}

CK_RV CEngineRsa::Init(EngineOperation operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  CK_RV rv = CEngine::Init(operation, mechanism, key);
  if (rv != CKR_OK) {
    Trace("EngineRsa - Generic initialization failed");
    return rv;
  }
  // These checks come before SetKey so that a refused request reads no key attributes.
  rv = CheckInit("EngineRsa", "Key object not specified", operation, mechanism, key);
  if (rv != CKR_OK) return rv;
  rv = SetKey(key);
  if (rv != CKR_OK) Trace("EngineRsa - Failed to set key");
  return rv;
}

CK_RV CEngineRsa::SetKey(CK_OBJECT_HANDLE key) {
  // Contexts of an earlier key must not serve the new one, and the early returns below would
  // otherwise leave them in place.
  contexts_.reset();
  CAttributes read;
  CK_RV rv = CKR_OK;
  // Entries without a value form the request: they name the attributes that ReadAttributes is to
  // fetch.
  for (CK_ATTRIBUTE_TYPE type : kPublicTypes)
    if (rv == CKR_OK) rv = read.SetValue(type, nullptr, 0);
  if (IsPrivateOperation(operation_)) {
    for (CK_ATTRIBUTE_TYPE type : kPrivateTypes)
      if (rv == CKR_OK) rv = read.SetValue(type, nullptr, 0);
  }
  if (rv != CKR_OK) return rv;
  rv = ReadAttributes(key, read);
  // Components the key lacks, or that stay on a card, matter only to the
  // operation that needs them.
  if (rv != CKR_OK && rv != CKR_ATTRIBUTE_TYPE_INVALID && rv != CKR_ATTRIBUTE_SENSITIVE) return rv;
  CK_ATTRIBUTE_TYPE type = 0;
  const void* value = nullptr;
  CK_ULONG length = 0;
  // kAttrUnavailable is the iterator's start value, not an attribute position.
  CK_ULONG iterator = kAttrUnavailable;
  rv = keyValues_.Reset(read.GetCount());
  while (rv == CKR_OK && read.GetNext(&type, nullptr, &value, &length, &iterator) == 0) {
    // Missing and empty components are left out of keyValues_, so the conversion in
    // PublicOperation or PrivateOperation is what reports them. An empty modulus is let through
    // and counts as 0 bits below.
    if (length == kAttrUnavailable || (length == 0 && type != CKA_MODULUS)) continue;
    rv = length > kValueLimit ? CKR_KEY_TYPE_INCONSISTENT : keyValues_.SetValue(type, value, length);
  }
  if (rv != CKR_OK) {
    Trace("EngineRsa - Failed to initialize key attribute list");
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  const void* modulus = nullptr;
  CK_ULONG modulusLength = 0;
  (void)keyValues_.GetValueRef(CKA_MODULUS, &modulus, &modulusLength);
  const size_t bits =
      modulus == nullptr ? 0 : BitLength(static_cast<const unsigned char*>(modulus), modulusLength);
  // Rounds up to whole bytes: 1024 bits give 128, 1023 bits also 128, and 1025 bits 129. Leading
  // zero bytes in the stored modulus don't count, as BitLength skips them.
  k_ = (bits + 7) / 8;
  if (bits < info_.ulMinKeySize || bits > info_.ulMaxKeySize) {
    Trace("EngineRsa - Bad key size");
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  // Without the object's contexts each operation makes its own.
  if (session_ != nullptr && session_->GetRsaContexts(key, &contexts_) != CKR_OK) contexts_.reset();
  return CKR_OK;
}

// Extends data at the front to exactly k_ bytes. privateKey tells which key the block is going to:
// true for a signature, which gets block type 01, false for encryption, which gets type 02.
CK_RV CEngineRsa::AddPadding(RsaPadding kind, bool privateKey, CBuffer& data) const {
  const size_t n = data.GetLength();
  if (kind == RsaPadding::kRaw) {
    if (n > k_) {
      Trace("EngineRsa - Failed to pad data, data too big");
      return CKR_DATA_LEN_RANGE;
    }
    // Zeros in front leave the number's value unchanged: 100 bytes under a 128-byte modulus get 28
    // of them, and data of full length gets none.
    return data.Prepend(k_ - n, 0);
  }
  if (kind != RsaPadding::kPkcs1) {
    Trace("EngineRsa - Unknown padding");
    return CKR_DEVICE_ERROR;
  }
  if (n + kPkcs1Overhead > k_) {
    Trace("EngineRsa - Failed to pad data, data too big");
    return CKR_DATA_LEN_RANGE;
  }
  // The padding string takes up what is left. A 35-byte SHA-1 DigestInfo under a 128-byte modulus
  // gets 128 - 3 - 35 = 90 bytes, and the check above keeps this at 8 or more.
  const size_t padding = k_ - 3 - n;
  CK_RV rv = data.Prepend(padding + 3, 0);
  if (rv != CKR_OK) return rv;
  // Prepend has filled the new space with zeros, so the leading 00 and the 00 before the data are
  // already there; only the type byte and the padding string remain to be written.
  unsigned char* block = data.GetData();
  block[1] = privateKey ? 0x01 : 0x02;
  if (privateKey) {
    std::memset(block + 2, 0xFF, padding);
  } else {
    // The padding must hold no zero byte, because RemovePadding takes the first zero after the
    // type as its end.
    rv = RandomText(kRandomNonZero, block + 2, padding);
  }
  return rv;
}

// privateKey names the key the block has just been through, so the block types are the reverse of
// AddPadding's: 02 is expected after the private key, 01 after the public key.
CK_RV CEngineRsa::RemovePadding(RsaPadding kind, bool privateKey, CBuffer& data) const {
  // Raw blocks keep their leading zeros; the caller gets all k_ bytes and has to know the data's
  // length itself.
  if (kind == RsaPadding::kRaw) return CKR_OK;
  if (kind != RsaPadding::kPkcs1) {
    Trace("EngineRsa - Unknown padding");
    return CKR_DEVICE_ERROR;
  }
  const unsigned char* block = data.GetData();
  const size_t n = data.GetLength();
  if (privateKey) {
    // 00 02, at least eight non-zero bytes, 00, the data. The block is
    // secret: every byte is looked at whatever it holds, and every flaw
    // gives the one answer.
    unsigned good = n == k_ && n >= kPkcs1Overhead ? ~0u : 0u;
    if (n < 2) good = 0;
    if (good != 0) {
      good &= EqualMask(block[0], 0) & EqualMask(block[1], 2);
      unsigned found = 0, at = 0;
      for (size_t i = 2; i < n; ++i) {
        // Once found is all ones, ~found masks out later zeros, so at receives one index only,
        // that of the first zero byte.
        const unsigned zero = EqualMask(block[i], 0) & ~found;
        at |= zero & static_cast<unsigned>(i);
        found |= zero;
      }
      // The first zero must stand at index 10 or later: indexes 2 to 9 are the eight padding
      // bytes. A zero at index 9 means seven bytes and is refused.
      good &= found & ~LessMask(at, 2 + kMinimumPadding);
      // Drops the padding with its closing zero, at + 1 bytes. A zero in the block's last position
      // is valid and leaves empty data.
      if (good != 0) return data.DropFront(at + 1);
    }
    Trace("EngineRsa - Invalid padding, data not 0x0002<random>00<data>");
    return CKR_ENCRYPTED_DATA_INVALID;
  }
  // 00 01, at least eight 0xFF bytes, 00, the data.
  size_t at = 2;
  // The length test comes first and keeps block[0] and block[1] from being read in a block that is
  // too short.
  bool good = n == k_ && n >= kPkcs1Overhead && block[0] == 0 && block[1] == 1;
  while (good && at < n && block[at] == 0xFF) ++at;
  // The loop may stop at the end of the block, so at < n has to hold before the separator is read.
  good = good && at < n && block[at] == 0 && at >= 2 + kMinimumPadding;
  if (!good) {
    Trace("EngineRsa - Invalid padding, data not 0x0001ffff...ffff00<data>");
    return CKR_DATA_INVALID;
  }
  return data.DropFront(at + 1);
}

// Hashes in with a digest engine of its own and writes the DER header followed by the hash: 15 +
// 20 = 35 bytes for SHA-1, 18 + 16 = 34 for MD5.
CK_RV CEngineRsa::DigestInfo(const CBuffer& in, CBuffer& out) {
  const unsigned char* prefix = nullptr;
  size_t prefixLength = 0;
  if (digest_ == CKM_SHA_1) {
    prefix = kSha1Prefix;
    prefixLength = sizeof(kSha1Prefix);
  } else if (digest_ == CKM_MD5) {
    prefix = kMd5Prefix;
    prefixLength = sizeof(kMd5Prefix);
  } else if (digest_ == CKM_MD2) {
    prefix = kMd2Prefix;
    prefixLength = sizeof(kMd2Prefix);
  }
  // No session is passed, since in CEngineDigest only DigestKey uses one.
  CEngineDigest digest(nullptr, digest_);
  const CK_MECHANISM mechanism = {digest_, nullptr, 0};
  if (digest.Init(EngineOperation::kDigest, &mechanism, 0) != CKR_OK) {
    Trace("EngineRsa - Failed to initialize digest operation");
    return CKR_MECHANISM_INVALID;
  }
  CBuffer data;
  CBuffer hash;
  // Digest takes its input as a non-const buffer, so the constant in is copied first.
  CK_RV rv = data.SetFrom(in);
  // Digest checks the room in its output before hashing, so hash needs its full length beforehand.
  if (rv == CKR_OK) rv = hash.SetLength(CEngineDigest::DigestLength(digest_));
  if (rv == CKR_OK) rv = digest.Digest(data, hash);
  if (rv != CKR_OK) {
    Trace("EngineRsa - Failed to digest data");
    return rv;
  }
  rv = out.Set(prefix, prefixLength);
  if (rv == CKR_OK) rv = out.AppendBuffer(hash);
  return rv;
}

// Replaces the data in place by its DigestInfo, which is why SoftwareSign and Verify pass a copy.
// Without a hash the data stays as it is, and for CKM_RSA_PKCS a DigestInfo is then the caller's
// business.
CK_RV CEngineRsa::SignedData(CBuffer& in) {
  if (digest_ == 0) return CKR_OK;
  CBuffer info;
  CK_RV rv = DigestInfo(in, info);
  if (rv != CKR_OK) {
    Trace("EngineRsa - Failed to digest data");
    return rv;
  }
  return in.SetFrom(info);
}

CK_RV CEngineRsa::PublicOperation(CBuffer& block) {
  CRsaKey key;
  CK_RV rv = RsaPublicKeyFromAttributes(keyValues_, key.get());
  if (rv != CKR_OK) {
    Trace("EngineRsa - Failed to convert public key");
    return rv;
  }
  // Whole bytes again: a 1023-bit modulus is entered as 1024 bits, in step with the k_-byte
  // blocks.
  key.get()->modulusBits = 8 * k_;
  CRsaKeyCache cache(contexts_.get());
  return RsaCrypt(key.get(), block.GetData(), block.GetLength(), &cache);
}

// Works on block in place, as PublicOperation does. SetKey tolerates private components that are
// absent or sensitive, so a key without usable ones is first refused here.
CK_RV CEngineRsa::PrivateOperation(CBuffer& block) {
  CRsaKey key;
  CK_RV rv = RsaPrivateKeyFromAttributes(keyValues_, key.get());
  if (rv != CKR_OK) {
    Trace("EngineRsa - Failed to convert private key");
    return rv;
  }
  key.get()->modulusBits = 8 * k_;
  CRsaKeyCache cache(contexts_.get());
  return RsaPrivateCrypt(key.get(), block.GetData(), block.GetLength(), &cache);
}

// The result is known only after the work: a short output makes the
// operation active again, and the caller repeats the call, and the work,
// with a larger buffer.
CK_RV CEngineRsa::GiveOut(const CBuffer& result, CBuffer& out, EngineOperation again, const char* prefix) {
  if (!OutputFits(out, result.GetLength())) {
    operation_ = again;
    Trace("%s - Buffer too small", prefix);
    return CKR_BUFFER_TOO_SMALL;
  }
  CK_RV rv = out.SetFrom(result);
  if (rv != CKR_OK) Trace("%s - Failed to set data", prefix);
  return rv;
}

// The signature's block after the public operation, checked for its
// length first.
CK_RV CEngineRsa::Recover(const CBuffer& signature, CBuffer& block, const char* failure) {
  // A signature is exactly k_ bytes long; one that lost its leading zeros is refused, not filled
  // up.
  if (signature.GetLength() != k_) {
    Trace("EngineRsa - Invalid signature length");
    return CKR_SIGNATURE_LEN_RANGE;
  }
  CK_RV rv = block.SetFrom(signature);
  if (rv != CKR_OK) return rv;
  if (PublicOperation(block) != CKR_OK) {
    Trace("EngineRsa - %s", failure);
    return CKR_SIGNATURE_INVALID;
  }
  return CKR_OK;
}

CK_RV CEngineRsa::Encrypt(CBuffer& in, CBuffer& out) {
  if (!Running(EngineOperation::kEncrypt, "EngineRsa")) return CKR_OPERATION_NOT_INITIALIZED;
  // The result is known to be k_ bytes long, so a short output is refused before operation_ is
  // cleared and the caller can simply try again.
  if (!OutputFits(out, k_)) {
    Trace("EngineRsa - Buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  operation_ = EngineOperation::kNone;
  // The padding and the RSA step change the block in place; the copy keeps the caller's input
  // intact.
  CBuffer block;
  CK_RV rv = block.SetFrom(in);
  if (rv == CKR_OK) rv = AddPadding(padding_, false, block);
  if (rv != CKR_OK) {
    Trace("EngineRsa - Failed to add padding");
    return rv;
  }
  if (PublicOperation(block) != CKR_OK) {
    Trace("EngineRsa - Failed to encrypt data");
    return CKR_DATA_INVALID;
  }
  return out.SetFrom(block);
}

CK_RV CEngineRsa::SoftwareDecrypt(const CBuffer& in, CBuffer& out) {
  if (in.GetLength() != k_) {
    Trace("EngineRsa - Illegal length of encrypted data");
    return CKR_ENCRYPTED_DATA_LEN_RANGE;
  }
  CK_RV rv = out.SetFrom(in);
  if (rv != CKR_OK) return rv;
  // A failed RSA step and bad padding give the same return code, and both clear out so that no
  // partly processed block reaches the caller.
  if (PrivateOperation(out) != CKR_OK) {
    Trace("EngineRsa - Failed to decrypt");
    out.Clear();
    return CKR_ENCRYPTED_DATA_INVALID;
  }
  if (RemovePadding(padding_, true, out) != CKR_OK) {
    Trace("EngineRsa - Failed to remove padding");
    out.Clear();
    return CKR_ENCRYPTED_DATA_INVALID;
  }
  return CKR_OK;
}

CK_RV CEngineRsa::Decrypt(CBuffer& in, CBuffer& out) {
  if (!Running(EngineOperation::kDecrypt, "EngineRsa")) return CKR_OPERATION_NOT_INITIALIZED;
  operation_ = EngineOperation::kNone;
  // The length of the plain text shows only once the padding is gone: a 128-byte PKCS #1 block can
  // yield 0 to 117 bytes. It is held here until GiveOut has checked the room.
  CBuffer plain;
  CK_RV rv = SoftwareDecrypt(in, plain);
  if (rv != CKR_OK) return rv;
  return GiveOut(plain, out, EngineOperation::kDecrypt, "EngineRsa");
}

CK_RV CEngineRsa::SoftwareSign(CBuffer& in, CBuffer& out) {
  CBuffer block;
  CK_RV rv = block.SetFrom(in);
  // The order matters: hash first, then pad, then apply the private key. Verify builds its
  // expected block by the same first two steps, and the two must stay alike.
  if (rv == CKR_OK) rv = SignedData(block);
  if (rv != CKR_OK) return rv;
  // Data that does not fit its padding is refused, never signed as it is.
  rv = AddPadding(padding_, true, block);
  if (rv != CKR_OK) {
    Trace("EngineRsa - Failed to add padding");
    return rv;
  }
  rv = PrivateOperation(block);
  if (rv != CKR_OK) {
    Trace("EngineRsa - Failed to sign");
    // Only CKR_DEVICE_ERROR is translated; other codes, such as those for a key that can't be
    // converted, reach the caller unchanged.
    return rv == CKR_DEVICE_ERROR ? CKR_DATA_INVALID : rv;
  }
  return out.SetFrom(block);
}

CK_RV CEngineRsa::Sign(CBuffer& in, CBuffer& out) {
  if (!Running(EngineOperation::kSign, "EngineRsa")) return CKR_OPERATION_NOT_INITIALIZED;
  if (!OutputFits(out, k_)) {
    Trace("EngineRsa - Buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  operation_ = EngineOperation::kNone;
  return SoftwareSign(in, out);
}

CK_RV CEngineRsa::SignRecover(CBuffer& in, CBuffer& out) {
  if (!Running(EngineOperation::kSignRecover, "EngineRsa")) return CKR_OPERATION_NOT_INITIALIZED;
  // Sign accepts only kSign, so the operation is switched for the call. CheckInit allows no
  // recovery with a hashing mechanism, so the data is signed without a digest.
  operation_ = EngineOperation::kSign;
  CK_RV rv = Sign(in, out);
  // With a short output Sign leaves kSign active; without this step the repeated SignRecover call
  // would be refused as not initialized.
  if (rv == CKR_BUFFER_TOO_SMALL) operation_ = EngineOperation::kSignRecover;
  return rv;
}

CK_RV CEngineRsa::VerifyRecover(CBuffer& signature, CBuffer& out) {
  if (!Running(EngineOperation::kVerifyRecover, "EngineRsa")) return CKR_OPERATION_NOT_INITIALIZED;
  operation_ = EngineOperation::kNone;
  CBuffer block;
  CK_RV rv = Recover(signature, block, "Failed to do public key operation");
  if (rv != CKR_OK) return rv;
  // With raw padding nothing is removed and the whole k_-byte block is handed out.
  if (RemovePadding(padding_, false, block) != CKR_OK) {
    Trace("EngineRsa - Failed to remove padding");
    return CKR_SIGNATURE_INVALID;
  }
  return GiveOut(block, out, EngineOperation::kVerifyRecover, "EngineRsa");
}

// The signature's block is recovered and compared with the block the data
// would be signed as: padding, DigestInfo and length are all checked at
// once.
CK_RV CEngineRsa::Verify(CBuffer& data, CBuffer& signature) {
  if (!Running(EngineOperation::kVerify, "EngineRsa")) return CKR_OPERATION_NOT_INITIALIZED;
  operation_ = EngineOperation::kNone;
  CBuffer recovered;
  CK_RV rv = Recover(signature, recovered, "Failed to recover signed data");
  if (rv != CKR_OK) return rv;
  CBuffer expected;
  rv = expected.SetFrom(data);
  if (rv == CKR_OK) rv = SignedData(expected);
  // Built with block type 01 like a signature. In raw mode this fills data up with zeros in front,
  // so data given without its leading zeros still matches.
  if (rv == CKR_OK) rv = AddPadding(padding_, true, expected);
  if (rv != CKR_OK) return rv;
  if (recovered.Compare(expected) != 0) {
    Trace("EngineRsa - Signature not correct");
    return CKR_SIGNATURE_INVALID;
  }
  return CKR_OK;
}

CK_RV CEngineRsa::WrapKey(CK_OBJECT_HANDLE key, CBuffer& out) {
  // The operation ends even if the output turns out to be too short, unlike in Encrypt.
  operation_ = EngineOperation::kNone;
  if (!OutputFits(out, k_)) {
    Trace("Engine Secret - Buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  CBuffer block;
  CK_RV rv = ReadWrappableValue(key, block);
  if (rv != CKR_OK) return rv;
  const size_t length = block.GetLength();
  // Tested ahead of AddPadding so that an oversized key is reported as CKR_KEY_SIZE_RANGE instead
  // of a data length error. The 11 bytes are demanded for raw padding too.
  if (length + kPkcs1Overhead > k_) {
    Trace("Engine Secret - Key too big");
    return CKR_KEY_SIZE_RANGE;
  }
  rv = AddPadding(padding_, false, block);
  if (rv == CKR_OK) rv = PublicOperation(block);
  if (rv != CKR_OK) {
    Trace("EngineRsa - Failed to encrypt");
    return rv;
  }
  return out.SetFrom(block);
}

CK_RV CEngineRsa::UnwrapKey(CBuffer& wrapped, CAttributes& attributes, CK_OBJECT_HANDLE* key) {
  operation_ = EngineOperation::kNone;
  CBuffer plain;
  CK_RV rv = SoftwareDecrypt(wrapped, plain);
  if (rv != CKR_OK) {
    Trace("EngineRsa - Failed to decrypt");
    return rv;
  }
  CK_ULONG keyType = 0;
  // PKCS #1 padding marks where the key begins, so by default all recovered bytes are the key. DES
  // and triple DES have fixed lengths, and for other raw blocks the template must give
  // CKA_VALUE_LEN.
  size_t keyLength = plain.GetLength();
  const bool typed = attributes.GetULong(CKA_KEY_TYPE, &keyType) == CKR_OK;
  if (typed && keyType == CKK_DES) {
    keyLength = 8;
  } else if (typed && keyType == CKK_DES3) {
    keyLength = 24;
  } else if (padding_ == RsaPadding::kRaw) {
    CK_ULONG valueLength = 0;
    if (attributes.GetULong(CKA_VALUE_LEN, &valueLength) != CKR_OK) {
      Trace("EngineRsa - Unable to calculate key length");
      return CKR_TEMPLATE_INCOMPLETE;
    }
    keyLength = valueLength;
  }
  // Keeps the subtraction below from pointing in front of the buffer.
  if (plain.GetLength() < keyLength) {
    Trace("EngineRsa - Bad length of unwrapped key");
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  // The key is the tail of the block: a 24-byte key in a raw 128-byte block starts at offset 104.
  // A CKA_VALUE already in the template gives way to it.
  rv = attributes.SetValue(CKA_VALUE, plain.GetData() + plain.GetLength() - keyLength, keyLength);
  if (rv == CKR_OK) rv = session_ != nullptr ? session_->CreateObject(attributes, key) : CKR_SESSION_CLOSED;
  if (rv != CKR_OK) Trace("EngineRsa - Failed to create the unwrapped key");
  return rv;
}

// ---- key-pair generation ------------------------------------------------------

CEngineRsaKeyGen::CEngineRsaKeyGen(CSession* session, CK_MECHANISM_TYPE type) : CEngine(session, type) {
  info_ = {CEngineRsa::kMinimumBits, CEngineRsa::kMaximumBits, CKF_GENERATE_KEY_PAIR};
}

CK_RV CEngineRsaKeyGen::Init(EngineOperation operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  CK_RV rv = CEngine::Init(operation, mechanism, key);
  if (rv != CKR_OK) {
    Trace("EngineRsaKeyGen - Generic initialization failed");
    return rv;
  }
  if (operation != EngineOperation::kGenerate) {
    Trace("EngineRsaKeyGen - Invalid operation for mechanism");
    return CKR_MECHANISM_INVALID;
  }
  if (mechanism != nullptr && (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0)) {
    Trace("EngineRsaKeyGen - No parameters for mechanism");
    return CKR_MECHANISM_PARAM_INVALID;
  }
  return CKR_OK;
}

CK_RV CEngineRsaKeyGen::CheckTemplates(const char* prefix, const CAttributes& publicAttributes,
                                       const CAttributes& privateAttributes, CK_ULONG* bits) const {
  // list is a reference, so a rule must not outlive the templates it was made from.
  struct Rule {
    const CAttributes& list;
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG value;
    const char* text;
  };
  const Rule rules[] = {
      {publicAttributes, CKA_CLASS, CKO_PUBLIC_KEY,
       "Specified CKA_CLASS in public template not CKO_PUBLIC_KEY"},
      {privateAttributes, CKA_CLASS, CKO_PRIVATE_KEY,
       "Specified CKA_CLASS in private template not CKO_PRIVATE_KEY"},
      {publicAttributes, CKA_KEY_TYPE, CKK_RSA, "Specified CKA_KEY_TYPE in public key template not CKK_RSA"},
      {privateAttributes, CKA_KEY_TYPE, CKK_RSA,
       "Specified CKA_KEY_TYPE in private key template not CKK_RSA"},
  };
  for (const Rule& rule : rules) {
    // An absent attribute passes, because GenerateInSoftware fills in the class and key type
    // itself; only a contradicting value is refused.
    if (rule.list.Has(rule.type) && !rule.list.EqualsULong(rule.type, rule.value)) {
      Trace("%s - %s", prefix, rule.text);
      return CKR_TEMPLATE_INCONSISTENT;
    }
  }
  // An exponent that is present but empty counts as missing, so the generator is given at least
  // one byte.
  if (publicAttributes.GetValueLength(CKA_PUBLIC_EXPONENT) == 0 ||
      publicAttributes.GetValueLength(CKA_PUBLIC_EXPONENT) == kAttrUnavailable) {
    Trace("%s - CKA_PUBLIC_EXPONENT missing", prefix);
    return CKR_TEMPLATE_INCOMPLETE;
  }
  if (publicAttributes.GetULong(CKA_MODULUS_BITS, bits) != CKR_OK) {
    Trace("%s - CKA_MODULUS_BITS missing", prefix);
    return CKR_TEMPLATE_INCOMPLETE;
  }
  if (*bits < CEngineRsa::kMinimumBits || *bits > CEngineRsa::kMaximumBits) {
    Trace("%s - CKA_MODULUS_BITS too big or too small", prefix);
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  return CKR_OK;
}

CK_RV CEngineRsaKeyGen::GenerateKeyPair(CAttributes& publicAttributes, CAttributes& privateAttributes,
                                        CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
  // Cleared before the work, so whether or not generation succeeds, another pair needs a new Init.
  operation_ = EngineOperation::kNone;
  return GenerateInSoftware(publicAttributes, privateAttributes, publicKey, privateKey);
}

CK_RV CEngineRsaKeyGen::GenerateInSoftware(CAttributes& publicAttributes, CAttributes& privateAttributes,
                                           CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
  CK_ULONG bits = 0;
  CK_RV rv = CheckTemplates("EngineRsaKeyGen", publicAttributes, privateAttributes, &bits);
  if (rv != CKR_OK) return rv;
  if (session_ == nullptr) return CKR_SESSION_CLOSED;
  // Both flags are taken from the caller's private template before it is extended, and become the
  // key's record of having been so from the start.
  const bool sensitive = privateAttributes.EqualsBool(CKA_SENSITIVE, CK_TRUE);
  // Only an explicit CKA_EXTRACTABLE that is not true counts; a template without the attribute
  // gives CKA_NEVER_EXTRACTABLE false.
  const bool neverExtractable =
      privateAttributes.Has(CKA_EXTRACTABLE) && !privateAttributes.EqualsBool(CKA_EXTRACTABLE, CK_TRUE);
  rv = privateAttributes.SetULong(CKA_CLASS, CKO_PRIVATE_KEY);
  if (rv == CKR_OK) rv = privateAttributes.SetULong(CKA_KEY_TYPE, CKK_RSA);
  if (rv == CKR_OK) rv = privateAttributes.SetBool(CKA_LOCAL, CK_TRUE);
  if (rv == CKR_OK) rv = privateAttributes.SetBool(CKA_ALWAYS_SENSITIVE, sensitive ? CK_TRUE : CK_FALSE);
  if (rv == CKR_OK)
    rv = privateAttributes.SetBool(CKA_NEVER_EXTRACTABLE, neverExtractable ? CK_TRUE : CK_FALSE);
  if (rv == CKR_OK) rv = publicAttributes.SetULong(CKA_CLASS, CKO_PUBLIC_KEY);
  if (rv == CKR_OK) rv = publicAttributes.SetULong(CKA_KEY_TYPE, CKK_RSA);
  if (rv == CKR_OK) rv = publicAttributes.SetBool(CKA_LOCAL, CK_TRUE);
  if (rv != CKR_OK) return rv;
  CRsaKey key;
  // The exponent comes from the public template, where CheckTemplates has made sure of a value; it
  // is read here before the same attribute is rewritten below.
  rv = RsaGenerateKeyPair(
      static_cast<unsigned>(bits),
      static_cast<const unsigned char*>(publicAttributes.GetValuePointer(CKA_PUBLIC_EXPONENT)),
      publicAttributes.GetValueLength(CKA_PUBLIC_EXPONENT), key.get());
  if (rv != CKR_OK) {
    Trace("EngineRsaKeyGen - Failed to generate key pair");
    return rv;
  }
  rv = RsaKeyToAttributes(key.get(), privateAttributes);
  if (rv != CKR_OK) {
    Trace("EngineRsaKeyGen - Failed to convert private key");
    return rv;
  }
  // The modulus and exponent are taken from the generated key, so the public object matches the
  // pair itself and not just the request.
  rv = publicAttributes.SetValue(CKA_MODULUS, key.get()->value[kRsaModulus].data,
                                 key.get()->value[kRsaModulus].length);
  if (rv == CKR_OK) {
    rv = publicAttributes.SetValue(CKA_PUBLIC_EXPONENT, key.get()->value[kRsaPublicExponent].data,
                                   key.get()->value[kRsaPublicExponent].length);
  }
  if (rv != CKR_OK) {
    Trace("EngineRsaKeyGen - Failed to convert public key");
    return rv;
  }
  CK_OBJECT_HANDLE privateHandle = 0;
  rv = session_->CreateObject(privateAttributes, &privateHandle, ObjectOrigin::kGenerated);
  if (rv != CKR_OK) {
    Trace("EngineRsaKeyGen - Failed to create private key");
    return rv;
  }
  // Both handles stay in local variables until both objects exist; on failure the caller's handles
  // are not written.
  CK_OBJECT_HANDLE publicHandle = 0;
  rv = session_->CreateObject(publicAttributes, &publicHandle, ObjectOrigin::kGenerated);
  // A private key without its public half must not stay behind, so the object created first is
  // destroyed again.
  if (rv != CKR_OK) {
    Trace("EngineRsaKeyGen - Failed to create public key");
    (void)session_->DestroyObject(privateHandle);
    return rv;
  }
  *publicKey = publicHandle;
  *privateKey = privateHandle;
  return CKR_OK;
}
