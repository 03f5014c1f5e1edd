// PINs and logon dialogs: the PINs an application hands over for a key
// specification, the logon that uses them or else the main library's
// Enter PIN dialog, and the main library's dialogs themselves, shown
// through its ShowDialogEx once its file's signature verifies (the file is
// checked before it is loaded, and loaded from the same open file).
#pragma once

#include <cstdint>

#include "common/base/pin_dialog_context.h"
#include "csp/csp_handles.h"

inline constexpr uint32_t kCspDialogEnterPin = 203;
inline constexpr uint32_t kCspDialogInsertCard = 237;

// The purposes of a logon (the dialog's texts follow them).
inline constexpr uint32_t kCspPurposeSign = 1;
inline constexpr uint32_t kCspPurposeAuthenticate = 2;
inline constexpr uint32_t kCspPurposeDecrypt = 3;
inline constexpr uint32_t kCspPurposeExport = 4;
inline constexpr uint32_t kCspPurposeImport = 5;
inline constexpr uint32_t kCspPurposeGenerate = 6;

// The stored PIN of the key spec (2: the signature PIN, any
// other: the key-exchange PIN); null when none.
const char* CspGetKeySpecPin(const CspContext& context, DWORD keySpec);
// With a PIN: logs the token out and in again with it (a refused PIN:
// SCARD_W_WRONG_CHV, a locked one SCARD_W_CHV_BLOCKED; nothing is kept),
// then keeps it for key spec 1 or 2 (any other: NTE_BAD_TYPE).
// Without one the kept PIN is forgotten.
bool CspSetKeySpecPin(CspContext& context, DWORD keySpec, const char* pin);
// The token's user is logged in afterwards: with the stored PIN (which is
// forgotten when refused, without a dialog in the same call), else through
// the Enter PIN dialog. A context acquired silent, or one without a slot,
// shows no dialog. False sets no error: the calling operation reports its
// own (a signature NTE_BAD_KEY, a key-pair generation NTE_BAD_ALGID).
bool CspLogon(CspContext& context, uint32_t purpose, DWORD keySpec);

// The main library's dialog (1 OK, 2 cancel); -1 when it cannot be bound.
int CspCallShowDialog(HWND parent, uint32_t dialogId, void* record, uint32_t stringId, uintptr_t slotOrText);
int CspShowEnterPinDialog(HWND parent, PinDialogContext* record);
int CspShowInsertCardDialog(HWND parent, const char* containerName);

// Whether the calls of this thread run for a context acquired silent; the
// frame sets it for the call's length.
void CspSetSilentCall(bool silent);
bool CspIsSilentCall();

// The token helpers' PIN prompt of this library: the Enter PIN dialog,
// never for a silent call.
void CspInstallPinPrompt();

// Drops the main library's binding (tests).
void CspResetDialogsForTest();
