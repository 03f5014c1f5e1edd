// The provider side of the CryptoAPI layer: providers registered by name
// (compared without case) hand out contexts that take the parent window
// and PINs and use the key of a container: a PKCS #1 v1.5 signature over a
// hash, and the content key out of a key-transport block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace capi {

inline constexpr uint32_t kCryptVerifyContext = 0xF0000000;
inline constexpr uint32_t kPpClientHwnd = 1;
inline constexpr uint32_t kPpKeyExchangePin = 32;
inline constexpr uint32_t kPpSignaturePin = 33;

class CProviderContext {
 public:
  virtual ~CProviderContext() = default;
  // False with the last error set; a refused PIN gives kScardWWrongChv or
  // kErrorAccessDenied, a cancelled prompt kErrorCancelled.
  virtual bool SetParam(uint32_t param, const void* data, size_t length) = 0;
  virtual bool SignHash(uint32_t keySpec, const char* hashOid, const uint8_t* hash, size_t hashLength,
                        std::vector<uint8_t>* signature) = 0;
  virtual bool DecryptKey(uint32_t keySpec, const uint8_t* block, size_t length, std::vector<uint8_t>* key) = 0;
  // A provider parameter with the interface's size rules: no data asks for
  // the size, a short buffer answers ERROR_MORE_DATA with the size needed.
  // Providers that answer none refuse every one with NTE_BAD_TYPE.
  virtual bool GetParam(uint32_t param, uint8_t* data, uint32_t* length, uint32_t flags);
};

class CProvider {
 public:
  virtual ~CProvider() = default;
  virtual std::unique_ptr<CProviderContext> Acquire(const char* container, uint32_t type, uint32_t flags) = 0;
};

// A later registration of the same name replaces the earlier one.
void ProviderRegister(const std::string& name, std::shared_ptr<CProvider> provider);
void ProviderUnregister(const std::string& name);
// A provider registered in this process, else one of the built-in
// Microsoft providers, else one the machine registers by name with the
// file it lives in (Image Path), loaded once its signature verifies. Null
// with kNteProviderNotFound for a name none of them knows; a refused or
// broken provider file answers as provider_library.h says.
std::unique_ptr<CProviderContext> AcquireContext(const char* container, const char* provider, uint32_t type,
                                                 uint32_t flags);

// PKCS #1 v1.5 blocks: type 1 around a DigestInfo, type 2 around a key
// with non-zero random padding, and the type 2 check, which runs in time
// independent of where it fails.
bool Pkcs1Type1Block(const std::vector<uint8_t>& digestInfo, size_t modulusLength, std::vector<uint8_t>* block);
bool Pkcs1Type2Block(const uint8_t* data, size_t length, size_t modulusLength, std::vector<uint8_t>* block);
bool Pkcs1Type2Unpad(const uint8_t* block, size_t length, std::vector<uint8_t>* data);

}  // namespace capi
