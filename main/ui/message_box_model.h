// What a message-box style shows: its buttons in order, the default one,
// the one Esc and the close button give (none for Yes/No and
// Abort/Retry/Ignore, which must be answered), and its icon.
#pragma once

#include <cstdint>

enum class MessageBoxIcon { kNone, kError, kQuestion, kWarning, kInformation };

struct MessageBoxLayout {
  int buttons[3] = {};  // answer ids (IDOK ...), count of them used
  int count = 0;
  int defaultButton = 0;
  int escapeButton = 0;  // 0: Esc and closing do nothing
  MessageBoxIcon icon = MessageBoxIcon::kNone;
};

MessageBoxLayout MessageBoxLayoutOf(uint32_t style);
