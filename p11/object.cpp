/*
 * Builds PKCS #11 objects as attribute lists, either from a caller's template or from stored
 * binary records. A template is laid over a table of defaults chosen by class and type, then
 * values that follow from others are added and the result is validated. Stored records bring their
 * own flags and skip the defaults. The access word among the attributes decides who may read or
 * change an object, and RSA keys keep prepared contexts that are rebuilt when the key values
 * change.
 */
#include "p11/object.h"

#include <cstring>
#include <new>

#include "common/base/trace.h"
#include "common/der/der_certificate.h"
#include "p11/names.h"

namespace {

// Named objects and not literals, because the table rows store their addresses.
constexpr CK_BBOOL kTrue = CK_TRUE;
constexpr CK_BBOOL kFalse = CK_FALSE;

// As a row's length this marks an attribute that has no value yet, unlike the length 0 of Empty,
// which is a value that is present and empty.
constexpr CK_ULONG kRequired = kAttrUnavailable;
constexpr CK_ULONG kFixedPublic = kAttrPublic | kAttrFixed;
constexpr CK_ULONG kFixedSensitive = kAttrSensitive | kAttrFixed;

constexpr AttributeEntry Required(CK_ATTRIBUTE_TYPE type, CK_ULONG flags) {
  return {type, flags, nullptr, kRequired};
}
constexpr AttributeEntry Empty(CK_ATTRIBUTE_TYPE type, CK_ULONG flags) { return {type, flags, nullptr, 0}; }
constexpr AttributeEntry True(CK_ATTRIBUTE_TYPE type, CK_ULONG flags) { return {type, flags, &kTrue, 1}; }
constexpr AttributeEntry False(CK_ATTRIBUTE_TYPE type, CK_ULONG flags) { return {type, flags, &kFalse, 1}; }

// Macros, since one array cannot be spliced into another's initializer. The sets nest: 9 common
// rows, 6 more for keys make 15, and 11 more for secret keys make 26.
#define VRN_COMMON_ROWS                                                                                      \
  Required(CKA_CLASS, kFixedPublic), False(CKA_TOKEN, kFixedPublic), False(CKA_PRIVATE, kFixedPublic),       \
      True(CKA_MODIFIABLE, kFixedPublic), Empty(CKA_LABEL, kAttrPublic), Empty(CKA_X_CARD_REF, kAttrPublic), \
      Empty(CKA_X_CARD_INDEX, kAttrPublic), Empty(CKA_X_ACCESS, kAttrPublic),                                \
      Empty(CKA_X_POSITION, kFixedPublic)

#define VRN_KEY_ROWS                                                                                        \
  VRN_COMMON_ROWS, Required(CKA_KEY_TYPE, kFixedPublic), Empty(CKA_ID, kAttrPublic),                        \
      Empty(CKA_START_DATE, kAttrPublic), Empty(CKA_END_DATE, kAttrPublic), False(CKA_DERIVE, kAttrPublic), \
      False(CKA_LOCAL, kFixedPublic)

#define VRN_SECRET_ROWS                                                                               \
  VRN_KEY_ROWS, False(CKA_SENSITIVE, kAttrPublic), True(CKA_ENCRYPT, kAttrPublic),                    \
      True(CKA_DECRYPT, kAttrPublic), True(CKA_SIGN, kAttrPublic), True(CKA_VERIFY, kAttrPublic),     \
      True(CKA_WRAP, kAttrPublic), True(CKA_UNWRAP, kAttrPublic), True(CKA_EXTRACTABLE, kAttrPublic), \
      False(CKA_ALWAYS_SENSITIVE, kFixedPublic), False(CKA_NEVER_EXTRACTABLE, kFixedPublic),          \
      Required(CKA_VALUE, kFixedSensitive)

constexpr AttributeEntry kDataTable[] = {
    VRN_COMMON_ROWS, Empty(CKA_X_DATA_REF, kFixedPublic), Empty(CKA_OBJECT_ID, kFixedPublic),
    Empty(CKA_APPLICATION, kAttrPublic), Empty(CKA_VALUE, kAttrSensitive)};

// Subject, issuer and serial number start empty; AddCertificateValues reads them from the
// certificate when the template leaves them out.
constexpr AttributeEntry kCertificateTable[] = {VRN_COMMON_ROWS,
                                                Required(CKA_CERTIFICATE_TYPE, kFixedPublic),
                                                False(CKA_TRUSTED, kFixedPublic),
                                                Empty(CKA_SUBJECT, kFixedPublic),
                                                Empty(CKA_ID, kAttrPublic),
                                                Empty(CKA_ISSUER, kAttrPublic),
                                                Empty(CKA_SERIAL_NUMBER, kAttrPublic),
                                                Required(CKA_VALUE, kFixedPublic)};

// CKA_MODULUS_BITS has no default, but a template may omit it, as AddDependentValues works it out
// from the modulus.
constexpr AttributeEntry kRsaPublicTable[] = {VRN_KEY_ROWS,
                                              Empty(CKA_SUBJECT, kAttrPublic),
                                              True(CKA_ENCRYPT, kAttrPublic),
                                              True(CKA_VERIFY, kAttrPublic),
                                              True(CKA_VERIFY_RECOVER, kAttrPublic),
                                              True(CKA_WRAP, kAttrPublic),
                                              False(CKA_TRUSTED, kFixedPublic),
                                              Required(CKA_MODULUS, kFixedPublic),
                                              Required(CKA_MODULUS_BITS, kFixedPublic),
                                              Required(CKA_PUBLIC_EXPONENT, kFixedPublic)};

constexpr AttributeEntry kRsaPrivateTable[] = {VRN_KEY_ROWS,
                                               Empty(CKA_SUBJECT, kAttrPublic),
                                               False(CKA_SENSITIVE, kAttrPublic),
                                               True(CKA_EXTRACTABLE, kAttrPublic),
                                               False(CKA_ALWAYS_SENSITIVE, kFixedPublic),
                                               False(CKA_NEVER_EXTRACTABLE, kFixedPublic),
                                               True(CKA_DECRYPT, kAttrPublic),
                                               True(CKA_SIGN, kAttrPublic),
                                               True(CKA_SIGN_RECOVER, kAttrPublic),
                                               True(CKA_UNWRAP, kAttrPublic),
                                               Required(CKA_MODULUS, kFixedPublic),
                                               Required(CKA_PUBLIC_EXPONENT, kFixedPublic),
                                               Required(CKA_PRIVATE_EXPONENT, kFixedSensitive),
                                               Required(CKA_PRIME_1, kFixedSensitive),
                                               Required(CKA_PRIME_2, kFixedSensitive),
                                               Required(CKA_EXPONENT_1, kFixedSensitive),
                                               Required(CKA_EXPONENT_2, kFixedSensitive),
                                               Required(CKA_COEFFICIENT, kFixedSensitive)};

// Only key types of variable length have CKA_VALUE_LEN. AddDependentValues names the same three
// types, so a new one must be added there and in kTables.
constexpr AttributeEntry kSecretLengthTable[] = {VRN_SECRET_ROWS, Required(CKA_VALUE_LEN, kFixedPublic)};
constexpr AttributeEntry kSecretDesTable[] = {VRN_SECRET_ROWS};

#undef VRN_SECRET_ROWS
#undef VRN_KEY_ROWS
#undef VRN_COMMON_ROWS

struct DefaultTable {
  CK_OBJECT_CLASS objectClass;
  CK_ULONG type;  // certificate or key type; ignored for data objects
  const AttributeEntry* rows;
  size_t count;
};

// N is deduced from the array, so the stored count cannot differ from the rows.
template <size_t N>
constexpr DefaultTable Table(CK_OBJECT_CLASS objectClass, CK_ULONG type, const AttributeEntry (&rows)[N]) {
  return {objectClass, type, rows, N};
}

// A pair of class and type that is not listed here cannot be created: LoadDefaults rejects, for
// example, a CKK_AES secret key.
constexpr DefaultTable kTables[] = {
    Table(CKO_DATA, 0, kDataTable),
    Table(CKO_CERTIFICATE, CKC_X_509, kCertificateTable),
    Table(CKO_PUBLIC_KEY, CKK_RSA, kRsaPublicTable),
    Table(CKO_PRIVATE_KEY, CKK_RSA, kRsaPrivateTable),
    Table(CKO_SECRET_KEY, CKK_GENERIC_SECRET, kSecretLengthTable),
    Table(CKO_SECRET_KEY, CKK_RC2, kSecretLengthTable),
    Table(CKO_SECRET_KEY, CKK_RC4, kSecretLengthTable),
    Table(CKO_SECRET_KEY, CKK_DES, kSecretDesTable),
    Table(CKO_SECRET_KEY, CKK_DES3, kSecretDesTable),
};

// Catches a row lost or added by accident in the nested macros; a deliberate change must adjust
// the number too.
static_assert(std::size(kDataTable) == 13 && std::size(kCertificateTable) == 16 &&
              std::size(kRsaPublicTable) == 24 && std::size(kRsaPrivateTable) == 32 &&
              std::size(kSecretLengthTable) == 27 && std::size(kSecretDesTable) == 26);

CK_ULONG ReadBigEndian32(const unsigned char* p) {
  // Widened before the shift, because a byte of 0x80 or more shifted by 24 would not fit the int
  // it is promoted to.
  return (static_cast<CK_ULONG>(p[0]) << 24) | (static_cast<CK_ULONG>(p[1]) << 16) |
         (static_cast<CK_ULONG>(p[2]) << 8) | p[3];
}

// A stored number: big-endian when it is below 65536 and written that way
// (00 00 xx xx), little-endian otherwise, as files of both writers exist.
CK_ULONG ReadStoredNumber(const unsigned char* p) {
  // 00 00 04 00 reads as 1024 here, while 03 00 00 00 falls through and reads as 3. Four zero
  // bytes give 0 either way.
  if (p[0] == 0 && p[1] == 0 && (p[2] != 0 || p[3] != 0)) return ReadBigEndian32(p);
  return static_cast<CK_ULONG>(p[0]) | (static_cast<CK_ULONG>(p[1]) << 8) |
         (static_cast<CK_ULONG>(p[2]) << 16) | (static_cast<CK_ULONG>(p[3]) << 24);
}

}  // namespace

// The rows returned are static and need no freeing. Without a match the result is null and *rows
// is 0.
const AttributeEntry* ObjectDefaultTable(CK_OBJECT_CLASS objectClass, CK_ULONG type, size_t* rows) {
  for (const DefaultTable& table : kTables) {
    if (table.objectClass == objectClass && (objectClass == CKO_DATA || table.type == type)) {
      if (rows != nullptr) *rows = table.count;
      return table.rows;
    }
  }
  if (rows != nullptr) *rows = 0;
  return nullptr;
}

CK_RV CObject::LoadDefaults(CK_OBJECT_CLASS objectClass, CK_ULONG type) {
  size_t rows = 0;
  const AttributeEntry* table = ObjectDefaultTable(objectClass, type, &rows);
  if (table == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
  return LoadTable(table, rows);
}

namespace {

// An empty value names no class or type: it would read as 0.
bool GetIdentity(const CAttributes& attributes, CK_ATTRIBUTE_TYPE type, CK_ULONG* value) {
  return attributes.GetValueLength(type) == sizeof(CK_ULONG) && attributes.GetULong(type, value) == CKR_OK;
}

}  // namespace

// A failure can leave the object with defaults and part of the template, so the caller must
// discard it then. AddDependentValues takes lock_ again, so the lock must allow the same thread in
// twice.
CK_RV CObject::CreateFromTemplate(const CAttributes& attributes, ObjectOrigin origin) {
  CCriticalGuard guard(lock_);
  CK_ULONG objectClass = 0;
  if (!GetIdentity(attributes, CKA_CLASS, &objectClass)) {
    Trace("Object - CKA_CLASS not specified");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  // Stays 0 for data objects, whose table is found by class alone.
  CK_ULONG type = 0;
  if (objectClass == CKO_CERTIFICATE && !GetIdentity(attributes, CKA_CERTIFICATE_TYPE, &type)) {
    Trace("Object - CKA_CERTIFICATE_TYPE not specified");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  if ((objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY || objectClass == CKO_SECRET_KEY) &&
      !GetIdentity(attributes, CKA_KEY_TYPE, &type)) {
    Trace("Object - CKA_KEY_TYPE not specified");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  // Must come before the template is applied: the loop below accepts only attributes that the
  // defaults have put in the list.
  CK_RV rv = LoadDefaults(objectClass, type);
  if (rv != CKR_OK) {
    Trace("Object - Failed to add default values");
    return rv;
  }
  CK_ATTRIBUTE_TYPE attributeType = 0;
  const void* value = nullptr;
  CK_ULONG length = 0;
  CK_ULONG iterator = kAttrUnavailable;
  while (attributes.GetNext(&attributeType, nullptr, &value, &length, &iterator) == 0) {
    // A CKA_MODULUS in the template of a DES key ends here, because its table has no such row.
    if (!Has(attributeType)) {
      Trace("Object - Type %s not allowed", P11CkaName(attributeType).text);
      return CKR_ATTRIBUTE_TYPE_INVALID;
    }
    if (SetValue(attributeType, value, length) != CKR_OK) {
      Trace("Object - Bad value for %s", P11CkaName(attributeType).text);
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
  }
  (void)AddDependentValues(attributes, origin);
  // Checked only after the dependent values are in, since they fill rows that start without a
  // value, such as CKA_MODULUS_BITS.
  if (!Validate()) {
    Trace("Object - Object not valid");
    return CKR_TEMPLATE_INCOMPLETE;
  }
  return CKR_OK;
}

CK_RV CObject::AddDependentValues(const CAttributes& attributes, ObjectOrigin origin) {
  CCriticalGuard guard(lock_);
  if (origin == ObjectOrigin::kGenerated) {
    CK_BBOOL flag = CK_FALSE;
    // For a generated key the present state is its whole history: sensitive now means always
    // sensitive. GetBool fails for classes without the attribute, and nothing is set.
    if (!attributes.Has(CKA_ALWAYS_SENSITIVE) && GetBool(CKA_SENSITIVE, &flag) == CKR_OK) {
      (void)SetBool(CKA_ALWAYS_SENSITIVE, flag);
    }
    // The opposite of the present state: CKA_EXTRACTABLE false gives CKA_NEVER_EXTRACTABLE true.
    if (!attributes.Has(CKA_NEVER_EXTRACTABLE) && GetBool(CKA_EXTRACTABLE, &flag) == CKR_OK) {
      (void)SetBool(CKA_NEVER_EXTRACTABLE, flag == CK_TRUE ? CK_FALSE : CK_TRUE);
    }
  } else {
    // Values that came from outside were neither always sensitive nor never
    // extractable, whatever the caller claims.
    if (Has(CKA_ALWAYS_SENSITIVE)) (void)SetBool(CKA_ALWAYS_SENSITIVE, CK_FALSE);
    if (Has(CKA_NEVER_EXTRACTABLE)) (void)SetBool(CKA_NEVER_EXTRACTABLE, CK_FALSE);
  }
  CK_ULONG objectClass = 0;
  // Data and certificate objects have no key type, so this stays 0, which is also the value of
  // CKK_RSA. The conditions below therefore test the class as well.
  CK_ULONG keyType = 0;
  (void)GetULong(CKA_CLASS, &objectClass);
  (void)GetULong(CKA_KEY_TYPE, &keyType);
  // Replaces a CKA_VALUE_LEN from the template with the real length: a 16-byte value gives 16.
  if (objectClass == CKO_SECRET_KEY &&
      (keyType == CKK_GENERIC_SECRET || keyType == CKK_RC2 || keyType == CKK_RC4)) {
    (void)SetULong(CKA_VALUE_LEN, GetValueLength(CKA_VALUE));
  }
  // Counted in whole bytes, so a 256-byte modulus gives 2048, whatever the template said.
  if (objectClass == CKO_PUBLIC_KEY && keyType == CKK_RSA) {
    (void)SetULong(CKA_MODULUS_BITS, 8 * GetValueLength(CKA_MODULUS));
  }
  if (objectClass == CKO_CERTIFICATE) AddCertificateValues(attributes);
  return CKR_OK;
}

// Works from the template and not from the object, where Has would also be true for a row that
// came from the defaults.
void CObject::AddCertificateValues(const CAttributes& attributes) {
  const void* der = nullptr;
  CK_ULONG length = 0;
  if (attributes.GetValueRef(CKA_VALUE, &der, &length) != CKR_OK || der == nullptr) return;
  CDerCertificate certificate;
  // A value that does not decode is no error here: the object keeps it, and the other attributes
  // stay as they are.
  if (certificate.Decode(static_cast<const uint8_t*>(der), length) != kDerOk) return;
  const DerValue& subject = certificate.Subject();
  const DerValue& issuer = certificate.Issuer();
  const DerValue& serial = certificate.SerialNumber();
  if (!attributes.Has(CKA_SUBJECT)) (void)SetValue(CKA_SUBJECT, subject.data, subject.length);
  if (!attributes.Has(CKA_ISSUER)) (void)SetValue(CKA_ISSUER, issuer.data, issuer.length);
  // The serial number INTEGER as it stands (tag and length too), as PKCS #11
  // and the card and remote tokens give it.
  if (!attributes.Has(CKA_SERIAL_NUMBER) && serial.length > 0) {
    (void)SetValue(CKA_SERIAL_NUMBER, serial.data, serial.length);
  }
  // Only a label given as empty asks for the common name. A template without CKA_LABEL gets none,
  // and a label with text is kept.
  if (attributes.Has(CKA_LABEL) && attributes.GetValueLength(CKA_LABEL) == 0) {
    char commonName[128] = {};
    if (certificate.GetNameAttribute(kDerSubject, "2.5.4.3", commonName, sizeof(commonName)) == kDerOk) {
      (void)SetValue(CKA_LABEL, commonName, std::strlen(commonName));
    }
  }
}

// Each record is a 12-byte header of type, flags and length, all big-endian, followed by the
// value. A first record with a 4-byte value thus puts the second at offset 16. Bytes after the
// last counted record are ignored.
CK_RV CObject::LoadRecords(CK_ULONG count, const unsigned char* records, size_t size) {
  if (count > 0 && records == nullptr) return CKR_ARGUMENTS_BAD;
  CCriticalGuard guard(lock_);
  size_t at = 0;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_RV rv = CKR_OK;
    // at never exceeds size, so the subtraction cannot wrap.
    if (size - at < 12) {
      rv = CKR_DEVICE_ERROR;
    } else {
      const CK_ULONG type = ReadBigEndian32(records + at);
      const CK_ULONG flags = ReadBigEndian32(records + at + 4);
      const CK_ULONG length = ReadBigEndian32(records + at + 8);
      at += 12;
      // Compared with what remains, because at + length could overflow for a huge stored length.
      if (length > size - at) {
        rv = CKR_DEVICE_ERROR;
      } else if (AttributeFixedLength(type) == sizeof(CK_ULONG) && length == 4) {
        // Stored numbers have 4 bytes, while CK_ULONG may have 8 and another byte order, so they
        // are converted rather than passed on as raw bytes.
        const CK_ULONG number = ReadStoredNumber(records + at);
        rv = AddEntry(AttributeEntry{type, flags, &number, sizeof(number)});
      } else {
        rv = AddEntry(AttributeEntry{type, flags, length == 0 ? nullptr : records + at, length});
      }
      at += length;
    }
    // Records added before the bad one stay in the object, so after an error it is only partly
    // loaded.
    if (rv != CKR_OK) {
      Trace("Object - Failed to set attribute");
      return rv;
    }
  }
  return CKR_OK;
}

// A missing access word counts as 0, which grants nothing by itself; the callers' rules for
// special masks still apply.
CK_ULONG CObject::AccessWord() const {
  CK_ULONG access = 0;
  if (GetULong(CKA_X_ACCESS, &access) != CKR_OK) return 0;
  return access;
}

// The low byte of the access word names the PINs that may read, its bit 0x80 admits every mask,
// and 0x10000 also demands a login. With 0x10002, mask 0x02 reads after login and not before, and
// mask 0x04 is refused even then. The masks 0 and 0xFF skip the PIN test but not the login test.
bool CObject::MayRead(unsigned char pinMask, bool loggedIn) const {
  const CK_ULONG access = AccessWord();
  const bool pinAllows =
      (pinMask & (access & 0xFF)) != 0 || (access & 0x80) != 0 || pinMask == 0xFF || pinMask == 0;
  return pinAllows && (loggedIn || (access & 0x10000) == 0);
}

bool CObject::MayModify(unsigned char pinMask, bool) const {
  const CK_ULONG access = AccessWord();
  // Here 0x80 is tested in the caller's mask, not in the access word as in MayRead. Such a mask,
  // 0xFF included, may modify whatever the object says; for others nothing is allowed without
  // 0x20000.
  if ((pinMask & 0x80) != 0) return true;
  return ((pinMask & (access & 0xFF)) != 0 || (access & 0x0E) != 0) && (access & 0x20000) != 0;
}

// Returns the cached contexts while they fit the key and makes new ones otherwise. The result is
// null when memory runs out, so callers must be able to go on without it.
std::shared_ptr<const CRsaKeyContexts> CObject::RsaContexts() const {
  // Held to the end, because values points into the attribute list, which must not change while
  // the contexts are compared or made.
  CCriticalGuard guard(lock_);
  // Borrowed from the list, never freed here.
  RsaKeyAttributes values;
  RsaKeyInit(&values);
  // These three stand for the whole key in the comparison. A public key has no primes, so their
  // slots stay as RsaKeyInit left them.
  for (RsaKeyValueIndex i : {kRsaModulus, kRsaPrime1, kRsaPrime2}) {
    const void* value = nullptr;
    CK_ULONG length = 0;
    if (GetValueRef(values.type[i], &value, &length) == CKR_OK && value != nullptr)
      values.value[i] = {static_cast<unsigned char*>(const_cast<void*>(value)), length};
  }
  // Compared on each call, so replacing a key value needs no separate step to drop the cache.
  if (rsaContexts_ != nullptr && rsaContexts_->Match(&values)) return rsaContexts_;
  // Operations still holding the old contexts keep them until they end.
  rsaContexts_.reset();
  // Two allocations can fail here: new gives null for the contexts, while reset throws if it
  // cannot get its own control block.
  if (auto* made = new (std::nothrow) CRsaKeyContexts(&values)) {
    try {
      rsaContexts_.reset(made);
    } catch (const std::bad_alloc&) {
      // reset deleted the contexts: the operations make their own.
    }
  }
  return rsaContexts_;
}
