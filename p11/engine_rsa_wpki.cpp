/*
 * Splits RSA private-key work between the base class's software and the token's library. Init
 * settles the route: it reads the key's extractable flag and its one-byte CKA_ID, which becomes
 * the key number handed to the token. Decrypt and Sign then ask Remote() first and fall back to
 * CEngineRsa when it says no, so both depend on a successful Init. On the library route, both
 * bring a short answer back to the k_ bytes of the modulus.
 */
#include "p11/engine_rsa_wpki.h"

#include <new>

#include "common/base/trace.h"
#include "p11/attributes.h"
#include "p11/token_wpki.h"

namespace {

// The parts of a PKCS#1 v1.5 block that are not data: a zero byte, the block type, at least eight
// padding bytes and a closing zero, 1 + 1 + 8 + 1. A 128-byte modulus thus leaves room for 117
// bytes.
constexpr size_t kPkcs1Overhead = 11;

}  // namespace

CEngineWPKIRSA::CEngineWPKIRSA(CSession* session, CK_MECHANISM_TYPE type, RsaPadding padding,
                               CTokenWPKI* token)
    : CEngineRsa(session, type, padding), token_(token) {}

CK_RV CEngineWPKIRSA::Init(EngineOperation operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  // Starts at the value that makes Remote() false: a public-key operation returns before the
  // attributes are read, and must not inherit the route of an earlier Init.
  extractable_ = CK_TRUE;
  CK_RV rv = CEngineRsa::Init(operation, mechanism, key);
  if (rv != CKR_OK) {
    Trace("EngineWPKI - Generic initialization failed");
    return rv;
  }
  if (!IsPrivateOperation(operation)) return CKR_OK;
  CAttributes read;
  rv = read.SetValue(CKA_EXTRACTABLE, nullptr, 0);
  if (rv == CKR_OK) rv = read.SetValue(CKA_ID, nullptr, 0);
  if (rv == CKR_OK) rv = ReadAttributes(key, read);
  CK_BBOOL extractable = CK_FALSE;
  if (rv == CKR_OK) rv = read.GetBool(CKA_EXTRACTABLE, &extractable);
  const CK_ULONG idLength = rv == CKR_OK ? read.GetValueLength(CKA_ID) : 0;
  // Only a single byte can serve as the key number read below. A longer id is reported as a size
  // error, an empty one as the wrong type of key.
  if (rv != CKR_OK || idLength != 1) {
    Trace("EngineWPKI - GetAttributeValue failed");
    if (rv == CKR_OK) return idLength > 1 ? CKR_KEY_SIZE_RANGE : CKR_KEY_TYPE_INCONSISTENT;
    return rv == CKR_ATTRIBUTE_TYPE_INVALID ? CKR_KEY_TYPE_INCONSISTENT : CKR_KEY_HANDLE_INVALID;
  }
  extractable_ = extractable;
  const void* id = nullptr;
  CK_ULONG length = 0;
  (void)read.GetValueRef(CKA_ID, &id, &length);
  keyNumber_ = *static_cast<const uint8_t*>(id);
  // The library pads every signature itself: a raw one cannot be asked of
  // it, and a signature recovered from it neither.
  if (Remote() && (operation == EngineOperation::kSignRecover ||
                   (padding_ == RsaPadding::kRaw && operation == EngineOperation::kSign))) {
    Trace("EngineWPKIRSA - Mechanism not offered by the remote service");
    return CKR_MECHANISM_INVALID;
  }
  return CKR_OK;
}

CK_RV CEngineWPKIRSA::Decrypt(CBuffer& in, CBuffer& out) {
  if (!Remote()) return CEngineRsa::Decrypt(in, out);
  if (!Running(EngineOperation::kDecrypt, "EngineWPKIRSA")) return CKR_OPERATION_NOT_INITIALIZED;
  operation_ = EngineOperation::kNone;
  if (in.GetLength() != k_) {
    Trace("EngineWPKIRSA - Indata length not equal to key length");
    return CKR_ENCRYPTED_DATA_LEN_RANGE;
  }
  CBuffer block;
  CK_RV rv = block.SetLength(k_);
  if (rv == CKR_OK) rv = token_->Decrypt(keyNumber_, in, block);
  if (rv != CKR_OK) {
    Trace("EngineWPKIRSA - Token decrypt failed");
    return rv;
  }
  // The block as a number: leading zero bytes may be left out.
  if (block.GetLength() < k_) rv = block.Prepend(k_ - block.GetLength(), 0);
  if (rv != CKR_OK) return rv;
  if (RemovePadding(padding_, true, block) != CKR_OK) {
    Trace("EngineWPKIRSA - PKCS#1 deformatting failed");
    return CKR_ENCRYPTED_DATA_INVALID;
  }
  return GiveOut(block, out, EngineOperation::kDecrypt, "EngineWPKIRSA");
}

CK_RV CEngineWPKIRSA::Sign(CBuffer& in, CBuffer& out) {
  if (!Remote()) return CEngineRsa::Sign(in, out);
  if (!Running(EngineOperation::kSign, "EngineWPKIRSA")) return CKR_OPERATION_NOT_INITIALIZED;
  // Tested while the operation is still active, so that a caller with a short buffer can repeat
  // the call. A signature takes k_ bytes, so its size is known before the library is asked.
  if (!OutputFits(out, k_)) {
    Trace("EngineWPKIRSA - Buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  operation_ = EngineOperation::kNone;
  // A copy, because SignedData rewrites its argument in place.
  CBuffer data;
  CK_RV rv = data.SetFrom(in);
  if (rv == CKR_OK) rv = SignedData(data);
  if (rv != CKR_OK) {
    Trace("CEngineWPKIRSA::Sign() Failed to digest input data");
    return rv;
  }
  // What the library's padding cannot take is refused here.
  if (data.GetLength() + kPkcs1Overhead > k_) {
    Trace("EngineWPKIRSA - Data too big for the key");
    return CKR_DATA_LEN_RANGE;
  }
  CBuffer signature;
  rv = signature.SetLength(k_);
  if (rv == CKR_OK) rv = token_->Sign(keyNumber_, data, signature);
  if (rv != CKR_OK) {
    Trace("EngineWPKIRSA - Token sign failed");
    return rv;
  }
  // Keeps the signature at fixed width: 127 bytes for a 128-byte modulus get one zero byte in
  // front.
  if (signature.GetLength() < k_) rv = signature.Prepend(k_ - signature.GetLength(), 0);
  if (rv == CKR_OK) rv = out.SetFrom(signature);
  return rv;
}

CEngine* CreateEngineWPKIRSA(CSession* session, CK_MECHANISM_TYPE type, RsaPadding padding, CTokenWPKI* token) {
  return new (std::nothrow) CEngineWPKIRSA(session, type, padding, token);
}
