// Pieces the token-helper files share: a session closed on every path, one
// search, the slots with a token, one attribute read, Base64-or-DER input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/pkcs11/pkcs11_api.h"

namespace helperpkcs11 {

inline constexpr size_t kHelperMaxSlots = 100;

// A session of the wrapper's module, closed when the object goes unless it
// was released to a caller.
class CSession {
 public:
  CSession() = default;
  ~CSession();
  CSession(const CSession&) = delete;
  CSession& operator=(const CSession&) = delete;

  CK_RV Open(CK_SLOT_ID slot, bool readWrite);
  void Adopt(CK_SESSION_HANDLE handle);
  CK_SESSION_HANDLE Release();
  void Close();
  CK_SESSION_HANDLE get() const { return handle_; }

 private:
  CK_SESSION_HANDLE handle_ = CK_INVALID_HANDLE;
};

// Up to max objects of the template; the search is ended again.
size_t FindObjects(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes, CK_ULONG count,
                   CK_OBJECT_HANDLE* found, size_t max);
// Exactly one object of the template, or CK_INVALID_HANDLE.
CK_OBJECT_HANDLE FindOne(CK_SESSION_HANDLE session, CK_ATTRIBUTE* attributes, CK_ULONG count);
// The slots with a token, at most 100, in list order.
bool TokenSlots(std::vector<CK_SLOT_ID>* slots);
// The attribute's value when it has at most max bytes.
bool ReadAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                   std::vector<uint8_t>* value, size_t max);
// DER as it is, or decoded Base64 when the data begins with 'M'.
bool DecodeInput(const uint8_t* data, size_t length, std::vector<uint8_t>* out);

}  // namespace helperpkcs11
