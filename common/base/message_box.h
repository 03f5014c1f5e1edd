// Message boxes with the deliverable's texts: errors, information and
// PKCS #11 results, shown through the installed user-interface backend.
#pragma once

#include <cstdint>

#include "common/pkcs11/pkcs11_api.h"
#include "platform/ui.h"

int MessageBoxShow(void* parent, const char* text, const char* title, uint32_t style);
// Text id with the error title (CommonText::kErrorTitle) and the exclamation icon.
int MessageBoxError(void* parent, uint32_t textId);
// A text with the message title (CommonText::kMessageTitle) and the information icon.
int MessageBoxInfoText(void* parent, const char* text);
int MessageBoxInfo(void* parent, uint32_t textId);
// A PKCS #11 result, or a text id of the suite itself (bit 31 set, low 16
// bits the id, bit 24 the error style), with its text.
int MessageBoxResult(void* parent, CK_RV result);

struct MessageBoxMapping {
  uint32_t textId;
  uint32_t titleId;
  uint32_t style;
};
// What MessageBoxResult shows for a result.
MessageBoxMapping MessageBoxMapResult(CK_RV result);
