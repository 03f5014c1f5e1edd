/*
 * Keeps a list of PKCS#11 attributes and decides which may be read, changed or named in a
 * template. Each row in entries_ holds a type, flags and the offset and length of its value, while
 * the value bytes lie back to back in the shared buffer data_. StoreValue and ReleaseValue keep
 * the two in step, and the setters and copies go through them; reads look a row up with Find. A
 * placeholder row is a type whose value is unavailable. Methods call each other with lock_ held,
 * so the lock must allow re-entry by the same thread.
 */
#include "p11/attributes.h"

#include <cstdio>
#include <cstring>

#include "common/base/trace.h"
#include "p11/names.h"

namespace {

// SetValue takes these only as a whole CK_ULONG or empty.
constexpr CK_ATTRIBUTE_TYPE kULongTypes[] = {CKA_CLASS,        CKA_CERTIFICATE_TYPE, CKA_KEY_TYPE,
                                             CKA_MODULUS_BITS, CKA_VALUE_BITS,       CKA_VALUE_LEN};
constexpr CK_ATTRIBUTE_TYPE kBoolTypes[] = {CKA_TOKEN,
                                            CKA_PRIVATE,
                                            CKA_TRUSTED,
                                            CKA_SENSITIVE,
                                            CKA_ENCRYPT,
                                            CKA_DECRYPT,
                                            CKA_WRAP,
                                            CKA_UNWRAP,
                                            CKA_SIGN,
                                            CKA_SIGN_RECOVER,
                                            CKA_VERIFY,
                                            CKA_VERIFY_RECOVER,
                                            CKA_DERIVE,
                                            CKA_EXTRACTABLE,
                                            CKA_LOCAL,
                                            CKA_NEVER_EXTRACTABLE,
                                            CKA_ALWAYS_SENSITIVE,
                                            CKA_MODIFIABLE,
                                            CKA_ALWAYS_AUTHENTICATE};
// SetValue refuses a type that is neither here nor in the upper range of AttributeTypeIsValid.
// AddEntry does not ask, so a table may hold others.
constexpr CK_ATTRIBUTE_TYPE kKnownTypes[] = {CKA_CLASS,
                                             CKA_TOKEN,
                                             CKA_PRIVATE,
                                             CKA_LABEL,
                                             CKA_APPLICATION,
                                             CKA_VALUE,
                                             CKA_OBJECT_ID,
                                             CKA_CERTIFICATE_TYPE,
                                             CKA_ISSUER,
                                             CKA_SERIAL_NUMBER,
                                             CKA_TRUSTED,
                                             CKA_KEY_TYPE,
                                             CKA_SUBJECT,
                                             CKA_ID,
                                             CKA_SENSITIVE,
                                             CKA_ENCRYPT,
                                             CKA_DECRYPT,
                                             CKA_WRAP,
                                             CKA_UNWRAP,
                                             CKA_SIGN,
                                             CKA_SIGN_RECOVER,
                                             CKA_VERIFY,
                                             CKA_VERIFY_RECOVER,
                                             CKA_DERIVE,
                                             CKA_START_DATE,
                                             CKA_END_DATE,
                                             CKA_MODULUS,
                                             CKA_MODULUS_BITS,
                                             CKA_PUBLIC_EXPONENT,
                                             CKA_PRIVATE_EXPONENT,
                                             CKA_PRIME_1,
                                             CKA_PRIME_2,
                                             CKA_EXPONENT_1,
                                             CKA_EXPONENT_2,
                                             CKA_COEFFICIENT,
                                             CKA_PRIME,
                                             CKA_SUBPRIME,
                                             CKA_BASE,
                                             CKA_VALUE_BITS,
                                             CKA_VALUE_LEN,
                                             CKA_EXTRACTABLE,
                                             CKA_LOCAL,
                                             CKA_NEVER_EXTRACTABLE,
                                             CKA_ALWAYS_SENSITIVE,
                                             CKA_MODIFIABLE,
                                             CKA_ALWAYS_AUTHENTICATE,
                                             CKA_X_DATA_REF};
// Used to keep values out of the trace. Whether a value may be read depends on the row's
// kAttrSensitive flag instead, not on this list.
constexpr CK_ATTRIBUTE_TYPE kSecretTypes[] = {CKA_VALUE,       CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
                                              CKA_PRIME_2,     CKA_EXPONENT_1,       CKA_EXPONENT_2,
                                              CKA_COEFFICIENT, CKA_X_PASSWORD};

// The components Validate may drop from an RSA private key when their values are unavailable.
constexpr CK_ATTRIBUTE_TYPE kRsaPrivateComponents[] = {
    CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
    CKA_PRIME_2, CKA_EXPONENT_1,      CKA_EXPONENT_2,       CKA_COEFFICIENT};

// Types that an operation sets itself, so a caller's template may not.
constexpr CK_ATTRIBUTE_TYPE kNotForGenerate[] = {
    CKA_LOCAL, CKA_TRUSTED, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_MODULUS,    CKA_PRIVATE_EXPONENT,
    CKA_VALUE, CKA_PRIME_1, CKA_PRIME_2,          CKA_EXPONENT_1,        CKA_EXPONENT_2, CKA_COEFFICIENT,
    CKA_PRIME};
constexpr CK_ATTRIBUTE_TYPE kNotForUnwrap[] = {
    CKA_LOCAL,       CKA_TRUSTED,           CKA_MODULUS_BITS, CKA_ALWAYS_SENSITIVE,
    CKA_EXTRACTABLE, CKA_NEVER_EXTRACTABLE, CKA_VALUE,        CKA_VALUE_BITS};
// CKA_EXTRACTABLE is not listed because a copy may name it as false; CheckCopyTemplate tests its
// value separately.
constexpr CK_ATTRIBUTE_TYPE kNotForCopy[] = {
    CKA_LOCAL, CKA_TRUSTED, CKA_MODULUS_BITS, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE, CKA_VALUE_BITS};
constexpr CK_ATTRIBUTE_TYPE kGenerated[] = {
    CKA_LOCAL,      CKA_TRUSTED,  CKA_MODULUS_BITS, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE,
    CKA_VALUE_BITS, CKA_VALUE_LEN};

// Fixed whatever the row says: what the object is.
constexpr CK_ATTRIBUTE_TYPE kIdentityTypes[] = {CKA_CLASS, CKA_KEY_TYPE, CKA_CERTIFICATE_TYPE};

template <size_t N>
constexpr bool Contains(const CK_ATTRIBUTE_TYPE (&list)[N], CK_ATTRIBUTE_TYPE type) {
  for (CK_ATTRIBUTE_TYPE t : list) {
    if (t == type) return true;
  }
  return false;
}

}  // namespace

// The answer 0 means the length is free, not that the value must be empty.
CK_ULONG AttributeFixedLength(CK_ATTRIBUTE_TYPE type) {
  if (Contains(kULongTypes, type)) return sizeof(CK_ULONG);
  if (Contains(kBoolTypes, type)) return sizeof(CK_BBOOL);
  return 0;
}

// The upper range has no end: 0xFFFF0000 and all above it pass, while 0xFFFEFFFF would have to be
// in the list.
bool AttributeTypeIsValid(CK_ATTRIBUTE_TYPE type) {
  return Contains(kKnownTypes, type) || type >= 0xFFFF0000UL;
}

bool AttributeMayBeSecret(CK_ATTRIBUTE_TYPE type) { return Contains(kSecretTypes, type); }

bool CAttributes::IsPrivateKey() const { return EqualsULong(CKA_CLASS, CKO_PRIVATE_KEY); }

// A card key whose access word logs its PIN out after each use (0x2000000).
bool CAttributes::AsksPinForEachUse() const {
  CK_ULONG access = 0;
  // A key without an access word, or with an unavailable one, answers false.
  return GetULong(CKA_X_ACCESS, &access) == CKR_OK && (access & 0x2000000) != 0;
}

void TraceTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
  if (!TraceIsOn() || attributes == nullptr) return;
  constexpr CK_ULONG kShown = 128;
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& a = attributes[i];
    Trace("  Template[%lu] type:  %s", i, P11CkaName(a.type).text);
    // A null pointer with a length is printed as it stands; there are no bytes to show.
    if (a.pValue == nullptr) {
      Trace("              value: <null> (%lu)", a.ulValueLen);
      continue;
    }
    // This marker is not a byte count. Taken as one, it would be cut to 128 below and that many
    // bytes read from pValue.
    if (a.ulValueLen == kAttrUnavailable) {
      Trace("              value: <unavailable>");
      continue;
    }
    // Only identifiers, flags and numbers are shown; anything else may be a
    // key, a password or a PIN, whatever its length.
    const bool shown =
        a.type == CKA_ID || (AttributeFixedLength(a.type) != 0 && !AttributeMayBeSecret(a.type));
    const CK_ULONG n = a.ulValueLen < kShown ? a.ulValueLen : kShown;
    char text[2 * kShown + 1];
    const auto* bytes = static_cast<const unsigned char*>(a.pValue);
    for (CK_ULONG j = 0; j < n; ++j) {
      if (shown) {
        // Size 3 is two digits and the terminator, which the next pair overwrites. At most 128
        // bytes are shown, so text needs 2 * 128 + 1 = 257 characters.
        std::snprintf(text + 2 * j, 3, "%.2x", bytes[j]);
      } else {
        // A hidden byte still takes two characters, so the line shows how long the value is but
        // not what it holds.
        text[2 * j] = text[2 * j + 1] = '~';
      }
    }
    text[2 * n] = '\0';
    // A value of 300 bytes gives 256 characters, dots and (300); one of 16 bytes is printed whole
    // with (16); one of up to 4 bytes goes without a count.
    if (a.ulValueLen > kShown) {
      Trace("              value: 0x%s... (%lu)", text, a.ulValueLen);
    } else if (a.ulValueLen >= 5) {
      Trace("              value: 0x%s (%lu)", text, a.ulValueLen);
    } else {
      Trace("              value: 0x%s", text);
    }
  }
}

// ---- storage ----------------------------------------------------------------

const CAttributes::Stored* CAttributes::Find(CK_ATTRIBUTE_TYPE type) const {
  // The first row of a type wins. The pointer must not be kept across adding or removing rows,
  // which can move them.
  for (const Stored& entry : entries_) {
    if (entry.type == type) return &entry;
  }
  return nullptr;
}

CAttributes::Stored* CAttributes::Find(CK_ATTRIBUTE_TYPE type) {
  return const_cast<Stored*>(static_cast<const CAttributes*>(this)->Find(type));
}

// Starts an empty list. The rows are already gone if reserving the value buffer fails, so a failed
// Reset does not bring the old list back.
CK_RV CAttributes::Reset(size_t slots) {
  CCriticalGuard guard(lock_);
  entries_.clear();
  entries_.reserve(slots);
  return data_.Reserve(1024);
}

// Takes the row's bytes out of data_ and closes the gap. With values at 0 (4 bytes), 4 (8 bytes)
// and 12 (4 bytes), releasing the second moves the last 4 bytes down to 4, cuts the buffer from 16
// to 8 and sets the third row's offset to 4.
void CAttributes::ReleaseValue(Stored& entry) {
  // A placeholder's length is the unavailable marker, not a number of bytes in the buffer, so it
  // must not reach the arithmetic below.
  if (!entry.placeholder && entry.length > 0) {
    unsigned char* base = data_.GetData();
    const size_t end = entry.offset + entry.length;
    const size_t used = data_.GetLength();
    std::memmove(base + entry.offset, base + end, used - end);
    (void)data_.SetLength(used - entry.length);  // zeroes the freed tail
    for (Stored& other : entries_) {
      // Empty rows and placeholders own no bytes and keep offset 0. The released row is left out
      // because it is reset below.
      if (&other != &entry && !other.placeholder && other.length > 0 && other.offset > entry.offset) {
        other.offset -= entry.length;
      }
    }
  }
  // The row itself stays, as a present attribute with an empty value; Remove erases it afterwards.
  entry.placeholder = false;
  entry.offset = 0;
  entry.length = 0;
}

// Three kinds of input: null with the unavailable marker makes a placeholder, length 0 an empty
// value, and all else is copied in as bytes. Null with any other length is refused before the row
// is touched.
CK_RV CAttributes::StoreValue(Stored& entry, const void* value, CK_ULONG length) {
  if (value == nullptr && length == kAttrUnavailable) {
    ReleaseValue(entry);
    entry.placeholder = true;
    entry.length = kAttrUnavailable;
    return CKR_OK;
  }
  if (length == 0) {
    ReleaseValue(entry);
    return CKR_OK;
  }
  if (value == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
  // The new value goes behind the others before the old one is taken out, so
  // a failure leaves the list as it was.
  size_t offset = data_.GetLength();
  CK_RV rv = data_.Append(value, length);
  if (rv != CKR_OK) return rv;
  // Releasing the old value slides the new one down by the old length. With 30 bytes in use and an
  // old value of 4, the new one is appended at 30 and ends up at 26. ReleaseValue does not correct
  // this row's offset, so it is worked out here.
  if (!entry.placeholder && entry.length > 0) offset -= entry.length;
  ReleaseValue(entry);
  // Set only after ReleaseValue, which needs the old offset and length and then clears them.
  entry.offset = offset;
  entry.length = length;
  return CKR_OK;
}

// Rows come with their flags and skip the type and length checks of SetValue. Loading stops at the
// first failure, and the rows before it stay.
CK_RV CAttributes::LoadTable(const AttributeEntry* table, size_t rows) {
  CCriticalGuard guard(lock_);
  CK_RV rv = Reset(rows);
  for (size_t i = 0; rv == CKR_OK && i < rows; ++i) rv = AddEntry(table[i]);
  return rv;
}

CK_RV CAttributes::SetTemplate(const CK_ATTRIBUTE* attributes, CK_ULONG count) {
  if (count > 0 && attributes == nullptr) return CKR_ARGUMENTS_BAD;
  CCriticalGuard guard(lock_);
  CK_RV result = Reset(count);
  if (result != CKR_OK) return result;
  // One bad attribute does not end the loop: the others are still stored, and the first error is
  // returned. For a type named twice the first value is kept and the second counts as
  // inconsistent.
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_RV rv = Find(attributes[i].type) != nullptr
                   ? CKR_TEMPLATE_INCONSISTENT
                   : SetValue(attributes[i].type, attributes[i].pValue, attributes[i].ulValueLen);
    if (result == CKR_OK) result = rv;
  }
  return result;
}

CK_RV CAttributes::SetValue(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
  if (!AttributeTypeIsValid(type)) return CKR_ATTRIBUTE_TYPE_INVALID;
  const CK_ULONG fixed = AttributeFixedLength(type);
  // Length 0 passes for flags and numbers too, so code that reads them must be ready for an empty
  // row.
  if (length != 0 && fixed != 0 && length != fixed) return CKR_ATTRIBUTE_VALUE_INVALID;
  // This also refuses null with the unavailable marker, so SetValue cannot make a placeholder;
  // AddEntry and StoreValue can.
  if (length != 0 && value == nullptr) return CKR_ATTRIBUTE_VALUE_INVALID;
  CCriticalGuard guard(lock_);
  // An existing row keeps its flags; only its value is replaced.
  if (Stored* entry = Find(type)) return StoreValue(*entry, value, length);
  // A row made here has no flags, so it is neither fixed nor sensitive.
  entries_.push_back(Stored{type, 0, false, 0, 0});
  CK_RV rv = StoreValue(entries_.back(), value, length);
  // Without this a failed store would leave an empty row that Has reports as present.
  if (rv != CKR_OK) entries_.pop_back();
  return rv;
}

// Appends without looking for a row of the same type; a second one would be hidden behind the
// first in Find. CopyFrom calls it only after Find came back empty.
CK_RV CAttributes::AddEntry(const AttributeEntry& entry) {
  CCriticalGuard guard(lock_);
  entries_.push_back(Stored{entry.type, entry.flags, false, 0, 0});
  CK_RV rv = StoreValue(entries_.back(), entry.value, entry.length);
  if (rv != CKR_OK) entries_.pop_back();
  return rv;
}

// ---- copies -----------------------------------------------------------------------

CK_RV CAttributes::CheckModify(const Stored& current, const Stored& change, const CAttributes& source,
                               bool fixedRows) const {
  // Both callers sort out placeholder changes first, since their offset and length name no bytes.
  const void* newValue = source.data_.GetData() + change.offset;
  const bool same =
      !current.placeholder && current.length == change.length &&
      (change.length == 0 || std::memcmp(data_.GetData() + current.offset, newValue, change.length) == 0);
  // Repeating the present value is no change, so it passes even for fixed rows and identity types.
  if (same) return CKR_OK;
  // The row's fixed flag counts only for changes in place (CopyFrom); CheckCopyChanges passes
  // false for fixedRows. The identity types are refused either way.
  if ((fixedRows && (current.flags & kAttrFixed) != 0) || Contains(kIdentityTypes, current.type))
    return CKR_ATTRIBUTE_READ_ONLY;
  if (current.type != CKA_SENSITIVE && current.type != CKA_EXTRACTABLE) return CKR_OK;
  // An empty flag would read as neither value and open the key.
  if (change.length != 1) return CKR_ATTRIBUTE_VALUE_INVALID;
  // Both flags move one way only: CKA_SENSITIVE may go from 0 to 1 but not back, CKA_EXTRACTABLE
  // from 1 to 0 but not back.
  const bool before = current.length == 1 && data_.GetData()[current.offset] != CK_FALSE;
  const bool after = *static_cast<const unsigned char*>(newValue) != CK_FALSE;
  // A secret stays secret; a key that may not leave never may again.
  if (current.type == CKA_SENSITIVE && before && !after) return CKR_ATTRIBUTE_READ_ONLY;
  // Only a stored false blocks the change; the length test keeps an empty or unavailable row from
  // counting as false.
  if (current.type == CKA_EXTRACTABLE && current.length == 1 && !before && after)
    return CKR_ATTRIBUTE_READ_ONLY;
  return CKR_OK;
}

// With creating set, rows are added or overwritten without change checks. Otherwise the source is
// a list of modifications: each type must already be here, have a value and pass CheckModify.
CK_RV CAttributes::CopyFrom(const CAttributes& source, bool creating) {
  // Besides being pointless, a copy onto itself would alter the rows and the buffer while the loop
  // below reads them.
  if (&source == this) return CKR_OK;
  CCriticalGuard guard(lock_);
  CCriticalGuard sourceGuard(source.lock_);
  // Only an empty list is reset; one that already has rows keeps them, and the source's values are
  // laid over them.
  if (creating && entries_.empty()) {
    CK_RV rv = Reset(source.entries_.size());
    if (rv != CKR_OK) return rv;
  }
  for (const Stored& change : source.entries_) {
    // A placeholder passes as null with its marker length, which StoreValue turns into a
    // placeholder again.
    const void* value =
        change.placeholder || change.length == 0 ? nullptr : source.data_.GetData() + change.offset;
    Stored* current = Find(change.type);
    CK_RV rv = CKR_OK;
    if (creating) {
      if (current != nullptr) {
        // The row keeps its own flags here; the source's flags come along only for new rows.
        rv = StoreValue(*current, value, change.length);
      } else {
        // A copy keeps what the source's rows say, the sensitive flag above all.
        rv = AddEntry(AttributeEntry{change.type, change.flags, value, change.length});
      }
    } else if (current == nullptr) {
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if (change.placeholder) {
      rv = CKR_ATTRIBUTE_VALUE_INVALID;
    } else {
      rv = CheckModify(*current, change, source, true);
      if (rv == CKR_OK) rv = SetValue(change.type, value, change.length);
    }
    // The first refusal ends the copy; rows handled before it keep their new values.
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

// Tests the changes against this object without applying them. Types this object lacks, and values
// unavailable on either side, are passed over, as there is nothing to compare.
CK_RV CAttributes::CheckCopyChanges(const CAttributes& changes) const {
  if (&changes == this) return CKR_OK;
  CCriticalGuard guard(lock_);
  CCriticalGuard changesGuard(changes.lock_);
  for (const Stored& change : changes.entries_) {
    const Stored* current = Find(change.type);
    if (current == nullptr || current->placeholder || change.placeholder) continue;
    CK_RV rv = CheckModify(*current, change, changes, false);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

// Takes no lock itself; the methods here that call it already hold it.
bool CAttributes::IsReadableInClear() const {
  const Stored* sensitive = Find(CKA_SENSITIVE);
  const Stored* extractable = Find(CKA_EXTRACTABLE);
  // Any non-zero byte is true, as the C side reads a CK_BBOOL.
  auto isFlag = [this](const Stored* e, bool v) {
    // A missing, unavailable or empty flag matches neither true nor false.
    return e != nullptr && !e->placeholder && e->length == 1 && (data_.GetData()[e->offset] != CK_FALSE) == v;
  };
  // Only a stored true in CKA_SENSITIVE or a stored false in CKA_EXTRACTABLE hides the values, so
  // an object with neither row, such as a certificate, is readable.
  return !isFlag(sensitive, true) && !isFlag(extractable, false);
}

// The rows already in the destination say which types are wanted, and each gets its value from
// here. Only a full copy into an empty destination brings over all rows with their flags.
CK_RV CAttributes::CopyTo(CAttributes& destination, bool all) const {
  if (&destination == this) return CKR_OK;
  CCriticalGuard guard(lock_);
  if (all && destination.GetCount() == 0) return destination.CopyFrom(*this, true);
  CCriticalGuard destinationGuard(destination.lock_);
  const bool readable = all || IsReadableInClear();
  CK_RV result = CKR_OK;
  // Storing changes a row's value but adds no rows, so the loop's references stay good.
  for (Stored& target : destination.entries_) {
    const Stored* entry = Find(target.type);
    CK_RV rv = CKR_OK;
    // A private key without this row still gets an answer, worked out from its access word.
    if (entry == nullptr && target.type == CKA_ALWAYS_AUTHENTICATE && IsPrivateKey()) {
      const CK_BBOOL always = AsksPinForEachUse() ? CK_TRUE : CK_FALSE;
      rv = destination.StoreValue(target, &always, sizeof always) == CKR_OK ? CKR_OK : CKR_HOST_MEMORY;
    } else if (entry == nullptr || entry->placeholder) {
      Trace("Attributes - Type %s is not valid", P11CkaName(target.type).text);
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if ((entry->flags & kAttrSensitive) != 0 && !readable) {
      Trace("Attributes - Type %s is sensitive", P11CkaName(target.type).text);
      rv = CKR_ATTRIBUTE_SENSITIVE;
    } else {
      const void* value = entry->length == 0 ? nullptr : data_.GetData() + entry->offset;
      if (destination.StoreValue(target, value, entry->length) != CKR_OK) {
        Trace("Attributes - Failed to set type %s", P11CkaName(target.type).text);
        rv = CKR_HOST_MEMORY;
      }
    }
    if (rv != CKR_OK) {
      // A refused type is marked unavailable so that no earlier value is taken for the answer.
      // After a failed store the row is left alone, as StoreValue kept it unchanged.
      if (rv != CKR_HOST_MEMORY) (void)destination.StoreValue(target, nullptr, kAttrUnavailable);
      // The first error is returned, yet the remaining rows are still filled.
      if (result == CKR_OK) result = rv;
    }
  }
  return result;
}

// Answers a whole template as C_GetAttributeValue does: each entry gets its value or the
// unavailable marker as its length, so the caller can tell which ones failed. The first error is
// returned after all entries are handled.
CK_RV CAttributes::GetAttributeValue(CK_ATTRIBUTE* attributes, CK_ULONG count, bool readable) const {
  if (count > 0 && attributes == nullptr) return CKR_ARGUMENTS_BAD;
  CCriticalGuard guard(lock_);
  // A caller that passes true gets sensitive rows too; the object's own flags can only add
  // permission, not take it away.
  readable = readable || IsReadableInClear();
  CK_RV result = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& a = attributes[i];
    const Stored* entry = Find(a.type);
    CK_RV rv = CKR_OK;
    if (entry == nullptr || entry->placeholder) {
      a.ulValueLen = kAttrUnavailable;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
    } else if ((entry->flags & kAttrSensitive) != 0 && !readable) {
      a.ulValueLen = kAttrUnavailable;
      rv = CKR_ATTRIBUTE_SENSITIVE;
    } else {
      // A null pValue gets just the length, so a caller can ask for the sizes first and the values
      // in a second call.
      rv = GetValue(a.type, a.pValue, &a.ulValueLen);
    }
    if (result == CKR_OK) result = rv;
  }
  return result;
}

// ---- reads -------------------------------------------------------------------------

CK_RV CAttributes::GetValue(CK_ATTRIBUTE_TYPE type, void* buffer, CK_ULONG* length) const {
  // The row's flags are not looked at, so sensitive values come out too; GetAttributeValue, CopyTo
  // and Matches make that check themselves.
  if (length == nullptr) return CKR_ARGUMENTS_BAD;
  CCriticalGuard guard(lock_);
  const Stored* entry = Find(type);
  if (entry == nullptr || entry->placeholder) {
    *length = kAttrUnavailable;
    return CKR_ATTRIBUTE_TYPE_INVALID;
  }
  if (buffer == nullptr) {
    *length = entry->length;
    return CKR_OK;
  }
  // Nothing is copied in part: for a value of 128 bytes and a buffer of 64, length becomes 128 and
  // the buffer is untouched.
  if (*length < entry->length) {
    *length = entry->length;
    return CKR_BUFFER_TOO_SMALL;
  }
  if (entry->length > 0) std::memcpy(buffer, data_.GetData() + entry->offset, entry->length);
  *length = entry->length;
  return CKR_OK;
}

CK_RV CAttributes::GetULong(CK_ATTRIBUTE_TYPE type, CK_ULONG* value) const {
  if (value == nullptr) return CKR_ARGUMENTS_BAD;
  // Starts at zero because a shorter row fills only the first bytes; an empty one reads as 0 with
  // CKR_OK.
  CK_ULONG read = 0;
  CK_ULONG length = sizeof(read);
  CK_RV rv = GetValue(type, &read, &length);
  // On an error the caller's variable keeps what it held.
  if (rv == CKR_OK) *value = read;
  return rv;
}

CK_RV CAttributes::GetBool(CK_ATTRIBUTE_TYPE type, CK_BBOOL* value) const {
  if (value == nullptr) return CKR_ARGUMENTS_BAD;
  // An empty flag therefore reads as CK_FALSE with CKR_OK.
  CK_BBOOL read = 0;
  CK_ULONG length = sizeof(read);
  CK_RV rv = GetValue(type, &read, &length);
  if (rv == CKR_OK) *value = read;
  return rv;
}

// Hands out a pointer into data_, not a copy. The lock is gone on return, and any later store or
// removal may move the bytes, so the caller must use the pointer before the list changes.
CK_RV CAttributes::GetValueRef(CK_ATTRIBUTE_TYPE type, const void** value, CK_ULONG* length) const {
  if (value == nullptr || length == nullptr) return CKR_ARGUMENTS_BAD;
  CCriticalGuard guard(lock_);
  const Stored* entry = Find(type);
  if (entry == nullptr || entry->placeholder) {
    *value = nullptr;
    *length = kAttrUnavailable;
    return CKR_ATTRIBUTE_TYPE_INVALID;
  }
  *value = entry->length == 0 ? nullptr : data_.GetData() + entry->offset;
  *length = entry->length;
  return CKR_OK;
}

// Takes no lock, and the pointer has the same short life as that of GetValueRef. Null may mean
// missing, unavailable or empty.
const void* CAttributes::GetValuePointer(CK_ATTRIBUTE_TYPE type) const {
  const Stored* entry = Find(type);
  if (entry == nullptr || entry->placeholder || entry->length == 0) return nullptr;
  return data_.GetData() + entry->offset;
}

// Missing, unavailable and empty all give 0; Has tells whether there is a row.
CK_ULONG CAttributes::GetValueLength(CK_ATTRIBUTE_TYPE type) const {
  CCriticalGuard guard(lock_);
  const Stored* entry = Find(type);
  return entry == nullptr || entry->placeholder ? 0 : entry->length;
}

// A placeholder counts as present, although its value cannot be read.
bool CAttributes::Has(CK_ATTRIBUTE_TYPE type) const {
  CCriticalGuard guard(lock_);
  return Find(type) != nullptr;
}

bool CAttributes::Equals(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) const {
  CCriticalGuard guard(lock_);
  const Stored* entry = Find(type);
  // An unavailable value equals nothing, while an empty one equals length 0 whatever the pointer.
  if (entry == nullptr || entry->placeholder || entry->length != length) return false;
  return length == 0 ||
         (value != nullptr && std::memcmp(data_.GetData() + entry->offset, value, length) == 0);
}

// All wanted attributes must be equal, so an empty search matches every object.
bool CAttributes::Matches(const CAttributes& search, bool internal) const {
  if (&search == this) return true;
  CCriticalGuard guard(lock_);
  CCriticalGuard searchGuard(search.lock_);
  const bool readable = internal || IsReadableInClear();
  for (const Stored& wanted : search.entries_) {
    if (wanted.placeholder) return false;
    const Stored* mine = Find(wanted.type);
    // Wanting a sensitive value of an unreadable object fails even when the value is right;
    // otherwise a search could find it out by trying.
    if (!readable && mine != nullptr && (mine->flags & kAttrSensitive) != 0) return false;
    const void* value = wanted.length == 0 ? nullptr : search.data_.GetData() + wanted.offset;
    if (!Equals(wanted.type, value, wanted.length)) return false;
  }
  return true;
}

CK_RV CAttributes::Remove(CK_ATTRIBUTE_TYPE type) {
  CCriticalGuard guard(lock_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->type == type) {
      // The bytes go first: ReleaseValue needs the row's offset and length, and it corrects the
      // offsets of the rows that stay.
      ReleaseValue(*it);
      // Erasing makes the iterator invalid, so the method returns at once.
      entries_.erase(it);
      return CKR_OK;
    }
  }
  return CKR_ATTRIBUTE_TYPE_INVALID;
}

// Returns 0 with the next row, or 1 at the end. The iterator holds the index last given and moves
// only on success. Removing rows during a walk shifts the indexes, so a row may be skipped.
int CAttributes::GetNext(CK_ATTRIBUTE_TYPE* type, CK_ULONG* flags, const void** value, CK_ULONG* length,
                         CK_ULONG* iterator) const {
  if (iterator == nullptr) return 1;
  CCriticalGuard guard(lock_);
  const CK_ULONG index = *iterator + 1;  // the start value wraps to 0
  if (index >= entries_.size()) return 1;
  const Stored& entry = entries_[index];
  if (type != nullptr) *type = entry.type;
  if (flags != nullptr) *flags = entry.flags;
  if (value != nullptr) {
    *value = entry.placeholder || entry.length == 0 ? nullptr : data_.GetData() + entry.offset;
  }
  // The length tells a placeholder (the unavailable marker) from an empty value (0); both give a
  // null pointer.
  if (length != nullptr) *length = entry.length;
  *iterator = index;
  return 0;
}

size_t CAttributes::GetCount() const {
  CCriticalGuard guard(lock_);
  return entries_.size();
}

// ---- checks ---------------------------------------------------------------------------

bool CAttributes::Validate() {
  // Not a pure check: it drops unavailable RSA components and rewrites the label, so it must run
  // before the list is used further.
  CCriticalGuard guard(lock_);
  const bool rsaPrivate = EqualsULong(CKA_CLASS, CKO_PRIVATE_KEY) && EqualsULong(CKA_KEY_TYPE, CKK_RSA);
  bool componentMissing = false;
  // The index moves on only when a row stays; after an erase the next row is already at i.
  for (size_t i = 0; i < entries_.size();) {
    if (!entries_[i].placeholder) {
      ++i;
      continue;
    }
    if (rsaPrivate && Contains(kRsaPrivateComponents, entries_[i].type)) {
      // A placeholder owns no bytes in data_, so the row can go without ReleaseValue.
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
      componentMissing = true;
      continue;
    }
    Trace("Attributes - Type %s is not valid", P11CkaName(entries_[i].type).text);
    return false;
  }
  // Missing components matter only for a key that may be extracted or is not a token object; other
  // keys pass without them.
  if (componentMissing && (EqualsBool(CKA_EXTRACTABLE, CK_TRUE) || EqualsBool(CKA_TOKEN, CK_FALSE))) {
    // Either set is enough for RSA: from both primes and the public exponent the modulus and
    // private exponent can be computed, and the private exponent with the modulus works as it is.
    const bool crt = Has(CKA_PRIME_1) && Has(CKA_PRIME_2) && Has(CKA_PUBLIC_EXPONENT);
    const bool plain = Has(CKA_PRIVATE_EXPONENT) && Has(CKA_MODULUS);
    if (!crt && !plain) {
      Trace("Attributes - Not enough key attributes available");
      return false;
    }
  }
  if (EqualsBool(CKA_TRUSTED, CK_TRUE) && EqualsBool(CKA_MODIFIABLE, CK_TRUE)) {
    Trace("Attributes - Object may not be both trusted and modifiable");
    return false;
  }
  // Labels travel in ';'-separated lists.
  if (const Stored* label = Find(CKA_LABEL); label != nullptr && !label->placeholder) {
    unsigned char* text = data_.GetData() + label->offset;
    for (CK_ULONG i = 0; i < label->length; ++i) {
      // One byte replaces one byte, so offsets and lengths stay right: "a;b" becomes "a b".
      if (text[i] == ';') text[i] = ' ';
    }
  }
  return true;
}

// Only the presence of a row counts, so an empty or unavailable value is enough. Takes no lock;
// the callers hold it.
bool CAttributes::NamesAny(const CK_ATTRIBUTE_TYPE* types, size_t n) const {
  for (size_t i = 0; i < n; ++i) {
    if (Find(types[i]) != nullptr) return true;
  }
  return false;
}

bool CAttributes::CheckGenerateTemplate() const {
  CCriticalGuard guard(lock_);
  if (!NamesAny(kNotForGenerate, std::size(kNotForGenerate))) return true;
  Trace("Attributes - All specified attributes may not be specified for generate");
  return false;
}

bool CAttributes::CheckUnwrapTemplate() const {
  CCriticalGuard guard(lock_);
  if (!NamesAny(kNotForUnwrap, std::size(kNotForUnwrap))) return true;
  Trace("Attributes - All specified attributes may not be specified for unwrap");
  return false;
}

bool CAttributes::CheckCopyTemplate() const {
  CCriticalGuard guard(lock_);
  // Naming CKA_EXTRACTABLE as false passes, since a copy may be made stricter; asking for true
  // does not.
  if (!NamesAny(kNotForCopy, std::size(kNotForCopy)) && !EqualsBool(CKA_EXTRACTABLE, CK_TRUE)) return true;
  Trace("Attributes - All specified attributes may not be specified for copy");
  return false;
}

void CAttributes::RemoveGenerated() {
  CCriticalGuard guard(lock_);
  // Types the list does not have are no error here, so the result of Remove is dropped.
  for (CK_ATTRIBUTE_TYPE type : kGenerated) (void)Remove(type);
}
