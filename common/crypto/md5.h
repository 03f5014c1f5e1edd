// MD5 (RFC 1321), also built into the provider. As with SHA-1, the 32-bit
// byte count limits a message to 4 GiB - 2 bytes; longer ones are refused.
#pragma once

#include <cstddef>
#include <cstdint>

struct Md5Context {
  uint32_t state[4];
  uint32_t count;  // bytes hashed; 0xFFFFFFFF marks a refused context
  uint8_t buffer[64];
};
static_assert(sizeof(Md5Context) == 84);

constexpr size_t kMd5DigestLength = 16;

void Md5Init(Md5Context* context);
void Md5Transform(uint32_t state[4], const uint8_t block[64]);
// 0, or -1 when the message would reach 0xFFFFFFFF bytes (stays refused).
int Md5Update(Md5Context* context, const void* data, size_t length);
// 0 with the digest, or -1 (digest zeroed) for a refused context; the whole
// context is cleared either way.
int Md5Final(Md5Context* context, uint8_t digest[kMd5DigestLength]);
