#include "main/ui/dlg_help.h"

#include "common/base/message_box.h"
#include "common/base/strings.h"

namespace {

struct HelpTopic {
  const char* key;
  uint32_t textId;
};

constexpr HelpTopic kHelpTopics[] = {
    {"EnterPin", 2300},     {"EnterPinEx", 2301}, {"EnterPwd", 2302},     {"ChangePin", 2303},
    {"UnlockPin", 2304},    {"InsertCard", 2305}, {"InsertCardEx", 2306}, {"SelectCert", 2307},
    {"SelectCertEx", 2308}, {"View", 2309},       {"Update", 2310},       {"AddSlot", 2311},
    {"AddData", 2312},
};

}  // namespace

uint32_t DlgHelpTextId(const char* key) {
  if (key == nullptr || *key == '\0') return 0;
  for (const HelpTopic& topic : kHelpTopics) {
    if (StringCompare(topic.key, key) == 0) return topic.textId;
  }
  return 0;
}

void ShowHelp(WindowHandle parent, const char* key) {
  if (key == nullptr || *key == '\0') return;
  void* owner = reinterpret_cast<void*>(parent);
  if (uint32_t id = DlgHelpTextId(key); id != 0) {
    MessageBoxInfo(owner, id);
  } else {
    MessageBoxError(owner, kTextNoHelp);
  }
}
