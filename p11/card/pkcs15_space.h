// The free areas of a PKCS #15 card as EF(UnusedSpace) lists them: each
// record names a file, a byte range in it that holds no object, and who may
// use it. The list is decoded from the file's bytes, changed in memory and
// encoded again; it neither reads nor writes the card. Records point into
// the decoded bytes (or bytes the caller keeps) and untouched records are
// encoded again with their original bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/pkcs11/pkcs11_api.h"
#include "p11/card/card_types.h"
#include "p11/card/der_pkcs15.h"

constexpr size_t kPkcs15MaxUnusedRecords = 64;
// Areas lie within the offsets a READ or UPDATE BINARY can reach.
constexpr uint32_t kPkcs15MaxAreaEnd = 0x7FFF;

struct Pkcs15FreeRecord {
  Pkcs15UnusedSpace record;
  DerValue raw;  // the record's bytes as read; empty once changed
};

class CPkcs15FreeSpace {
 public:
  CPkcs15FreeSpace();
  CPkcs15FreeSpace(const CPkcs15FreeSpace&) = delete;
  CPkcs15FreeSpace& operator=(const CPkcs15FreeSpace&) = delete;

  // The records of the file's bytes, merged. A record whose path, range or
  // rules are out of bounds fails the decoding.
  CK_RV Decode(const uint8_t* bytes, size_t length);
  void Merge();
  // Merges, then the records and the two end bytes (00 00 or FF FF).
  CK_RV Encode(uint8_t* out, size_t* length, bool endFF);

  // An area of reference.length bytes (0: a whole record) suitable for an
  // object with this access word and authId; the reference gets its own
  // copy of the path.
  CK_RV Allocate(uint32_t access, const DerValue& authId, CardPath& reference);
  // Gives the area back, joined with its neighbours. A new record points at
  // bytes the caller keeps while the list lives: path, authId and access
  // mode are passed in that form.
  CK_RV Release(const DerValue& authId, const CardPath& reference, const uint8_t* keptPath,
                const uint8_t* keptAuthId, const uint8_t* keptMode);
  // The access-mode byte a released area's record gets.
  static uint8_t ReleaseMode(uint32_t access);
  // Whether the record suits an object with this access word and authId.
  static bool Suitable(const Pkcs15UnusedSpace& record, uint32_t access, const DerValue& authId);

  size_t count() const { return count_; }
  const Pkcs15UnusedSpace& record(size_t i) const { return records_[i].record; }
  void Remove(size_t i);
  // The record then names that range (index and length present).
  void SetRange(size_t i, uint32_t start, uint32_t size);

 private:

  size_t count_ = 0;
  std::unique_ptr<Pkcs15FreeRecord[]> records_;
};
