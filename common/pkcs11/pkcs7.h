// Signing data with a token key: the SHA-1 of the data, the authenticated
// attributes, the signature made on the token through the client wrapper
// and the PKCS #7 SignedData around it. The wrapper must be initialised.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/der/der_certificate.h"
#include "common/pkcs11/pkcs11_api.h"

// certificates: the signer's certificate first, then its chain. PIN may be
// null or empty (the PIN prompt asks). prompt: the prompt asks even when a
// PIN is cached (prompt mode 2). signingTime: seconds since 1970, 0 = now.
// On 0 *result is a new buffer (free it with free()) holding the DER
// ContentInfo. CKR_CANCEL when the PIN prompt was cancelled.
CK_RV Pkcs7CreateSignature(void* window, const char* pin, const CDerCertificate* const* certificates,
                           size_t count, bool prompt, bool detached, int64_t signingTime, const uint8_t* data,
                           size_t length, uint8_t** result, size_t* resultLength);

// Signs the data with the private key that belongs to the certificate's
// public key on whichever token holds it. signatureLength: capacity in,
// signature length out.
CK_RV Pkcs7SignWithToken(void* window, const char* pin, bool prompt, const CDerCertificate& signer,
                         CK_MECHANISM_TYPE mechanism, const uint8_t* data, size_t length, uint8_t* signature,
                         size_t* signatureLength);
