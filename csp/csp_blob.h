// Key blobs and the identifier of an imported key.
#pragma once

#include <cstddef>
#include <cstdint>

// The SHA-1 of the big-endian modulus; length becomes 20.
void CspComputeKeyId(uint8_t* id, size_t* length, const uint8_t* modulus, size_t modulusLength);
