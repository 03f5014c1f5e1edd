/*
 * Maps a dialog's help key to a text id and shows that text in a message box owned by the dialog.
 * ShowHelp gets the id from DlgHelpTextId, which scans a small constant table, and chooses between
 * the information box and the no-help error.
 */
#include "main/ui/dlg_help.h"

#include "common/base/language.h"
#include "common/base/message_box.h"
#include "common/base/strings.h"
#include "main/ui/message_box_model.h"
#include "main/ui/res/text_ids.h"

namespace {

struct HelpTopic {
  const char* key;
  uint32_t textId;
};

constexpr HelpTopic kHelpTopics[] = {
    {"EnterPin", UiText::kHelpEnterPin},
    {"EnterPinEx", UiText::kHelpEnterPinEx},
    {"EnterPwd", UiText::kHelpEnterPwd},
    {"ChangePin", UiText::kHelpChangePin},
    {"UnlockPin", UiText::kHelpUnlockPin},
    {"InsertCard", UiText::kHelpInsertCard},
    {"InsertCardEx", UiText::kHelpInsertCardEx},
    {"SelectCert", UiText::kHelpSelectCert},
    {"SelectCertEx", UiText::kHelpSelectCertEx},
    {"View", UiText::kHelpView},
    {"Update", UiText::kHelpUpdate},
    {"AddSlot", UiText::kHelpAddSlot},
    {"AddData", UiText::kHelpAddData},
};

}  // namespace

uint32_t DlgHelpTextId(const char* key) {
  // An empty key ends here as 0, the same answer as a key that is not in the table.
  if (key == nullptr || *key == '\0') return 0;
  for (const HelpTopic& topic : kHelpTopics) {
    if (StringCompare(topic.key, key) == 0) return topic.textId;
  }
  return 0;
}

void ShowHelp(WindowHandle parent, const char* key) {
  if (key == nullptr || *key == '\0') return;
  void* owner = reinterpret_cast<void*>(parent);
  // 0 stands for "no text", so a topic needs a nonzero text id to be shown.
  if (uint32_t id = DlgHelpTextId(key); id != 0) {
    MessageBoxInfoText(owner, MessageBoxParagraphs(LanguageText(id)).c_str());
  } else {
    MessageBoxError(owner, UiText::kNoHelp);
  }
}
