// HMAC (RFC 2104) with SHA-1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/crypto/sha1.h"

// A key longer than 64 bytes is replaced by its SHA-1 digest. 0, or -1 when
// the data is too long for SHA-1 (4 GiB; the output is zeroed then).
int HmacSha1(const void* data, size_t length, const void* key, size_t keyLength,
             uint8_t out[kSha1DigestLength]);
