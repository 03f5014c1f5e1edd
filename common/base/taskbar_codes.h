// The command codes of the taskbar channel, which the taskbar process reads
// and the libraries, setup and the service post to it.
#pragma once

#include <cstdint>

// The low byte of the command word.
enum TaskbarCode : uint32_t {
  kTaskbarAbout = 1,
  kTaskbarExit = 2,
  kTaskbarViewToken = 3,
  kTaskbarHelp = 4,
  kTaskbarChangePin = 5,
  kTaskbarUnlockPin = 6,
  kTaskbarRefresh = 9,
  kTaskbarPause = 16,
  kTaskbarBusy = 17,
  kTaskbarIdle = 18,
  kTaskbarHideIcon = 19,
  kTaskbarShowIcon = 20,
  kTaskbarCustomLink = 21,
  kTaskbarAdmin = 22,
  kTaskbarUnmount = 23,
  kTaskbarMountAll = 24,
};
