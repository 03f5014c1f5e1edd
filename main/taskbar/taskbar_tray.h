// The taskbar's tray icon: a model of what the notification area shows
// (icon index, tool tip, shown, animating), kept for every caller and for
// tests, and its rendering by QSystemTrayIcon with a QMenu on the UI thread
// when the desktop has a notification area.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "main/taskbar/taskbar_menu.h"

inline constexpr int kTrayIconNormal = 0;
inline constexpr int kTrayIconPaused = 6;
inline constexpr int kTrayStateIcons = 7;
inline constexpr size_t kTrayTipLimit = 63;
// A whole animation cycle.
inline constexpr int kTrayCycleMs = 1200;

struct TaskbarTrayState {
  bool shown = false;
  int icon = kTrayIconNormal;
  std::string tip;
  bool animating = false;
  // Icons shown since the model was made (the animation's frames too).
  uint32_t changes = 0;
};

class CTaskbarTray {
 public:
  struct Desktop;
  // What the menu shows when it opens, and what a chosen item or a double
  // click does (the command word).
  using MenuSource = std::function<std::vector<TaskbarMenuItem>()>;
  using CommandSink = std::function<void(uint32_t word)>;

  CTaskbarTray();
  ~CTaskbarTray();
  CTaskbarTray(const CTaskbarTray&) = delete;
  CTaskbarTray& operator=(const CTaskbarTray&) = delete;

  // Shows the icon on the desktop from now on, when a notification area
  // exists; false when there is none (the model still works).
  bool Attach(MenuSource menu, CommandSink command);
  void Detach();

  // The tip is cut to 63 bytes on a character boundary.
  void Add(int icon, const std::string& tip);
  // Changes the icon, and the tip when one is given; adds it when it is not shown.
  void Modify(int icon, const std::string* tip);
  void Delete();
  // The frames are the state icons from 1 while they exist (at most 5); at
  // the end icon 0 shows with the tip given.
  void StartAnimation(const std::string& tip);
  void StopAnimation(const std::string& tip);
  // Frames of the brand's state icons available for the animation.
  static int FrameCount();

  TaskbarTrayState State() const;

 private:
  void Show();

  mutable std::mutex lock_;
  TaskbarTrayState state_;
  std::unique_ptr<Desktop> desktop_;
};

// The tip cut to the tray's limit on a character boundary.
std::string TaskbarTrayTip(const std::string& tip);
