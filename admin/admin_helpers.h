// Helpers only the administration program needs: a certificate's e-mail
// address, the question box, stepping through a string list, whether a
// named certificate store holds a certificate, files sent by e-mail through
// the desktop's mail program, and the open and save dialog that remembers
// its folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/capi/cert_item.h"
#include "platform/ui.h"

// The subject's e-mail attribute (everything after it), else the first
// rfc822Name of the subject alternative names; null and an empty buffer
// when the certificate names none.
char* CertItemGetEmail(const CertItem* item, char* text, size_t size);

// The text id as a format with the extra text; Yes is 6, No 7.
int MessageBoxQuestion(WindowHandle parent, uint32_t textId, const char* extra);

// The element after current (the first for none); null after the last,
// for an element not in the list and for no list. The list ends with null.
const char* HelperListNext(const char* const* list, const char* current);

// Whether the named certificate store holds that certificate (same issuer
// and serial number).
bool HelperCspIsDerInStore(const char* storeName, const uint8_t* der, size_t length);

// The mail program, started with an argument vector (subject, body, each
// file attached, the recipient). True when the mail was handed over.
bool HelperSendMail(WindowHandle parent, const char* recipient, const char* subject, const char* body,
                    const char* const* paths, size_t count);
// Tests name a recording stand-in; empty goes back to xdg-email.
void HelperSetMailProgramForTest(const std::string& program);

// The filter's pattern list: the text between its last '(' and its last
// character, "*.*" without a '('.
std::string HelperFilterPatterns(const char* filter);
// The chosen path with "." and the extension appended when its file name
// holds no '.'.
std::string HelperWithDefaultExtension(const std::string& path, const char* extension);
// The open (file must exist) or save dialog, starting in [Last Path] key
// (else the home folder); path holds the proposed name in and the choice
// out. On OK the chosen folder is stored under the key in the user file.
// Tests answer the dialog: the hook gets the open flag and the proposed
// path and gives the choice (false: cancelled). Empty: the real dialog.
using HelperFileDialogHook = std::function<bool(bool open, std::string* path)>;
void HelperSetFileDialogHookForTest(HelperFileDialogHook hook);
bool HelperFileDialog(WindowHandle owner, const char* key, bool open, const char* filter,
                      const char* extension, char* path, size_t size);
