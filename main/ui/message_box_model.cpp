/*
 * Turns a message-box style into plain data for a box to show, and reflows its text, using no
 * window code. The style's low four bits pick a row of buttons and the next four an icon; values
 * past the end of either table fall back to a lone OK or to no icon.
 */
#include "main/ui/message_box_model.h"

#include <iterator>

#include "platform/ui.h"

namespace {

struct Kind {
  int buttons[3];
  int count;
  int escape;
};

// By the style's low four bits.
constexpr Kind kKinds[] = {
    {{IDOK}, 1, IDOK},
    {{IDOK, IDCANCEL}, 2, IDCANCEL},
    {{IDABORT, IDRETRY, IDIGNORE}, 3, 0},
    {{IDYES, IDNO, IDCANCEL}, 3, IDCANCEL},
    {{IDYES, IDNO}, 2, 0},
    {{IDRETRY, IDCANCEL}, 2, IDCANCEL},
};

constexpr MessageBoxIcon kIcons[] = {MessageBoxIcon::kNone, MessageBoxIcon::kError, MessageBoxIcon::kQuestion,
                                     MessageBoxIcon::kWarning, MessageBoxIcon::kInformation};

}  // namespace

MessageBoxLayout MessageBoxLayoutOf(uint32_t style) {
  uint32_t type = style & 0xF;
  const Kind& kind = kKinds[type < std::size(kKinds) ? type : 0];
  using platform::UiDefaultButton;
  MessageBoxLayout layout;
  for (int i = 0; i < kind.count; ++i) layout.buttons[i] = kind.buttons[i];
  layout.count = kind.count;
  layout.escapeButton = kind.escape;
  layout.defaultButton = UiDefaultButton(style);
  uint32_t icon = (style & 0xF0) >> 4;
  layout.icon = icon < std::size(kIcons) ? kIcons[icon] : MessageBoxIcon::kNone;
  return layout;
}

std::string MessageBoxParagraphs(std::string text) {
  // The first and last characters are never changed, as both neighbours are read: "a\nb\n\nc"
  // becomes "a b\n\nc".
  for (size_t at = 1; at + 1 < text.size(); ++at) {
    if (text[at] == '\n' && text[at - 1] != '\n' && text[at + 1] != '\n') text[at] = ' ';
  }
  return text;
}
