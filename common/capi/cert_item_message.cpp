// The message operations and viewing of certificate items: signing through
// the token (or the CryptoAPI layer when only it holds the key), verifying,
// encrypting and decrypting through the store helpers.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/base/brand.h"
#include "common/base/helper.h"
#include "common/base/trace.h"
#include "common/capi/cert_item.h"
#include "common/capi/helper_csp.h"
#include "common/der/der.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "common/pkcs11/helper_pkcs11_session.h"
#include "common/pkcs11/pkcs7.h"
#include "common/pkcs11/token_step.h"
#include "platform/clock.h"
#include "platform/fd.h"
#include "platform/folders.h"

namespace {

// The folder has to fit the 320-byte name buffer in CertificateViewDer: 228 characters of folder
// leave 91 for the separator, the prefix, the number and ".cer" before the terminating zero.
constexpr size_t kViewFolderLength = 228;
// 0x150 is 336 in decimal, the number the header promises to callers of DecryptData.
constexpr long kBufferTooSmall = 0x150;
// DER numbers the keyUsage bits from the top of the byte, so bit 1, nonRepudiation, is 0x40 and
// bit 0 would be 0x80.
constexpr uint8_t kNonRepudiation = 0x40;

// Counts the files written for viewing by this process; the first one gets number 1.
std::atomic<int> viewCounter{0};

// The slot of the first token with the certificate's public key.
bool KeySlot(const uint8_t* der, size_t length, CK_SLOT_ID* slot) {
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
  PinDialogContext found;
  if (!HelperPkcs11FindKeyForCertificate(der, length, false, &found, &session, &key)) return false;
  helperpkcs11::CSession opened;
  // The session that came with the key goes to a local owner; the caller receives only the slot
  // number.
  opened.Adopt(session);
  *slot = found.slot;
  return true;
}

// Null when the item has no encoding or its bytes make no context, so callers must test the
// result.
HelperCspContext ContextOf(const CertItem* item) {
  const uint8_t* der = nullptr;
  size_t length = 0;
  if (!CertItemGetEncoding(item, &der, &length)) return nullptr;
  return capi::CCertContext::Create(der, length);
}

}  // namespace

long CertificateSignMessage(void* window, const CertItem* item, const char* pin, const uint8_t* data,
                            size_t length, bool promptFlag, bool detached, bool includeChain, bool lookInRoot,
                            uint8_t** result, size_t* resultLength) {
  // Read once before any prompt, so the CryptoAPI attempt and the token attempt after it use the
  // same signing time.
  const int64_t now = platform::WallNow().seconds;
  const uint8_t* der = nullptr;
  size_t derLength = 0;
  if (!CertItemGetEncoding(item, &der, &derLength)) return 6;
  // A non-repudiation signature's logout, login, key search and signature
  // are one exclusive step on the token that holds the key: another page's
  // signature in this process neither logs the token out in between nor
  // logs it in for this one, so the PIN is always asked. A PIN prompt shown
  // inside the step holds back only this token's signatures. Any other
  // signature takes the token's step itself (Pkcs7SignWithToken), shared
  // while the token is logged in.
  std::optional<CTokenStep> step;
  // Does nothing when the step is already held or when no token has the key. The step lives in the
  // function's local optional, so once taken it lasts until the signature is finished or has
  // failed.
  auto stepOnKeyToken = [&] {
    if (CK_SLOT_ID slot = 0; !step && KeySlot(der, derLength, &slot)) step.emplace(slot);
  };
  if (CertItemHasKeyUsage(item, kNonRepudiation)) {
    stepOnKeyToken();
    HelperPkcs11LogoutCertificateToken(der, derLength);
  }
  // The CryptoAPI path is tried only for a certificate that no token shows but MY holds. In the
  // remaining cases control goes straight to the token signature below.
  if (!HelperPkcs11FindCertificate(0, der, derLength)) {
    if (HelperCspContext context = HelperCspFindInMy(der, derLength)) {
      // The CryptoAPI layer logs in on its own: no logout of this process
      // comes between.
      stepOnKeyToken();
      const long code = HelperCspSignMessage(window, context, pin, detached, includeChain, lookInRoot, now,
                                             data, length, result, resultLength);
      if (code == kHelperCspOk) return code;
      Trace("Certificate - Failed to sign with CryptoAPI");
      // Only kHelperCspFailed goes on to the token path. Another code is final and returned as it
      // is, without a second attempt.
      if (code != kHelperCspFailed) return code;
    }
  }
  CertItem* list[kCertItemChainSize] = {};
  // Entry 0 is the caller's item, borrowed and not copied; the cast only fits it into the list
  // type. It must not be freed here.
  list[0] = const_cast<CertItem*>(item);
  size_t count = 1;
  if (includeChain && !CertItemBuildChain(list, &count, lookInRoot)) {
    Trace("Certificate - Failed to get certificate chain");
    return 6;
  }
  // These pointers reach into the items of list, so the issuers may be freed only after the
  // signature has been made. Without includeChain the count stays 1 and the signer's certificate
  // goes alone.
  const CDerCertificate* certificates[kCertItemChainSize] = {};
  for (size_t i = 0; i < count; ++i) certificates[i] = &list[i]->certificate;
  const CK_RV rv = Pkcs7CreateSignature(window, pin, certificates, count, promptFlag, detached, now, data,
                                        length, result, resultLength);
  if (rv != CKR_OK) Trace("Certificate - Failed to sign message");
  // Starts at 1 because entry 0 belongs to the caller.
  for (size_t i = 1; i < count; ++i) CertItemFree(list[i]);
  return static_cast<long>(rv);
}

long CertificateVerifyMessage(bool detached, uint8_t* message, size_t* length, uint8_t** content,
                              size_t* contentLength, CertItem** list, size_t* count, bool* trusted) {
  // Signers are asked for only when both list and count are given; otherwise the capacity is 0 and
  // the helper gets null for both.
  const size_t capacity = list != nullptr && count != nullptr ? *count : 0;
  std::vector<HelperCspContext> signers(capacity);
  size_t found = capacity;
  const long code = HelperCspVerifyMessage(detached, message, length, content, contentLength,
                                           capacity > 0 ? signers.data() : nullptr,
                                           capacity > 0 ? &found : nullptr, trusted);
  if (code != 0) {
    Trace("Certificate - Failed to verify message (%ld)", code);
    return code;
  }
  if (capacity == 0) return code;
  for (size_t i = 0; i < found; ++i) {
    list[i] = CertItemCreate(signers[i]->Der().data(), signers[i]->Der().size());
    if (list[i] == nullptr) {
      Trace("Certificate - Failed to create certificate context");
      // Frees the entries made before the failing one: a failure at index 2 releases items 0 and
      // 1. *count then still holds the caller's capacity, as it is set only on success.
      CertItemListFree(list, i);
      return 6;
    }
  }
  *count = found;
  return code;
}

long CertificateEncryptMessage(const char* algorithm, bool appendCertificate, CertItem* const* items,
                               size_t count, const uint8_t* data, size_t length, uint8_t** result,
                               size_t* resultLength) {
  // The vector keeps the recipients' contexts alive until the helper returns. One item that yields
  // no context ends the call before anything is encrypted.
  std::vector<HelperCspContext> recipients;
  for (size_t i = 0; i < count; ++i) {
    HelperCspContext context = ContextOf(items[i]);
    if (!context) {
      Trace("Certificate - Failed to create certificate context");
      return 6;
    }
    recipients.push_back(context);
  }
  const long code = HelperCspEncryptMessage(algorithm, appendCertificate, recipients.data(),
                                            recipients.size(), data, length, result, resultLength);
  if (code != 0) Trace("Certificate - Failed to encrypt message (%ld)", code);
  return code;
}

long CertificateDecryptMessage(void* window, const uint8_t* message, size_t length, uint8_t** result,
                               size_t* resultLength, const char* pin) {
  const uint8_t* content = nullptr;
  size_t contentLength = 0;
  size_t head = 0;
  // The outer DER element decides how much is decrypted, so bytes after it are dropped. For 30 03
  // 02 01 05 00 00 the head is 2 and the content 3, and 5 of the 7 bytes are passed on. An empty
  // element, or one that claims more than the buffer holds, gives 6.
  if (message == nullptr || length < 2 ||
      DerGetValue(message, length, &content, &contentLength, &head) != kDerOk || contentLength == 0 ||
      head + contentLength > length) {
    return 6;
  }
  const long code = HelperCspDecryptMessage(window, message, head + contentLength, result, resultLength, pin);
  if (code != 0) Trace("Certificate - Failed to decrypt message (%ld)", code);
  return code;
}

extern "C" long DecryptData(void*, const uint8_t* message, size_t length, uint8_t* output,
                            size_t* outputLength, const char* pin) {
  Trace("Certificate - DecryptData ...");
  long code = 0;
  // The capacity is compared with the length of the message, since the plain text's size is not
  // known yet: a 1000-byte message needs 1000 bytes of output even when its text is shorter.
  // *outputLength changes only on success.
  if (outputLength == nullptr || output == nullptr || *outputLength < length) {
    code = kBufferTooSmall;
  } else {
    uint8_t* plain = nullptr;
    size_t plainLength = 0;
    code = CertificateDecryptMessage(nullptr, message, length, &plain, &plainLength, pin);
    if (code == 0) {
      std::memcpy(output, plain, plainLength);
      *outputLength = plainLength;
    }
    if (plain != nullptr) {
      // The plain text is wiped before the memory goes back to the heap; explicit_bzero is a call
      // the compiler may not drop, unlike a memset before free.
      explicit_bzero(plain, plainLength);
      std::free(plain);
    }
  }
  Trace("Certificate - DecryptData ... (%ld)", code);
  return code;
}

bool CertificateViewDer(const uint8_t* der, size_t length) {
  if (der == nullptr || length == 0) return false;
  const BrandInfo brand = Brand();
  const std::string folder = platform::PrivateTempFolder(brand.prefix);
  if (folder.empty() || folder.size() > kViewFolderLength) return false;
  char name[320];
  // The number has at least three digits: 1 gives "001" and 1000 stays "1000".
  std::snprintf(name, sizeof name, "%s%s%.3d.cer", platform::WithSeparator(folder).c_str(),
                brand.tempPrefix.c_str(), viewCounter.fetch_add(1) + 1);
  // The counter starts again in each process, so a file of an earlier run may bear this name, and
  // O_EXCL would then refuse to create it.
  unlink(name);
  // Made new in the user's private folder, never through a planted link.
  platform::CFd fd(open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.Valid()) return false;
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from the first byte not yet
  // written.
  while (done < length) {
    const ssize_t n = write(fd.get(), der + done, length - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  // Some file systems report a write error only on close, so the viewer is started only after a
  // good close.
  if (!fd.Close()) return false;
  // The quotes keep a path with spaces together as one argument.
  const std::string command = std::string("-view \"") + name + "\"";
  return HelperStartMyself(command.c_str(), true);
}

bool CertificateView(const CertItem* item) {
  const uint8_t* der = nullptr;
  size_t length = 0;
  return CertItemGetEncoding(item, &der, &length) && CertificateViewDer(der, length);
}
