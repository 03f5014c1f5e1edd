// Contexts and provider parameters: CPAcquireContext, CPReleaseContext,
// CPGetProvParam and CPSetProvParam.
#include "csp/csp_context.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/base/helper.h"
#include "common/base/trace.h"
#include "common/capi/capi_error.h"
#include "common/capi/helper_csp.h"
#include "common/capi/provider_microsoft.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "common/pkcs11/slot_ranges.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "csp/csp_container.h"
#include "csp/csp_exports.h"
#include "csp/csp_frame.h"
#include "csp/csp_pin.h"

namespace {

using namespace capi;

// Ten tries have nine pauses between them, so WaitForToken waits about three seconds at most (9 x
// 333 ms), not counting the token calls themselves.
constexpr int kTokenTries = 10;
constexpr uint32_t kTokenPauseMs = 333;
// Both the size answered to a query without a buffer and the size of the local buffer that takes
// the next name. A name of up to 255 characters and its terminator fit.
constexpr DWORD kEnumerationBufferSize = 256;
constexpr size_t kNameCapacity = 128;

// The empty test comes first because back() on an empty string is undefined.
bool EndsWith(const std::string& text, char c) { return !text.empty() && text.back() == c; }

// The size rules of an answered parameter: no data asks for the size, a
// short buffer gets ERROR_MORE_DATA with the size needed.
bool AnswerBytes(const void* value, DWORD size, BYTE* data, DWORD* length) {
  if (length == nullptr) {
    CspSetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (data == nullptr) {
    *length = size;
    return true;
  }
  // *length comes in as the capacity of data and goes out as the size of the value. On a short
  // buffer nothing is copied, so the caller can retry with the size it was given.
  if (*length < size) {
    Trace("CSP - Buffer too small, %d bytes needed", static_cast<int>(size));
    *length = size;
    CspSetLastError(ERROR_MORE_DATA);
    return false;
  }
  std::memcpy(data, value, size);
  *length = size;
  return true;
}

// The bytes are laid out least significant first by shifting, whatever the byte order of the host:
// 0x0214 is answered as 14 02 00 00.
bool AnswerWord(DWORD value, BYTE* data, DWORD* length) {
  uint8_t bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  return AnswerBytes(bytes, sizeof bytes, data, length);
}

// The size answered counts the terminator, so an empty text is one byte long, not zero.
bool AnswerText(const std::string& text, BYTE* data, DWORD* length) {
  return AnswerBytes(text.c_str(), static_cast<DWORD>(text.size() + 1), data, length);
}

// The first slot with a token whose description is not a placeholder's.
CK_SLOT_ID FirstUsableSlot() {
  // A slot whose information cannot be read is passed over, not treated as a failure of the
  // search.
  for (CK_SLOT_ID slot : CspSlotList(true)) {
    CK_SLOT_INFO info{};
    if (WrapperPkcs11().GetSlotInfo(slot, &info) != CKR_OK) continue;
    // A slot description is a fixed field padded with blanks and has no terminator, so exactly the
    // ten characters of the placeholder are compared.
    if (std::memcmp(info.slotDescription, "Empty Slot", 10) != 0) return slot;
  }
  // 0 means that no slot was found; BindSlot turns it into NTE_KEYSET_NOT_DEF.
  return 0;
}

// A token that comes a moment late is still found.
void WaitForToken(CK_SLOT_ID slot) {
  // There is no result: a token still absent after the last try is noticed by BindSlot, which
  // reads the token information again. Any error counts as not there yet, and no pause follows the
  // last try.
  for (int attempt = 0; attempt < kTokenTries; ++attempt) {
    CK_TOKEN_INFO info{};
    if (WrapperPkcs11().GetTokenInfo(slot, &info) == CKR_OK) return;
    if (attempt + 1 < kTokenTries) CspPause(kTokenPauseMs);
  }
}

// The slot of the token that holds the certificate's key; false when none.
bool SlotOfCertificate(const std::vector<uint8_t>& der, CK_SLOT_ID* slot) {
  // *slot is written only on success. FindMovedCertificate relies on this to keep the slot chosen
  // earlier when the search finds nothing.
  PinDialogContext found;
  if (!HelperPkcs11FindCertificateSlot(&found, der.data(), der.size()) || found.slot == 0) return false;
  *slot = found.slot;
  return true;
}

// A soft token of the store sets its PIN at its first login: a new key
// set there has no PIN until its first logon gives one.
bool PinSetAtFirstLogon(CK_SLOT_ID slot) {
  // The range is tested first, so the path is asked for only with a soft slot's number. The path
  // text itself is not used; that the slot has one is the answer.
  char path[kHelperPathSize] = {};
  return slot >= kFirstSoftSlot && slot < kFirstRemoteSlot &&
         HelperPkcs11GetSoftTokenPath(slot, path, sizeof path) == CKR_OK;
}

// What an acquire gathers before its context exists. BindSlot fills in the slot, the session and
// the certificate, and Acquire hands them to the context once that has been created. In slot and
// session, 0 stands for none.
struct Acquired {
  // No value stands for a null container name, which differs from an empty one: Acquire gives a
  // default name only when there is no value.
  std::optional<std::string> name;
  DWORD flags = 0;
  HWND parent = 0;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = 0;
  std::vector<uint8_t> certificate;
};

// A moved certificate's name: the certificate in MY, the token that holds
// its key wherever it sits now, else the Insert card dialog.
bool FindMovedCertificate(Acquired& a) {
  HelperCspContext stored = HelperCspFindCertificate("MY", a.name->c_str(), nullptr, 0);
  // A name that ends in a parenthesis but matches no certificate in the store is no error; the
  // slot already selected stands.
  if (!stored) return true;
  if (!SlotOfCertificate(stored->Der(), &a.slot)) {
    // Any answer other than 1 ends the acquire with ERROR_CANCELLED. After a 1 the second search
    // may still find nothing, and then the earlier slot is kept.
    if (CspShowInsertCardDialog(a.parent, a.name->c_str()) != 1) {
      CspSetLastError(ERROR_CANCELLED);
      return false;
    }
    // The card may have come in another reader.
    (void)SlotOfCertificate(stored->Der(), &a.slot);
  }
  a.certificate = stored->Der();
  return true;
}

// Settles the slot first, then checks the token and opens the session last, so a failure on the
// way leaves no session to close. Each false return has set the error for the caller.
bool BindSlot(Acquired& a, bool* verification) {
  *verification = false;
  // A name takes precedence over CRYPT_VERIFYCONTEXT: with both, a slot is bound and a session
  // opened. Only a null or empty name with that flag returns early, leaving slot and session at 0.
  if (a.name && !a.name->empty()) {
    const char* name = a.name->c_str();
    // A new token is made only if the name selects no slot, a new key set is wanted and the call
    // may show something. A failure is just traced; if the slot is still 0, the first usable one
    // is taken below.
    if (!CspGetContainerSlot(name, &a.slot) && (a.flags & CRYPT_NEWKEYSET) != 0 &&
        (a.flags & CRYPT_SILENT) == 0 && !CspCreateContainerToken(name, &a.slot)) {
      Trace("CSP - Failed to add new token (%s)", name);
    }
  } else if ((a.flags & CRYPT_VERIFYCONTEXT) != 0) {
    *verification = true;
    return true;
  }
  if (a.slot == 0) a.slot = FirstUsableSlot();
  if (a.slot == 0) {
    CspSetLastError(NTE_KEYSET_NOT_DEF);
    return false;
  }
  WaitForToken(a.slot);
  // This can change a.slot, so it has to come before the PIN check and the session, which must
  // both concern the final slot. Silent calls skip it because it may open a dialog.
  if ((a.flags & CRYPT_SILENT) == 0 && a.name && EndsWith(*a.name, ')') && !FindMovedCertificate(a))
    return false;
  CK_TOKEN_INFO token{};
  const bool newKeySet = (a.flags & CRYPT_NEWKEYSET) != 0;
  // A token without a user PIN is refused, except for a new key set on a soft token, whose PIN is
  // set by the first logon.
  if (WrapperPkcs11().GetTokenInfo(a.slot, &token) != CKR_OK ||
      ((token.flags & CKF_USER_PIN_INITIALIZED) == 0 && !(newKeySet && PinSetAtFirstLogon(a.slot)))) {
    Trace("CSP - No PIN for token");
    CspSetLastError(NTE_BAD_KEYSET);
    return false;
  }
  if (WrapperPkcs11().OpenSession(a.slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr,
                                  &a.session) != CKR_OK) {
    // Resetting to 0 keeps the rule that a nonzero session is an open one that somebody has to
    // close.
    a.session = 0;
    Trace("CSP - Failed to open session (slot id %d)", static_cast<int>(a.slot));
    CspSetLastError(NTE_BAD_KEYSET);
    return false;
  }
  return true;
}

bool Acquire(HCRYPTPROV* handle, const char* container, DWORD flags, VTableProvStruc* table) {
  if (handle == nullptr) {
    CspSetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  Acquired a;
  if (container != nullptr) a.name = container;
  a.flags = flags;
  Trace("CSP - Container '%s', flags 0x%.8x", container != nullptr ? container : "<null>", flags);
  // A caller's function that reports failure may have left anything in the handle, so the parent
  // falls back to 0.
  if (table != nullptr && table->FuncReturnhWnd != nullptr && !table->FuncReturnhWnd(&a.parent)) a.parent = 0;
  bool verification = false;
  // The slot is bound before a context handle is made, so a failure here leaves no handle to take
  // back.
  if (!BindSlot(a, &verification)) return false;
  const CspSettings settings = CspGetSettings();
  CspContextRef context = CspNewContextHandle(handle, settings.useCritical);
  if (!context) {
    // No context has taken over the session yet, so it must be closed here or it would stay open.
    if (a.session != 0) WrapperPkcs11().CloseSession(a.session);
    Trace("CSP - Failed to create new context");
    CspSetLastError(NTE_FAIL);
    return false;
  }
  // A null name on a bound slot becomes, for slot 3, "Slot3". EnumContainers knows this prefix and
  // then lists the containers of the tokens. A verification context has slot 0 and keeps no name.
  if (!a.name && a.slot != 0) {
    char name[kNameCapacity];
    std::snprintf(name, sizeof name, "Slot%lu", a.slot);
    a.name = name;
    Trace("CSP - Default container '%s'", name);
  }
  // From here on the context owns the session, and CPReleaseContext closes it.
  context->session = a.session;
  context->slot = a.slot;
  context->flags = flags;
  context->parentWindow = a.parent;
  context->certificate = std::move(a.certificate);
  context->containerName = a.name;
  const bool deleteKeySet = (flags & CRYPT_DELETEKEYSET) != 0;
  // This has to follow the assignments above, since DeleteKeySet works from the context alone. For
  // a new key set it is done only when the settings ask for it.
  if (deleteKeySet || ((flags & CRYPT_NEWKEYSET) != 0 && settings.deleteAtNewKeySet))
    (void)DeleteKeySet(*context);
  if (deleteKeySet) {
    // No context remains: its session goes with it, and so does its load.
    if (context->session != 0) WrapperPkcs11().CloseSession(context->session);
    CspDeleteContextHandle(context);
    *handle = 0;
    // This balances the CspLoad of CPAcquireContext, as no release will follow. The call still
    // returns true, so CPAcquireContext does not unload a second time.
    CspUnload();
  }
  return true;
}

// The answer to PP_ENUMCONTAINERS.
bool EnumContainers(CspContext& context, BYTE* data, DWORD* length, DWORD flags) {
  if (length == nullptr) {
    CspSetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // A size query gives the fixed maximum and does not move the enumeration on.
  if (data == nullptr) {
    *length = kEnumerationBufferSize;
    return true;
  }
  const std::string name = context.containerName.value_or("");
  std::string found;
  // A context without a name or with a "Slot" name walks through the containers of the tokens. One
  // bound to a named container reports just that name, and only with CRYPT_FIRST, so the following
  // call ends the list.
  if (name.empty() || name.compare(0, 4, "Slot") == 0) {
    if ((flags & CRYPT_FIRST) != 0) {
      // CRYPT_FIRST starts over: the session of an unfinished enumeration is closed before it is
      // forgotten, and kCspNoSlot makes the walk begin at the first slot.
      if (context.enumerationSession != 0) WrapperPkcs11().CloseSession(context.enumerationSession);
      context.enumerationSession = 0;
      context.enumerationSlot = kCspNoSlot;
    }
    char next[kEnumerationBufferSize] = {};
    if (CspEnumContainers(next, sizeof next, &context.enumerationSession, &context.enumerationSlot))
      found = next;
  } else if ((flags & CRYPT_FIRST) != 0 && name.size() < kEnumerationBufferSize) {
    found = name;
  }
  if (found.empty()) {
    Trace("CSP - No more containers");
    CspSetLastError(ERROR_NO_MORE_ITEMS);
    return false;
  }
  if (*length < found.size() + 1) {
    Trace("CSP - Buffer too small, %d bytes needed", static_cast<int>(found.size() + 1));
    *length = static_cast<DWORD>(found.size() + 1);
    CspSetLastError(ERROR_MORE_DATA);
    return false;
  }
  Trace("CSP - Found container: '%s'", found.c_str());
  return AnswerText(found, data, length);
}

// Every parameter the provider does not answer itself.
bool Redirect(CspContext& context, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  Trace("CSP - Redirect call to Microsoft provider");
  // The provider is opened at the first redirected parameter and then stays in the context, so an
  // enumeration inside it can go on from call to call.
  if (!context.microsoftProvider) {
    if (!CspAcquireMicrosoftProvider(&context.microsoftProvider, nullptr, CRYPT_VERIFYCONTEXT)) {
      const DWORD error = capi::GetLastError();
      Trace("CSP - Failed to open Microsoft provider (rc = 0x%x, %s)", error, ErrorText(error));
      CspSetLastError(error);
      return false;
    }
    // The first call starts an enumeration at its beginning.
    flags |= CRYPT_FIRST;
  }
  if (!context.microsoftProvider->GetParam(param, data, length, flags)) {
    // The error is read before anything else runs, since tracing or closing the provider could
    // replace it. The provider is then dropped, so the next redirected call opens a new one and
    // begins with CRYPT_FIRST.
    const DWORD error = capi::GetLastError();
    Trace("CSP - Failed to get provider parameter from Microsoft provider (rc = 0x%x, %s)", error,
          ErrorText(error));
    context.microsoftProvider.reset();
    CspSetLastError(error);
    return false;
  }
  return true;
}

bool GetProvParam(CCspCall& call, HCRYPTPROV handle, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  // These three are answered without looking at the handle, so they work with any value in it.
  // Their cases below must not use context, which is null for them.
  const bool withoutContext = param == PP_IMPTYPE || param == PP_NAME || param == PP_VERSION;
  CspContext* context = withoutContext ? nullptr : call.Context(handle);
  if (!withoutContext && context == nullptr) return false;
  Trace("CSP - Provider parameter 0x%.8x requested (0x%.8x)", param, flags);
  switch (param) {
    case PP_ENUMCONTAINERS:
      return EnumContainers(*context, data, length, flags);
    case PP_IMPTYPE:
      return AnswerWord(CRYPT_IMPL_REMOVABLE, data, length);
    case PP_NAME: {
      char name[kNameCapacity] = {};
      HelperCspGetProviderName(name, sizeof name);
      return AnswerText(name, data, length);
    }
    case PP_VERSION: {
      CK_INFO info{};
      if (WrapperPkcs11().GetInfo(&info) != CKR_OK) {
        Trace("CSP - Failed to get CryptoKi version");
        CspSetLastError(NTE_FAIL);
        return false;
      }
      // The major number goes into the second byte and the minor into the lowest: version 2.20
      // gives 2 x 256 + 20 = 532, which is 0x0214.
      return AnswerWord(info.cryptokiVersion.major * 256u + info.cryptokiVersion.minor, data, length);
    }
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER:
      // A verification context has no name: its text is empty.
      return AnswerText(context->containerName.value_or(""), data, length);
    case PP_PROVTYPE:
      return AnswerWord(PROV_RSA_FULL, data, length);
    default:
      return Redirect(*context, param, data, length, flags);
  }
}

bool SetProvParam(CspContext& context, DWORD param, const BYTE* data) {
  Trace("CSP - Set provider parameter 0x%.8x", param);
  switch (param) {
    case PP_CLIENT_HWND:
      if (data == nullptr) {
        CspSetLastError(ERROR_INVALID_PARAMETER);
        return false;
      }
      // data points to the window handle and is not the handle itself. Copying the bytes makes no
      // demand on the alignment of the caller's buffer.
      std::memcpy(&context.parentWindow, data, sizeof context.parentWindow);
      return true;
    // Accepted without any effect: the descriptor is neither checked nor stored.
    case PP_KEYSET_SEC_DESCR:
      return true;
    case PP_KEYEXCHANGE_PIN:
    case PP_SIGNATURE_PIN:
      // The parameter selects the key specification the PIN is for, and the data is passed on as
      // text.
      return CspSetKeySpecPin(context, param == PP_SIGNATURE_PIN ? AT_SIGNATURE : AT_KEYEXCHANGE,
                              reinterpret_cast<const char*>(data));
    default:
      Trace("CSP - Unsupported parameter 0x%.8x", param);
      CspSetLastError(NTE_BAD_TYPE);
      return false;
  }
}

}  // namespace

bool CspAcquireMicrosoftProvider(std::unique_ptr<capi::CProviderContext>* provider, const char* container,
                                 DWORD flags) {
  *provider = capi::AcquireContext(container, kMicrosoftEnhancedProvider, PROV_RSA_FULL, flags);
  if (!*provider) *provider = capi::AcquireContext(container, kMicrosoftBaseProvider, PROV_RSA_FULL, flags);
  return *provider != nullptr;
}

BOOL CPAcquireContext(HCRYPTPROV* phProv, const char* szContainer, DWORD dwFlags, VTableProvStruc* pVTable) {
  // Version is tested before FuncSetLastError is read, because the table of an older caller need
  // not have that field.
  if (pVTable != nullptr && pVTable->Version >= kVTableVersionWithLastError &&
      pVTable->FuncSetLastError != nullptr)
    CspSetCallerLastError(pVTable->FuncSetLastError);
  CspLoad();
  bool ok = false;
  {
    // The inner block ends the call object before CspUnload runs below. A successful acquire keeps
    // its load until CPReleaseContext gives it back.
    CCspCall call(CspFunction::kAcquireContext);
    call.SetSilent((dwFlags & CRYPT_SILENT) != 0);
    ok = call.Result(Acquire(phProv, szContainer, dwFlags, pVTable));
  }
  if (!ok) CspUnload();
  return ok ? 1 : 0;
}

BOOL CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  bool unload = true;
  BOOL result = 1;
  {
    CCspCall call(CspFunction::kReleaseContext);
    if (dwFlags != 0) {
      // The context stays, and the load goes all the same.
      call.RefuseFlags(dwFlags);
      result = call.Result(true);
    } else if (CspContext* context = call.Context(hProv)) {
      CWrapperPkcs11& w = WrapperPkcs11();
      // The sessions are closed while the context still exists, because their handles are stored
      // nowhere else.
      if (context->session != 0) w.CloseSession(context->session);
      if (context->enumerationSession != 0) w.CloseSession(context->enumerationSession);
      context->microsoftProvider.reset();
      CspDeleteContextHandle(call.context());
      call.DropContext();
      result = call.Result(true);
    } else {
      // Releasing nothing undoes no load.
      unload = false;
      result = call.Result(false);
    }
  }
  // As in CPAcquireContext, the unload waits until the call object is gone.
  if (unload) CspUnload();
  return result;
}

BOOL CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  CCspCall call(CspFunction::kGetProvParam);
  return call.Result(GetProvParam(call, hProv, dwParam, pbData, pdwDataLen, dwFlags));
}

// The flags are ignored, whatever their value.
BOOL CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD /*dwFlags*/) {
  CCspCall call(CspFunction::kSetProvParam);
  CspContext* context = call.Context(hProv);
  return call.Result(context != nullptr && SetProvParam(*context, dwParam, pbData));
}
