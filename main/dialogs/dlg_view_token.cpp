/*
 * Shows what is known about the token in a slot, preferring the card library's own view over the
 * built-in dialog. DlgViewToken first tries CallCardView, which accepts a hardware slot only,
 * takes the library's path from the settings and loads it after the machine list and signature
 * checks. If any of that fails, or the library's view does not answer 0, CDlgViewToken is shown
 * and fills its text through GetTokenText. No state is shared between calls, except that a loaded
 * library stays in the process.
 */
#include "main/dialogs/dlg_view_token.h"

#include <unistd.h>

#include <QWidget>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/helper.h"
#include "common/base/os.h"
#include "common/base/trace.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "common/signature/signature.h"
#include "main/dialogs/dlg_show.h"
#include "main/dialogs/res/text_ids.h"
#include "main/ui/dlg_template.h"
#include "main/ui/dlg_window.h"
#include "platform/library.h"

namespace {

constexpr size_t kTokenTextSize = 512;
constexpr int kCardLibraryKeys = 16;
constexpr const char* kSeparator = "\r\n\r\n";

using K = DlgControlKind;
constexpr DlgControl kViewToken[] = {
    {kCtlTokenNames, K::kStatic, 7, 9, 70, 64},
    {kCtlTokenValues, K::kEdit, 80, 6, 133, 68, kDlgMultiLine | kDlgReadOnly},
    {1000, K::kSeparator, 7, 78, 206, 2},
    {1, K::kDefaultButton, 53, 84, 50, 14},
    {kCtlContent, K::kButton, 108, 84, 50, 14},
    {9, K::kButton, 163, 84, 50, 14},
};
constexpr DlgTemplate kTemplates[] = {{kDlgViewToken, 220, 102, kViewToken}};

using CardViewFunction = uint32_t (*)(uint32_t slot);

// Only a library the machine file lists as a card library may show tokens:
// the user file's [Atr] LastAtr alone never names code to run.
bool IsMachineCardLibrary(const std::string& path) {
  // Keys run from "1" to "16". A missing key is passed over, so gaps in the numbering do no harm,
  // but the path must match an entry character for character.
  for (int key = 1; key <= kCardLibraryKeys; ++key) {
    char listed[kOSPathSize] = {};
    if (ConfigGetStringFromMachine("Card Libraries", std::to_string(key).c_str(), listed, sizeof listed) ==
            kConfigOk &&
        path == listed) {
      return true;
    }
  }
  return false;
}

// The library, checked on the descriptor it is then loaded from; null when
// it is refused.
void* LoadVerified(const std::string& path) {
  const int fd = platform::LibraryOpenFile(path);
  if (fd < 0) {
    Trace("DlgViewToken - Failed to load '%s'", path.c_str());
    return nullptr;
  }
  void* library = nullptr;
  if (SignatureVerifyDescriptor(fd, path.c_str()) != CKR_OK) {
    Trace("DlgViewToken - Invalid signature on '%s'", path.c_str());
  } else {
    library = platform::LibraryLoadDescriptor(fd);
  }
  // Closed on both outcomes. The signature check and the load share this descriptor, so it has to
  // stay open until both are done.
  close(fd);
  return library;
}

}  // namespace

bool CallCardView(CK_SLOT_ID slot) {
  CK_SLOT_INFO info{};
  if (WrapperPkcs11().GetSlotInfo(slot, &info) != CKR_OK || (info.flags & CKF_HW_SLOT) == 0) return false;
  char last[kOSPathSize + 128] = {};
  if (ConfigGetString("Atr", "LastAtr", last, sizeof last) != kConfigOk) return false;
  // The path is everything after the first colon, so later colons remain part of it:
  // "abc:/lib/x.so" gives "/lib/x.so". No colon, or nothing after it, means there is no library to
  // ask.
  const char* colon = std::strchr(last, ':');
  if (colon == nullptr || colon[1] == '\0') return false;
  const std::string path = colon + 1;
  if (!IsMachineCardLibrary(path)) {
    Trace("DlgViewToken - '%s' is not a card library of the machine", path.c_str());
    return false;
  }
  void* library = LoadVerified(path);
  if (library == nullptr) return false;
  auto view = reinterpret_cast<CardViewFunction>(platform::LibrarySymbol(library, "CardView"));
  // The library stays loaded: what it showed may still be on the screen.
  return view != nullptr && view(static_cast<uint32_t>(slot)) == 0;
}

bool FormatTokenText(const HelperTokenInfo& info, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return false;
  std::string label = info.label;
  if (size_t at = label.find(" ("); at != std::string::npos) label.resize(at);
  buffer[0] = '\0';
  // The 12 is three separators of four characters. Texts of 7, 4, 4 and 5 need 20 + 12 = 32, and
  // the terminating NUL makes 33 the smallest buffer that fits; hence <= in the test.
  const size_t needed = label.size() + std::strlen(info.serialNumber) + std::strlen(info.manufacturer) +
                        std::strlen(info.model) + 12;
  if (size <= needed) return true;
  std::snprintf(buffer, size, "%s%s%s%s%s%s%s", label.c_str(), kSeparator, info.serialNumber, kSeparator,
                info.manufacturer, kSeparator, info.model);
  return true;
}

bool GetTokenText(CK_SLOT_ID slot, char* buffer, size_t size) {
  HelperTokenInfo info;
  char path[kOSPathSize];
  if (HelperPkcs11GetTokenDetails(slot, &info, path, sizeof path) != CKR_OK) return false;
  return FormatTokenText(info, buffer, size);
}

CDlgViewToken::CDlgViewToken(WindowHandle parent, CK_SLOT_ID slot)
    : CDlg(kDlgViewToken, parent), slot_(slot) {
  static std::once_flag once;
  DlgUseTemplates(once, kTemplates);
  helpKey_ = "View";
}

intptr_t CDlgViewToken::OnInitDialog() {
  SetTitle(DialogText::kView);
  SetItemTextId(1, DialogText::kButtonOk);
  SetItemTextId(9, DialogText::kButtonHelp);
  SetItemTextId(kCtlContent, DialogText::kButtonContent);
  SetItemTextId(kCtlTokenNames, DialogText::kTokenFieldNames);
  char text[kTokenTextSize];
  // A token that cannot be read closes the dialog with 2. The early return keeps the unfilled text
  // buffer from being shown.
  if (!GetTokenText(slot_, text, sizeof text)) {
    EndDialog(2);
    return 1;
  }
  SetItemText(kCtlTokenValues, text);
  // Without the administration program the content button has nothing to start. It is hidden and
  // OK takes its place, moving from 53 to 108 so that no gap is left before Help at 163.
  if (!HelperSiblingExists(Brand().adminProgram.c_str())) {
    QWidget* content = Widget()->Item(kCtlContent);
    content->hide();
    Widget()->Item(1)->setGeometry(content->geometry());
  }
  return 1;
}

intptr_t CDlgViewToken::OnCommand(uintptr_t word, intptr_t control) {
  // The control id is in the low 16 bits of the word. The base class still gets the command
  // afterwards, so its own handling is kept.
  if ((word & 0xFFFF) == kCtlContent) OnContent();
  return CDlg::OnCommand(word, control);
}

// Slot 3 gives "-admin 3". The prefix, the longest int and the NUL take 19 characters, well within
// the 32.
void CDlgViewToken::OnContent() {
  char command[32];
  std::snprintf(command, sizeof command, "-admin %d", static_cast<int>(slot_));
  HelperStartMyself(command, true);
}

void DlgViewToken(WindowHandle parent, CK_SLOT_ID slot) {
  DlgTraceEnter("DlgViewToken");
  if (!CallCardView(slot)) {
    CDlgViewToken dialog(parent, slot);
    dialog.DoModal();
  }
  DlgInvalidateParent(parent);
  Trace("DlgViewToken ... done");
}
