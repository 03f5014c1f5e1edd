/*
 * Finds a provider by name and has it open a context, and builds and checks PKCS #1 v1.5 padding
 * blocks. A lookup tries the in-process registry, then the built-in Microsoft providers, then
 * provider libraries; the first source that knows the name decides, even if its Acquire then
 * fails. The registry is one map behind one mutex, and the padding functions share no state with
 * it.
 */
#include "common/capi/provider.h"

#include <strings.h>

#include <cstring>
#include <map>
#include <mutex>

#include "common/capi/capi_error.h"
#include "common/capi/cryptoapi_types.h"
#include "common/capi/provider_library.h"
#include "common/capi/provider_microsoft.h"
#include "common/crypto/random.h"

namespace capi {
namespace {

struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const { return strcasecmp(a.c_str(), b.c_str()) < 0; }
};

struct Registry {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<CProvider>, NoCase> providers;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

void ProviderRegister(const std::string& name, std::shared_ptr<CProvider> provider) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  registry.providers[name] = std::move(provider);
}

void ProviderUnregister(const std::string& name) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> guard(registry.lock);
  registry.providers.erase(name);
}

std::unique_ptr<CProviderContext> AcquireContext(const char* container, const char* provider, uint32_t type,
                                                 uint32_t flags) {
  // The copied shared_ptr keeps the provider alive through Acquire even if another thread
  // unregisters it meanwhile. The lock is released by then, so a slow Acquire does not hold up
  // other lookups.
  std::shared_ptr<CProvider> found;
  {
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    auto it = registry.providers.find(provider != nullptr ? provider : "");
    if (it != registry.providers.end()) found = it->second;
  }
  if (!found) found = MicrosoftProviderFind(provider);
  if (!found) found = ProviderLibraryFind(provider);
  if (!found) return nullptr;
  return found->Acquire(container != nullptr ? container : "", type, flags);
}

bool CProviderContext::GetParam(uint32_t, uint8_t*, uint32_t*, uint32_t) {
  SetLastError(NTE_BAD_TYPE);
  return false;
}

bool Pkcs1Type1Block(const std::vector<uint8_t>& digestInfo, size_t modulusLength, std::vector<uint8_t>* block) {
  // Eleven is the two leading bytes, the zero separator and at least eight padding bytes: a
  // 35-byte DigestInfo needs a modulus of 46 bytes or more.
  if (modulusLength < digestInfo.size() + 11) return false;
  block->assign(modulusLength, 0xFF);
  (*block)[0] = 0x00;
  (*block)[1] = 0x01;
  const size_t at = modulusLength - digestInfo.size();
  (*block)[at - 1] = 0x00;
  std::memcpy(block->data() + at, digestInfo.data(), digestInfo.size());
  return true;
}

bool Pkcs1Type2Block(const uint8_t* data, size_t length, size_t modulusLength, std::vector<uint8_t>* block) {
  if (modulusLength < length + 11) return false;
  block->assign(modulusLength, 0);
  (*block)[1] = 0x02;
  const size_t padEnd = modulusLength - length - 1;
  // The zero at padEnd marks the end of the padding, so a random zero before it would cut the
  // padding short and is drawn again.
  for (size_t i = 2; i < padEnd; ++i) {
    uint8_t byte = 0;
    do {
      if (RandomGetBytes(&byte, 1) != 0) return false;
    } while (byte == 0);
    (*block)[i] = byte;
  }
  std::memcpy(block->data() + padEnd + 1, data, length);
  return true;
}

bool Pkcs1Type2Unpad(const uint8_t* block, size_t length, std::vector<uint8_t>* data) {
  if (length < 11) return false;
  // Every byte is looked at whatever the outcome; only the final answer
  // branches.
  unsigned bad = block[0] | (block[1] ^ 0x02u);
  size_t separator = 0;
  unsigned seen = 0;
  for (size_t i = 2; i < length; ++i) {
    const unsigned zero = ((static_cast<unsigned>(block[i]) - 1u) >> 8) & 1u;  // 1 when the byte is 0
    const unsigned first = zero & (seen ^ 1u);
    // first is 1 only at the first zero byte; negated, it becomes an all-ones mask that lets i
    // through. Later zeros belong to the data and add nothing.
    separator |= (static_cast<size_t>(0) - static_cast<size_t>(first)) & i;
    seen |= zero;
  }
  // A block without a separator is bad. The smallest good separator is 10, with padding at 2 to 9;
  // at 9 the subtraction below wraps and its top bit marks the block bad.
  bad |= seen ^ 1u;
  // At least eight padding bytes.
  bad |= static_cast<unsigned>((separator - 10) >> (sizeof(size_t) * 8 - 1)) & 1u;
  if (bad != 0) {
    SetLastError(kNteBadData);
    return false;
  }
  data->assign(block + separator + 1, block + length);
  return true;
}

}  // namespace capi
