// The templates of the PIN dialogs (enter, change and unlock PIN, the
// password of a file) and the ids of their controls.
#pragma once

#include <cstdint>

// Dialogs.
inline constexpr uint16_t kDlgChangePin = 201;
inline constexpr uint16_t kDlgEnterPin = 203;
inline constexpr uint16_t kDlgPinPad = 251;
inline constexpr uint16_t kDlgEnterPinPicture = 252;
inline constexpr uint16_t kDlgPinPadPicture = 253;
inline constexpr uint16_t kDlgEnterPassword = 256;

// Controls.
inline constexpr uint32_t kCtlExplanation = 317;  // password and picture forms
inline constexpr uint32_t kCtlHeading = 354;      // picture forms
inline constexpr uint32_t kCtlPinPrompt = 443;
inline constexpr uint32_t kCtlPin = 446;
inline constexpr uint32_t kCtlChangePrompt = 385;
inline constexpr uint32_t kCtlOldLabel = 363, kCtlOldPin = 355;
inline constexpr uint32_t kCtlNewLabel = 368, kCtlNewPin = 365;
inline constexpr uint32_t kCtlConfirmLabel = 370, kCtlConfirmPin = 369;
inline constexpr uint32_t kCtlOk = 1, kCtlCancel = 2, kCtlHelp = 9;

// The picture forms draw the card from this many pixels below their top.
inline constexpr int kPinPictureTop = 72;

// Installs the templates once; every PIN dialog calls it before it is made.
void DlgUsePinTemplates();
