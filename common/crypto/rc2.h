// RC2 (RFC 2268) on single 8-byte blocks; callers chain the blocks.
#pragma once

#include <cstddef>
#include <cstdint>

struct Rc2KeySchedule {
  // Effective key bits, set by the caller before Rc2ExpandKey; 0 means eight
  // times the key length.
  uint32_t effectiveBits;
  uint16_t words[64];  // the expanded key
};

constexpr size_t kRc2BlockLength = 8;
constexpr int kRc2Decrypt = 2;  // mode bit for Rc2Crypt

// Keys longer than 128 bytes use their first 128 bytes; effective bits above
// 1024 count as 1024. -1 for an empty key (nothing expanded), else 0.
int Rc2ExpandKey(Rc2KeySchedule* schedule, const uint8_t* key, size_t length);
// One block; mode bit kRc2Decrypt decrypts, otherwise encrypts. Out and in
// may be the same block.
void Rc2Crypt(const Rc2KeySchedule* schedule, int mode, uint8_t out[kRc2BlockLength],
              const uint8_t in[kRc2BlockLength]);
