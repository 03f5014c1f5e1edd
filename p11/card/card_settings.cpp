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

CardSettings& CardSettingsGet() {
  static CardSettings settings;
  return settings;
}
