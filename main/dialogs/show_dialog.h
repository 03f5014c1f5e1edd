// What the main library's export ShowDialogEx does: another deliverable (the
// CryptoAPI provider) shows the enter-PIN dialog (203) or the insert-card
// dialog (237) through it, with the settings re-read and the PKCS #11
// client wrapper initialised around the dialog.
#pragma once

#include <cstdint>

#include "common/base/pin_dialog_context.h"
#include "platform/ui.h"

inline constexpr uint32_t kShowDialogEnterPin = 203;
inline constexpr uint32_t kShowDialogInsertCard = 237;

// The dialogs ShowDialogEx shows; each answers 1 OK, 2 cancel, -1 not shown.
struct ShowDialogExDialogs {
  int (*enterPin)(WindowHandle parent, PinDialogContext* context) = nullptr;
  // The reference begins with the certificate's SHA-1 thumbprint in
  // hexadecimal (such as a moved certificate's key-container name).
  int (*insertCard)(WindowHandle parent, const char* reference) = nullptr;
};

// Replaces the dialogs, DlgEnterPin and DlgInsertCard unless replaced
// (tests); a dialog left out answers -1, "not shown".
void ShowDialogExSetDialogs(const ShowDialogExDialogs& dialogs);
ShowDialogExDialogs ShowDialogExGetDialogs();

// 1 OK, 2 cancel, 0 for an unknown dialog id (nothing shown), -1 when the
// dialog could not be shown. reinitialise (may be null) re-reads branding,
// trace file, language and settings first, so configuration changes apply.
// The context is the dialog's: a PinDialogContext for 203 (it receives the
// typed PIN), a NUL-terminated reference for 237.
int DlgShowDialogEx(WindowHandle parent, uint32_t dialogId, void* context, void (*reinitialise)());
