/*
 * Gives callers one process-wide user interface: the installed one, or a headless fallback that
 * prints a message and answers with its default button.
 */
#include "platform/ui.h"

#include <atomic>

namespace platform {
namespace {

std::atomic<CUi*> g_installed{nullptr};

}  // namespace

int UiDefaultButton(uint32_t style) {
  static constexpr int kButtons[][3] = {
      {IDOK, IDOK, IDOK},      {IDOK, IDCANCEL, IDCANCEL}, {IDABORT, IDRETRY, IDIGNORE},
      {IDYES, IDNO, IDCANCEL}, {IDYES, IDNO, IDNO},        {IDRETRY, IDCANCEL, IDCANCEL},
  };
  // The low four bits pick the row and bits 8 to 11 the button: 0x104 gives row 4, button 1, so
  // IDNO. Values out of range fall back to the first entry.
  uint32_t type = style & 0xF;
  if (type >= sizeof kButtons / sizeof kButtons[0]) type = 0;
  uint32_t which = (style & 0xF00) >> 8;
  if (which > 2) which = 0;
  return kButtons[type][which];
}

int CHeadlessUi::MessageBox(void*, const char* text, const char* title, uint32_t style) {
  if (out_ != nullptr) {
    std::fprintf(out_, "%s: %s\n", title != nullptr ? title : "", text != nullptr ? text : "");
    std::fflush(out_);
  }
  return UiDefaultButton(style);
}

CUi& Ui() {
  static CHeadlessUi headless;
  CUi* ui = g_installed.load(std::memory_order_acquire);
  return ui != nullptr ? *ui : headless;
}

// Ownership stays with the caller; null brings the headless fallback back. The release store pairs
// with the acquire load in Ui.
void UiInstall(CUi* ui) { g_installed.store(ui, std::memory_order_release); }

}  // namespace platform
