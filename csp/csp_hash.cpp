// Hashes: MD5, SHA-1 and the SSL3 combined value. Data is kept as it comes
// up to 65,536 bytes, so a signature over a short message can hand the
// message itself to the token; beyond that it is digested here.
#include "csp/csp_hash.h"

#include <cstring>
#include <new>

#include "common/base/encode.h"
#include "common/base/trace.h"
#include "csp/csp_exports.h"
#include "csp/csp_frame.h"

using namespace capi;

namespace {

// The format must match withLength: a text alone, or a text and an int. A value of 20 bytes gives
// 40 digits; the text has 41 places, one for the terminator, and is then cut back to 40.
void TraceValue(const char* format, const uint8_t* value, size_t length, bool withLength) {
  if (!TraceIsOn()) return;
  std::string text(length * 2 + 1, '\0');
  BytesToHex(value, length, text.data(), text.size());
  text.resize(length * 2);
  if (withLength) {
    Trace(format, text.c_str(), static_cast<int>(length));
  } else {
    Trace(format, text.c_str());
  }
}

// The size rules of a hash parameter: the caller's length changes only on
// a size query, or to the value size when HP_HASHVAL is written.
bool SizeFits(BYTE* data, DWORD* length, DWORD size) {
  // False has two meanings, which the callers tell apart by pbData: a size query, which succeeds,
  // and a buffer too small, which fails.
  if (data == nullptr) {
    *length = size;
    return false;
  }
  if (*length < size) {
    Trace("CSP - Buffer too small, %d bytes needed", static_cast<int>(size));
    CspSetLastError(ERROR_MORE_DATA);
    return false;
  }
  return true;
}

void WriteWord(BYTE* data, DWORD value) {
  // Lowest byte first whatever the host's order, and with no need for data to be aligned: 0x8004
  // becomes 04 80 00 00.
  for (int i = 0; i < 4; ++i) data[i] = static_cast<BYTE>(value >> (8 * i));
}

}  // namespace

// Also the test for a supported algorithm: on 0 CPCreateHash refuses to make the hash.
DWORD CspHashValueSize(ALG_ID algorithm) {
  switch (algorithm) {
    case CALG_MD5:
      return kMd5DigestLength;
    case CALG_SHA1:
      return kSha1DigestLength;
    case CALG_SSL3_SHAMD5:
      return kCspSsl3HashLength;
    default:
      return 0;
  }
}

// Whatever is not MD5 is taken as SHA-1, so an SSL3 combined hash must be turned away before this
// point, as CPHashData and CspHashValue do.
void CspHashStart(CspHash& hash) {
  if (hash.algorithm == CALG_MD5) {
    Md5Init(&hash.state.md5);
  } else {
    Sha1Init(&hash.state.sha1);
  }
}

void CspHashDigest(CspHash& hash, const uint8_t* data, size_t length) {
  if (hash.algorithm == CALG_MD5) {
    Md5Update(&hash.state.md5, data, length);
  } else {
    Sha1Update(&hash.state.sha1, data, length);
  }
}

// Turns kept data into a running digest. digesting 0 means data holds the message, 1 with data
// empty means a running digest, and 1 with data filled means a value set by CPSetHashParam.
void CspHashBeginDigesting(CspHash& hash) {
  CspHashStart(hash);
  CspHashDigest(hash, hash.data.data(), hash.data.size());
  // The swap gives the memory back, which clear() would not do. It has to follow the digesting of
  // those bytes.
  std::vector<uint8_t>().swap(hash.data);
  hash.digesting = 1;
}

// Works at each of the hash's stages; value needs room for CspHashValueSize() bytes. With consume
// the hash's own state is finished, so a running digest can take no more data afterwards. Without
// it a copy is finished and the hash can go on.
bool CspHashValue(CspHash& hash, bool consume, uint8_t* value) {
  const DWORD size = CspHashValueSize(hash.algorithm);
  // A value that was set. A running digest has data empty, and 0 does not match the 16 bytes of
  // MD5 or the 20 of SHA-1.
  if (hash.digesting != 0 && hash.data.size() == size) {
    std::memcpy(value, hash.data.data(), size);
    return true;
  }
  // An SSL3 combined hash has only the value set for it; there is nothing to compute one from.
  if (hash.algorithm != CALG_MD5 && hash.algorithm != CALG_SHA1) return false;
  CspHash copy;
  CspHash& target = consume ? hash : copy;
  // data is left out of the copy: the digest below reads it from hash itself, which spares copying
  // up to 65,536 bytes.
  if (!consume) {
    copy.algorithm = hash.algorithm;
    copy.state = hash.state;
  }
  if (hash.digesting == 0) {
    CspHashStart(target);
    CspHashDigest(target, hash.data.data(), hash.data.size());
  }
  if (hash.algorithm == CALG_MD5) {
    Md5Final(&target.state.md5, value);
  } else {
    Sha1Final(&target.state.sha1, value);
  }
  return true;
}

BOOL CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
  CCspCall call(CspFunction::kCreateHash);
  if (call.Context(hProv) == nullptr) return call.Result(false);
  if (CspHashValueSize(Algid) == 0) {
    Trace("CSP - Unsupported algorithm specified (0x%x)", Algid);
    return call.Result(call.Fail(NTE_BAD_ALGID));
  }
  // A key would ask for a keyed hash, and none of the supported algorithms is one.
  if (hKey != 0 || dwFlags != 0 || phHash == nullptr) {
    Trace("CSP - Invalid parameter");
    return call.Result(call.Fail(ERROR_INVALID_HANDLE));
  }
  CspHashRef hash = CspNewHashHandle(phHash, call.context());
  if (!hash) {
    Trace("CSP - Failed to create hash context");
    return call.Result(call.Fail(NTE_FAIL));
  }
  hash->algorithm = Algid;
  return call.Result(true);
}

BOOL CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
  CCspCall call(CspFunction::kHashData);
  CspHash* hash = nullptr;
  if (call.Context(hProv) == nullptr || (hash = call.Hash(hHash)) == nullptr) return call.Result(false);
  if (dwFlags != 0) return call.Result(call.RefuseFlags(dwFlags));
  if (hash->algorithm != CALG_MD5 && hash->algorithm != CALG_SHA1) {
    Trace("CSP - Only possible to digest value for MD5 or SHA1");
    return call.Result(call.Fail(NTE_FAIL));
  }
  // digesting alone does not tell: it is 1 for a running digest too, which may take more data.
  if (hash->digesting != 0 && !hash->data.empty()) {
    Trace("CSP - It is not possible to digest data after CPSetHashParam have been called");
    return call.Result(call.Fail(NTE_FAIL));
  }
  // A null pointer is accepted with length 0, which adds nothing.
  if (dwDataLen != 0 && pbData == nullptr) return call.Result(call.Fail(ERROR_INVALID_PARAMETER));
  if (hash->digesting == 0) {
    const size_t total = hash->data.size() + dwDataLen;
    // The limit itself still fits: 65,000 bytes kept and 536 more make 65,536 and stay a message.
    // With one byte more, the kept bytes are digested first and this call's after them, so the
    // message keeps its order.
    if (total <= kCspHashBufferLimit) {
      try {
        // If memory runs out, the bytes kept so far stay as they were and none of this call's are
        // added.
        hash->data.insert(hash->data.end(), pbData, pbData + dwDataLen);
      } catch (const std::bad_alloc&) {
        return call.Result(call.Fail(NTE_NO_MEMORY));
      }
      return call.Result(true);
    }
    CspHashBeginDigesting(*hash);
  }
  CspHashDigest(*hash, pbData, dwDataLen);
  return call.Result(true);
}

BOOL CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                    DWORD dwFlags) {
  CCspCall call(CspFunction::kGetHashParam);
  CspHash* hash = nullptr;
  if (call.Context(hProv) == nullptr || (hash = call.Hash(hHash)) == nullptr) return call.Result(false);
  if (dwFlags != 0) return call.Result(call.RefuseFlags(dwFlags));
  Trace("CSP - Hash parameter 0x%.8x requested", dwParam);
  if (pdwDataLen == nullptr) return call.Result(call.Fail(ERROR_INVALID_PARAMETER));
  const DWORD size = CspHashValueSize(hash->algorithm);
  switch (dwParam) {
    case HP_ALGID:
    case HP_HASHSIZE:
      if (!SizeFits(pbData, pdwDataLen, 4)) return call.Result(pbData == nullptr);
      WriteWord(pbData, dwParam == HP_ALGID ? hash->algorithm : size);
      return call.Result(true);
    case HP_HASHVAL: {
      // The size can be asked for even when an SSL3 combined hash has no value yet; only the value
      // itself is then refused.
      if (!SizeFits(pbData, pdwDataLen, size)) return call.Result(pbData == nullptr);
      uint8_t value[kCspSsl3HashLength];
      // Not consumed, so reading the value does not end a hash that still takes data: more may
      // follow, and the next value covers all of it.
      if (!CspHashValue(*hash, false, value)) {
        Trace("CSP - Only possible to get value for MD5 or SHA1 digest");
        return call.Result(call.Fail(NTE_FAIL));
      }
      *pdwDataLen = size;
      std::memcpy(pbData, value, size);
      TraceValue("CSP - Hash value: %s", value, size, false);
      return call.Result(true);
    }
    default:
      Trace("CSP - Unsupported hash parameter 0x%.8x", dwParam);
      return call.Result(call.Fail(NTE_BAD_TYPE));
  }
}

BOOL CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  CCspCall call(CspFunction::kSetHashParam);
  CspHash* hash = nullptr;
  if (call.Context(hProv) == nullptr || (hash = call.Hash(hHash)) == nullptr) return call.Result(false);
  if (dwFlags != 0) return call.Result(call.RefuseFlags(dwFlags));
  if (dwParam != HP_HASHVAL) {
    Trace("CSP - Only possible to set the value, HP_HASHVAL");
    return call.Result(call.Fail(NTE_BAD_TYPE));
  }
  if (pbData == nullptr) return call.Result(call.Fail(ERROR_INVALID_PARAMETER));
  // pbData comes without a length. The algorithm decides how much is read, 16 bytes for MD5 and 20
  // for SHA-1, and the caller must supply that many.
  const DWORD size = CspHashValueSize(hash->algorithm);
  hash->digesting = 1;
  try {
    std::vector<uint8_t> value(pbData, pbData + size);
    // Replaces whatever data held, be it a kept message or an earlier value, so setting a value
    // twice keeps the second.
    hash->data.swap(value);
  } catch (const std::bad_alloc&) {
    hash->data.clear();
    return call.Result(call.Fail(NTE_NO_MEMORY));
  }
  TraceValue("CSP - Hash value: %s (%d)", hash->data.data(), size, true);
  return call.Result(true);
}

BOOL CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) {
  CCspCall call(CspFunction::kDestroyHash);
  CspHash* hash = nullptr;
  if (call.Context(hProv) == nullptr || (hash = call.Hash(hHash)) == nullptr) return call.Result(false);
  // The call still holds a share, so the record lasts until this function ends, though its handle
  // is already dead.
  CspDeleteHashHandle(call.hash());
  return call.Result(true);
}

BOOL CPDuplicateHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD*, DWORD, HCRYPTHASH* phHash) {
  CCspCall call(CspFunction::kDuplicateHash);
  CspHash* hash = nullptr;
  if (call.Context(hProv) == nullptr || (hash = call.Hash(hHash)) == nullptr) return call.Result(false);
  if (phHash == nullptr) return call.Result(call.Fail(ERROR_INVALID_PARAMETER));
  // Kept local until the copy is complete, so a failure leaves *phHash untouched.
  HCRYPTHASH handle = 0;
  CspHashRef copy = CspNewHashHandle(&handle, call.context());
  if (!copy) {
    Trace("CSP - Failed to create new hash");
    return call.Result(call.Fail(NTE_FAIL));
  }
  try {
    copy->data = hash->data;
  } catch (const std::bad_alloc&) {
    // The new record is live already and must be taken out again, as its handle was not given to
    // the caller.
    CspDeleteHashHandle(copy);
    Trace("CSP - Failed to create new hash");
    return call.Result(call.Fail(NTE_FAIL));
  }
  copy->algorithm = hash->algorithm;
  copy->digesting = hash->digesting;
  // Carries over the digest as far as it has run, so the two hashes can take different data from
  // here on.
  copy->state = hash->state;
  *phHash = handle;
  return call.Result(true);
}
