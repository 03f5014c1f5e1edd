// The message helpers of the store helpers: sign, verify, encrypt and
// decrypt through the CryptoAPI layer, handing the key's provider the
// parent window and the PIN first.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/base/encode.h"
#include "common/base/trace.h"
#include "common/capi/capi_error.h"
#include "common/capi/cert_item.h"
#include "common/capi/helper_csp.h"
#include "common/capi/message.h"

namespace {

constexpr size_t kNameCapacity = 256;
// Places in a chain, the signer's own at index 0 included.
constexpr size_t kChainCapacity = 1024;
constexpr const char* kSigningTime = "1.2.840.113549.1.9.5";

// The provider of a certificate's key with the window and PIN handed to
// it; both are taken back and the provider released when it goes.
class CKeyProvider {
 public:
  // The window and PIN are taken back while the context still exists; the member releases it only
  // after this body has run. Without a successful Acquire there is nothing to undo.
  ~CKeyProvider() {
    if (!context_) return;
    void* none = nullptr;
    context_->SetParam(capi::kPpClientHwnd, &none, sizeof none);
    if (pinParam_ != 0) context_->SetParam(pinParam_, "", 0);
  }
  // Fails for a certificate without the key-provider property and for names that do not fit their
  // buffers. SetWindow and SetPin use context_ unchecked, so they may be called only after this
  // returned true.
  bool Acquire(const capi::CCertContext& certificate) {
    char provider[kNameCapacity] = {}, container[kNameCapacity] = {};
    if (!HelperCspGetKeyProvInfo(certificate, provider, sizeof provider, container, sizeof container, &keySpec_)) {
      return false;
    }
    context_ = capi::AcquireContext(container, provider, capi::kProvRsaFull, capi::kCryptVerifyContext);
    return context_ != nullptr;
  }
  bool SetWindow(void* window) { return context_->SetParam(capi::kPpClientHwnd, &window, sizeof window); }
  bool SetPin(uint32_t param, const char* pin, size_t length) {
    // Noted before the provider is asked, so the destructor clears the same parameter even when
    // setting the PIN failed.
    pinParam_ = param;
    return context_->SetParam(param, pin, length);
  }
  capi::CProviderContext* get() const { return context_.get(); }
  uint32_t KeySpec() const { return keySpec_; }

 private:
  std::unique_ptr<capi::CProviderContext> context_;
  uint32_t keySpec_ = capi::kAtKeyExchange;
  uint32_t pinParam_ = 0;
};

// Cancellation is tested first; a wrong PIN and a refused access share one result, and everything
// else becomes the general failure.
long CodeOfFailure(uint32_t error) {
  if (capi::IsCancellation(error)) return kHelperCspCancelled;
  if (error == capi::kScardWWrongChv || error == capi::kErrorAccessDenied) return kHelperCspAccessDenied;
  return kHelperCspFailed;
}

// extra reserves room behind the bytes but is not counted in *resultLength; a caller that fills it
// must raise the length itself. The additional byte keeps the size above zero for empty input, so
// a null from malloc means lack of memory.
bool NewBuffer(const std::vector<uint8_t>& bytes, size_t extra, uint8_t** result, size_t* resultLength) {
  *result = static_cast<uint8_t*>(std::malloc(bytes.size() + extra + 1));
  if (*result == nullptr) return false;
  if (!bytes.empty()) std::memcpy(*result, bytes.data(), bytes.size());
  *resultLength = bytes.size();
  return true;
}

void Wipe(std::vector<uint8_t>* bytes) {
  // explicit_bzero is used because a plain memset on memory that is not read again may be
  // optimized away.
  if (!bytes->empty()) explicit_bzero(bytes->data(), bytes->size());
  bytes->clear();
}

// Builds the complete DER element: tag, length 13 and YYMMDDHHMMSSZ. Second 0 gives 700101000000Z.
std::vector<uint8_t> UtcTimeValue(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  tm parts {};
  gmtime_r(&t, &parts);
  char text[64];
  // tm_year counts from 1900, so 2024 is 124 and prints as 24; adding 100 before the second
  // remainder keeps years before 1900 from turning negative. Months count from 0, hence the + 1.
  std::snprintf(text, sizeof text, "%.2d%.2d%.2d%.2d%.2d%.2dZ", (parts.tm_year % 100 + 100) % 100, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  std::vector<uint8_t> value(2 + 13);
  value[0] = 0x17;
  value[1] = 0x0D;
  std::memcpy(value.data() + 2, text, 13);
  return value;
}

// The signer chains through CA to a certificate of ROOT and all of the
// chain is time-valid now.
bool Trusted(const HelperCspContext& signer) {
  std::vector<HelperCspContext> chain(kChainCapacity);
  chain[0] = signer;
  size_t count = chain.size();
  // The result is ignored, as false only says that no issuer was added; count is then 1 and the
  // signer itself must be in ROOT. signer must not be null, or count would stay at the full
  // capacity.
  HelperCspBuildChain(chain.data(), &count, true);
  if (!HelperCspIsInStore("ROOT", *chain[count - 1])) return false;
  for (size_t i = 0; i < count; ++i) {
    CertItem* item = CertItemCreate(chain[i]->Der().data(), chain[i]->Der().size());
    const bool valid = item != nullptr && CertItemIsTimeValid(item);
    // Freed before the result is tested, so the early return does not leak the item.
    CertItemFree(item);
    if (!valid) return false;
  }
  return true;
}

}  // namespace

long HelperCspSignMessage(void* window, const HelperCspContext& context, const char* pin, bool detached,
                          bool includeChain, bool lookInRoot, int64_t time, const uint8_t* data, size_t length,
                          uint8_t** result, size_t* resultLength) {
  if (!context) {
    Trace("HelperCsp - No certificate specified");
    return kHelperCspFailed;
  }
  CKeyProvider provider;
  // A window that cannot be set stops signing, while decrypting carries on without it. para later
  // holds only a bare pointer to this provider, so the provider must live until SignMessage has
  // returned.
  if (!provider.Acquire(*context) || !provider.SetWindow(window)) {
    Trace("HelperCsp - Failed to set parent window");
    return kHelperCspFailed;
  }
  if (pin != nullptr) {
    // The PIN goes to the parameter that belongs to the key: one for the key-exchange key, the
    // other for a signature key.
    const uint32_t param = provider.KeySpec() == capi::kAtKeyExchange ? capi::kPpKeyExchangePin : capi::kPpSignaturePin;
    if (!provider.SetPin(param, pin, std::strlen(pin) + 1)) {
      Trace("HelperCsp - Access denied");
      return kHelperCspAccessDenied;
    }
  }
  capi::SignPara para;
  para.signer = context;
  para.provider = provider.get();
  para.keySpec = provider.KeySpec();
  if (includeChain) {
    std::vector<HelperCspContext> chain(kChainCapacity);
    chain[0] = context;
    size_t count = chain.size();
    // The signer is always in the list, so count is at least 1 and the message carries the
    // signer's certificate even when no issuer is found.
    HelperCspBuildChain(chain.data(), &count, lookInRoot);
    para.certificates.assign(chain.begin(), chain.begin() + static_cast<long>(count));
  } else {
    para.certificates.push_back(context);
  }
  para.attributes.push_back({kSigningTime, UtcTimeValue(time)});
  std::vector<uint8_t> message;
  if (!capi::SignMessage(para, detached, data, length, &message)) {
    // The error is fetched before tracing, so that no call in between can replace it.
    const uint32_t error = capi::GetLastError();
    Trace("HelperCsp - Failed to sign message (%s)", capi::ErrorText(error));
    return CodeOfFailure(error);
  }
  if (!NewBuffer(message, 0, result, resultLength)) return kHelperCspNoMemory;
  if (TraceIsOn()) TraceDump("p7_capi.bin", *result, *resultLength);
  return kHelperCspOk;
}

long HelperCspVerifyMessage(bool detached, uint8_t* message, size_t* length, uint8_t** content,
                            size_t* contentLength, HelperCspContext* list, size_t* count, bool* trusted) {
  if (message == nullptr || length == nullptr || content == nullptr || contentLength == nullptr) return 6;
  // Set before the other checks, so the failures that follow leave it false.
  if (trusted != nullptr) *trusted = false;
  const size_t capacity = list != nullptr && count != nullptr ? *count : 0;
  size_t signers = 0;
  // DER messages begin with the byte 0x30, whose upper six bits are 12, the Base64 letter M. A
  // binary message begins with 0x30 itself, not with M, so the two forms cannot be confused. The
  // decoded bytes are fewer than the text and fit in its place.
  if (*length > 0 && message[0] == 'M') {
    std::vector<uint8_t> decoded(*length);
    std::vector<char> text(message, message + *length);
    const int n = Base64Decode(decoded.data(), decoded.size(), text.data(), text.size());
    if (n < 1) return 6;
    std::memcpy(message, decoded.data(), static_cast<size_t>(n));
    *length = static_cast<size_t>(n);
  }
  std::vector<uint8_t> current(message, message + *length);
  std::vector<uint8_t> innermost;
  bool allTrusted = true;
  bool outerVerified = false;
  // index counts the signers of one layer. For two signers around a content with one signer,
  // indexes 0 and 1 verify, 2 fails and the inner layer starts; there 0 verifies, 1 fails, and the
  // plain content fails at 0, which ends the loop with three signers.
  for (size_t index = 0;; ++index) {
    HelperCspContext signer;
    std::vector<uint8_t> verified;
    const bool ok =
        detached ? capi::VerifyDetachedMessageSignature(index, current.data(), current.size(), *content,
                                                        *contentLength, &signer)
                 : capi::VerifyMessageSignature(index, current.data(), current.size(), &verified, &signer);
    if (!ok) {
      if (index == 0) {
        if (outerVerified) break;
        Trace("HelperCsp - Failed to verify signature (%s)", capi::ErrorText(capi::GetLastError()));
        return kHelperCspFailed;
      }
      // Without a list, or with room for one certificate, nested layers are not opened and the
      // content returned is that of the outer layer.
      if (capacity <= 1) break;
      // No more signers on this layer: its content may be signed again.
      current = innermost;
      // The loop's increment wraps this to 0, so the new layer starts with its first signer.
      index = static_cast<size_t>(-1);
      continue;
    }
    outerVerified = true;
    // The signers of a layer share its content, so it is kept once, at the first of them.
    if (!detached && index == 0) innermost = std::move(verified);
    if (list != nullptr && count != nullptr) {
      // Too many signers end the call before *content and *count are set, although the list has
      // already been filled.
      if (signers >= capacity) {
        Trace("HelperCsp - Too many signer certificates");
        return 6;
      }
      list[signers] = signer;
    }
    ++signers;
    // One signer that fails the test settles the answer for all layers, so later chains are not
    // built.
    if (trusted != nullptr && allTrusted) allTrusted = Trusted(signer);
    // A detached message is checked for its first signer only.
    if (detached) break;
  }
  if (!detached) {
    uint8_t* buffer = static_cast<uint8_t*>(std::malloc(innermost.size() + 1));
    if (buffer == nullptr) return 2;
    if (!innermost.empty()) std::memcpy(buffer, innermost.data(), innermost.size());
    *content = buffer;
    *contentLength = innermost.size();
  }
  if (count != nullptr) *count = signers;
  if (trusted != nullptr) *trusted = allTrusted && signers > 0;
  return kHelperCspOk;
}

long HelperCspEncryptMessage(const char* algorithm, bool appendCertificate, const HelperCspContext* recipients,
                             size_t count, const uint8_t* data, size_t length, uint8_t** result,
                             size_t* resultLength) {
  // Only the first recipient is tested for null here; the others go to EncryptMessage as they are.
  if (recipients == nullptr || count == 0 || !recipients[0]) {
    Trace("HelperCsp - No certificate specified");
    return kHelperCspFailed;
  }
  std::vector<HelperCspContext> list(recipients, recipients + count);
  std::vector<uint8_t> message;
  if (!capi::EncryptMessage(algorithm, list, data, length, &message)) {
    Trace("HelperCsp - Failed to encrypt message (%s)", capi::ErrorText(capi::GetLastError()));
    return kHelperCspFailed;
  }
  const std::vector<uint8_t>& first = recipients[0]->Der();
  if (!NewBuffer(message, appendCertificate ? first.size() : 0, result, resultLength)) return kHelperCspNoMemory;
  if (appendCertificate) {
    // The first recipient's certificate follows the message directly: 900 bytes of message and 700
    // of certificate give a length of 1600.
    std::memcpy(*result + *resultLength, first.data(), first.size());
    *resultLength += first.size();
  }
  return kHelperCspOk;
}

long HelperCspDecryptMessage(void* window, const uint8_t* message, size_t length, uint8_t** result,
                             size_t* resultLength, const char* pin) {
  HelperCspStore my = HelperCspOpenStore("MY");
  if (!my) {
    Trace("HelperCsp - Failed to open MY store");
    return kHelperCspFailed;
  }
  CKeyProvider provider;
  bool prepared = false;
  // A missing recipient certificate or provider is no error here: prepared stays false and
  // DecryptMessage gets a null provider along with the MY store.
  if (HelperCspContext recipient = HelperCspFindRecipientCertificate(message, length)) {
    if (provider.Acquire(*recipient)) {
      prepared = true;
      if (window != nullptr && provider.SetWindow(window)) Trace("HelperCsp - Successfully set parent window");
      if (pin != nullptr) {
        if (!provider.SetPin(capi::kPpKeyExchangePin, pin, std::strlen(pin))) {
          Trace("HelperCsp - Access denied");
          return kHelperCspAccessDenied;
        }
        Trace("HelperCsp - Successfully set pin");
      }
    }
  }
  std::vector<uint8_t> content;
  // Reserving the message's length keeps the vector from growing while it is filled in place,
  // which would leave plain content in released memory that Wipe cannot reach.
  content.reserve(length);
  const std::vector<const capi::CCertStore*> stores = {my.get()};
  if (!capi::DecryptMessage(stores, message, length, &content, prepared ? provider.get() : nullptr)) {
    const uint32_t error = capi::GetLastError();
    Trace("HelperCsp - Failed to decrypt (%s)", capi::ErrorText(error));
    // Only a cancellation is told apart here; access denied is returned solely when setting the
    // PIN fails above.
    return capi::IsCancellation(error) ? kHelperCspCancelled : kHelperCspFailed;
  }
  const bool copied = NewBuffer(content, 0, result, resultLength);
  // Wiped before the copy is checked, so the plain content is erased on both paths. The buffer in
  // *result is the caller's to erase and free.
  Wipe(&content);
  if (!copied) {
    Trace("HelperCsp - Out of memory");
    return kHelperCspNoMemory;
  }
  return kHelperCspOk;
}
