// The three records behind the provider's handles (HCRYPTPROV, HCRYPTKEY,
// HCRYPTHASH): each handle is its record's address. A set of live records
// per kind stands behind the lookups, so a handle that is not live (never
// made, or already destroyed or released) is answered as a null one and
// never read; a record in use by a call stays until that call ends. A key
// or hash belongs to the context that made it: it answers only through
// that context and goes when the context is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/base/critical.h"
#include "common/capi/cryptoapi_types.h"
#include "common/capi/provider.h"
#include "common/crypto/md5.h"
#include "common/crypto/sha1.h"
#include "common/pkcs11/pkcs11_api.h"

using capi::ALG_ID;
using capi::DWORD;
using capi::HCRYPTHASH;
using capi::HCRYPTKEY;
using capi::HCRYPTPROV;
using capi::HWND;

// The slot value of a container enumeration before its first slot.
inline constexpr CK_SLOT_ID kCspNoSlot = 0xFFFFFFFF;

// A PIN kept in a context: its bytes are wiped whenever it goes.
class CCspPin {
 public:
  CCspPin() = default;
  ~CCspPin() { Clear(); }
  CCspPin(const CCspPin&) = delete;
  CCspPin& operator=(const CCspPin&) = delete;

  // False when no memory was left for the copy (nothing is kept then).
  bool Set(const char* pin);
  void Clear();
  // Null when none is kept.
  const char* get() const { return text_.get(); }

 private:
  std::unique_ptr<char[]> text_;
  size_t size_ = 0;
};

struct CspContext {
  CK_SESSION_HANDLE session = 0;
  CK_SLOT_ID slot = 0;  // 0: no slot (a verification context)
  std::optional<std::string> containerName;
  DWORD flags = 0;
  HWND parentWindow = 0;
  // Opened at the first parameter passed on to a Microsoft provider.
  std::unique_ptr<capi::CProviderContext> microsoftProvider;
  CK_SESSION_HANDLE enumerationSession = 0;
  CK_SLOT_ID enumerationSlot = kCspNoSlot;
  std::vector<uint8_t> certificate;
  bool operationRunning = false;
  // The session-key encryption running on the session: its cipher's block
  // (0: a stream cipher), whether it pads, and the bytes it took and gave
  // so far, from which a step's output size follows.
  struct {
    size_t block = 0;
    bool padded = false;
    uint64_t taken = 0;
    uint64_t given = 0;
  } encryption;
  // Plain text a decryption step gave beyond its input's length, handed out
  // first by the next step; finalPending: the final step's rest waits for
  // a buffer it fits.
  std::vector<uint8_t> heldPlainText;
  bool finalPending = false;
  CCspPin keyExchangePin;
  CCspPin signaturePin;
  // With [Csp] UseCritical on at creation: held by every call on the context.
  std::unique_ptr<CCritical> lock;
};

struct CspKey {
  std::weak_ptr<CspContext> owner;
  CK_OBJECT_HANDLE object = 0;
  uint8_t iv[8] = {};
  DWORD mode = 0;
  DWORD effectiveKeyLength = 0;
};

struct CspHash {
  std::weak_ptr<CspContext> owner;
  ALG_ID algorithm = 0;
  DWORD digesting = 0;
  std::vector<uint8_t> data;
  union {
    Md5Context md5;
    Sha1Context sha1;
  } state = {};
};

using CspContextRef = std::shared_ptr<CspContext>;
using CspKeyRef = std::shared_ptr<CspKey>;
using CspHashRef = std::shared_ptr<CspHash>;

// Null (NTE_FAIL for the caller) when no memory is left; the handle is
// written out at once.
CspContextRef CspNewContextHandle(HCRYPTPROV* handle, bool withLock);
// Makes the context no longer live, and its keys and hashes with it; it
// goes when the last call using it ends. Null is ignored.
void CspDeleteContextHandle(const CspContextRef& context);
// The live context with the handle, its lock taken, and a dead session on
// its slot replaced; null for null or a handle that is not live.
CspContextRef CspGetContextHandle(HCRYPTPROV handle);
void CspReleaseContextHandle(const CspContextRef& context);

// A new record of the owner's.
CspKeyRef CspNewKeyHandle(HCRYPTKEY* handle, const CspContextRef& owner);
void CspDeleteKeyHandle(const CspKeyRef& key);
// The live record, whichever context made it.
CspKeyRef CspGetKeyHandle(HCRYPTKEY handle);
// The live record when the context made it; null otherwise.
CspKeyRef CspGetKeyHandleOf(HCRYPTKEY handle, const CspContext& context);

CspHashRef CspNewHashHandle(HCRYPTHASH* handle, const CspContextRef& owner);
void CspDeleteHashHandle(const CspHashRef& hash);
CspHashRef CspGetHashHandle(HCRYPTHASH handle);
CspHashRef CspGetHashHandleOf(HCRYPTHASH handle, const CspContext& context);

// The number of live records of each kind (tests).
size_t CspLiveContexts();
size_t CspLiveKeys();
size_t CspLiveHashes();
