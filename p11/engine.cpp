/*
 * Starts, guards and ends one cryptographic operation for a session, leaving the cryptography
 * itself to derived engines. Init claims the engine by setting operation_, then reads the key's
 * attributes through the session to see whether the key allows the use. Derived engines can then
 * call Running to confirm the operation, OutputFits to negotiate output size and EndUnless to
 * decide whether the operation survives a result. operation_ is the state these share: any value
 * but kNone means busy.
 */
#include "p11/engine.h"

#include "common/base/trace.h"
#include "p11/attributes.h"
#include "p11/session.h"

namespace {

// The attribute a key must have TRUE for the operation; false when the
// operation asks none.
bool UsageAttribute(EngineOperation operation, CK_ATTRIBUTE_TYPE* type) {
  switch (operation) {
    case EngineOperation::kEncrypt:
      *type = CKA_ENCRYPT;
      return true;
    case EngineOperation::kDecrypt:
      *type = CKA_DECRYPT;
      return true;
    case EngineOperation::kSign:
      *type = CKA_SIGN;
      return true;
    case EngineOperation::kSignRecover:
      *type = CKA_SIGN_RECOVER;
      return true;
    case EngineOperation::kVerify:
      *type = CKA_VERIFY;
      return true;
    case EngineOperation::kVerifyRecover:
      *type = CKA_VERIFY_RECOVER;
      return true;
    case EngineOperation::kWrap:
      *type = CKA_WRAP;
      return true;
    case EngineOperation::kUnwrap:
      *type = CKA_UNWRAP;
      return true;
    default:
      // Digest and generate land here, and *type is left untouched, so callers must look at the
      // result before using it.
      return false;
  }
}

}  // namespace

// A null session is accepted: Init without a key still succeeds, while anything that has to read a
// key returns CKR_SESSION_CLOSED.
CEngine::CEngine(CSession* session, CK_MECHANISM_TYPE type) : type_(type), session_(session) {}

CK_RV CEngine::Init(EngineOperation operation, const CK_MECHANISM*, CK_OBJECT_HANDLE key) {
  if (operation_ != EngineOperation::kNone) {
    Trace("Engine - Operation active");
    return CKR_OPERATION_ACTIVE;
  }
  operation_ = operation;
  // Keyless operations, such as a plain digest, stop here and need no session.
  if (key == 0) return CKR_OK;
  key_ = key;
  if (session_ == nullptr) {
    Trace("Engine - Session object missing");
    return CKR_SESSION_CLOSED;
  }
  CK_ATTRIBUTE_TYPE usage = 0;
  const bool needsUsage = UsageAttribute(operation, &usage);
  CAttributes list;
  // Entries with a null value only name the types to fetch; the read below fills them in.
  // CKA_TOKEN is requested even when no usage attribute applies, because keyIsToken_ is taken from
  // it.
  CK_RV rv = list.SetValue(CKA_TOKEN, nullptr, 0);
  if (rv == CKR_OK && needsUsage) rv = list.SetValue(usage, nullptr, 0);
  if (rv != CKR_OK) return rv;
  rv = session_->GetObjectAttributes(key, list, true);
  CK_BBOOL allowed = CK_FALSE;
  if (rv == CKR_OK) rv = list.GetBool(CKA_TOKEN, &keyIsToken_);
  if (rv == CKR_OK && needsUsage) rv = list.GetBool(usage, &allowed);
  if (rv != CKR_OK) {
    Trace("Engine - Failed to get key attributes");
    // A key that lacks the usage attribute altogether is the wrong kind of key for the operation;
    // other read failures are reported as a bad handle. An attribute that is present but false is
    // handled separately below.
    return rv == CKR_ATTRIBUTE_TYPE_INVALID ? CKR_KEY_TYPE_INCONSISTENT : CKR_KEY_HANDLE_INVALID;
  }
  if (needsUsage && allowed != CK_TRUE) {
    Trace("Engine - Key function (0x%lx) not permitted", usage);
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
  }
  return CKR_OK;
}

CK_RV CEngine::Reset() {
  operation_ = EngineOperation::kNone;
  return CKR_OK;
}

bool CEngine::IsActive() { return operation_ != EngineOperation::kNone; }

CK_MECHANISM_TYPE CEngine::GetMechanismType() { return type_; }

bool CEngine::OutputFits(CBuffer& out, size_t needed) {
  // With needed = 32, a 16-byte buffer gets its length set to 32 and false is returned, as does a
  // size query; a 32-byte or larger buffer passes with its length unchanged.
  if (!out.IsSizeQuery() && out.GetLength() >= needed) return true;
  (void)out.SetLength(needed);
  return false;
}

bool CEngine::Running(EngineOperation operation, const char* prefix) const {
  // The match is exact: an engine started for kSign refuses kVerify just as an idle one does.
  if (operation_ == operation) return true;
  Trace("%s - Operation not initialized", prefix);
  return false;
}

CK_RV CEngine::ReadAttributes(CK_OBJECT_HANDLE handle, CAttributes& list) {
  if (session_ == nullptr) return CKR_SESSION_CLOSED;
  const CK_RV rv = session_->GetObjectAttributes(handle, list, true);
  // The session speaks of objects, but callers here deal in keys, so the handle error is renamed;
  // other results pass through unchanged.
  return rv == CKR_OBJECT_HANDLE_INVALID ? CKR_KEY_HANDLE_INVALID : rv;
}

CK_RV CEngine::ReadWrappableValue(CK_OBJECT_HANDLE key, CBuffer& value) {
  CAttributes read;
  CK_RV rv = read.SetValue(CKA_VALUE, nullptr, 0);
  if (rv == CKR_OK) rv = read.SetValue(CKA_CLASS, nullptr, 0);
  if (rv == CKR_OK) rv = read.SetValue(CKA_EXTRACTABLE, nullptr, 0);
  if (rv == CKR_OK) rv = ReadAttributes(key, read);
  CK_BBOOL extractable = CK_FALSE;
  CK_ULONG objectClass = 0;
  const CK_ULONG length = read.GetValueLength(CKA_VALUE);
  if (rv == CKR_OK) rv = read.GetBool(CKA_EXTRACTABLE, &extractable);
  // PKCS#11 reports a value it will not reveal with the length CK_UNAVAILABLE_INFORMATION, the
  // largest CK_ULONG, so it must be rejected before it reaches value.Set as a byte count.
  if (rv != CKR_OK || extractable != CK_TRUE || length == 0 || length == CK_UNAVAILABLE_INFORMATION) {
    Trace("Engine Secret - Failed to get key value or key not extractable");
    return CKR_KEY_NOT_WRAPPABLE;
  }
  if (read.GetULong(CKA_CLASS, &objectClass) != CKR_OK || objectClass != CKO_SECRET_KEY) {
    Trace("Engine Secret - Only wrapping of secret keys supported");
    return CKR_KEY_NOT_WRAPPABLE;
  }
  return value.Set(read.GetValuePointer(CKA_VALUE), length);
}

CK_RV CEngine::EndUnless(CK_RV rv, bool keepOnSuccess) {
  // CKR_BUFFER_TOO_SMALL keeps the operation so that the caller can retry with a larger buffer.
  // Otherwise an update passing keepOnSuccess = true stays active on CKR_OK, a final call passing
  // false ends, and any other error ends the operation either way.
  if (rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && keepOnSuccess)) return rv;
  operation_ = EngineOperation::kNone;
  return rv;
}

CK_RV CEngine::GetOperationState(CBuffer&) {
  Trace("Engine - Get operation state not supported");
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CEngine::SetOperationState(CBuffer&, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE) {
  Trace("Engine - Set operation state not supported");
  return CKR_FUNCTION_NOT_SUPPORTED;
}

namespace {

CK_RV NotPermitted(const char* what) {
  Trace("Engine - %s not permitted", what);
  return CKR_KEY_FUNCTION_NOT_PERMITTED;
}

}  // namespace

// Defaults for operations a derived engine does not override: each refuses without touching its
// arguments or operation_.
CK_RV CEngine::Encrypt(CBuffer&, CBuffer&) { return NotPermitted("Encrypt"); }
CK_RV CEngine::EncryptUpdate(CBuffer&, CBuffer&) { return NotPermitted("Encrypt update"); }
CK_RV CEngine::EncryptFinal(CBuffer&) { return NotPermitted("Encrypt final"); }
CK_RV CEngine::Decrypt(CBuffer&, CBuffer&) { return NotPermitted("Decrypt"); }
CK_RV CEngine::DecryptUpdate(CBuffer&, CBuffer&) { return NotPermitted("Decrypt update"); }
CK_RV CEngine::DecryptFinal(CBuffer&) { return NotPermitted("Decrypt final"); }
CK_RV CEngine::Digest(CBuffer&, CBuffer&) { return NotPermitted("Digest"); }
CK_RV CEngine::DigestUpdate(CBuffer&) { return NotPermitted("Digest update"); }
CK_RV CEngine::DigestKey(CK_OBJECT_HANDLE) { return NotPermitted("Digest key"); }
CK_RV CEngine::DigestFinal(CBuffer&) { return NotPermitted("Digest final"); }
CK_RV CEngine::Sign(CBuffer&, CBuffer&) { return NotPermitted("Sign"); }
CK_RV CEngine::SignRecover(CBuffer&, CBuffer&) { return NotPermitted("Sign recover"); }
CK_RV CEngine::Verify(CBuffer&, CBuffer&) { return NotPermitted("Verify"); }
CK_RV CEngine::VerifyRecover(CBuffer&, CBuffer&) { return NotPermitted("Verify recover"); }
CK_RV CEngine::GenerateKey(CAttributes&, CK_OBJECT_HANDLE*) { return NotPermitted("Generate key"); }
CK_RV CEngine::GenerateKeyPair(CAttributes&, CAttributes&, CK_OBJECT_HANDLE*, CK_OBJECT_HANDLE*) {
  return NotPermitted("Generate key pair");
}
CK_RV CEngine::WrapKey(CK_OBJECT_HANDLE, CBuffer&) { return NotPermitted("Wrap key"); }
CK_RV CEngine::UnwrapKey(CBuffer&, CAttributes&, CK_OBJECT_HANDLE*) { return NotPermitted("Unwrap key"); }
