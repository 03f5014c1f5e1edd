// Hash records: their states (buffering, digesting, value set) and the
// value that signatures take from them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "csp/csp_handles.h"

// The data a hash keeps as it comes before it digests.
inline constexpr size_t kCspHashBufferLimit = 65536;
inline constexpr size_t kCspSsl3HashLength = 36;

// 16, 20 or 36; 0 for an algorithm the provider does not hash.
DWORD CspHashValueSize(ALG_ID algorithm);
// The digest state started afresh for the hash's algorithm.
void CspHashStart(CspHash& hash);
void CspHashDigest(CspHash& hash, const uint8_t* data, size_t length);
// A buffering hash turns to digesting: its kept data is digested and freed.
void CspHashBeginDigesting(CspHash& hash);
// The hash's value (a set value, or the digest of everything hashed):
// with consume the hash's own digest state is finished, else a copy of it.
// False for an SSL3 hash whose value was never set.
bool CspHashValue(CspHash& hash, bool consume, uint8_t* value);
