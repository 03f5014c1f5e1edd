#include "main/taskbar/taskbar_menu.h"

#include <cctype>
#include <set>

#include "common/base/language.h"
#include "common/base/taskbar_codes.h"
#include "common/pkcs11/slot_ranges.h"
#include "main/taskbar/res/text_ids.h"

namespace {

constexpr const char* kEmptySlot = "Empty Slot";

TaskbarMenuItem Item(std::string text, uint32_t command) {
  TaskbarMenuItem item;
  item.text = std::move(text);
  item.command = command;
  return item;
}

// A text from a card, a link or a drive shows its '&' as typed.
std::string Literal(const std::string& text) {
  std::string shown;
  for (char c : text) {
    if (c == '&') shown += '&';
    shown += c;
  }
  return shown;
}

// The key a text's '&' marks, in lower case ("&&" is a plain '&'), or "".
std::string KeyOf(const std::string& text) {
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '&') continue;
    if (text[i + 1] != '&') {
      const auto first = static_cast<unsigned char>(text[i + 1]);
      if (first < 0x80) return std::string(1, static_cast<char>(std::tolower(first)));
      size_t end = i + 2;  // the whole character of a multi-byte key
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
      return text.substr(i + 1, end - i - 1);
    }
    ++i;
  }
  return {};
}

// Every item of a menu gets a key of its own: those of the tables keep
// theirs, the others (tokens, links, drives) take the first letter or digit
// of their text that no item of the menu has taken yet, or, when the menu
// has taken them all, a free one in parentheses after the text.
void GiveKeys(std::vector<TaskbarMenuItem>* menu) {
  std::set<std::string> taken;
  for (const TaskbarMenuItem& item : *menu)
    if (!item.separator) taken.insert(KeyOf(item.text));
  for (TaskbarMenuItem& item : *menu) {
    GiveKeys(&item.submenu);
    if (item.separator || !KeyOf(item.text).empty()) continue;
    bool given = false;
    for (size_t i = 0; i < item.text.size() && !given; ++i) {
      if (item.text[i] == '&') {
        ++i;  // "&&"
        continue;
      }
      const auto c = static_cast<unsigned char>(item.text[i]);
      if (c >= 0x80 || std::isalnum(c) == 0 || !taken.insert(std::string(1, std::tolower(c))).second)
        continue;
      item.text.insert(i, 1, '&');
      given = true;
    }
    // Every letter of the text taken: a free one in parentheses after it.
    for (const char* c = "abcdefghijklmnopqrstuvwxyz0123456789"; !given && *c != '\0'; ++c) {
      if (!taken.insert(std::string(1, *c)).second) continue;
      item.text += std::string(" (&") + static_cast<char>(std::toupper(*c)) + ")";
      given = true;
    }
  }
}

TaskbarMenuItem Separator() {
  TaskbarMenuItem item;
  item.separator = true;
  return item;
}

std::string TokenItemText(const TaskbarMenuSlot& slot) {
  std::string name, serial;
  TaskbarSplitLabel(slot.label, &name, &serial);
  if (name.empty()) return Literal(slot.description);
  if (SlotIsCard(slot.id)) return Literal(name + " - " + slot.description);
  return Literal(name);
}

// The text of the change and unlock submenus: the name, and the serial in
// parentheses when the label had one.
std::string PasswordItemText(const TaskbarMenuSlot& slot) {
  std::string name, serial;
  TaskbarSplitLabel(slot.label, &name, &serial);
  return Literal(serial.empty() ? name : name + " (" + serial + ")");
}

void AddTokenItems(const TaskbarMenuInput& input, std::vector<TaskbarMenuItem>* menu) {
  if (input.slots.empty()) return;
  const TaskbarMenuSlot* previous = nullptr;
  for (const TaskbarMenuSlot& slot : input.slots) {
    if (slot.description.rfind(kEmptySlot, 0) == 0) continue;
    // The three slots of a reader give one item.
    const bool sameReader = previous != nullptr && previous->description == slot.description;
    previous = &slot;
    if (sameReader) continue;
    TaskbarMenuItem item =
        Item(TokenItemText(slot), TaskbarCommandWord(kTaskbarViewToken, static_cast<uint32_t>(slot.id)));
    item.enabled = slot.tokenRead;
    menu->push_back(std::move(item));
  }
  menu->push_back(Separator());
}

TaskbarMenuItem TokenSubmenu(const TaskbarMenuInput& input, uint32_t textId, uint32_t code, bool cardsOnly,
                             const TaskbarMenuText& text) {
  TaskbarMenuItem item = Item(text(textId), 0);
  for (const TaskbarMenuSlot& slot : input.slots) {
    if (!slot.tokenRead || (cardsOnly && !SlotIsCard(slot.id))) continue;
    // The module's empty slots answer with a token without a label: no row
    // for them, nor for any token without a name to show.
    if (slot.description.rfind(kEmptySlot, 0) == 0 || PasswordItemText(slot).empty()) continue;
    item.submenu.push_back(
        Item(PasswordItemText(slot), TaskbarCommandWord(code, static_cast<uint32_t>(slot.id))));
  }
  item.enabled = !item.submenu.empty();
  return item;
}

std::string Field(const std::string& record, int index) {
  size_t begin = 0;
  for (int i = 0; i < index; ++i) {
    begin = record.find(';', begin);
    if (begin == std::string::npos) return {};
    ++begin;
  }
  const size_t end = record.find(';', begin);
  return record.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

void AddDriveMenu(const TaskbarMenuInput& input, const TaskbarMenuText& text,
                  std::vector<TaskbarMenuItem>* menu) {
  if (input.drives.empty()) return;
  TaskbarMenuItem drives = Item(text(TaskbarText::kMenuDrives), 0);
  drives.submenu.push_back(Item(text(TaskbarText::kMenuMountAll), kTaskbarMountAll));
  bool separated = false;
  for (const std::string& record : input.drives) {
    const char letter = record.empty() ? '\0' : record[0];
    if (letter < 'A' || letter > 'Z') continue;
    if (!separated) drives.submenu.push_back(Separator());
    separated = true;
    const std::string label = TextFillIn(text(TaskbarText::kMenuUnmount), "%s", {Literal(Field(record, 1))});
    drives.submenu.push_back(Item(label, TaskbarCommandWord(kTaskbarUnmount, static_cast<uint8_t>(letter))));
  }
  menu->push_back(std::move(drives));
  menu->push_back(Separator());
}

}  // namespace

void TaskbarSplitLabel(const std::string& label, std::string* name, std::string* serial) {
  std::string text = label;
  while (!text.empty() && text.back() == ' ') text.pop_back();
  serial->clear();
  const size_t open = text.rfind('(');
  if (!text.empty() && text.back() == ')' && open != std::string::npos) {
    *serial = text.substr(open + 1, text.size() - open - 2);
    text.erase(open);
    while (!text.empty() && text.back() == ' ') text.pop_back();
  }
  *name = text;
}

std::vector<TaskbarMenuItem> TaskbarMenuModel(const TaskbarMenuInput& input, const TaskbarMenuText& text) {
  std::vector<TaskbarMenuItem> menu;
  AddTokenItems(input, &menu);
  for (size_t i = 0; i < input.customLinks.size(); ++i)
    menu.push_back(Item(Literal(input.customLinks[i]), TaskbarCommandWord(21, static_cast<uint32_t>(i + 1))));
  if (!input.customLinks.empty()) menu.push_back(Separator());
  const uint32_t mode = input.mode;
  if ((mode & kMenuChangePassword) != 0)
    menu.push_back(TokenSubmenu(input, TaskbarText::kMenuChangePassword, kTaskbarChangePin, false, text));
  if ((mode & kMenuUnlockPassword) != 0)
    menu.push_back(TokenSubmenu(input, TaskbarText::kMenuUnlockPassword, kTaskbarUnlockPin, true, text));
  const bool admin = (mode & kMenuAdministration) != 0 && input.adminProgram;
  if (admin) menu.push_back(Item(text(TaskbarText::kTrayAdministration), kTaskbarAdmin));
  if ((mode & (kMenuChangePassword | kMenuUnlockPassword)) != 0 || admin) menu.push_back(Separator());
  if ((mode & kMenuEncryptedDrives) != 0 && input.plugInObject) AddDriveMenu(input, text, &menu);
  if ((mode & kMenuRefreshPause) != 0) {
    if (!input.paused) {
      menu.push_back(Item(text(TaskbarText::kMenuRefresh), kTaskbarRefresh));
      menu.push_back(Item(text(TaskbarText::kMenuPause), kTaskbarPause));
    } else {
      menu.push_back(Item(text(TaskbarText::kMenuContinue), kTaskbarPause));
    }
    menu.push_back(Separator());
  }
  TaskbarMenuItem about =
      Item(text(TaskbarText::kTrayAbout) + " " + Literal(input.productName), kTaskbarAbout);
  about.isDefault = true;
  menu.push_back(std::move(about));
  if (input.helpLink) menu.push_back(Item(text(TaskbarText::kTrayHelp), kTaskbarHelp));
  if ((mode & kMenuExit) != 0) menu.push_back(Item(text(TaskbarText::kMenuExit), kTaskbarExit));
  GiveKeys(&menu);
  return menu;
}
