// The module's exports. Each runs the frame of frame.h with its own steps on
// a slot's token or a session of the CryptoKi object.
#include <cstring>
#include <initializer_list>
#include <vector>

#include "common/der/der_certificate.h"
#include "common/pkcs11/pkcs11_api.h"
#include "common/pkcs11/pkcs11_names.h"
#include "p11/attributes.h"
#include "p11/buffer.h"
#include "p11/card_layer.h"
#include "p11/cryptoki.h"
#include "p11/frame.h"
#include "p11/session.h"
#include "p11/sslsessions/ssl_session_list.h"
#include "p11/startup.h"
#include "p11/token.h"

namespace {

using E = P11Export;

// The extension must stay the second member. C_GetFunctionList hands out the address of list, and
// whoever knows the extension finds it directly behind the standard entries of the same object.
struct FunctionListWithExtension {
  CK_FUNCTION_LIST list;
  FunctionListExtension extension;
};

// Filled when the module loads, so that C_GetFunctionList writes nothing and
// may run on any thread; writable, as the client wrapper keeps a pointer in
// the spare entries behind it.
FunctionListWithExtension g_functionList = {{{2, 11},
#define VRN_P11_ENTRY(name, ...) name,
                                             CK_FUNCTION_TABLE(VRN_P11_ENTRY)
#undef VRN_P11_ENTRY
                                            },
                                            {}};

// Also serves as the whole body of a frame: an export that can refuse a null pointer before it
// builds its steps passes this function to P11Frame, so the refusal still runs through the entry
// frame.
CK_RV ArgumentsBad() { return CKR_ARGUMENTS_BAD; }

// The complete body of exports that are not served. Neither the session handle nor the other
// arguments are looked at, and no output pointer is written.
CK_RV NotSupported() { return CKR_FUNCTION_NOT_SUPPORTED; }

// A call that fails before it reaches the session's operation (a null
// pointer, no memory for the input) ends that operation all the same, as
// every failure but a short buffer ends it: the next Init starts cleanly.
// kNone: the call continues no operation.
CK_RV EndingOperation(E id, CK_SESSION_HANDLE handle, EngineOperation operation, CK_RV rv) {
  // With kNone the code goes straight back, without a session lookup.
  if (operation == EngineOperation::kNone) return rv;
  CP11Session session(id, handle);
  // The result of this lookup is dropped on purpose. With a bad handle there is no operation to
  // end, and the caller should learn the first failure: C_Digest with an input that cannot be
  // copied and an unknown handle returns the code of the copy, not that of the handle.
  if (session.Result() == CKR_OK) session->EndOperationOf(operation);
  return rv;
}

// Multi-part signing and verification are not served. The operation the
// call would continue ends, as any failed update or final call ends it, so
// the application can start over with the single-part call.
CK_RV NotSupportedEnding(E id, CK_SESSION_HANDLE handle, EngineOperation operation) {
  // After C_SignInit and C_SignUpdate, for example, the signature operation is gone and the code
  // is CKR_FUNCTION_NOT_SUPPORTED. The application has to call C_SignInit again before C_Sign.
  return EndingOperation(id, handle, operation, CKR_FUNCTION_NOT_SUPPORTED);
}

// Stands in where TemplateCall wants a check but the export has nothing to refuse before the
// session lookup.
CK_RV NoCheck() { return CKR_OK; }

// A template of count elements that is not there.
bool TemplateMissing(CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
  // A null pointer with count 0 is an empty template and passes; a null pointer with count 2 is
  // missing. Callers choose the code themselves: the object exports answer CKR_ARGUMENTS_BAD,
  // while the search, generation and unwrap exports answer CKR_TEMPLATE_INCONSISTENT.
  return count > 0 && attributes == nullptr;
}

// A caller's template into an attribute list (the frame traced it).
CK_RV CopyTemplate(E id, CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CAttributes* list, const char* what) {
  // The text in what lands directly before "attribute list" in the trace, so a word passed there
  // has to bring its own trailing blank.
  CK_RV rv = list->SetTemplate(attributes, count);
  if (rv != CKR_OK) Trace("Pkcs11 - %s() Failed to init %sattribute list", P11ExportName(id), what);
  return rv;
}

// Returns string literals, so the result needs no release. A state outside the list gives
// "unknown" and not null, because the caller passes the result to a %s format.
const char* SessionStateName(CK_STATE state) {
  switch (state) {
    case CKS_RO_PUBLIC_SESSION:
      return "CKS_RO_PUBLIC_SESSION";
    case CKS_RO_USER_FUNCTIONS:
      return "CKS_RO_USER_FUNCTIONS";
    case CKS_RW_PUBLIC_SESSION:
      return "CKS_RW_PUBLIC_SESSION";
    case CKS_RW_USER_FUNCTIONS:
      return "CKS_RW_USER_FUNCTIONS";
    case CKS_RW_SO_FUNCTIONS:
      return "CKS_RW_SO_FUNCTIONS";
    default:
      return "unknown";
  }
}

// A caller's template that an export traces.
struct P11Template {
  // Borrowed from the caller and not copied: the array has to outlive the TemplateCall that traces
  // it.
  const CK_ATTRIBUTE* attributes;
  CK_ULONG count;
};

// The steps of an export that works on a session: the check of its
// arguments, the session lookup, the trace of its templates, the call; the
// session's reference goes back before the filter. A template is read only
// once the session and the arguments passed, so a count beyond the caller's
// array never reaches the trace of a call that fails anyway.
template <class Check, class Call>
CK_RV TemplateCall(E id, CK_SESSION_HANDLE handle, std::initializer_list<P11Template> templates,
                   Check&& check, Call&& call) {
  return P11Frame(id, [&] {
    // The check comes before the lookup, so a call with both a null pointer and a bad handle
    // reports the pointer.
    CK_RV rv = check();
    if (rv != CKR_OK) return rv;
    // Has to stay a local of this lambda. Declared outside it, the session would be held until
    // P11Frame itself had returned.
    CP11Session session(id, handle);
    if (session.Result() != CKR_OK) return session.Result();
    for (const P11Template& t : templates) TraceTemplate(t.attributes, t.count);
    return call(*session);
  });
}

// The same without a template.
template <class Call>
CK_RV SessionCall(E id, CK_SESSION_HANDLE handle, Call&& call) {
  // The empty braces make a list without elements, so the trace loop of TemplateCall does nothing
  // and the steps shrink to the lookup and the call.
  return TemplateCall(id, handle, {}, NoCheck, call);
}

// Exports that copy one byte input and work on a session; `operation` is
// the one the call continues (kNone: none).
template <class Call>
CK_RV SessionWithInput(E id, EngineOperation operation, CK_SESSION_HANDLE handle, const void* data,
                       CK_ULONG length, const char* what, Call&& call) {
  // The input is copied before the session is looked up, so a null pointer with a length wins over
  // a bad handle. The call then works on the copy and never sees the caller's memory.
  return P11Frame(id, [&] {
    CBuffer input;
    CK_RV rv = P11CopyIn(id, data, length, &input, what);
    // For C_DigestUpdate this ends the running digest. C_InitPIN, C_SetOperationState and
    // C_SeedRandom pass kNone and simply get rv back.
    if (rv != CKR_OK) return EndingOperation(id, handle, operation, rv);
    CP11Session session(id, handle);
    // A failed lookup has no operation to end, so its code is returned as it is.
    return session.Result() != CKR_OK ? session.Result() : call(*session, input);
  });
}

// Exports that fill a caller's output buffer from a session operation;
// `operation` is the one the call continues (kNone: none).
template <class Call>
CK_RV SessionWithOutput(E id, EngineOperation operation, CK_SESSION_HANDLE handle, const void* data,
                        CK_ULONG length, CK_BYTE_PTR out, CK_ULONG_PTR outLength, Call&& call) {
  // The order is fixed: copy the input, check the output arguments, find the session, prepare the
  // output buffer, run the call, release the session, hand the result to the caller. Whatever
  // needs the session has to happen inside call, because Finish runs after the session is
  // released.
  return P11Frame(id, [&] {
    CBuffer input;
    // Exports without input, such as C_EncryptFinal or C_WrapKey, pass null and 0 here and ignore
    // the buffer in their call.
    CK_RV rv = P11CopyIn(id, data, length, &input, "data");
    if (rv != CKR_OK) return EndingOperation(id, handle, operation, rv);
    CP11Output output(out, outLength);
    // The session is not held yet at this point, so EndingOperation has to look it up for itself.
    if (output.ArgumentsBad()) return EndingOperation(id, handle, operation, ArgumentsBad());
    {
      // The session first: a bad handle costs no output buffer.
      CP11Session session(id, handle);
      if (session.Result() != CKR_OK) return session.Result();
      // Prepare is given the length of the input, not that of the caller's output buffer; for
      // exports without input that is 0.
      rv = output.Prepare(length);
      if (rv != CKR_OK) {
        // The session is already held here, so the operation is ended directly and not through
        // EndingOperation, which would look the session up a second time.
        if (operation != EngineOperation::kNone) session->EndOperationOf(operation);
        return rv;
      }
      // A failure is not returned from here. It goes to Finish together with the successes, so
      // that a single place settles the final code and what the caller's buffer and length
      // receive.
      rv = call(*session, input, output.Buffer());
    }
    return output.Finish(rv);
  });
}

// SetEngine and InitOperation for the mechanism, the start of every
// cryptographic operation.
CK_RV StartOperation(E id, CSession& session, EngineOperation operation, const CK_MECHANISM* mechanism,
                     CK_OBJECT_HANDLE key) {
  // The mechanism is dereferenced without a check, so each caller has to refuse null first, as
  // OperationInit and the generate, wrap and unwrap exports do. The engine is set before
  // InitOperation, and when that fails no operation is started.
  CK_RV rv = session.SetEngine(mechanism->mechanism);
  if (rv != CKR_OK) {
    Trace("Pkcs11 - %s() Failed to set engine", P11ExportName(id));
    return rv;
  }
  // Digests and key generation name no existing key and pass 0 as the handle.
  rv = session.InitOperation(operation, mechanism, key);
  if (rv != CKR_OK) Trace("Pkcs11 - %s() Failed to init operation", P11ExportName(id));
  return rv;
}

CK_RV OperationInit(E id, CK_SESSION_HANDLE handle, CK_MECHANISM_PTR mechanism, EngineOperation operation,
                    CK_OBJECT_HANDLE key) {
  return P11Frame(id, [&] {
    // Refused before the session is looked up, so a null mechanism leaves an operation that is
    // already running on the session untouched.
    if (mechanism == nullptr) return ArgumentsBad();
    CP11Session session(id, handle);
    if (session.Result() != CKR_OK) return session.Result();
    return StartOperation(id, *session, operation, mechanism, key);
  });
}

// The steps of an export on a slot's token.
template <class Call>
CK_RV TokenCall(E id, CK_SLOT_ID slot, Call&& call) {
  // The token is borrowed from the lookup and is not released here. Exports that fill a caller's
  // structure check that pointer before they come here, so a null pointer is reported ahead of a
  // bad slot.
  return P11Frame(id, [&] {
    CToken* token = nullptr;
    CK_RV rv = P11SlotLookup(id, slot, &token);
    return rv != CKR_OK ? rv : call(*token);
  });
}

// The checks of a key-generation template; which is "" for C_GenerateKey,
// "public" or "private" for the two templates of C_GenerateKeyPair.
CK_RV GenerationTemplate(E id, CK_ATTRIBUTE_PTR attributes, CK_ULONG count, CAttributes* list,
                         const char* which) {
  const char* name = P11ExportName(id);
  // Keeps the trace text readable in both uses: which "public" gives "public attribute list",
  // while "" gives "attribute list" without a double blank.
  const char* blank = *which == '\0' ? "" : " ";
  // Tested before SetTemplate, so that a null pointer with a count gets its own trace text and
  // CKR_TEMPLATE_INCONSISTENT.
  if (TemplateMissing(attributes, count)) {
    if (*which == '\0') {
      Trace("Pkcs11 - %s() Template inconsistent", name);
    } else {
      Trace("Pkcs11 - %s() Bad %s template", name, which);
    }
    return CKR_TEMPLATE_INCONSISTENT;
  }
  // The list has to be filled first, because CheckGenerateTemplate judges the list and not the
  // caller's array.
  CK_RV rv = list->SetTemplate(attributes, count);
  if (rv != CKR_OK) {
    Trace("Pkcs11 - %s() Failed to init %s%sattribute list", name, which, blank);
    return rv;
  }
  // A caller may not set every attribute of a key that the token generates. One forbidden entry
  // refuses the whole template; it is not dropped silently.
  if (!list->CheckGenerateTemplate()) {
    Trace("Pkcs11 - %s() At least one specified %s%sattribute should not be specified", name, which, blank);
    return CKR_ATTRIBUTE_TYPE_INVALID;
  }
  return CKR_OK;
}

// Turns the general key codes into the ones PKCS #11 keeps for a wrapping or unwrapping key. It is
// applied to the result of StartOperation only: an unknown hWrappingKey becomes
// CKR_WRAPPING_KEY_HANDLE_INVALID, while CKR_KEY_HANDLE_INVALID from the wrap itself still speaks
// of the key being wrapped. Other codes pass unchanged.
CK_RV MapKeyCodes(CK_RV rv, CK_RV handleInvalid, CK_RV typeInconsistent, CK_RV sizeRange) {
  if (rv == CKR_KEY_HANDLE_INVALID) return handleInvalid;
  if (rv == CKR_KEY_TYPE_INCONSISTENT) return typeInconsistent;
  if (rv == CKR_KEY_SIZE_RANGE) return sizeRange;
  return rv;
}

}  // namespace

extern "C" {

// Runs under P11NoThrow instead of the frame, since the frame is for calls on a module that is
// already initialized. A C++ exception must not leave through the C interface.
CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  return P11NoThrow([&] { return P11Initialize(pInitArgs); });
}

// Outside the frame like C_Initialize, so that this call is not itself one of the calls in flight.
CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  return P11NoThrow([&] { return P11Finalize(pReserved); });
}

CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  return P11Frame(E::C_GetInfo, [&] {
    if (pInfo == nullptr) return ArgumentsBad();
    return TheCryptoKi().GetInfo(pInfo);
  });
}

// Needs no frame and no initialization: an application calls this first to find C_Initialize. The
// pointer leads to a static object of the module, so the caller must not free it, and it is good
// only while the module stays loaded.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  *ppFunctionList = &g_functionList.list;
  return CKR_OK;
}

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  return P11Frame(E::C_GetSlotList, [&] {
    if (pulCount == nullptr) return ArgumentsBad();
    // A null pSlotList asks for the number of slots only and is passed on as it is. Any nonzero
    // tokenPresent counts as true.
    CK_RV rv = TheCryptoKi().GetSlotList(tokenPresent != CK_FALSE, pSlotList, pulCount);
    if (rv != CKR_OK) {
      Trace("Pkcs11 - C_GetSlotList() Failed to get slot list");
    } else if (pSlotList != nullptr && TraceIsOn()) {
      // The list is read back only after success, when *pulCount holds the number of slots
      // returned. The test of TraceIsOn spares the loop when nobody would see it.
      for (CK_ULONG i = 0; i < *pulCount; ++i) Trace("Pkcs11 - Found slot %lu", pSlotList[i]);
    }
    return rv;
  });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  return P11Frame(E::C_GetSlotInfo, [&] {
    if (pInfo == nullptr) return ArgumentsBad();
    // Asks for the slot itself and not for its token as TokenCall does, so the slot can be
    // described without reaching for a token.
    CSlot* slot = TheCryptoKi().GetSlot(slotID);
    if (slot == nullptr) {
      Trace("Pkcs11 - C_GetSlotInfo() Failed to get slot %lu", slotID);
      return CKR_SLOT_ID_INVALID;
    }
    CK_RV rv = slot->GetInfo(pInfo);
    if (rv != CKR_OK) Trace("Pkcs11 - C_GetSlotInfo() Failed to get slot info (%lu)", slotID);
    return rv;
  });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  // The null test stands outside TokenCall, so it is answered before the slot is looked up, yet
  // still within the frame.
  if (pInfo == nullptr) return P11Frame(E::C_GetTokenInfo, ArgumentsBad);
  return TokenCall(E::C_GetTokenInfo, slotID, [&](CToken& token) { return token.GetTokenInfo(pInfo); });
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount) {
  // Only the count pointer is required. A null pMechanismList is the usual way to ask for the
  // number of mechanisms and goes on to the token.
  if (pulCount == nullptr) return P11Frame(E::C_GetMechanismList, ArgumentsBad);
  return TokenCall(E::C_GetMechanismList, slotID,
                   [&](CToken& token) { return token.GetMechanismList(pMechanismList, pulCount); });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  if (pInfo == nullptr) return P11Frame(E::C_GetMechanismInfo, ArgumentsBad);
  return TokenCall(E::C_GetMechanismInfo, slotID,
                   [&](CToken& token) { return token.GetMechanismInfo(type, pInfo); });
}

CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen, CK_UTF8CHAR_PTR pLabel) {
  return P11Frame(E::C_InitToken, [&] {
    CBuffer pin, label;
    CK_RV rv = P11CopyIn(E::C_InitToken, pPin, ulPinLen, &pin, "pin");
    if (rv != CKR_OK) return rv;
    if (pLabel != nullptr) {
      // A PKCS #11 label is 32 bytes padded with blanks and need not end with a zero byte, so the
      // search must stop at 32. A full padded label gives 32; "CARD" followed by a zero byte gives
      // 4.
      const size_t length = strnlen(reinterpret_cast<const char*>(pLabel), 32);
      rv = P11CopyIn(E::C_InitToken, pLabel, length, &label, "label");
      if (rv != CKR_OK) return rv;
    }
    CToken* token = nullptr;
    // The slot is looked up once both inputs are copied, so a failed copy is reported before a bad
    // slot and the token is not touched. Without a label, the empty buffer is passed on.
    rv = P11SlotLookup(E::C_InitToken, slotID, &token);
    if (rv != CKR_OK) return rv;
    rv = token->InitToken(pin, label);
    if (rv != CKR_OK) Trace("Pkcs11 - C_InitToken() Failed to init token");
    return rv;
  });
}

CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  // Setting a PIN continues no cryptographic operation, hence kNone: a failed copy of the PIN
  // leaves a running operation alone.
  return SessionWithInput(E::C_InitPIN, EngineOperation::kNone, hSession, pPin, ulPinLen, "pin",
                          [](CSession& session, CBuffer& pin) { return session.InitPin(pin); });
}

CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
               CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  return P11Frame(E::C_SetPIN, [&] {
    // Has to come before the policy check, which is given the caller's raw pointer and length.
    if (pNewPin == nullptr && ulNewLen > 0) return ArgumentsBad();
    // The policy is applied before anything is copied or looked up. An unsuitable new PIN is
    // therefore refused without trying the old one, and CKR_PIN_INVALID comes even before a bad
    // session handle.
    if (P11CheckPinPolicy(pNewPin, ulNewLen, P11GetSettings()) != CKR_OK) {
      Trace("Pkcs11 - C_SetPIN() Pin not according to pin policy");
      return CKR_PIN_INVALID;
    }
    CBuffer oldPin, newPin;
    CK_RV rv = P11CopyIn(E::C_SetPIN, pOldPin, ulOldLen, &oldPin, "pin");
    // The second copy runs only if the first one succeeded, so rv keeps the code of the first
    // failure.
    if (rv == CKR_OK) rv = P11CopyIn(E::C_SetPIN, pNewPin, ulNewLen, &newPin, "pin");
    if (rv != CKR_OK) return rv;
    CP11Session session(E::C_SetPIN, hSession);
    return session.Result() != CKR_OK ? session.Result() : session->SetPin(oldPin, newPin);
  });
}

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession) {
  return P11Frame(E::C_OpenSession, [&] {
    if (phSession == nullptr) return ArgumentsBad();
    CK_RV rv = TheCryptoKi().OpenSession(slotID, flags, pApplication, Notify, phSession);
    // The new handle is read for the trace only after success; on failure *phSession may hold
    // nothing useful.
    if (rv == CKR_OK) {
      Trace("Pkcs11 - C_OpenSession() Session %lu opened", *phSession);
    } else {
      Trace("Pkcs11 - C_OpenSession() Failed to open new session");
    }
    return rv;
  });
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  return P11Frame(E::C_CloseSession, [&] {
    CK_RV rv = TheCryptoKi().CloseSession(hSession);
    // Only the unknown handle is traced here; other failures go back to the caller without a line
    // of their own.
    if (rv == CKR_SESSION_HANDLE_INVALID) Trace("Pkcs11 - C_CloseSession() Failed to get session");
    return rv;
  });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  return P11Frame(E::C_CloseAllSessions, [&] { return TheCryptoKi().CloseAllSessions(slotID); });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  if (pInfo == nullptr) return P11Frame(E::C_GetSessionInfo, ArgumentsBad);
  return SessionCall(E::C_GetSessionInfo, hSession, [&](CSession& session) {
    // Whatever code GetInfo fails with, the caller sees CKR_SESSION_CLOSED. The state is read
    // below only after success, once the structure is filled.
    if (session.GetInfo(pInfo) != CKR_OK) return CKR_SESSION_CLOSED;
    Trace("Pkcs11 - Session state %s", SessionStateName(pInfo->state));
    return CKR_OK;
  });
}

CK_RV C_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                          CK_ULONG_PTR pulOperationStateLen) {
  // The kNone matters here: a failed request for the state must not end the very operation that
  // the application wants to save. There is no byte input, hence null and 0.
  return SessionWithOutput(
      E::C_GetOperationState, EngineOperation::kNone, hSession, nullptr, 0, pOperationState,
      pulOperationStateLen,
      [](CSession& session, CBuffer&, CBuffer& out) { return session.GetOperationState(out); });
}

CK_RV C_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                          CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                          CK_OBJECT_HANDLE hAuthenticationKey) {
  // The two key handles are passed on unchecked. By the standard, 0 stands for a key that the
  // saved state does not need.
  return SessionWithInput(E::C_SetOperationState, EngineOperation::kNone, hSession, pOperationState,
                          ulOperationStateLen, "state", [&](CSession& session, CBuffer& state) {
                            return session.SetOperationState(state, hEncryptionKey, hAuthenticationKey);
                          });
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return P11Frame(E::C_Login, [&] {
    CBuffer pin;
    // A null PIN with length 0 is let through: the standard uses a null PIN when the user enters
    // it on the reader or in another protected way.
    if (pPin == nullptr && ulPinLen > 0) return ArgumentsBad();
    if (pin.Set(pPin, ulPinLen) != CKR_OK) {
      Trace("Pkcs11 - C_Login() Failed to set pin buffer");
      return CKR_HOST_MEMORY;
    }
    CP11Session session(E::C_Login, hSession);
    if (session.Result() != CKR_OK) return session.Result();
    CK_RV rv = session->Login(userType, pin);
    if (rv != CKR_OK) {
      Trace("Pkcs11 - C_Login() Failed to login");
      // Must run while the session is still held, because the slot is read from it. The report is
      // a side effect: the caller gets the code of the login either way.
      if (P11GetSettings().pinReportError != 0) Pkcs11ReportLoginFailure(session->GetSlotId(), rv);
      return rv;
    }
    // A context-specific login is the PIN of one operation, not a login.
    const int timeout = P11GetSettings().loginTimeout;
    // Reached only after a successful login. A timeout of 0 or less sets nothing, and a failure to
    // set it is ignored because the user is logged in by then.
    if (timeout > 0 && userType != CKU_CONTEXT_SPECIFIC) (void)session->SetLoginTimeout(timeout);
    return rv;
  });
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  return SessionCall(E::C_Logout, hSession, [](CSession& session) { return session.Logout(); });
}

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject) {
  return TemplateCall(
      E::C_CreateObject, hSession, {{pTemplate, ulCount}},
      [&] { return TemplateMissing(pTemplate, ulCount) || phObject == nullptr ? ArgumentsBad() : CKR_OK; },
      [&](CSession& session) {
        CAttributes list;
        CK_RV rv = CopyTemplate(E::C_CreateObject, pTemplate, ulCount, &list, "");
        return rv != CKR_OK ? rv : session.CreateObject(list, phObject);
      });
}

CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                   CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject) {
  return TemplateCall(
      E::C_CopyObject, hSession, {{pTemplate, ulCount}},
      [&] { return TemplateMissing(pTemplate, ulCount) || phNewObject == nullptr ? ArgumentsBad() : CKR_OK; },
      [&](CSession& session) {
        CAttributes list;
        // The list holds only what the caller gives for the new object; the source object is named
        // by hObject. With count 0 the template is empty and the call still goes on.
        CK_RV rv = CopyTemplate(E::C_CopyObject, pTemplate, ulCount, &list, "");
        return rv != CKR_OK ? rv : session.CopyObject(hObject, list, phNewObject);
      });
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return SessionCall(E::C_DestroyObject, hSession,
                     [&](CSession& session) { return session.DestroyObject(hObject); });
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR) {
  // No size is written, so the caller's variable keeps its old content.
  return P11Frame(E::C_GetObjectSize, NotSupported);
}

// The template is traced with the values the call filled in.
CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount) {
  return TemplateCall(
      E::C_GetAttributeValue, hSession, {},
      [&] { return TemplateMissing(pTemplate, ulCount) ? ArgumentsBad() : CKR_OK; },
      [&](CSession& session) {
        CK_RV rv = session.GetAttributeValue(hObject, pTemplate, ulCount, false);
        // With any other code some entries may have no value, for instance when an attribute is
        // sensitive, so nothing is traced then.
        if (rv == CKR_OK) TraceTemplate(pTemplate, ulCount);
        return rv;
      });
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount) {
  return TemplateCall(
      E::C_SetAttributeValue, hSession, {{pTemplate, ulCount}},
      [&] { return TemplateMissing(pTemplate, ulCount) ? ArgumentsBad() : CKR_OK; },
      [&](CSession& session) { return session.SetAttributeValue(hObject, pTemplate, ulCount); });
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  // NoCheck moves the template test behind the lookup, so a bad handle is reported ahead of a bad
  // template.
  return TemplateCall(E::C_FindObjectsInit, hSession, {{pTemplate, ulCount}}, NoCheck,
                      [&](CSession& session) {
                        if (TemplateMissing(pTemplate, ulCount)) {
                          Trace("Pkcs11 - C_FindObjectsInit() Bad template");
                          return CKR_TEMPLATE_INCONSISTENT;
                        }
                        // Count 0 is valid and sets no search criteria. By the standard such a
                        // search matches all objects that the session can see.
                        return session.FindObjectsInit(pTemplate, ulCount);
                      });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                    CK_ULONG_PTR pulObjectCount) {
  // A null phObject is accepted when no handles are asked for, since nothing would be written to
  // it.
  if (pulObjectCount == nullptr || (phObject == nullptr && ulMaxObjectCount > 0))
    return P11Frame(E::C_FindObjects, ArgumentsBad);
  return SessionCall(E::C_FindObjects, hSession, [&](CSession& session) {
    CK_RV rv = session.FindObjects(phObject, ulMaxObjectCount, pulObjectCount);
    // Success with a count of 0 is the normal end of a search and not an error. Loops such as the
    // one in FindAuthenticationCertificate test the count for that reason.
    if (rv == CKR_OK) Trace("Pkcs11 - C_FindObjects() Found %lu objects", *pulObjectCount);
    return rv;
  });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  return SessionCall(E::C_FindObjectsFinal, hSession,
                     [](CSession& session) { return session.FindObjectsFinal(); });
}

CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  // The Init exports differ only in the operation they name. That name has to match the one passed
  // by the calls that continue it, or a failure there would not end the right operation.
  return OperationInit(E::C_EncryptInit, hSession, pMechanism, EngineOperation::kEncrypt, hKey);
}

CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pEncryptedData,
                CK_ULONG_PTR pulEncryptedDataLen) {
  // Naming kEncrypt ends the encryption when the input cannot be copied or the output arguments
  // are bad. A buffer that is merely too short keeps it alive, so the caller can repeat the call
  // with a larger one.
  return SessionWithOutput(E::C_Encrypt, EngineOperation::kEncrypt, hSession, pData, ulDataLen,
                           pEncryptedData, pulEncryptedDataLen,
                           [](CSession& s, CBuffer& in, CBuffer& out) { return s.Encrypt(in, out); });
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                      CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  return SessionWithOutput(E::C_EncryptUpdate, EngineOperation::kEncrypt, hSession, pPart, ulPartLen,
                           pEncryptedPart, pulEncryptedPartLen,
                           [](CSession& s, CBuffer& in, CBuffer& out) { return s.EncryptUpdate(in, out); });
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                     CK_ULONG_PTR pulLastEncryptedPartLen) {
  // The last step takes no input, so null and 0 are passed and the lambda leaves the input buffer
  // unnamed.
  return SessionWithOutput(E::C_EncryptFinal, EngineOperation::kEncrypt, hSession, nullptr, 0,
                           pLastEncryptedPart, pulLastEncryptedPartLen,
                           [](CSession& s, CBuffer&, CBuffer& out) { return s.EncryptFinal(out); });
}

CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return OperationInit(E::C_DecryptInit, hSession, pMechanism, EngineOperation::kDecrypt, hKey);
}

CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  // The same path as C_Encrypt with the roles exchanged: the encrypted bytes are the input, and
  // the plain data goes to the caller's buffer.
  return SessionWithOutput(E::C_Decrypt, EngineOperation::kDecrypt, hSession, pEncryptedData,
                           ulEncryptedDataLen, pData, pulDataLen,
                           [](CSession& s, CBuffer& in, CBuffer& out) { return s.Decrypt(in, out); });
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart, CK_ULONG ulEncryptedPartLen,
                      CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  return SessionWithOutput(E::C_DecryptUpdate, EngineOperation::kDecrypt, hSession, pEncryptedPart,
                           ulEncryptedPartLen, pPart, pulPartLen,
                           [](CSession& s, CBuffer& in, CBuffer& out) { return s.DecryptUpdate(in, out); });
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
  return SessionWithOutput(E::C_DecryptFinal, EngineOperation::kDecrypt, hSession, nullptr, 0, pLastPart,
                           pulLastPartLen,
                           [](CSession& s, CBuffer&, CBuffer& out) { return s.DecryptFinal(out); });
}

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  // A digest uses no key, so the handle is 0.
  return OperationInit(E::C_DigestInit, hSession, pMechanism, EngineOperation::kDigest, 0);
}

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pDigest,
               CK_ULONG_PTR pulDigestLen) {
  return SessionWithOutput(E::C_Digest, EngineOperation::kDigest, hSession, pData, ulDataLen, pDigest,
                           pulDigestLen,
                           [](CSession& s, CBuffer& in, CBuffer& out) { return s.Digest(in, out); });
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  // An update of a digest produces no output, so this takes the input path. A null part with a
  // length ends the digest, and the application has to start again with C_DigestInit.
  return SessionWithInput(E::C_DigestUpdate, EngineOperation::kDigest, hSession, pPart, ulPartLen, "data",
                          [](CSession& s, CBuffer& in) { return s.DigestUpdate(in); });
}

CK_RV C_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
  // The key is named by handle and no bytes are copied, so nothing before the session's own call
  // can fail except the lookup.
  return SessionCall(E::C_DigestKey, hSession, [&](CSession& s) { return s.DigestKey(hKey); });
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  return SessionWithOutput(E::C_DigestFinal, EngineOperation::kDigest, hSession, nullptr, 0, pDigest,
                           pulDigestLen,
                           [](CSession& s, CBuffer&, CBuffer& out) { return s.DigestFinal(out); });
}

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return OperationInit(E::C_SignInit, hSession, pMechanism, EngineOperation::kSign, hKey);
}

// The 36 bytes of an SSL or TLS client authentication (MD5 and SHA-1).
constexpr CK_ULONG kSslAuthenticationLength = 36;

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
             CK_ULONG_PTR pulSignatureLen) {
  return SessionWithOutput(
      E::C_Sign, EngineOperation::kSign, hSession, pData, ulDataLen, pSignature, pulSignatureLen,
      [&](CSession& s, CBuffer& in, CBuffer& out) {
        // The signature is still in the module's own buffer here. It reaches the caller in Finish,
        // after the steps below and after the session is released.
        CK_RV rv = s.Sign(in, out);
        // A null pSignature asks only for the length and also returns CKR_OK, so without that test
        // a mere size query would be recorded and could log the user out. The length is the only
        // sign used: 16 bytes of MD5 and 20 of SHA-1 make 36, and other data of exactly 36 bytes
        // is treated the same way.
        if (rv == CKR_OK && pSignature != nullptr && ulDataLen == kSslAuthenticationLength) {
          Pkcs11AddSslSession(s.GetSlotId());
          // With this setting the next use of the key needs a new login. The result of the logout
          // is ignored, because the signature is already made and the caller should get it.
          if (P11GetSettings().alwaysLoginForSsl != 0) {
            (void)s.Logout();
            Trace("Pkcs11 - Automatic logout after SSL authentication");
          }
        }
        return rv;
      });
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
  // The data is not looked at; the handle is used only to end the signature that C_SignInit
  // started.
  return P11Frame(E::C_SignUpdate,
                  [&] { return NotSupportedEnding(E::C_SignUpdate, hSession, EngineOperation::kSign); });
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG_PTR) {
  return P11Frame(E::C_SignFinal,
                  [&] { return NotSupportedEnding(E::C_SignFinal, hSession, EngineOperation::kSign); });
}

CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  // Uses an operation kind of its own, so that a failure in C_SignRecover ends this one and not a
  // plain signature.
  return OperationInit(E::C_SignRecoverInit, hSession, pMechanism, EngineOperation::kSignRecover, hKey);
}

CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                    CK_ULONG_PTR pulSignatureLen) {
  return SessionWithOutput(E::C_SignRecover, EngineOperation::kSignRecover, hSession, pData, ulDataLen,
                           pSignature, pulSignatureLen,
                           [](CSession& s, CBuffer& in, CBuffer& out) { return s.SignRecover(in, out); });
}

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return OperationInit(E::C_VerifyInit, hSession, pMechanism, EngineOperation::kVerify, hKey);
}

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
               CK_ULONG ulSignatureLen) {
  return P11Frame(E::C_Verify, [&] {
    CBuffer data, signature;
    CK_RV rv = P11CopyIn(E::C_Verify, pData, ulDataLen, &data, "data");
    if (rv == CKR_OK) rv = P11CopyIn(E::C_Verify, pSignature, ulSignatureLen, &signature, "signature");
    // One exit for both copies: whichever input fails, the verification ends. The helpers above
    // take a single input, so this export spells out its steps.
    if (rv != CKR_OK) return EndingOperation(E::C_Verify, hSession, EngineOperation::kVerify, rv);
    CP11Session session(E::C_Verify, hSession);
    return session.Result() != CKR_OK ? session.Result() : session->Verify(data, signature);
  });
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
  // As with C_SignUpdate, the verification that was begun ends here, and C_VerifyInit has to be
  // called again before C_Verify.
  return P11Frame(E::C_VerifyUpdate,
                  [&] { return NotSupportedEnding(E::C_VerifyUpdate, hSession, EngineOperation::kVerify); });
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR, CK_ULONG) {
  return P11Frame(E::C_VerifyFinal,
                  [&] { return NotSupportedEnding(E::C_VerifyFinal, hSession, EngineOperation::kVerify); });
}

CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return OperationInit(E::C_VerifyRecoverInit, hSession, pMechanism, EngineOperation::kVerifyRecover, hKey);
}

CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                      CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  // The signature is the input, and the data recovered from it is the output.
  return SessionWithOutput(E::C_VerifyRecover, EngineOperation::kVerifyRecover, hSession, pSignature,
                           ulSignatureLen, pData, pulDataLen,
                           [](CSession& s, CBuffer& in, CBuffer& out) { return s.VerifyRecover(in, out); });
}

CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  // Unlike C_SignUpdate, the combined updates end nothing: a digest or encryption running on the
  // session stays as it was and can go on with its separate calls.
  return P11Frame(E::C_DigestEncryptUpdate, NotSupported);
}

CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return P11Frame(E::C_DecryptDigestUpdate, NotSupported);
}

CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return P11Frame(E::C_SignEncryptUpdate, NotSupported);
}

CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR) {
  return P11Frame(E::C_DecryptVerifyUpdate, NotSupported);
}

CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_ATTRIBUTE_PTR pTemplate,
                    CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  auto check = [&] { return pMechanism == nullptr || phKey == nullptr ? ArgumentsBad() : CKR_OK; };
  return TemplateCall(E::C_GenerateKey, hSession, {{pTemplate, ulCount}}, check, [&](CSession& session) {
    // The operation starts before the template is examined, so a bad mechanism is reported ahead
    // of a bad template, and each template failure below has to end the operation again.
    CK_RV rv = StartOperation(E::C_GenerateKey, session, EngineOperation::kGenerate, pMechanism, 0);
    if (rv != CKR_OK) return rv;
    CAttributes list;
    rv = GenerationTemplate(E::C_GenerateKey, pTemplate, ulCount, &list, "");
    if (rv != CKR_OK) {
      // Without this the session would keep a generation operation that no later call finishes.
      session.EndOperation();
      return rv;
    }
    rv = session.GenerateKey(list, phKey);
    if (rv != CKR_OK) Trace("Pkcs11 - C_GenerateKey() Failed to generate key");
    // The caller named no key, so a code about what a key permits would point at nothing; the
    // mechanism is what cannot be used. The trace above does not carry the original code.
    return rv == CKR_KEY_FUNCTION_NOT_PERMITTED ? CKR_MECHANISM_INVALID : rv;
  });
}

CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                        CK_ATTRIBUTE_PTR pPrivateKeyTemplate, CK_ULONG ulPrivateKeyAttributeCount,
                        CK_OBJECT_HANDLE_PTR phPublicKey, CK_OBJECT_HANDLE_PTR phPrivateKey) {
  auto check = [&] {
    return pMechanism == nullptr || phPublicKey == nullptr || phPrivateKey == nullptr ? ArgumentsBad()
                                                                                      : CKR_OK;
  };
  // The named list keeps its array alive until this export returns, which covers the whole
  // TemplateCall.
  const std::initializer_list<P11Template> templates = {{pPublicKeyTemplate, ulPublicKeyAttributeCount},
                                                        {pPrivateKeyTemplate, ulPrivateKeyAttributeCount}};
  return TemplateCall(E::C_GenerateKeyPair, hSession, templates, check, [&](CSession& session) {
    CAttributes publicList, privateList;
    // Here both templates are checked before the operation starts, the reverse of C_GenerateKey,
    // so a refused template leaves nothing to end. If both are bad, the code of the public one is
    // returned.
    CK_RV rv = GenerationTemplate(E::C_GenerateKeyPair, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                  &publicList, "public");
    if (rv == CKR_OK)
      rv = GenerationTemplate(E::C_GenerateKeyPair, pPrivateKeyTemplate, ulPrivateKeyAttributeCount,
                              &privateList, "private");
    if (rv == CKR_OK)
      rv = StartOperation(E::C_GenerateKeyPair, session, EngineOperation::kGenerate, pMechanism, 0);
    if (rv != CKR_OK) return rv;
    // Both handles are results of this one call; they are of use only when it returns CKR_OK.
    rv = session.GenerateKeyPair(publicList, privateList, phPublicKey, phPrivateKey);
    if (rv != CKR_OK) Trace("Pkcs11 - C_GenerateKeyPair() Failed to generate key pair");
    return rv == CKR_KEY_FUNCTION_NOT_PERMITTED ? CKR_MECHANISM_INVALID : rv;
  });
}

CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hWrappingKey,
                CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
  if (pMechanism == nullptr) return P11Frame(E::C_WrapKey, ArgumentsBad);
  // The operation named is kNone because the wrap begins inside the call: when the output
  // arguments or the buffer fail, there is nothing to end yet. Each call starts it anew, a
  // repeated one after a length query included.
  return SessionWithOutput(
      E::C_WrapKey, EngineOperation::kNone, hSession, nullptr, 0, pWrappedKey, pulWrappedKeyLen,
      [&](CSession& session, CBuffer&, CBuffer& out) {
        // The operation is bound to the wrapping key; hKey, the key to be wrapped, comes in only
        // at WrapKey.
        CK_RV rv = StartOperation(E::C_WrapKey, session, EngineOperation::kWrap, pMechanism, hWrappingKey);
        if (rv != CKR_OK)
          return MapKeyCodes(rv, CKR_WRAPPING_KEY_HANDLE_INVALID, CKR_WRAPPING_KEY_TYPE_INCONSISTENT,
                             CKR_WRAPPING_KEY_SIZE_RANGE);
        rv = session.WrapKey(hKey, out);
        // A short buffer is an ordinary answer while the caller finds out the size, so it is not
        // traced as a failure.
        if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) Trace("Pkcs11 - C_WrapKey() Failed to wrap key");
        return rv;
      });
}

CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hUnwrappingKey,
                  CK_BYTE_PTR pWrappedKey, CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                  CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  auto check = [&] { return pMechanism == nullptr || phKey == nullptr ? ArgumentsBad() : CKR_OK; };
  return TemplateCall(
      E::C_UnwrapKey, hSession, {{pTemplate, ulAttributeCount}}, check, [&](CSession& session) {
        CBuffer wrapped;
        // Copied before the operation starts, so a failure can return at once with nothing to end.
        CK_RV rv = P11CopyIn(E::C_UnwrapKey, pWrappedKey, ulWrappedKeyLen, &wrapped, "wrapped key");
        if (rv != CKR_OK) return rv;
        rv = StartOperation(E::C_UnwrapKey, session, EngineOperation::kUnwrap, pMechanism, hUnwrappingKey);
        if (rv != CKR_OK)
          return MapKeyCodes(rv, CKR_UNWRAPPING_KEY_HANDLE_INVALID, CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT,
                             CKR_UNWRAPPING_KEY_SIZE_RANGE);
        CAttributes list;
        // From here on the operation is running. The branches only set rv, and the single test
        // after them ends the operation for all three template failures.
        if (TemplateMissing(pTemplate, ulAttributeCount)) {
          Trace("Pkcs11 - C_UnwrapKey() Bad template");
          rv = CKR_TEMPLATE_INCONSISTENT;
        } else if ((rv = list.SetTemplate(pTemplate, ulAttributeCount)) != CKR_OK) {
          Trace("Pkcs11 - C_UnwrapKey() Failed to init attribute list");
        } else if (!list.CheckUnwrapTemplate()) {
          Trace("Pkcs11 - C_UnwrapKey() At least one specified attribute should not be specified");
          rv = CKR_ATTRIBUTE_TYPE_INVALID;
        }
        if (rv != CKR_OK) {
          session.EndOperation();
          return rv;
        }
        rv = session.UnwrapKey(wrapped, list, phKey);
        if (rv == CKR_OK) return rv;
        Trace("Pkcs11 - C_UnwrapKey() Failed to unwrap key");
        // A new key that must be private while nobody is logged in: the
        // session's state, not the wrapped bytes, is at fault.
        if (rv == CKR_USER_NOT_LOGGED_IN) return rv;
        // The remaining failures are reduced to two codes about the wrapped key: a wrong length
        // becomes CKR_WRAPPED_KEY_LEN_RANGE, and the others become CKR_WRAPPED_KEY_INVALID. A new
        // failure that the caller must be able to tell apart needs its own test above this line.
        return rv == CKR_ENCRYPTED_DATA_LEN_RANGE ? CKR_WRAPPED_KEY_LEN_RANGE : CKR_WRAPPED_KEY_INVALID;
      });
}

CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                  CK_OBJECT_HANDLE_PTR) {
  return P11Frame(E::C_DeriveKey, NotSupported);
}

CK_RV C_SeedRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSeed, CK_ULONG ulSeedLen) {
  return SessionWithInput(E::C_SeedRandom, EngineOperation::kNone, hSession, pSeed, ulSeedLen, "seed",
                          [](CSession& s, CBuffer& seed) {
                            // The seed is the module's copy of the caller's bytes; a failure to
                            // copy it is returned before this point.
                            CK_RV rv = s.SeedRandom(seed);
                            if (rv != CKR_OK)
                              Trace("Pkcs11 - C_SeedRandom() Failed to seed random generator");
                            return rv;
                          });
}

CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR RandomData, CK_ULONG ulRandomLen) {
  return P11Frame(E::C_GenerateRandom, [&] {
    // The setting is tested first, so with random data disabled the answer is the same for any
    // handle or pointer.
    if (P11GetSettings().randomDisabled != 0) {
      Trace("Pkcs11 - C_GenerateRandom() Random functionality disabled");
      return CKR_FUNCTION_NOT_SUPPORTED;
    }
    if (RandomData == nullptr && ulRandomLen > 0) return ArgumentsBad();
    // The session first: a bad handle costs no buffer.
    CP11Session session(E::C_GenerateRandom, hSession);
    if (session.Result() != CKR_OK) return session.Result();
    CBuffer out;
    CK_RV rv = out.SetLength(ulRandomLen);
    if (rv != CKR_OK) return rv;
    // The bytes are made in the module's own buffer and copied out only after success, so a failed
    // generation leaves the caller's memory unchanged.
    rv = session->GenerateRandom(out);
    if (rv != CKR_OK) {
      Trace("Pkcs11 - C_GenerateRandom() Failed to get random data");
      return rv;
    }
    return out.CopyOutExact(RandomData, ulRandomLen);
  });
}

// The standard keeps C_GetFunctionStatus and C_CancelFunction only as leftovers of parallel
// sessions and wants this fixed answer from both.
CK_RV NotParallel() { return CKR_FUNCTION_NOT_PARALLEL; }

CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) { return P11Frame(E::C_GetFunctionStatus, NotParallel); }

CK_RV C_CancelFunction(CK_SESSION_HANDLE) { return P11Frame(E::C_CancelFunction, NotParallel); }

// Not counted among the calls in flight: a blocking wait ends at
// C_Finalize, which wakes it.
CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  return P11NoThrow([&] {
    // The frame is not used here, so the test for initialization has to be made by hand.
    if (!P11IsInitialized()) {
      Trace("Pkcs11 - Initialization of CryptoKi not done");
      return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    // The standard reserves pReserved and requires it to be null.
    if (pSlot == nullptr || pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv = TheCryptoKi().WaitForSlotEvent(flags, pSlot);
    // CKR_NO_EVENT is the normal answer to a call that does not block, so it is not traced as a
    // failure.
    if (rv != CKR_OK && rv != CKR_NO_EVENT) Trace("Pkcs11 - C_WaitForSlotEvent() WaitEvent failed");
    return rv;
  });
}

// ---- the suite's own exports ---------------------------------------------------

// No entry frame: it answers before C_Initialize too.
CK_RV C_ListCards(CK_BBOOL flag, char* buffer, CK_ULONG_PTR length) {
  const CCardLayer* layer = CardLayer();
  // Without a card layer there is nothing to list. The buffer and length are handed to the layer
  // as they come.
  if (layer == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return layer->ListCards(buffer, length, flag != CK_FALSE);
}

static CK_RV FindAuthenticationCertificate(CK_BYTE_PTR certificate, CK_ULONG_PTR length);

CK_RV C_FindAuthenticationCertificate(CK_BYTE_PTR certificate, CK_ULONG_PTR length) {
  // The work below allocates a vector, which can throw, so the wrapper keeps exceptions inside the
  // module. The frame is not used because the function may itself initialize and finalize the
  // module.
  return P11NoThrow([&] { return FindAuthenticationCertificate(certificate, length); });
}

// Walks the slots that hold a token, opens a read-only session on each and returns the first
// certificate that decodes and is meant for smart card logon. It works through the module's own
// exports, so each step enters and leaves the frame by itself and no session is held between them.
static CK_RV FindAuthenticationCertificate(CK_BYTE_PTR certificate, CK_ULONG_PTR length) {
  Trace("Pkcs11 - C_FindAuthenticationCertificate ...");
  if (length == nullptr) return CKR_ARGUMENTS_BAD;
  // True only if this call did the initializing. An application that had already initialized the
  // module keeps its state, because the end of the function then finalizes nothing.
  const bool initializedHere = !P11IsInitialized() && C_Initialize(nullptr) == CKR_OK;
  // Stays the answer when there is no slot, no token can be opened or no certificate fits.
  CK_RV rv = CKR_FUNCTION_FAILED;
  CK_ULONG slotCount = 0;
  if (C_GetSlotList(CK_TRUE, nullptr, &slotCount) == CKR_OK && slotCount > 0) {
    std::vector<CK_SLOT_ID> slots(slotCount);
    if (C_GetSlotList(CK_TRUE, slots.data(), &slotCount) == CKR_OK) {
      // A token may be removed between the two calls, so the second count can be smaller; without
      // the resize the loop would also visit slots that were never filled in.
      slots.resize(slotCount);
      for (CK_SLOT_ID slot : slots) {
        CK_SESSION_HANDLE session = 0;
        // A token that cannot be opened is passed over, so that one bad card does not hide a
        // certificate on another.
        if (C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) continue;
        CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
        CK_BBOOL onToken = CK_TRUE;
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &certificateClass, sizeof(certificateClass)},
                                 {CKA_TOKEN, &onToken, sizeof(onToken)}};
        bool found = false;
        if (C_FindObjectsInit(session, search, 2) == CKR_OK) {
          CK_OBJECT_HANDLE object = 0;
          CK_ULONG count = 0;
          // Takes one object at a time. A continue in the body returns to this condition and so
          // fetches the next object; the loop ends on a match, on a failure or when no object is
          // left.
          while (!found && C_FindObjects(session, &object, 1, &count) == CKR_OK && count == 1) {
            CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
            // The null pValue asks for the length only. The second request below then passes a
            // buffer of just that size, with ulValueLen still holding it.
            if (C_GetAttributeValue(session, object, &value, 1) != CKR_OK || value.ulValueLen == 0) continue;
            CBuffer der;
            if (der.SetLength(value.ulValueLen) != CKR_OK) continue;
            value.pValue = der.GetData();
            if (C_GetAttributeValue(session, object, &value, 1) != CKR_OK) continue;
            CDerCertificate decoded;
            // A certificate that cannot be decoded is skipped like one for another purpose;
            // neither stops the search.
            if (decoded.Decode(der.GetData(), value.ulValueLen) != kDerOk || !decoded.IsSmartCardLogon())
              continue;
            found = true;
            // Tests *length before it is overwritten below. For a certificate of 1200 bytes, a
            // null pointer gives CKR_OK, a buffer of 1000 gives CKR_BUFFER_TOO_SMALL and one of
            // 1500 receives the copy; in all three cases *length becomes 1200.
            if (certificate == nullptr || *length < value.ulValueLen) {
              rv = certificate == nullptr ? CKR_OK : CKR_BUFFER_TOO_SMALL;
            } else {
              std::memcpy(certificate, der.GetData(), value.ulValueLen);
              rv = CKR_OK;
            }
            *length = value.ulValueLen;
          }
          (void)C_FindObjectsFinal(session);
        }
        (void)C_CloseSession(session);
        // Stands after the search and the session are closed, so a match leaves nothing open. A
        // buffer that is too short also counts as found: the search does not go on to a smaller
        // certificate.
        if (found) break;
      }
    }
  }
  // Finalizing a module that the application had initialized would end the application's own
  // sessions, hence the condition. rv keeps the result of the search.
  if (initializedHere) (void)C_Finalize(nullptr);
  Trace("Pkcs11 - C_FindAuthenticationCertificate ... %s", GetCkrName(rv));
  return rv;
}

CK_RV C_UnlockPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPuk, CK_ULONG ulPukLen,
                  CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewPinLen) {
  return P11Frame(E::C_UnlockPIN, [&] {
    CBuffer puk, pin;
    // Both secrets are copied before the session is looked up, the new PIN first, so when neither
    // can be copied the code belongs to the PIN.
    CK_RV rv = P11CopyIn(E::C_UnlockPIN, pNewPin, ulNewPinLen, &pin, "pin");
    if (rv == CKR_OK) rv = P11CopyIn(E::C_UnlockPIN, pPuk, ulPukLen, &puk, "puk");
    if (rv != CKR_OK) return rv;
    CP11Session session(E::C_UnlockPIN, hSession);
    if (session.Result() != CKR_OK) return session.Result();
    rv = session->UnlockPin(puk, pin);
    if (rv != CKR_OK) Trace("Pkcs11 - C_UnlockPIN() Failed to get slot");
    return rv;
  });
}

CK_RV C_UnblockPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewPinLen,
                   CK_UTF8CHAR_PTR pPuk, CK_ULONG ulPukLen) {
  // The same operation with the pairs in the other order: here the new PIN comes before the PUK,
  // so they have to be crossed. Traces of this call carry the name C_UnlockPIN.
  return C_UnlockPIN(hSession, pPuk, ulPukLen, pNewPin, ulNewPinLen);
}

CK_RV C_ResetToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return P11Frame(E::C_ResetToken, [&] {
    // Not built on TokenCall, because the PIN is copied before the slot is looked up; a failed
    // copy then never reaches the token.
    CBuffer pin;
    CK_RV rv = P11CopyIn(E::C_ResetToken, pPin, ulPinLen, &pin, "pin");
    if (rv != CKR_OK) return rv;
    CToken* token = nullptr;
    rv = P11SlotLookup(E::C_ResetToken, slotID, &token);
    if (rv != CKR_OK) return rv;
    rv = token->ResetToken(pin);
    if (rv != CKR_OK) Trace("Pkcs11 - C_ResetToken() Failed to reset token");
    return rv;
  });
}

CK_RV C_SetTraceFile(const char* path) {
  // Needs no initialized module, so tracing can be set up before C_Initialize and can cover that
  // call too.
  return P11NoThrow([&] {
    TraceSetFile(path);
    return CKR_OK;
  });
}

}  // extern "C"
