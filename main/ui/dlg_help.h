// The dialogs' help texts: a help key names a text, shown in an information
// box; a key without a text shows that no help is available.
#pragma once

#include <cstdint>

#include "platform/ui.h"

// The text id of a help key (keys compare exactly), 0 when there is none.
uint32_t DlgHelpTextId(const char* key);
// Nothing for a missing or empty key.
void ShowHelp(WindowHandle parent, const char* key);
