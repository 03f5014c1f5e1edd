// The PKCS #12 key derivation (RFC 7292 appendix B.2 with SHA-1). The import
// of PFX files derives its cipher and MAC keys with it, and the soft token
// its PIN-derived keys, so its output is part of stored files.
#pragma once

#include <cstddef>
#include <cstdint>

// Derivation purposes.
constexpr uint8_t kPkcs12KeyId = 1;
constexpr uint8_t kPkcs12IvId = 2;
constexpr uint8_t kPkcs12MacId = 3;

// Fills `out` (outLength bytes) with `data` repeated; an empty source
// leaves nothing to repeat and the output is zeroed.
void Pkcs12FillRepeated(uint8_t* out, size_t outLength, const uint8_t* data, size_t length);

// The password is UTF-8 text, taken as UTF-16BE with its terminating zero
// character; at most 32 characters count with the terminator, so a password
// of 32 characters or more gives its first 32 without it. A null or empty
// password gives an empty P. Iterations 0 and 1 both hash once. 0, or -1
// when memory runs out (the output is zeroed then).
int Pkcs12DeriveKey(const char* password, uint8_t id, const uint8_t* salt, size_t saltLength,
                    uint32_t iterations, uint8_t* out, size_t outLength);
