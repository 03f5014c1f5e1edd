// The block buffering shared by SHA-1 and MD5: 64-byte blocks, a 32-bit
// count of the bytes hashed, and a count of 0xFFFFFFFF marking a context
// that was refused because its message reached 4 GiB - 1 bytes (the count
// cannot express more, so the digest would be wrong).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hashblock {

constexpr uint32_t kRefused = 0xFFFFFFFF;
constexpr size_t kBlock = 64;

// blocks(pointer, count) compresses whole blocks. 0, or -1 when refused.
template <typename Blocks>
int Update(uint32_t& count, uint8_t* buffer, const void* data, size_t length, Blocks blocks) {
  if (count == kRefused) return -1;
  if (length >= kRefused - count) {
    count = kRefused;
    return -1;
  }
  if (length == 0) return 0;
  auto in = static_cast<const uint8_t*>(data);
  size_t used = count % kBlock;
  count += static_cast<uint32_t>(length);
  if (used != 0) {
    const size_t take = length < kBlock - used ? length : kBlock - used;
    std::memcpy(buffer + used, in, take);
    in += take;
    length -= take;
    if (used + take < kBlock) return 0;
    blocks(buffer, 1);
  }
  const size_t whole = length / kBlock;
  if (whole > 0) blocks(in, whole);
  std::memcpy(buffer, in + whole * kBlock, length - whole * kBlock);
  return 0;
}

// Pads with 0x80, zeros and the bit count as 64 bits, big- or little-endian,
// and compresses the last block or two.
template <typename Blocks>
void Finish(uint32_t count, uint8_t* buffer, bool bigEndianLength, Blocks blocks) {
  const uint64_t bits = static_cast<uint64_t>(count) * 8;
  size_t used = count % kBlock;
  buffer[used++] = 0x80;
  if (used > kBlock - 8) {
    std::memset(buffer + used, 0, kBlock - used);
    blocks(buffer, 1);
    used = 0;
  }
  std::memset(buffer + used, 0, kBlock - 8 - used);
  for (int i = 0; i < 8; ++i) {
    const size_t at = bigEndianLength ? kBlock - 1 - i : kBlock - 8 + i;
    buffer[at] = static_cast<uint8_t>(bits >> (8 * i));
  }
  blocks(buffer, 1);
}

}  // namespace hashblock
