// The PKCS #15 profile's write side: objects put on the card, removed and
// changed. Each change takes or returns an area listed in EF(UnusedSpace),
// writes the value there, changes the class's table and rewrites the whole
// directory file; failures undo the steps already made.
#include <cstring>
#include <vector>

#include "common/base/config.h"
#include "common/base/encode.h"
#include "common/base/trace.h"
#include "p11/card/cache.h"
#include "p11/card/card.h"
#include "p11/card/pkcs15_space.h"
#include "p11/card/profile_pkcs15.h"

namespace {

// Class 0 maps to the top bit and class 4 to 0x08000000. Load masks and loaded_ use this same
// numbering, so the two can be tested against each other directly.
constexpr uint32_t ClassBit(uint32_t objectClass) { return 0x80000000u >> objectClass; }

// Returns rv unchanged, so a failure can be traced and returned in one statement.
CK_RV Traced(const char* text, CK_RV rv) {
  Trace("%s", text);
  return rv;
}

// Two empty values are equal. The length test comes first so that memcmp is not handed the data
// pointer of an empty value.
bool Equal(const DerValue& a, const DerValue& b) {
  return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

// Indexed by object class, so the order must follow the class numbers. The %d receives the row's
// index in its table, not its ODF position.
constexpr const char* kEncodeFailures[kPkcs15Classes] = {
    "PKCS15 - Failed to encode private key info (%d)",
    "PKCS15 - Failed to encode public key info (%d)",
    "PKCS15 - Failed to encode trusted public key info (%d)",
    "PKCS15 - Failed to encode secret key info (%d)",
    "PKCS15 - Failed to encode certificates info (%d)",
    "PKCS15 - Failed to encode trusted certificates info (%d)",
    "PKCS15 - Failed to useful certificates info (%d)",
    "PKCS15 - Failed to encode data object info (%d)",
    "PKCS15 - Failed to encode authentication object info (%d)",
};

// The record type that marks a row as removed but still present in its table. Classes without such
// a mark get 0xFFFFFFFF, so comparing a row's type with the result does not single out removed
// rows there.
uint32_t RemovedMark(uint32_t objectClass) {
  switch (objectClass) {
    case kPkcs15OdfPrivateKeys:
    case kPkcs15OdfPublicKeys:
    case kPkcs15OdfTrustedPublicKeys:
      return kPkcs15KeyDropped;
    case kPkcs15OdfCertificates:
    case kPkcs15OdfTrustedCertificates:
    case kPkcs15OdfUsefulCertificates:
      return kPkcs15CertificateDropped;
    case kPkcs15OdfDataObjects:
      return kPkcs15DataDropped;
    default:
      return 0xFFFFFFFFu;
  }
}

// The EncodeEntry overloads let the generic visitor in WriteDirectoryFile pick the encoder by
// record type. On entry n holds the room left in out, on success the encoded length.
DerResult EncodeEntry(const Pkcs15PrivateKey& r, uint8_t* out, size_t* n) {
  return DerPkcs15EncodePrivateKey(r, out, n);
}
DerResult EncodeEntry(const Pkcs15PublicKey& r, uint8_t* out, size_t* n) {
  return DerPkcs15EncodePublicKey(r, out, n);
}
DerResult EncodeEntry(const Pkcs15SecretKey& r, uint8_t* out, size_t* n) {
  return DerPkcs15EncodeSecretKey(r, out, n);
}
DerResult EncodeEntry(const Pkcs15Certificate& r, uint8_t* out, size_t* n) {
  return DerPkcs15EncodeCertificate(r, out, n);
}
DerResult EncodeEntry(const Pkcs15DataObject& r, uint8_t* out, size_t* n) {
  return DerPkcs15EncodeDataObject(r, out, n);
}
// Needed so that the visitor compiles for the authentication table too. A row of that table can be
// written back only while it still has its raw bytes.
DerResult EncodeEntry(const Pkcs15AuthObject&, uint8_t*, size_t*) { return kDerNotSupported; }

template <typename Record>
void ClearRow(Pkcs15Row<Record>& row) {
  row.record = {};
  // Real positions start at 0, so -1 ties the row to no directory file: WriteDirectoryFile passes
  // over it and FindDirectoryFile does not count its file as used.
  row.odfPosition = -1;
  row.raw = {};
}

}  // namespace

// Bits are assigned from the top, as in a DER bit string: a private, modifiable object gives 0x80
// | 0x40 = 0xC0.
uint8_t CProfilePkcs15::ObjectFlags(uint32_t access) {
  uint8_t flags = 0;
  if ((access & kAccessPrivate) != 0) flags |= 0x80;
  if ((access & kAccessModifiable) != 0) flags |= 0x40;
  return flags;
}

// Same top-down bit order as ObjectFlags. A sensitive, always sensitive, never extractable, local
// key gives 0x80 | 0x20 | 0x10 | 0x08 = 0xB8.
uint8_t CProfilePkcs15::KeyAccessFlags(uint32_t access) {
  uint8_t flags = 0;
  if ((access & kAccessSensitive) != 0) flags |= 0x80;
  if ((access & kAccessExtractable) != 0) flags |= 0x40;
  if ((access & kAccessAlwaysSensitive) != 0) flags |= 0x20;
  if ((access & kAccessNeverExtractable) != 0) flags |= 0x10;
  if ((access & kAccessLocal) != 0) flags |= 0x08;
  return flags;
}

// Fills both usage bytes and returns how many are significant: 2 if the second has a bit set,
// otherwise 1. The caller must supply two bytes in either case.
size_t CProfilePkcs15::KeyUsageFlags(uint32_t access, bool privateKey, uint8_t usage[2]) {
  uint8_t first = 0;
  // Each right sets the bits for both halves of a key pair, here encrypt and decrypt. The mask
  // below then keeps the half that fits the key.
  if ((access & kAccessDecrypt) != 0) first |= 0xC0;
  if ((access & kAccessSign) != 0) first |= 0x22;
  if ((access & kAccessSignRecover) != 0) first |= 0x11;
  if ((access & kAccessUnwrap) != 0) first |= 0x0C;
  uint8_t second = 0;
  if ((access & 0x40000000u) != 0) second |= 0x80;
  if ((access & kAccessNonRepudiation) != 0) second |= 0x40;
  // Decrypt plus sign gives 0xC0 | 0x22 = 0xE2. The private key keeps 0x60 (decrypt, sign), the
  // public key 0x82 (encrypt, verify).
  usage[0] = static_cast<uint8_t>(first & (privateKey ? 0x74 : 0x8B));
  usage[1] = second;
  return second != 0 ? 2 : 1;
}

// Calls visit with the table of the class. The tables hold different record types, so visit must
// be a generic callable. For an unknown class it returns false and visit is not called.
template <typename Visit>
bool CProfilePkcs15::VisitTable(uint32_t objectClass, Visit&& visit) {
  switch (objectClass) {
    case kPkcs15OdfPrivateKeys:
      visit(*privateKeys_);
      return true;
    case kPkcs15OdfPublicKeys:
      visit(*publicKeys_);
      return true;
    case kPkcs15OdfTrustedPublicKeys:
      visit(*trustedPublicKeys_);
      return true;
    case kPkcs15OdfSecretKeys:
      visit(*secretKeys_);
      return true;
    case kPkcs15OdfCertificates:
    case kPkcs15OdfTrustedCertificates:
    case kPkcs15OdfUsefulCertificates:
      visit(certificates(objectClass));
      return true;
    case kPkcs15OdfDataObjects:
      visit(*dataObjects_);
      return true;
    case kPkcs15OdfAuthObjects:
      visit(*authObjects_);
      return true;
    default:
      return false;
  }
}

// Reloads the classes in mask from their directory files, first without a PIN and then with one.
// The loops stop before kPkcs15OdfAuthObjects, so the authentication object table is left alone
// even if its bit is set.
CK_RV CProfilePkcs15::RefreshDirectoryFiles(uint32_t mask, PinRecord& pin) {
  // Empties the rows and clears the loaded bit together, so no class stays marked as loaded with
  // its rows gone. Classes outside mask keep their rows.
  auto forget = [&]() {
    for (uint32_t objectClass = 0; objectClass < kPkcs15OdfAuthObjects; ++objectClass) {
      if ((mask & ClassBit(objectClass)) == 0 || (loaded_ & ClassBit(objectClass)) == 0) continue;
      VisitTable(objectClass, [](auto& table) {
        for (auto& row : table) ClearRow(row);
      });
      loaded_ &= ~ClassBit(objectClass);
    }
  };
  for (uint32_t objectClass = 0; objectClass < kPkcs15OdfAuthObjects; ++objectClass) {
    if ((mask & ClassBit(objectClass)) == 0) continue;
    for (uint32_t i = 0; i < odf_->count; ++i) {
      const Pkcs15OdfEntry& entry = odf_->entries[i];
      // Cached copies go first, otherwise the reload could be served the old content. Only entries
      // with choice 0 are looked up by path.
      if (entry.objectClass == objectClass && entry.choice == 0 && cache_ != nullptr)
        (void)cache_->Remove(cardId_, Pkcs15Reference(entry.path));
    }
  }
  forget();
  if (LoadDirectoryFiles(mask, nullptr) == CKR_OK) return CKR_OK;
  // Whatever the attempt without a PIN managed to load is dropped, so the second attempt does not
  // add to a partial result.
  forget();
  CK_RV rv = LoadDirectoryFiles(mask, &pin);
  // A table that could not be read again is never written back.
  if (rv != CKR_OK) forget();
  return rv;
}

// Picks the ODF entry of this class in which an object protected by the given PIN belongs.
// Preference goes to a file already holding entries with that PIN's authId, then to a file no row
// uses, then to a file with live entries. Only positions above after count: -1 starts at entry 0,
// and passing back a returned position continues behind it.
CK_RV CProfilePkcs15::FindDirectoryFile(uint32_t objectClass, uint8_t pinBit, int32_t after, int32_t* position) {
  CK_RV rv = CKR_OK;
  const Pkcs15AuthObject* pin = FindPinObject(pinBit, &rv);
  if (pin == nullptr) return Traced("PKCS15 - Failed to locate pin object", rv);
  const uint32_t removed = RemovedMark(objectClass);
  int32_t found = -1;
  int32_t lastLive = -1;
  VisitTable(objectClass, [&](auto& table) {
    for (const auto& row : table) {
      if (found >= 0) break;
      // Type 0 is an empty row. Removed rows are passed over as well, so a file is not chosen for
      // the sake of an object that is gone.
      if (row.odfPosition <= after || row.record.type == 0 || row.record.type == removed) continue;
      // The row's ODF entry has to be of the requested class as well, because the position
      // returned must name a file of that class.
      if (odf_->entries[row.odfPosition].objectClass != objectClass) continue;
      // Follows row order, so the fallback is the last live row's file, not necessarily the
      // highest position.
      lastLive = row.odfPosition;
      if (Equal(row.record.common.authId, pin->auth.authId)) found = row.odfPosition;
    }
  });
  if (found >= 0) {
    *position = found;
    return CKR_OK;
  }
  for (uint32_t i = static_cast<uint32_t>(after + 1); i < odf_->count; ++i) {
    if (odf_->entries[i].objectClass != objectClass) continue;
    bool used = false;
    VisitTable(objectClass, [&](auto& table) {
      // Removed rows count here as long as they keep their position, so a file is unused only when
      // no row at all points to it.
      for (const auto& row : table) used = used || row.odfPosition == static_cast<int32_t>(i);
    });
    if (!used) {
      *position = static_cast<int32_t>(i);
      return CKR_OK;
    }
  }
  Trace("PKCS15 - Failed to find an empty DF");
  // Reached when no file matches and none is unused. Without a live row to fall back on there is
  // nowhere to put the object, and position stays untouched.
  if (lastLive < 0) return CKR_DEVICE_MEMORY;
  *position = lastLive;
  return CKR_OK;
}

// Rebuilds the whole file from the rows that carry this position, in table order. To change an
// object, callers update the table first and then call this; the table itself is not modified
// here.
CK_RV CProfilePkcs15::WriteDirectoryFile(int32_t position, PinRecord& pin) {
  if (position < 0 || static_cast<uint32_t>(position) >= odf_->count)
    return Traced("PKCS15 - Unknown ODF entry", CKR_FUNCTION_FAILED);
  const Pkcs15OdfEntry& entry = odf_->entries[position];
  const uint32_t objectClass = entry.objectClass;
  // Also keeps the index into kEncodeFailures within bounds.
  if (objectClass >= kPkcs15Classes) return Traced("PKCS15 - Unknown ODF entry", CKR_FUNCTION_FAILED);
  std::vector<uint8_t> out(kPkcs15FileCapacity);
  size_t used = 0;
  const uint32_t removed = RemovedMark(objectClass);
  CK_RV rv = CKR_OK;
  VisitTable(objectClass, [&](auto& table) {
    for (size_t i = 0; i < table.size() && rv == CKR_OK; ++i) {
      const auto& row = table[i];
      // Leaving a marked row out is what removes its entry from the card.
      if (row.odfPosition != position || row.record.type == removed) continue;
      // Two bytes stay reserved for the end marker: with 100 bytes used, the room is the capacity
      // minus 102. No entry may exceed the room, so the subtraction cannot wrap.
      size_t room = kPkcs15FileCapacity - 2 - used;
      // A row with raw bytes is copied as it is, so a change to its record reaches the card only
      // if raw has been cleared.
      if (row.raw.length > 0) {
        // Unchanged entries keep every field the card had.
        if (row.raw.length > room) {
          rv = CKR_FUNCTION_FAILED;
        } else {
          std::memcpy(out.data() + used, row.raw.data, row.raw.length);
          used += row.raw.length;
        }
      } else if (EncodeEntry(row.record, out.data() + used, &room) == kDerOk) {
        used += room;
      } else {
        rv = CKR_FUNCTION_FAILED;
      }
      if (rv != CKR_OK) {
        Trace(kEncodeFailures[objectClass], static_cast<int>(i));
        Trace("PKCS15 - Failed to encode %d (%d)", static_cast<int>(objectClass), static_cast<int>(i));
      }
    }
  });
  if (rv != CKR_OK) return rv;
  if (entry.choice != 0) return Traced("PKCS15 - We only support writing with indirect DF values", CKR_FUNCTION_FAILED);
  // The marker behind the last entry is 00 00 before version 2 and FF FF from then on. If no row
  // is left, the file is written with just these two bytes.
  out[used] = out[used + 1] = versionMajor_ < 2 ? 0x00 : 0xFF;
  DataBlob data{static_cast<uint32_t>(used + 2), out.data()};
  PinRecord none;
  CardPath path = Pkcs15Reference(entry.path);
  // Tries without a PIN first and presents the caller's PIN only if that write fails.
  rv = WriteFile(path, data, none);
  if (rv != CKR_OK) rv = WriteFile(path, data, pin);
  if (rv != CKR_OK) Trace("PKCS15 - Failed to write DF (ODF entry %d)", static_cast<int>(position));
  return rv;
}

// The caller owns bytes so that the buffer given to Decode outlives this call. Keep it unchanged
// for as long as list is in use.
CK_RV CProfilePkcs15::ReadUnusedSpace(CPkcs15FreeSpace& list, std::vector<uint8_t>& bytes) {
  if (card_ == nullptr) return CKR_GENERAL_ERROR;
  bytes.assign(kPkcs15FileCapacity, 0);
  DataBlob blob{static_cast<uint32_t>(bytes.size()), bytes.data()};
  PinRecord none;
  // From the card itself: the list decides where the card is written.
  CardPath path(unusedSpacePath_.GetData(), unusedSpacePath_.GetLength());
  CK_RV rv = card_->Read(path, blob, none, 255);
  if (rv != CKR_OK) return Traced("PKCS15 - Failed to read EF(UnusedSpace)", rv);
  // The reported count is capped at the buffer size, so Decode cannot run past the end of bytes.
  size_t length = blob.count < bytes.size() ? blob.count : bytes.size();
  if (list.Decode(bytes.data(), length) != CKR_OK)
    return Traced("PKCS15 - Failed to decode EF(UnusedSpace)", CKR_FUNCTION_FAILED);
  return CKR_OK;
}

CK_RV CProfilePkcs15::WriteUnusedSpace(CPkcs15FreeSpace& list, PinRecord& pin) {
  std::vector<uint8_t> out(kPkcs15FileCapacity);
  size_t length = out.size();
  CK_RV rv = list.Encode(out.data(), &length, versionMajor_ >= 2);
  if (rv != CKR_OK) return Traced("PKCS15 - Failed to encode EF(UnusedSpace)", rv);
  DataBlob data{static_cast<uint32_t>(length), out.data()};
  PinRecord none;
  CardPath path(unusedSpacePath_.GetData(), unusedSpacePath_.GetLength());
  rv = WriteFile(path, data, none);
  if (rv != CKR_OK) rv = WriteFile(path, data, pin);
  if (rv != CKR_OK) return Traced("PKCS15 - Failed to write EF(UnusedSpace)", rv);
  return CKR_OK;
}

// On entry reference.length gives the size wanted, and Allocate fills in the place. The shortened
// list is on the card before the caller writes its value, so a caller whose later step fails has
// to give the area back with ReleaseArea.
CK_RV CProfilePkcs15::AllocateArea(uint32_t access, const DerValue& authId, PinRecord& pin,
                                   CardPath& reference) {
  CPkcs15FreeSpace list;
  std::vector<uint8_t> bytes;
  CK_RV rv = ReadUnusedSpace(list, bytes);
  if (rv == CKR_OK) rv = list.Allocate(access, authId, reference);
  if (rv == CKR_OK) rv = WriteUnusedSpace(list, pin);
  return rv;
}

CK_RV CProfilePkcs15::ReleaseArea(uint32_t access, const DerValue& authId, const CardPath& reference,
                                  PinRecord& pin) {
  CPkcs15FreeSpace list;
  std::vector<uint8_t> bytes;
  // The list is read afresh for each change, so an update made by an earlier step of the same
  // operation is included.
  CK_RV rv = ReadUnusedSpace(list, bytes);
  if (rv != CKR_OK) return rv;
  const uint8_t mode = CPkcs15FreeSpace::ReleaseMode(access);
  rv = list.Release(authId, reference, Keep(reference.bytes(), reference.size()),
                    Keep(authId.data, authId.length), Keep(&mode, 1));
  if (rv == CKR_OK) rv = WriteUnusedSpace(list, pin);
  return rv;
}

// Going from 300 to 500 bytes releases the 300, sets reference.length to 500 and allocates. The
// contents are not moved; the caller writes the value to the new place.
CK_RV CProfilePkcs15::ReallocateArea(uint32_t length, uint32_t access, const DerValue& authId, PinRecord& pin,
                                     CardPath& reference) {
  if (length == reference.length) return CKR_OK;
  // Releasing first lets the old area take part in the search for the new one. From here the card
  // lists the old area as free, even if the allocation then fails.
  CK_RV rv = ReleaseArea(access, authId, reference, pin);
  if (rv != CKR_OK) return Traced("PKCS15 - Failed to release area", rv);
  reference.length = length;
  rv = AllocateArea(access, authId, pin, reference);
  if (rv != CKR_OK) return Traced("PKCS15 - Failed to allocate area", rv);
  return CKR_OK;
}

CK_RV CProfilePkcs15::ZeroFile(const CardPath& path, PinRecord& pin, uint32_t* size) {
  if (card_ == nullptr) return CKR_GENERAL_ERROR;
  CK_RV rv = card_->Select(path);
  if (rv != CKR_OK) return Traced("PKCS15 - Failed to select file", rv);
  uint32_t bytes = card_->selectedFileSize();
  // Reports the full size before the cap below, and also when the write fails. If Select fails,
  // size is not set, so callers should preset it.
  if (size != nullptr) *size = bytes;
  // Bounded as every file the profile reads.
  if (bytes > kPkcs15FileCapacity) bytes = kPkcs15FileCapacity;
  std::vector<uint8_t> zeros(bytes);
  // Built from the path bytes alone, so an offset or length carried by path does not narrow the
  // write.
  CardPath whole(path.bytes(), path.size());
  return WriteFile(whole, DataBlob{bytes, zeros.data()}, pin);
}

// Rewrites EF(UnusedSpace) so that the files of this PIN's records are listed as free from the
// start. The list comes from the configuration if a value is set there, otherwise from the card.
CK_RV CProfilePkcs15::ResetFreeSpace(PinRecord& pin, CK_RV zeroing) {
  std::vector<uint8_t> bytes(kPkcs15FileCapacity);
  size_t length = 0;
  // Two hex digits per byte plus the terminating zero.
  char configured[2 * kPkcs15FileCapacity + 1] = {};
  const bool fromConfig = ConfigGetString("Reset", "5033", configured, sizeof configured) == kConfigOk &&
                          configured[0] != '\0';
  CardPath path(unusedSpacePath_.GetData(), unusedSpacePath_.GetLength());
  if (fromConfig) {
    int n = HexToBytes(configured, std::strlen(configured), bytes.data(), bytes.size());
    if (n < 1) return Traced("PKCS15 - Bad EF(UnusedSpace) value", CKR_FUNCTION_FAILED);
    length = static_cast<size_t>(n);
  } else {
    DataBlob blob{static_cast<uint32_t>(bytes.size()), bytes.data()};
    CK_RV rv = card_ != nullptr ? card_->Read(path, blob, pin, 255) : CKR_GENERAL_ERROR;
    if (rv != CKR_OK) return Traced("PKCS15 - Failed to read EF(UnusedSpace)", rv);
    length = blob.count < bytes.size() ? blob.count : bytes.size();
  }
  // A configured list replaces the card's own, so it is not written if zeroing the directory files
  // reported an error. A list read from the card is still processed.
  if (fromConfig && zeroing != CKR_OK) return zeroing;
  CPkcs15FreeSpace list;
  CK_RV rv = list.Decode(bytes.data(), length);
  if (rv != CKR_OK) return Traced("PKCS15 - Failed to decode EF(UnusedSpace)", rv);
  rv = card_->Select(path);
  // The file's size limits the encoded list further down and sets how many bytes are written.
  uint32_t capacity = card_->selectedFileSize();
  if (rv != CKR_OK || capacity < 2 || capacity > kPkcs15FileCapacity)
    return Traced("PKCS15 - Failed to read EF(UnusedSpace)", rv != CKR_OK ? rv : CKR_DEVICE_ERROR);
  const uint8_t mine = pin.pinBit & kPinBitUsers;
  for (size_t i = 0; i < list.count();) {
    const Pkcs15UnusedSpace& record = list.record(i);
    // A record without an authId counts as User1's. One whose authId cannot be resolved gets 0,
    // which matches no user PIN bit.
    uint8_t bit = kPinBitUser1;
    if (record.authId.length > 0 && AuthIdToPinBit(record.authId, &bit, DerValue{}) != CKR_OK) bit = 0;
    if (bit != mine || record.path.length.value == 0) {
      ++i;
      continue;
    }
    bool named = false;
    // Two records may describe separate gaps in one file. The first is widened to the whole file,
    // so keeping the second would list the same bytes as free twice.
    for (size_t k = 0; k < i && !named; ++k) {
      const DerValue& earlier = list.record(k).path.efidPath;
      named = earlier.length == record.path.efidPath.length &&
              std::memcmp(earlier.data, record.path.efidPath.data, earlier.length) == 0;
    }
    if (named) {
      // The index is not advanced, because removal puts the next record to examine at i.
      list.Remove(i);
      continue;
    }
    CardPath file(record.path.efidPath.data, record.path.efidPath.length);
    uint32_t size = 0;
    CK_RV zeroed = ZeroFile(file, pin, &size);
    // Needs only the size, so it applies once Select has succeeded: a 2048-byte file becomes the
    // range 0 to 2048, or up to kPkcs15MaxAreaEnd if that is lower.
    if (size > 0) list.SetRange(i, 0, size < kPkcs15MaxAreaEnd ? size : kPkcs15MaxAreaEnd);
    if (zeroed != CKR_OK) Trace("PKCS15 - Failed to write zeros to file (Unused entry %d)", static_cast<int>(i));
    ++i;
  }
  std::vector<uint8_t> out(capacity, 0);
  size_t encoded = out.size();
  if (list.Encode(out.data(), &encoded, versionMajor_ >= 2) != CKR_OK)
    return Traced("PKCS15 - Failed to encode EF(UnusedSpace)", CKR_DEVICE_ERROR);
  // The rest of the file is zeroed with the list.
  rv = WriteFile(path, DataBlob{static_cast<uint32_t>(out.size()), out.data()}, pin);
  if (rv != CKR_OK) return Traced("PKCS15 - Failed to write EF(UnusedSpace)", rv);
  return CKR_OK;
}

// Empties the directory files first and then the free-space list, so areas are not offered as free
// while directory entries still refer to them.
CK_RV CProfilePkcs15::Reset(PinRecord& pin) {
  CK_RV zeroing = CKR_OK;
  for (uint32_t i = 0; i < odf_->count; ++i) {
    const Pkcs15OdfEntry& entry = odf_->entries[i];
    // Only indirect certificate, useful certificate and data object files are zeroed here. Key,
    // trusted certificate and authentication object files are left as they are.
    if (entry.choice != 0 || (entry.objectClass != kPkcs15OdfCertificates &&
                              entry.objectClass != kPkcs15OdfUsefulCertificates &&
                              entry.objectClass != kPkcs15OdfDataObjects))
      continue;
    zeroing = ZeroFile(Pkcs15Reference(entry.path), pin, nullptr);
    if (zeroing != CKR_OK) Trace("PKCS15 - Failed to write zeros to file (ODF entry %d)", static_cast<int>(i));
  }
  CK_RV rv = ResetFreeSpace(pin, zeroing);
  // Runs whether or not the reset succeeded, since the card may have been changed in part and the
  // cache and tables no longer describe it. The result returned is that of ResetFreeSpace, not of
  // Initialize.
  if (cache_ != nullptr) cache_->Clear(cardId_);
  ClearTables();
  (void)Initialize();
  return rv;
}
