/*
 * Keeps bytes in one heap block described by three sizes, with length_ <= capacity_ <= allocated_:
 * the contents, the usable room and the real block. Grow is the one place that allocates, and it
 * and Free are the places that wipe and delete a block. The methods that change contents ask for
 * room first and touch length_ last, so a failed allocation leaves the old contents in place.
 * Growing can move the block, so a pointer from GetData must be fetched again afterwards.
 */
#include "p11/buffer.h"

#include <atomic>
#include <cstring>
#include <new>

namespace {
std::atomic<WipeObserver> g_wipeObserver{nullptr};
// Lengths are 32-bit quantities wherever buffers are stored or sent.
constexpr size_t kMaxCapacity = 0xFFFFFFFFu;
}  // namespace

void WipeBytes(void* data, size_t n) {
  // Lets Free and Grow call this before a first block exists.
  if (data == nullptr || n == 0) return;
  std::memset(data, 0xFF, n);
  // The barrier keeps both passes: the stores count as observed.
  __asm__ __volatile__("" : : "r"(data) : "memory");
  // Loaded once into a local, so the pointer tested is the pointer called even if another thread
  // changes the observer.
  if (WipeObserver observer = g_wipeObserver.load(std::memory_order_acquire)) {
    observer(static_cast<const unsigned char*>(data), n);
  }
  std::memset(data, 0x00, n);
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

void SetWipeObserverForTest(WipeObserver observer) {
  g_wipeObserver.store(observer, std::memory_order_release);
}

CBuffer::~CBuffer() { Free(); }

void CBuffer::Free() {
  // Wipes allocated_, not capacity_: after SetCapacity lowered the capacity the block is larger
  // than its usable part.
  WipeBytes(data_, allocated_);
  delete[] data_;
  data_ = nullptr;
  length_ = capacity_ = allocated_ = 0;
}

CK_RV CBuffer::Grow(size_t n) {
  if (n == 0) return CKR_OK;
  // Compared by subtraction because capacity_ + n could wrap where size_t has 32 bits.
  if (n > kMaxCapacity - capacity_) return CKR_HOST_MEMORY;
  const size_t wanted = capacity_ + n;
  // With a block of 64 lowered to capacity 16, Grow(32) gives 48 in the same block.
  if (wanted <= allocated_) {
    // The block is still there from a lowered capacity.
    std::memset(data_ + capacity_, 0, n);
    capacity_ = wanted;
    return CKR_OK;
  }
  // A fresh block instead of realloc, so the old one is wiped before it goes.
  auto* block = new (std::nothrow) unsigned char[wanted];
  if (block == nullptr) return CKR_HOST_MEMORY;
  if (length_ > 0) std::memcpy(block, data_, length_);
  std::memset(block + length_, 0, wanted - length_);
  // Only now is the old block given up; a failed allocation above returned with it untouched.
  WipeBytes(data_, allocated_);
  delete[] data_;
  data_ = block;
  capacity_ = allocated_ = wanted;
  return CKR_OK;
}

CK_RV CBuffer::Reserve(size_t n) {
  // The old contents are gone even when the Grow that follows fails.
  Free();
  return Grow(n);
}

CK_RV CBuffer::SetCapacity(size_t n) {
  if (n > capacity_) return Grow(n - capacity_);
  if (length_ > n) {
    std::memset(data_ + n, 0, length_ - n);
    length_ = n;
  }
  capacity_ = n;
  return CKR_OK;
}

CK_RV CBuffer::EnsureCapacity(size_t n) { return n > capacity_ ? Grow(n - capacity_) : CKR_OK; }

CK_RV CBuffer::SetLength(size_t n) {
  if (n > capacity_) {
    CK_RV rv = Grow(n - capacity_);
    if (rv != CKR_OK) return rv;
  } else if (n < length_) {
    // Zeroes the dropped tail, so raising the length later shows zeros and not old bytes.
    std::memset(data_ + n, 0, length_ - n);
  }
  length_ = n;
  return CKR_OK;
}

CK_RV CBuffer::SetByte(size_t i, unsigned char value) {
  if (i >= length_) return CKR_DEVICE_ERROR;
  data_[i] = value;
  return CKR_OK;
}

CK_RV CBuffer::CopyOut(void* out, CK_ULONG* length) const {
  if (length == nullptr) return CKR_ARGUMENTS_BAD;
  if (*length < length_) return CKR_BUFFER_TOO_SMALL;
  if (length_ > 0) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    std::memcpy(out, data_, length_);
  }
  *length = length_;
  return CKR_OK;
}

CK_RV CBuffer::CopyOutExact(void* out, size_t length) const {
  // A buffer that is too long is refused as well as one that is too short.
  if (length != length_) return CKR_GENERAL_ERROR;
  if (length_ > 0) {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    std::memcpy(out, data_, length_);
  }
  return CKR_OK;
}

CK_RV CBuffer::Set(const void* data, size_t n) {
  if (n > 0 && data == nullptr) return CKR_ARGUMENTS_BAD;
  CK_RV rv = EnsureCapacity(n);
  if (rv != CKR_OK) return rv;
  // The source may lie inside this buffer.
  if (n > 0) std::memmove(data_, data, n);
  // Replacing 20 bytes by 4 in a capacity of 32 clears the 28 bytes behind them.
  if (capacity_ > n) std::memset(data_ + n, 0, capacity_ - n);
  length_ = n;
  return CKR_OK;
}

CK_RV CBuffer::Append(const void* data, size_t n) {
  if (n == 0) return CKR_OK;
  if (data == nullptr) return CKR_ARGUMENTS_BAD;
  // Keeps length_ + n below from wrapping to a small number.
  if (n > static_cast<size_t>(-1) - length_) return CKR_HOST_MEMORY;
  // Keep the source valid if it lies inside this buffer and the block moves.
  const unsigned char* src = static_cast<const unsigned char*>(data);
  const bool inside = data_ != nullptr && src >= data_ && src < data_ + allocated_;
  const size_t offset = inside ? static_cast<size_t>(src - data_) : 0;
  CK_RV rv = EnsureCapacity(length_ + n);
  if (rv != CKR_OK) return rv;
  std::memmove(data_ + length_, inside ? data_ + offset : src, n);
  length_ += n;
  return CKR_OK;
}

CK_RV CBuffer::AppendBuffer(const CBuffer& other) {
  const size_t n = other.length_;
  if (n == 0) return CKR_OK;
  const size_t before = length_;
  // Grows even when room is left: length 10, capacity 100 and 20 more bytes give capacity 120.
  CK_RV rv = Grow(n);
  if (rv != CKR_OK) return rv;
  // other may be this buffer: its bytes are the first n of the (moved) block.
  std::memmove(data_ + before, &other == this ? data_ : other.data_, n);
  length_ = before + n;
  return CKR_OK;
}

void CBuffer::Clear() {
  if (data_ != nullptr) std::memset(data_, 0, capacity_);
  length_ = 0;
}

CK_RV CBuffer::DropFront(size_t n) {
  if (length_ < n) return CKR_DEVICE_ERROR;
  if (n == 0) return CKR_OK;
  // Dropping 3 of 10 bytes moves bytes 3 to 9 to the front, then zeroes positions 7 to 9.
  std::memmove(data_, data_ + n, length_ - n);
  std::memset(data_ + length_ - n, 0, n);
  length_ -= n;
  return CKR_OK;
}

CK_RV CBuffer::Prepend(size_t n, unsigned char value) {
  if (n == 0) return CKR_OK;
  if (n > static_cast<size_t>(-1) - length_) return CKR_HOST_MEMORY;
  CK_RV rv = EnsureCapacity(length_ + n);
  if (rv != CKR_OK) return rv;
  // The contents must move before the fill, which would overwrite them.
  std::memmove(data_ + n, data_, length_);
  std::memset(data_, value, n);
  length_ += n;
  return CKR_OK;
}

int CBuffer::Compare(const CBuffer& other) const {
  // The result tells equal from different only; 1 gives no order.
  if (length_ != other.length_) return 1;
  if (length_ == 0) return 0;
  return std::memcmp(data_, other.data_, length_) == 0 ? 0 : 1;
}
