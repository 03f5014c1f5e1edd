// PKCS #7 messages the way CryptoAPI's message functions make and read
// them: SignedData with SHA-1 (contentType and messageDigest added to the
// caller's authenticated attributes), verification of signer n, and
// EnvelopedData for triple DES, DES, RC2 (128 effective bits) and RC4 with
// KeyTransRecipientInfo v0 by issuer and serial number. Failures leave
// their number in the last error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/capi/cert_context.h"
#include "common/capi/cert_store.h"
#include "common/capi/provider.h"

namespace capi {

inline constexpr const char* kOidSha1 = "1.3.14.3.2.26";
inline constexpr const char* kOidDes3 = "1.2.840.113549.3.7";
inline constexpr const char* kOidDes = "1.3.14.3.2.7";
inline constexpr const char* kOidRc2 = "1.2.840.113549.3.2";
inline constexpr const char* kOidRc4 = "1.2.840.113549.3.4";

struct MessageAttribute {
  std::string oid;
  std::vector<uint8_t> value;  // one value's TLV
};

struct SignPara {
  CertContextPtr signer;
  CProviderContext* provider = nullptr;
  uint32_t keySpec = kAtKeyExchange;
  std::string hashOid = kOidSha1;
  std::vector<CertContextPtr> certificates;
  std::vector<MessageAttribute> attributes;
};

bool SignMessage(const SignPara& para, bool detached, const uint8_t* data, size_t length,
                 std::vector<uint8_t>* message);
// Signer `index` of the message; the signer's certificate comes from the
// message. content (attached): the signed content.
bool VerifyMessageSignature(size_t index, const uint8_t* message, size_t length, std::vector<uint8_t>* content,
                            CertContextPtr* signer);
bool VerifyDetachedMessageSignature(size_t index, const uint8_t* message, size_t length, const uint8_t* data,
                                    size_t dataLength, CertContextPtr* signer);
bool EncryptMessage(const char* algorithmOid, const std::vector<CertContextPtr>& recipients, const uint8_t* data,
                    size_t length, std::vector<uint8_t>* message);
// The recipient's certificate is looked up in the stores and must carry
// key-provider information; provider, when given, is used for it instead
// of acquiring that one.
bool DecryptMessage(const std::vector<const CCertStore*>& stores, const uint8_t* message, size_t length,
                    std::vector<uint8_t>* content, CProviderContext* provider = nullptr);

}  // namespace capi
