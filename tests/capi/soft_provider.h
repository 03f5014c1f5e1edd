// A software key provider for the tests: containers are PKCS #8 key files
// "<container>.p8" in one folder; an optional PIN guards them. It records
// what it was handed so tests can see the window and PIN taken back.
#pragma once

#include <string>
#include <vector>

#include "common/capi/capi_error.h"
#include "common/capi/cert_context.h"
#include "common/capi/provider.h"
#include "common/crypto/rsa.h"
#include "common/der/der_key_pair.h"
#include "tests/support/support.h"

namespace capitest {

struct SoftProviderState {
  std::string folder;
  std::string requiredPin;  // empty: none
  std::string lastPin;      // as the last SetParam left it
  void* lastWindow = nullptr;
  int acquired = 0;
};

class CSoftProviderContext : public capi::CProviderContext {
 public:
  CSoftProviderContext(SoftProviderState* state, std::vector<uint8_t> pkcs8) : state_(state), pkcs8_(std::move(pkcs8)) {}
  bool SetParam(uint32_t param, const void* data, size_t length) override {
    if (param == capi::kPpClientHwnd) {
      state_->lastWindow = *static_cast<void* const*>(data);
      return true;
    }
    std::string pin(static_cast<const char*>(data), length);
    if (!pin.empty() && pin.back() == '\0') pin.pop_back();
    state_->lastPin = pin;
    if (!pin.empty() && !state_->requiredPin.empty() && pin != state_->requiredPin) {
      capi::SetLastError(capi::kScardWWrongChv);
      return false;
    }
    return true;
  }
  bool SignHash(uint32_t, const char* hashOid, const uint8_t* hash, size_t hashLength,
                std::vector<uint8_t>* signature) override {
    if (!PinOk()) return false;
    RsaKeyAttributes key;
    size_t modulusLength = 0;
    if (!Key(&key, &modulusLength)) return false;
    std::vector<uint8_t> info, block;
    bool ok = capi::Pkcs1DigestInfo(hashOid, hash, hashLength, &info) &&
              capi::Pkcs1Type1Block(info, modulusLength, &block) &&
              RsaPrivateCrypt(&key, block.data(), block.size()) == CKR_OK;
    RsaKeyFree(&key);
    if (ok) *signature = block;
    return ok;
  }
  bool DecryptKey(uint32_t, const uint8_t* data, size_t length, std::vector<uint8_t>* out) override {
    if (!PinOk()) return false;
    RsaKeyAttributes key;
    size_t modulusLength = 0;
    if (!Key(&key, &modulusLength)) return false;
    std::vector<uint8_t> block(modulusLength, 0);
    bool ok = length <= modulusLength;
    if (ok) std::copy(data, data + length, block.begin() + static_cast<long>(modulusLength - length));
    ok = ok && RsaPrivateCrypt(&key, block.data(), block.size()) == CKR_OK &&
         capi::Pkcs1Type2Unpad(block.data(), block.size(), out);
    RsaKeyFree(&key);
    if (!ok) capi::SetLastError(capi::kNteBadData);
    return ok;
  }

 private:
  bool PinOk() const {
    if (state_->requiredPin.empty() || state_->lastPin == state_->requiredPin) return true;
    capi::SetLastError(capi::kScardWWrongChv);
    return false;
  }
  bool Key(RsaKeyAttributes* key, size_t* modulusLength) const {
    RsaKeyInit(key);
    CDerKeyPair pair;
    if (pair.Decode(pkcs8_.data(), pkcs8_.size()) != kDerOk || pair.IsPublic()) return false;
    for (int i = 0; i < kRsaValueCount; ++i) {
      const DerValue& v = pair.values[i];
      if (!RsaKeySetValue(key, static_cast<RsaKeyValueIndex>(i), v.data, v.length)) return false;
    }
    *modulusLength = pair.values[kRsaModulus].length;
    key->modulusBits = static_cast<CK_ULONG>(*modulusLength * 8);
    key->privateKey = 1;
    return true;
  }

  SoftProviderState* state_;
  std::vector<uint8_t> pkcs8_;
};

class CSoftProvider : public capi::CProvider {
 public:
  explicit CSoftProvider(SoftProviderState* state) : state_(state) {}
  std::unique_ptr<capi::CProviderContext> Acquire(const char* container, uint32_t, uint32_t) override {
    std::string name = container;
    if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_") != std::string::npos) {
      capi::SetLastError(capi::kNteBadKeyset);
      return nullptr;
    }
    std::string text = testsupport::ReadFile(state_->folder + "/" + name + ".p8");
    if (text.empty()) {
      capi::SetLastError(capi::kNteBadKeyset);
      return nullptr;
    }
    ++state_->acquired;
    return std::make_unique<CSoftProviderContext>(state_, std::vector<uint8_t>(text.begin(), text.end()));
  }

 private:
  SoftProviderState* state_;
};

}  // namespace capitest
