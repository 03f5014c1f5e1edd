// The taskbar's popup menu as data: what it shows is a pure function of
// the menu mode, the slots, the custom links, the drives and the paused
// state, so tests read it without a display; the tray shows it with QMenu.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/pkcs11/pkcs11_api.h"

// [Admin Utility] TaskbarMenuMode bits.
inline constexpr uint32_t kMenuChangePassword = 0x1;
inline constexpr uint32_t kMenuUnlockPassword = 0x2;
inline constexpr uint32_t kMenuAdministration = 0x4;
inline constexpr uint32_t kMenuEncryptedDrives = 0x8;
inline constexpr uint32_t kMenuRefreshPause = 0x80;
inline constexpr uint32_t kMenuExit = 0x100;

struct TaskbarMenuItem {
  std::string text;  // empty for a separator
  uint32_t command = 0;
  bool enabled = true;
  bool isDefault = false;
  bool separator = false;
  std::vector<TaskbarMenuItem> submenu;
};

struct TaskbarMenuSlot {
  CK_SLOT_ID id = 0;
  std::string description;  // blanks at the end removed
  bool tokenRead = false;   // its token information could be read
  std::string label;        // blanks at the end removed
};

struct TaskbarMenuInput {
  uint32_t mode = 0xFFFF;
  std::vector<TaskbarMenuSlot> slots;
  std::vector<std::string> customLinks;  // the keys, in order
  bool adminProgram = false;             // the program or an [Links] Admin value
  bool helpLink = false;                 // [Links] Help is set
  bool plugInObject = false;
  std::vector<std::string> drives;  // the drive records, in order
  bool paused = false;
  std::string productName;
};

// The label without a trailing part in parentheses (the serial), and that
// part without its parentheses.
void TaskbarSplitLabel(const std::string& label, std::string* name, std::string* serial);

using TaskbarMenuText = std::function<std::string(uint32_t id)>;
std::vector<TaskbarMenuItem> TaskbarMenuModel(const TaskbarMenuInput& input, const TaskbarMenuText& text);

// The command word of a menu item: the code with its argument above it.
constexpr uint32_t TaskbarCommandWord(uint32_t code, uint32_t argument) { return code | argument << 8; }
