// The one frame every export of the module runs: entry trace, initialisation
// check, the export's own steps, the filter of its allowed results and the
// return trace. Also the module-wide initialisation count and settings.
#pragma once
#include <cstddef>
#include <new>

#include "common/base/trace.h"
#include "common/pkcs11/pkcs11_api.h"
#include "common/pkcs11/pkcs11_names.h"
#include "p11/buffer.h"

#define VRN_P11_VENDOR_EXPORTS(X)    \
  X(C_ListCards)                     \
  X(C_FindAuthenticationCertificate) \
  X(C_UnlockPIN)                     \
  X(C_UnblockPIN)                    \
  X(C_ResetToken)                    \
  X(C_SetTraceFile)

enum class P11Export : unsigned char {
#define VRN_P11_EXPORT_ID(name, ...) name,
  CK_FUNCTION_TABLE(VRN_P11_EXPORT_ID) VRN_P11_VENDOR_EXPORTS(VRN_P11_EXPORT_ID)
#undef VRN_P11_EXPORT_ID
      kCount
};
inline constexpr size_t kP11ExportCount = static_cast<size_t>(P11Export::kCount);
static_assert(kP11ExportCount == 74);

const char* P11ExportName(P11Export id);
// Whether the export's result passes through a filter at all.
bool P11ExportIsFiltered(P11Export id);
// Whether the filter of the export lets the code through.
bool P11CodeAllowed(P11Export id, CK_RV rv);
// The filter: a code outside the export's list is traced and replaced by
// CKR_GENERAL_ERROR. A token gone during a call whose list has no
// CKR_TOKEN_NOT_PRESENT (the session functions) answers
// CKR_DEVICE_REMOVED, whichever layer saw the card go.
CK_RV P11Filter(P11Export id, CK_RV rv);

// Settings read by every C_Initialize.
struct P11Settings {
  int loginTimeout = 0;
  int alwaysLoginForSsl = 0;
  int pinMinDigits = 0;
  int pinMaxDigits = 0;
  int pinReportError = 0;
  int randomDisabled = 0;
  int enableExternalMutex = 0;
  int resetTempFiles = 0;
  int serviceWaitCount = 0;
};
P11Settings P11GetSettings();
bool P11IsInitialized();
unsigned P11InitializeCount();

CK_RV P11Initialize(CK_VOID_PTR initArgs);
CK_RV P11Finalize(CK_VOID_PTR reserved);
// At process exit: finalises a module still initialised whatever its count.
// Calls still inside are waited for a bounded time; when they do not leave,
// the objects they use are left alone.
void P11FinalizeAtUnload();

// The digit rule for new PINs: CKR_OK or CKR_PIN_INVALID.
CK_RV P11CheckPinPolicy(const unsigned char* pin, CK_ULONG length, const P11Settings& settings);

// The module's information.
CK_INFO P11ModuleInfo();

class CToken;
class CSession;

// The slot's token in the CryptoKi object; a missing slot or token is traced
// with the export's name and answered with its PKCS #11 code.
CK_RV P11SlotLookup(P11Export id, CK_SLOT_ID slot, CToken** token);

// A session found by handle, held by a reference until this goes (before the
// filter runs).
class CP11Session {
 public:
  CP11Session(P11Export id, CK_SESSION_HANDLE handle);
  ~CP11Session();
  CP11Session(const CP11Session&) = delete;
  CP11Session& operator=(const CP11Session&) = delete;
  // CKR_OK, or CKR_SESSION_HANDLE_INVALID after the trace.
  CK_RV Result() const { return session_ != nullptr ? CKR_OK : CKR_SESSION_HANDLE_INVALID; }
  CSession* operator->() const { return session_; }
  CSession& operator*() const { return *session_; }

 private:
  CK_SESSION_HANDLE handle_;
  CSession* session_;
};

// Copies caller bytes into a wiped buffer; a null pointer with a length is a
// bad argument.
CK_RV P11CopyIn(P11Export id, const void* data, CK_ULONG length, CBuffer* buffer, const char* what);

// No operation gives back more than its input and this many bytes (RSA
// blocks, block-cipher padding and saved states are far smaller), so a
// caller's claimed output length is never allocated beyond it.
inline constexpr CK_ULONG kP11OutputSlack = 64 * 1024;

// The PKCS #11 size query on a caller's output buffer and length.
class CP11Output {
 public:
  // Step 1: a null output pointer sets the caller's length to 0.
  CP11Output(CK_BYTE_PTR out, CK_ULONG_PTR length);
  bool ArgumentsBad() const { return length_ == nullptr; }
  // The buffer that the operation fills, sized to the caller's length.
  CBuffer& Buffer() { return buffer_; }
  // Sizes the buffer to the caller's length, at most inputLength plus the
  // slack; call it only after the session was found.
  CK_RV Prepare(CK_ULONG inputLength = 0);
  // Hands the operation's result back to the caller.
  CK_RV Finish(CK_RV rv);

 private:
  CK_BYTE_PTR out_;
  CK_ULONG_PTR length_;
  CBuffer buffer_;
};

// Calls running inside the frame: C_Finalize waits for them to leave before
// it frees the objects they use. The fast path is one atomic add and one
// atomic subtract.
class CP11CallInFlight {
 public:
  CP11CallInFlight();
  ~CP11CallInFlight();
  CP11CallInFlight(const CP11CallInFlight&) = delete;
  CP11CallInFlight& operator=(const CP11CallInFlight&) = delete;
  // False when the module is not (or no longer) initialised: the call must
  // not touch the CryptoKi object.
  bool Admitted() const { return admitted_; }

 private:
  bool admitted_;
};

// Runs the body; an exception becomes CKR_HOST_MEMORY (no memory) or
// CKR_GENERAL_ERROR, so none unwinds into the application.
template <class Body>
CK_RV P11NoThrow(Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  } catch (...) {
    return CKR_GENERAL_ERROR;
  }
}

template <class Body>
CK_RV P11Frame(P11Export id, Body&& body) {
  return P11NoThrow([&] {
    // With tracing off nothing is formatted: the frame runs on every call.
    const bool traced = TraceIsOn();
    if (traced) Trace("Pkcs11 - %s ...", P11ExportName(id));
    CP11CallInFlight call;
    if (!call.Admitted()) {
      Trace("Pkcs11 - Initialization of CryptoKi not done");
      return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    CK_RV rv = P11NoThrow(body);
    if (rv != CKR_OK) rv = P11Filter(id, rv);
    if (traced) Trace("Pkcs11 - Return %s", GetCkrName(rv));
    return rv;
  });
}
