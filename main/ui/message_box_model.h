// What a message-box style shows: its buttons in order, the default one,
// the one Esc and the close button give (none for Yes/No and
// Abort/Retry/Ignore, which must be answered), and its icon.
#pragma once

#include <cstdint>
#include <string>

enum class MessageBoxIcon { kNone, kError, kQuestion, kWarning, kInformation };

struct MessageBoxLayout {
  int buttons[3] = {};  // answer ids (IDOK ...), count of them used
  int count = 0;
  int defaultButton = 0;
  int escapeButton = 0;  // 0: Esc and closing do nothing
  MessageBoxIcon icon = MessageBoxIcon::kNone;
};

MessageBoxLayout MessageBoxLayoutOf(uint32_t style);

// The text with the line breaks inside its paragraphs made blanks (a blank
// line ends a paragraph): a table breaks a long text's lines for a box of
// fixed width, and the desktop's box, which wraps at its own width, would
// break those lines again and leave words alone on a line.
std::string MessageBoxParagraphs(std::string text);
