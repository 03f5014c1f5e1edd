// The module's growable byte buffer. PINs, keys and data to sign pass through
// it, so every block it lets go of is overwritten first (0xFF, then 0x00).
#pragma once
#include <cstddef>

#include "common/pkcs11/pkcs11_api.h"

// Overwrites n bytes with 0xFF and then with 0x00, in a way the compiler
// cannot drop.
void WipeBytes(void* data, size_t n);

// Tests watch the wipe: the observer is called after the 0xFF pass, before
// the 0x00 pass.
using WipeObserver = void (*)(const unsigned char* data, size_t n);
void SetWipeObserverForTest(WipeObserver observer);

class CBuffer {
 public:
  CBuffer() = default;
  ~CBuffer();
  CBuffer(const CBuffer&) = delete;
  CBuffer& operator=(const CBuffer&) = delete;

  // Enlarges the allocation by n zeroed bytes, keeping the contents; at most
  // 0xFFFFFFFF bytes in all.
  CK_RV Grow(size_t n);
  // Frees everything, then an empty buffer of capacity n.
  CK_RV Reserve(size_t n);
  // Above the capacity: grows; otherwise only lowers the usable capacity.
  CK_RV SetCapacity(size_t n);

  unsigned char* GetData() const { return data_; }
  size_t GetLength() const { return length_; }
  size_t GetCapacity() const { return capacity_; }
  CK_RV SetLength(size_t n);
  unsigned char GetByte(size_t i) const { return i < length_ ? data_[i] : 0; }
  CK_RV SetByte(size_t i, unsigned char value);

  // PKCS #11 copy-out: a short caller buffer gives CKR_BUFFER_TOO_SMALL and
  // leaves the caller's length alone.
  CK_RV CopyOut(void* out, CK_ULONG* length) const;
  CK_RV CopyOutExact(void* out, size_t length) const;

  CK_RV Set(const void* data, size_t n);
  void Assign(const void* data, size_t n) { (void)Set(data, n); }
  CK_RV SetFrom(const CBuffer& other) { return Set(other.data_, other.length_); }
  void AssignFrom(const CBuffer& other) { (void)SetFrom(other); }
  CK_RV Append(const void* data, size_t n);
  // Always enlarges the allocation by the other buffer's length.
  CK_RV AppendBuffer(const CBuffer& other);
  void Clear();
  CK_RV DropFront(size_t n);
  // Moves the contents back by n bytes and fills the first n with value.
  CK_RV Prepend(size_t n, unsigned char value);
  int Compare(const CBuffer& other) const;

  // An output buffer for a caller that only asks for the size it needs (a
  // null output pointer): an operation answers the size and consumes nothing.
  void MarkSizeQuery() { sizeQuery_ = true; }
  bool IsSizeQuery() const { return sizeQuery_; }

 private:
  CK_RV EnsureCapacity(size_t n);
  void Free();

  size_t length_ = 0;
  unsigned char* data_ = nullptr;
  size_t capacity_ = 0;   // usable bytes
  size_t allocated_ = 0;  // bytes of the block, wiped as a whole
  bool sizeQuery_ = false;
};
