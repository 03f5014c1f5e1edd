// An object built from a caller's template: a class default table, the
// template's values, the values that follow from them, and the checks that
// make it complete and consistent.
#pragma once
#include <cstddef>
#include <memory>

#include "common/crypto/rsa.h"
#include "common/pkcs11/pkcs11_api.h"
#include "p11/attributes.h"

// Where a key's values came from: made by the token (generated) or handed
// in (created, unwrapped, imported). Only a generated key can have been
// always sensitive or never extractable.
enum class ObjectOrigin { kCreated, kGenerated };

// The class default table for a class and its certificate or key type, or
// null with rows 0 when the combination has none.
const AttributeEntry* ObjectDefaultTable(CK_OBJECT_CLASS objectClass, CK_ULONG type, size_t* rows);

class CObject : public CAttributes {
 public:
  CK_RV CreateFromTemplate(const CAttributes& attributes, ObjectOrigin origin = ObjectOrigin::kCreated);
  CK_RV LoadDefaults(CK_OBJECT_CLASS objectClass, CK_ULONG type);
  CK_RV AddDependentValues(const CAttributes& attributes, ObjectOrigin origin = ObjectOrigin::kCreated);
  // Records of a token file: 4-byte big-endian type, flags and length, then
  // the value. Numbers are 4 bytes there and sizeof(CK_ULONG) here.
  CK_RV LoadRecords(CK_ULONG count, const unsigned char* records, size_t size);
  bool MayRead(unsigned char pinMask, bool loggedIn) const;
  bool MayModify(unsigned char pinMask, bool unused) const;
  // The Montgomery contexts of an RSA key's values as they are now: made at
  // the first call and again once the values differ, shared meanwhile by
  // every operation on the key. Null when out of memory.
  std::shared_ptr<const CRsaKeyContexts> RsaContexts() const;

 private:
  CK_ULONG AccessWord() const;
  void AddCertificateValues(const CAttributes& attributes);

  mutable std::shared_ptr<const CRsaKeyContexts> rsaContexts_;  // under lock_
};
