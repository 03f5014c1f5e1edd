// EF(UnusedSpace) records: decoding with its stop rules, merging of
// touching ranges, allocation from the end of the list and release into
// neighbours or a new record.
#include "p11/card/pkcs15_space.h"

#include <cstring>

#include "common/base/trace.h"
#include "common/der/der.h"

namespace {

// DER bit strings count from the most significant bit, so bits 0, 1 and 2 of the access mode are
// 0x80, 0x40 and 0x20.
constexpr uint8_t kModeRead = 0x80;
constexpr uint8_t kModeUpdate = 0x40;
constexpr uint8_t kModeExecute = 0x20;

// Two empty values are equal; the length test keeps memcmp away from their pointers, which may be
// null.
bool Equal(const DerValue& a, const DerValue& b) {
  return a.length == b.length && (a.length == 0 || std::memcmp(a.data, b.data, a.length) == 0);
}

bool SamePath(const Pkcs15UnusedSpace& record, const uint8_t* bytes, size_t length) {
  return record.path.efidPath.length == length &&
         (length == 0 || std::memcmp(record.path.efidPath.data, bytes, length) == 0);
}

uint32_t Start(const Pkcs15UnusedSpace& record) { return record.path.index.value; }
uint32_t Size(const Pkcs15UnusedSpace& record) { return record.path.length.value; }
// Exclusive end: start 0x100 and size 0x20 give 0x120, the start of a touching neighbour.
uint32_t End(const Pkcs15UnusedSpace& record) { return Start(record) + Size(record); }

void SetRecordRange(Pkcs15UnusedSpace& record, uint32_t start, uint32_t size) {
  record.path.index = {start, 1};
  record.path.length = {size, 1};
}

// An empty bit string reads as no mode bits set.
uint8_t FirstByte(const DerValue& bits) { return bits.length > 0 ? bits.data[0] : 0; }

}  // namespace

// The array never grows, so references to records stay valid while the list changes, though Remove
// shifts later records into lower places.
CPkcs15FreeSpace::CPkcs15FreeSpace() : records_(std::make_unique<Pkcs15FreeRecord[]>(kPkcs15MaxUnusedRecords)) {}

// Needs i below count_, which is not checked here. The vacated last place is cleared so that it
// keeps no old pointers.
void CPkcs15FreeSpace::Remove(size_t i) {
  for (size_t k = i + 1; k < count_; ++k) records_[k - 1] = records_[k];
  --count_;
  records_[count_] = {};
}

void CPkcs15FreeSpace::SetRange(size_t i, uint32_t start, uint32_t size) {
  if (i >= count_) return;
  SetRecordRange(records_[i].record, start, size);
  // Without its original bytes the record is encoded from its fields; keeping them would write the
  // old range back.
  records_[i].raw = {};
}

CK_RV CPkcs15FreeSpace::Decode(const uint8_t* bytes, size_t length) {
  count_ = 0;
  size_t offset = 0;
  while (offset < length && count_ < kPkcs15MaxUnusedRecords) {
    size_t head = 0;
    int64_t content = DerGetLength(bytes + offset, length - offset, &head);
    // A content length below 3 or one running past the buffer ends the list without an error, so
    // the end bytes 00 00 stop the loop here.
    if (content < 3 || head + static_cast<uint64_t>(content) > length - offset) break;
    size_t size = head + static_cast<size_t>(content);
    Pkcs15FreeRecord& entry = records_[count_];
    entry = {};
    const Pkcs15UnusedSpace& record = entry.record;
    // The range is summed in 64 bits so that large values cannot wrap below the limit. Start
    // 0x7F00 with size 0xFF is accepted, with size 0x100 it is refused. One bad record empties the
    // whole list.
    bool valid = DerPkcs15DecodeUnusedSpace(&entry.record, bytes + offset, size) == kDerOk;
    // A range the card cannot address or a path no reference can hold is
    // never handed out.
    valid = valid && record.path.efidPath.length > 0 && record.path.efidPath.length <= CardPath::kOwnSize &&
            static_cast<uint64_t>(Start(record)) + Size(record) <= kPkcs15MaxAreaEnd;
    if (!valid) {
      Trace("PKCS15 - Failed to decode unused space (%d)", static_cast<int>(count_));
      count_ = 0;
      return CKR_DEVICE_ERROR;
    }
    entry.raw = {bytes + offset, size};
    ++count_;
    offset += size;
  }
  Merge();
  Trace("PKCS15 - EF(UnsuedSpace) have %d elements", static_cast<int>(count_));
  return CKR_OK;
}

void CPkcs15FreeSpace::Merge() {
  for (size_t i = 0; i < count_; ++i) {
    // An area of unknown size is taken whole and never joined.
    if (Size(records_[i].record) == 0) continue;
    for (size_t j = i + 1; j < count_;) {
      Pkcs15UnusedSpace& first = records_[i].record;
      const Pkcs15UnusedSpace& later = records_[j].record;
      const DerValue& path = first.path.efidPath;
      // Strict comparisons let ranges that merely touch be joined, as well as overlapping ones.
      if (Size(later) == 0 || !SamePath(later, path.data, path.length) || Start(later) > End(first) ||
          Start(first) > End(later)) {
        ++j;
        continue;
      }
      uint32_t start = Start(first) < Start(later) ? Start(first) : Start(later);
      uint32_t end = End(first) > End(later) ? End(first) : End(later);
      SetRecordRange(first, start, end - start);
      records_[i].raw = {};
      Remove(j);
      // The grown range may now reach a record passed over before. With 0-10, 20-30 and 10-20, the
      // first joins the third to 0-20, and only the restart finds 20-30.
      j = i + 1;
    }
  }
}

// On entry *length is the capacity, on success the bytes written; a failure leaves it unchanged,
// though out may be partly filled.
CK_RV CPkcs15FreeSpace::Encode(uint8_t* out, size_t* length, bool endFF) {
  Merge();
  Trace("PKCS15 - EF(UnsuedSpace) have %d elements", static_cast<int>(count_));
  size_t capacity = *length;
  if (capacity < 2) return CKR_DEVICE_ERROR;
  size_t used = 0;
  for (size_t i = 0; i < count_; ++i) {
    // Two bytes stay reserved for the end mark. As used never exceeds capacity - 2, this cannot
    // wrap.
    size_t room = capacity - 2 - used;
    const DerValue& raw = records_[i].raw;
    if (raw.length > 0) {
      if (raw.length > room) {
        Trace("PKCS15 - Failed to encode unused space (%d)", static_cast<int>(i));
        return CKR_DEVICE_ERROR;
      }
      std::memcpy(out + used, raw.data, raw.length);
      used += raw.length;
      continue;
    }
    // The encoder takes room as the space available and returns the size written in it.
    if (DerPkcs15EncodeUnusedSpace(records_[i].record, out + used, &room) != kDerOk) {
      Trace("PKCS15 - Failed to encode unused space (%d)", static_cast<int>(i));
      return CKR_DEVICE_ERROR;
    }
    used += room;
  }
  out[used] = out[used + 1] = endFF ? 0xFF : 0x00;
  *length = used + 2;
  return CKR_OK;
}

bool CPkcs15FreeSpace::Suitable(const Pkcs15UnusedSpace& record, uint32_t access, const DerValue& authId) {
  const bool isPrivate = (access & kAccessPrivate) != 0;
  const bool cardKey = (access & kAccessPublicFromKey) != 0;
  if (record.rules.count == 0) return !isPrivate && Equal(record.authId, authId);
  // Rules are applied in order and a later one can overturn the verdict. A rule for another
  // authId, or of another kind, sets it to false. For the matching authId, mode 0xC0 suits private
  // objects, 0x20 suits kAccessPublicFromKey, and 0x40 leaves the starting verdict, which admits
  // public objects.
  bool verdict = cardKey ? false : !isPrivate;
  for (uint32_t r = 0; r < record.rules.count; ++r) {
    const Pkcs15AccessControlRule& rule = record.rules.rules[r];
    uint8_t mode = FirstByte(rule.accessMode);
    if (rule.condition.kind == kPkcs15ConditionAuthId && Equal(rule.condition.authId, authId)) {
      if ((mode & kModeExecute) != 0) {
        verdict = cardKey;
      } else if ((mode & kModeRead) != 0) {
        verdict = isPrivate && !cardKey;
      }
    } else if (rule.condition.kind == kPkcs15ConditionAlways) {
      if ((mode & kModeRead) != 0) verdict = !isPrivate;
    } else {
      verdict = false;
    }
  }
  return verdict;
}

CK_RV CPkcs15FreeSpace::Allocate(uint32_t access, const DerValue& authId, CardPath& reference) {
  const uint32_t wanted = reference.length;
  for (size_t i = count_; i-- > 0;) {
    Pkcs15UnusedSpace& record = records_[i].record;
    if ((Size(record) != 0 && Size(record) < wanted) || !Suitable(record, access, authId)) continue;
    // The path is copied before the record changes, so one whose path does not fit is skipped
    // intact.
    if (!reference.SetOwn(record.path.efidPath.data, record.path.efidPath.length)) continue;
    reference.index = Start(record);
    // When a whole record is taken, reference.length keeps the value passed in.
    const bool whole = Size(record) == 0 || wanted == 0;
    if (!whole) {
      // The area comes from the front: 0x20 bytes from start 0x100, size 0x80 give index 0x100 and
      // leave 0x120, size 0x60.
      SetRecordRange(record, Start(record) + wanted, Size(record) - wanted);
      records_[i].raw = {};
    }
    // An exact fit leaves size 0, which would read as an area of unknown size, so the record must
    // go.
    if (whole || Size(record) == 0) Remove(i);
    return CKR_OK;
  }
  Trace("PKCS15 - No suitable entry found in EF(UnusedSpace)");
  return CKR_DEVICE_MEMORY;
}

// Gives 0x20 for kAccessPublicFromKey, 0xC0 for private and 0x40 for other objects, the modes
// Suitable accepts for the same kind of object.
uint8_t CPkcs15FreeSpace::ReleaseMode(uint32_t access) {
  if ((access & kAccessPublicFromKey) != 0) return kModeExecute;
  return static_cast<uint8_t>(kModeUpdate | ((access & kAccessPrivate) != 0 ? kModeRead : 0));
}

CK_RV CPkcs15FreeSpace::Release(const DerValue& authId, const CardPath& reference,
                                const uint8_t* keptPath, const uint8_t* keptAuthId, const uint8_t* keptMode) {
  const uint32_t start = reference.index;
  const uint32_t size = reference.length;
  if (static_cast<uint64_t>(start) + size > kPkcs15MaxAreaEnd) return CKR_DEVICE_ERROR;
  const uint32_t end = start + size;
  // The value count_ means no neighbour found yet. The first neighbour absorbs the area and the
  // search goes on for one on the other side. Releasing 0x120-0x140 between 0x100-0x120 and
  // 0x140-0x160 first gives 0x100-0x140, then 0x100-0x160 in one record.
  size_t joined = count_;
  for (size_t i = 0; i < count_ && size > 0; ++i) {
    Pkcs15UnusedSpace& record = records_[i].record;
    if (Size(record) == 0 || !SamePath(record, reference.bytes(), reference.size())) continue;
    if (Start(record) == end) {
      if (joined < count_) {
        Pkcs15UnusedSpace& before = records_[joined].record;
        SetRecordRange(before, Start(before), Size(before) + Size(record));
        // The joined record lies before i, so removing i does not move it; its original bytes were
        // already dropped at the first join.
        Remove(i);
        return CKR_OK;
      }
      SetRecordRange(record, start, Size(record) + size);
      records_[i].raw = {};
      joined = i;
    } else if (End(record) == start) {
      if (joined < count_) {
        Pkcs15UnusedSpace& after = records_[joined].record;
        SetRecordRange(after, Start(record), Size(after) + Size(record));
        Remove(i);
        return CKR_OK;
      }
      SetRecordRange(record, Start(record), Size(record) + size);
      records_[i].raw = {};
      joined = i;
    }
  }
  if (joined < count_) return CKR_OK;
  // A full list matters only here, since joining needs no new place.
  if (count_ == kPkcs15MaxUnusedRecords) {
    Trace("PKCS15 - Can't add new entries EF(UnusedSpace)");
    return CKR_DEVICE_ERROR;
  }
  Pkcs15FreeRecord& entry = records_[count_];
  entry = {};
  // The length comes from the reference but the bytes from keptPath, so both must hold the same
  // path.
  entry.record.path.efidPath = {keptPath, reference.size()};
  SetRecordRange(entry.record, start, size);
  entry.record.authId = {keptAuthId, authId.length};
  entry.record.rules.count = 1;
  Pkcs15AccessControlRule& rule = entry.record.rules.rules[0];
  rule.accessMode = {keptMode, 1};
  rule.condition.kind = kPkcs15ConditionAuthId;
  rule.condition.authId = {keptAuthId, authId.length};
  ++count_;
  return CKR_OK;
}
