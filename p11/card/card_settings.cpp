/*
 * Keeps the one process-wide settings object and lets a retry pause end early: lockTimeout is
 * zeroed under the mutex that guards the wait's check, so the notify cannot slip past a waiter
 * about to sleep.
 */
#include "p11/card/card_settings.h"

void CardSettings::ResetDefaults() {
  mode = 1;
  lockTimeout = 60;
  maxTransfer = 255;
  protocol = -1;
  reloadOnError = 0;
  singleConnection = false;
  allowReaderRemoval = false;
  checkPinPad = false;
}

void CardSettings::PauseBeforeRetry(std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> guard(pauseLock_);
  givenUp_.wait_for(guard, pause, [this] { return lockTimeout.load() == 0; });
}

void CardSettings::GiveUpWaits() {
  {
    std::lock_guard<std::mutex> guard(pauseLock_);
    lockTimeout = 0;
  }
  givenUp_.notify_all();
}

CardSettings& CardSettingsGet() {
  static CardSettings settings;
  return settings;
}
