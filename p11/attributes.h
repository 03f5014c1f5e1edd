// The module's one representation of a set of PKCS #11 attributes: caller
// templates, session and token objects, key values read by the engines.
#pragma once
#include <cstddef>
#include <vector>

#include "common/base/critical.h"
#include "common/pkcs11/pkcs11_api.h"
#include "p11/buffer.h"

// Row flags.
inline constexpr CK_ULONG kAttrSensitive = 0x1;  // given out only by objects readable in clear
inline constexpr CK_ULONG kAttrPublic = 0x2;
inline constexpr CK_ULONG kAttrFixed = 0x4;  // set when the object is created

// The length of a placeholder: a required value not given yet. Also the
// length answered for values that cannot be given out.
inline constexpr CK_ULONG kAttrUnavailable = CK_UNAVAILABLE_INFORMATION;

// A row of a list or of a class default table. A null value with length 0 is
// present and empty; a null value with kAttrUnavailable is a placeholder.
struct AttributeEntry {
  CK_ATTRIBUTE_TYPE type;
  CK_ULONG flags;
  const void* value;
  CK_ULONG length;
};

// The length a type must have at the API (0 = any). Number-valued types are
// sizeof(CK_ULONG) long, as every client sends them.
CK_ULONG AttributeFixedLength(CK_ATTRIBUTE_TYPE type);
bool AttributeTypeIsValid(CK_ATTRIBUTE_TYPE type);
// Values that may be secret and never reach a trace in clear.
bool AttributeMayBeSecret(CK_ATTRIBUTE_TYPE type);

// Writes a caller's template to the trace when tracing is on.
void TraceTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count);

class CAttributes {
 public:
  CAttributes() = default;
  ~CAttributes() = default;
  CAttributes(const CAttributes&) = delete;
  CAttributes& operator=(const CAttributes&) = delete;

  CK_RV Reset(size_t slots);
  CK_RV LoadTable(const AttributeEntry* table, size_t rows);
  // A caller's template; a type given twice is CKR_TEMPLATE_INCONSISTENT.
  CK_RV SetTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count);

  CK_RV SetValue(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length);
  CK_RV SetULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) { return SetValue(type, &value, sizeof(value)); }
  CK_RV SetBool(CK_ATTRIBUTE_TYPE type, CK_BBOOL value) { return SetValue(type, &value, sizeof(value)); }
  CK_RV SetBuffer(CK_ATTRIBUTE_TYPE type, const CBuffer& value) {
    return SetValue(type, value.GetData(), value.GetLength());
  }
  // Appends without looking for an entry of the type.
  CK_RV AddEntry(const AttributeEntry& entry);

  // creating: the source's values build this list; otherwise they change an
  // existing object, where fixed values and the one-way rules of
  // CKA_SENSITIVE and CKA_EXTRACTABLE hold.
  CK_RV CopyFrom(const CAttributes& source, bool creating);
  CK_RV CopyTo(CAttributes& destination, bool all) const;
  // The changes a copy of this object may make: rows fixed at creation may
  // differ (CKA_TOKEN, CKA_PRIVATE), but what the object is and the one-way
  // rules of CKA_SENSITIVE and CKA_EXTRACTABLE hold.
  CK_RV CheckCopyChanges(const CAttributes& changes) const;
  // Fills a caller's template in place; every element is answered, unknown
  // and sensitive ones with CK_UNAVAILABLE_INFORMATION.
  CK_RV GetAttributeValue(CK_ATTRIBUTE* attributes, CK_ULONG count, bool readable) const;

  CK_RV GetValue(CK_ATTRIBUTE_TYPE type, void* buffer, CK_ULONG* length) const;
  CK_RV GetULong(CK_ATTRIBUTE_TYPE type, CK_ULONG* value) const;
  CK_RV GetBool(CK_ATTRIBUTE_TYPE type, CK_BBOOL* value) const;
  CK_RV GetValueRef(CK_ATTRIBUTE_TYPE type, const void** value, CK_ULONG* length) const;
  // Valid until the list next changes; hold the owner's lock meanwhile.
  const void* GetValuePointer(CK_ATTRIBUTE_TYPE type) const;
  CK_ULONG GetValueLength(CK_ATTRIBUTE_TYPE type) const;
  bool Has(CK_ATTRIBUTE_TYPE type) const;
  bool Equals(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) const;
  bool EqualsBool(CK_ATTRIBUTE_TYPE type, CK_BBOOL value) const {
    return Equals(type, &value, sizeof(value));
  }
  bool EqualsULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) const {
    return Equals(type, &value, sizeof(value));
  }
  // Whether every entry of the search holds the same value here. Outside
  // searches (internal false) never match on a value that is not readable
  // in the clear (a sensitive or unextractable key's secret parts), so no
  // search can tell such a value.
  bool Matches(const CAttributes& search, bool internal = false) const;
  CK_RV Remove(CK_ATTRIBUTE_TYPE type);
  // iterator starts at CK_UNAVAILABLE_INFORMATION; non-zero after the last.
  int GetNext(CK_ATTRIBUTE_TYPE* type, CK_ULONG* flags, const void** value, CK_ULONG* length,
              CK_ULONG* iterator) const;
  size_t GetCount() const;

  bool Validate();
  bool CheckGenerateTemplate() const;
  bool CheckUnwrapTemplate() const;
  bool CheckCopyTemplate() const;
  void RemoveGenerated();

 protected:
  struct Stored {
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG flags;
    bool placeholder;
    size_t offset;
    CK_ULONG length;
  };

  const Stored* Find(CK_ATTRIBUTE_TYPE type) const;
  Stored* Find(CK_ATTRIBUTE_TYPE type);
  bool IsReadableInClear() const;
  // CKA_ALWAYS_AUTHENTICATE, asked of every private key, follows from
  // these: a key whose PIN is logged out after each use needs the PIN for
  // each use, every other private key does not.
  bool IsPrivateKey() const;
  bool AsksPinForEachUse() const;
  CK_RV StoreValue(Stored& entry, const void* value, CK_ULONG length);
  void ReleaseValue(Stored& entry);
  CK_RV CheckModify(const Stored& current, const Stored& change, const CAttributes& source,
                    bool fixedRows) const;
  bool NamesAny(const CK_ATTRIBUTE_TYPE* types, size_t n) const;

  std::vector<Stored> entries_;
  CBuffer data_;  // the values, packed; wiped when it grows or goes
  mutable CCritical lock_;
};
