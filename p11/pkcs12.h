// PKCS #12 import: the key derivation (RFC 7292 appendix B.2 with SHA-1),
// the six PKCS #12 password-based ciphers, the MAC check and the walk over
// the decrypted bags. The soft token derives its PIN keys with the same
// derivation, so its output is part of stored files.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/der/der_pkcs12.h"

// Results beyond the DerResult values.
constexpr int kPkcs12MacMismatch = -1;
constexpr int kPkcs12BadContent = -2;
constexpr int kPkcs12Unsupported = -666;  // also: no further bag

// Iteration counts a PFX may ask for; beyond it the file is refused as
// unsupported rather than holding the caller for hours.
constexpr uint32_t kPkcs12MaxIterations = 10000000;

// The key-derivation work one file may cost in all, in SHA-1 rounds: each
// derivation costs its iteration count once for every 20-byte block it
// gives (a MAC key 1, a 3DES key 2 and its IV 1). Real files stay far below
// the default: openssl's 2048 iterations cost about 12,000 rounds, NSS's
// 600,000 about 3,600,000. Past it the file is unsupported, before the
// derivation that would cross it.
constexpr uint64_t kPkcs12DefaultWorkLimit = 8000000;

struct Pkcs12Work {
  uint64_t limit = kPkcs12DefaultWorkLimit;
  uint64_t spent = 0;
};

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
// Two derivations of one length for two purposes, as two calls would give
// them, in about the time of one.
int Pkcs12DeriveKeys(const char* password, uint8_t firstId, uint8_t secondId, const uint8_t* salt,
                     size_t saltLength, uint32_t iterations, uint8_t* first, uint8_t* second,
                     size_t outLength);

// Deciphers data in place with a PKCS #12 PBE algorithm (salt and count
// from its parameters) and drops a block cipher's padding. -666 for another
// algorithm, too many iterations or more work than the default bound.
int Pkcs12PbeDecrypt(const char* password, const Pkcs12AlgorithmInfo& algorithm, uint8_t* data,
                     size_t* length);

// Checks the HMAC-SHA1 of a decoded PFX, then decodes its safes, deciphers
// the encrypted ones and the shrouded key bags (which become key bags), all
// in the PFX's buffer. 0, -1 MAC mismatch, -2 content not decodable, -666
// a MAC digest other than SHA-1, an unknown cipher or the work bound
// reached, or the failure of the first key bag that fails (the walk stops
// there: the import fails anyway). An empty password that fails the MAC is
// tried again as a terminator alone, and a password of 32 characters or
// more cut as the derivation above cuts it is tried again whole, as other
// tools write them. The work spent is added to *work (the default bound
// without one).
int Pkcs12VerifyAndDecrypt(const char* password, Pkcs12Pfx* pfx, Pkcs12Work* work = nullptr);

// From *iterator on: the next key bag (a PrivateKeyInfo) or x509
// certificate bag (its DER); the iterator moves past it. -666 past the last.
int Pkcs12NextBag(const Pkcs12Pfx& pfx, int* kind, const uint8_t** data, size_t* length, size_t* iterator);
