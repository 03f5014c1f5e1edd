// SHA-1 (FIPS 180-1). The context layout is shared with saved operation
// states and the provider's hash record, so it stays 88 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

struct Sha1Context {
  uint32_t state[5];
  // Bytes hashed so far. 0xFFFFFFFF marks a context that was refused because
  // the message reached 4 GiB - 1 bytes: its digest would be wrong.
  uint32_t count;
  uint8_t buffer[64];
};
static_assert(sizeof(Sha1Context) == 88);

constexpr size_t kSha1DigestLength = 20;
constexpr size_t kSha1BlockLength = 64;

void Sha1Init(Sha1Context* context);
// 0, or -1 when the message would reach 0xFFFFFFFF bytes; a refused context
// stays refused and its Sha1Final fails.
int Sha1Update(Sha1Context* context, const void* data, size_t length);
// 0 with the digest, or -1 (digest zeroed) for a refused context. The
// context is cleared either way.
int Sha1Final(Sha1Context* context, uint8_t digest[kSha1DigestLength]);
// The compression of one 64-byte block.
void Sha1Transform(uint32_t state[5], const uint8_t block[kSha1BlockLength]);
// Replaces each of `lanes` digests (20 bytes each, one after the other) by
// the SHA-1 of itself, count times (a derivation's iterations), on the
// compression function alone: a 20-byte message is one padded block.
// Several digests at once go faster than one after the other.
void Sha1Iterate(uint8_t* digests, size_t lanes, uint32_t count);
// Turns each whole 32-bit word of the first length bytes between little- and
// big-endian.
void Sha1SwapBytes(uint32_t* words, size_t length);

// The two block functions behind Sha1Transform and Sha1Update; the faster
// one is chosen at load time. Exposed so both can be checked against each
// other. Sha1BlocksAccelerated returns false (and does nothing) on a CPU
// without the SHA extensions.
void Sha1BlocksPortable(uint32_t state[5], const uint8_t* blocks, size_t count);
bool Sha1BlocksAccelerated(uint32_t state[5], const uint8_t* blocks, size_t count);
bool Sha1AcceleratedAvailable();
// The two forms behind Sha1Iterate, alike.
void Sha1IteratePortable(uint8_t* digests, size_t lanes, uint32_t count);
bool Sha1IterateAccelerated(uint8_t* digests, size_t lanes, uint32_t count);
