/*
 * Computes MD5 and SHA-1 digests, in one call or piece by piece, and saves or restores a digest
 * that is under way. Init or SetOperationState makes the operation active; Digest, or DigestUpdate
 * and DigestKey followed by DigestFinal, then feed and close the one hash context. type_ decides
 * which member of the context_ union is in use, so code that touches the context has to branch on
 * it. A too short output leaves the operation active, while a hash failure or a finished digest
 * sets operation_ to kNone.
 */
#include "p11/engine_digest.h"

#include <cstring>

#include "common/base/trace.h"
#include "p11/attributes.h"

namespace {

void PutWord(unsigned char* at, uint32_t value) {
  // Shifts by 0, 8, 16 and 24 bits put the low byte first on any host: 0x01020304 is stored as 04
  // 03 02 01.
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t GetWord(const unsigned char* at) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
         static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// The saved context: the chaining words, the byte count and the 64-byte
// block buffer, words little-endian; MD5's four words leave 4 zero bytes
// before the buffer's end at 88. Then the mechanism type.
constexpr size_t kCountAt = 20;
constexpr size_t kBufferAt = 24;
constexpr size_t kTypeAt = 88;
// 24 + 64 = 88, so the buffer ends where the type begins; the type's four bytes then end at 92,
// which has to stay equal to kStateLength.
static_assert(kBufferAt + 64 == kTypeAt);

}  // namespace

CEngineDigest::CEngineDigest(CSession* session, CK_MECHANISM_TYPE type) : CEngine(session, type) {
  info_ = {0, kMaximumKeyLength, CKF_DIGEST};
}

CEngineDigest::~CEngineDigest() { WipeBytes(&context_, sizeof(context_)); }

size_t CEngineDigest::DigestLength(CK_MECHANISM_TYPE type) {
  if (type == CKM_MD5) return kMd5DigestLength;
  if (type == CKM_SHA_1) return kSha1DigestLength;
  return 0;
}

bool CEngineDigest::Start() {
  if (type_ == CKM_MD5) {
    Md5Init(&context_.md5);
  } else if (type_ == CKM_SHA_1) {
    Sha1Init(&context_.sha1);
  } else {
    // The constructor takes any type; one without a hash here is stopped at this point, and Init
    // turns that into CKR_MECHANISM_INVALID.
    return false;
  }
  return true;
}

CK_RV CEngineDigest::Init(EngineOperation operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  CK_RV rv = CEngine::Init(operation, mechanism, key);
  if (rv != CKR_OK) {
    Trace("EngineDigest - Generic initialization failed");
    return rv;
  }
  if (operation != EngineOperation::kDigest) {
    Trace("EngineDigest - Operation not supported");
    return CKR_MECHANISM_INVALID;
  }
  // A key handle is refused like a parameter: a digest starts without a key, and key bytes come in
  // through DigestKey.
  if ((mechanism != nullptr && (mechanism->pParameter != nullptr || mechanism->ulParameterLen != 0)) ||
      key != 0) {
    Trace("EngineDigest - Digest operation has no parameters");
    return CKR_MECHANISM_PARAM_INVALID;
  }
  if (!Start()) {
    Trace("EngineDigest - HashInit failed");
    return CKR_MECHANISM_INVALID;
  }
  return CKR_OK;
}

bool CEngineDigest::RequireDigest() { return Running(EngineOperation::kDigest, "EngineDigest"); }

CK_RV CEngineDigest::Update(const unsigned char* data, size_t length) {
  const int failed =
      type_ == CKM_MD5 ? Md5Update(&context_.md5, data, length) : Sha1Update(&context_.sha1, data, length);
  if (failed == 0) return CKR_OK;
  Trace("EngineDigest - HashUpdate failed");
  operation_ = EngineOperation::kNone;
  return CKR_DATA_LEN_RANGE;
}

CK_RV CEngineDigest::Finish(CBuffer& out) {
  const size_t length = DigestLength(type_);
  // Sized for the longer SHA-1 digest; MD5 fills 16 of the 20 bytes, and only length bytes are
  // given out.
  unsigned char digest[kSha1DigestLength];
  const int failed = type_ == CKM_MD5 ? Md5Final(&context_.md5, digest) : Sha1Final(&context_.sha1, digest);
  operation_ = EngineOperation::kNone;
  if (failed != 0) {
    Trace("EngineDigest - HashFinal failed");
    return CKR_DATA_LEN_RANGE;
  }
  CK_RV rv = out.Set(digest, length);
  WipeBytes(digest, sizeof(digest));
  return rv;
}

CK_RV CEngineDigest::Digest(CBuffer& in, CBuffer& out) {
  if (!RequireDigest()) return CKR_OPERATION_NOT_INITIALIZED;
  // Checked before any input is hashed, so the caller can repeat the call with a larger buffer and
  // the same data without hashing it twice.
  if (!OutputFits(out, DigestLength(type_))) {
    Trace("EngineDigest - Digest buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  CK_RV rv = Update(in.GetData(), in.GetLength());
  if (rv != CKR_OK) return rv;
  return Finish(out);
}

CK_RV CEngineDigest::DigestUpdate(CBuffer& in) {
  if (!RequireDigest()) return CKR_OPERATION_NOT_INITIALIZED;
  return Update(in.GetData(), in.GetLength());
}

CK_RV CEngineDigest::DigestKey(CK_OBJECT_HANDLE key) {
  if (!RequireDigest()) return CKR_OPERATION_NOT_INITIALIZED;
  if (session_ == nullptr) {
    Trace("EngineDigest - Session object missing");
    operation_ = EngineOperation::kNone;
    return CKR_SESSION_CLOSED;
  }
  CAttributes list;
  CK_RV rv = list.SetValue(CKA_VALUE, nullptr, 0);
  if (rv != CKR_OK) {
    operation_ = EngineOperation::kNone;
    return CKR_HOST_MEMORY;
  }
  rv = ReadAttributes(key, list);
  const void* value = nullptr;
  CK_ULONG length = 0;
  if (rv == CKR_OK) rv = list.GetValueRef(CKA_VALUE, &value, &length);
  if (rv == CKR_OK && length > kMaximumKeyLength) rv = CKR_BUFFER_TOO_SMALL;
  if (rv != CKR_OK) {
    Trace("EngineDigest - Failed to get key value");
    operation_ = EngineOperation::kNone;
    // A bad handle keeps its own code; the rest, an overlong value included, becomes
    // CKR_KEY_INDIGESTIBLE, so that CKR_BUFFER_TOO_SMALL is not reported for a key.
    return rv == CKR_KEY_HANDLE_INVALID ? rv : CKR_KEY_INDIGESTIBLE;
  }
  return Update(static_cast<const unsigned char*>(value), length);
}

CK_RV CEngineDigest::DigestFinal(CBuffer& out) {
  if (!RequireDigest()) return CKR_OPERATION_NOT_INITIALIZED;
  if (!OutputFits(out, DigestLength(type_))) {
    Trace("EngineDigest - Digest buffer too small");
    return CKR_BUFFER_TOO_SMALL;
  }
  return Finish(out);
}

CK_RV CEngineDigest::GetOperationState(CBuffer& out) {
  if (!RequireDigest()) return CKR_OPERATION_NOT_INITIALIZED;
  if (!OutputFits(out, kStateLength)) {
    Trace("EngineDigest - Failed to get operation state, buffer too small (%d needed)",
          static_cast<int>(kStateLength));
    return CKR_BUFFER_TOO_SMALL;
  }
  // Starts as zeros because MD5 writes only bytes 0 to 15 of the chaining words; bytes 16 to 19
  // stay zero, as SetOperationState demands.
  unsigned char state[kStateLength] = {};
  const uint32_t* words = type_ == CKM_MD5 ? context_.md5.state : context_.sha1.state;
  const size_t wordCount = type_ == CKM_MD5 ? 4 : 5;
  for (size_t i = 0; i < wordCount; ++i) PutWord(state + 4 * i, words[i]);
  PutWord(state + kCountAt, type_ == CKM_MD5 ? context_.md5.count : context_.sha1.count);
  std::memcpy(state + kBufferAt, type_ == CKM_MD5 ? context_.md5.buffer : context_.sha1.buffer, 64);
  PutWord(state + kTypeAt, static_cast<uint32_t>(type_));
  CK_RV rv = out.Set(state, sizeof(state));
  WipeBytes(state, sizeof(state));
  return rv;
}

// The state comes from the caller: only a state of this mechanism is
// taken, and the block position always follows from the count, so no
// value in it can point outside the context.
CK_RV CEngineDigest::SetOperationState(CBuffer& state, CK_OBJECT_HANDLE encryptionKey,
                                       CK_OBJECT_HANDLE authenticationKey) {
  if (encryptionKey != 0 || authenticationKey != 0) {
    Trace("EngineDigest - Failed to set operation state, key not needed");
    return CKR_KEY_NOT_NEEDED;
  }
  const unsigned char* bytes = state.GetData();
  const bool md5 = type_ == CKM_MD5;
  // The length is tested first, so the type word at offset 88 is read only from a full 92-byte
  // state.
  bool valid = state.GetLength() == kStateLength && (md5 || type_ == CKM_SHA_1) &&
               GetWord(bytes + kTypeAt) == static_cast<uint32_t>(type_);
  if (valid && md5) valid = GetWord(bytes + 16) == 0;
  if (!valid) {
    Trace("EngineDigest - Failed to set operation state, invalid data");
    return CKR_SAVED_STATE_INVALID;
  }
  // Nothing has been written up to here, so a refused state leaves the current context as it was.
  uint32_t* words = md5 ? context_.md5.state : context_.sha1.state;
  for (size_t i = 0; i < (md5 ? 4u : 5u); ++i) words[i] = GetWord(bytes + 4 * i);
  (md5 ? context_.md5.count : context_.sha1.count) = GetWord(bytes + kCountAt);
  std::memcpy(md5 ? context_.md5.buffer : context_.sha1.buffer, bytes + kBufferAt, 64);
  // A restored state is active at once, without a call to Init.
  operation_ = EngineOperation::kDigest;
  return CKR_OK;
}
