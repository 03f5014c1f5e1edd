/*
 * Describes the PIN dialogs as constant tables and hands them over as one set. A control row gives
 * id, kind, left, top, width, height and optional flags; a template row gives the dialog's id,
 * width, height and controls. DlgUsePinTemplates has to run before a dialog is made from one of
 * these ids, and its once flag is shared by all callers.
 */
#include "main/dialogs/dlg_pin_templates.h"

#include <mutex>

#include "main/dialogs/dlg_show.h"
#include "main/ui/dlg_template.h"

namespace {

using K = DlgControlKind;

// The rows stack without overlap: the prompt ends at 7 + 16 = 23, the field runs from 24 to 36 and
// the buttons from 40 to 54, within a height of 59.
constexpr DlgControl kEnterPin[] = {
    {kCtlPinPrompt, K::kStatic, 7, 7, 206, 16, kDlgNoPrefix},
    {kCtlPin, K::kEdit, 7, 24, 206, 12, kDlgPassword},
    {kCtlOk, K::kDefaultButton, 53, 40, 50, 14},
    {kCtlCancel, K::kButton, 108, 40, 50, 14},
    {kCtlHelp, K::kButton, 163, 40, 50, 14},
};

// Four lines of the prompt, five where a long line wraps.
constexpr DlgControl kPinPad[] = {
    {kCtlPinPrompt, K::kStatic, 5, 4, 212, 44, kDlgNoPrefix},
};

constexpr DlgControl kEnterPassword[] = {
    {kCtlExplanation, K::kStatic, 7, 7, 206, 40, kDlgNoPrefix},
    {kCtlPinPrompt, K::kStatic, 7, 51, 206, 10, kDlgNoPrefix},
    {kCtlPin, K::kEdit, 7, 62, 206, 12, kDlgPassword},
    {kCtlOk, K::kDefaultButton, 53, 78, 50, 14},
    {kCtlCancel, K::kButton, 108, 78, 50, 14},
    {kCtlHelp, K::kButton, 163, 78, 50, 14},
};

// The picture lies between the two separators (the second at 147).
constexpr DlgControl kEnterPinPicture[] = {
    {kCtlHeading, K::kStatic, 7, 6, 226, 12, kDlgNoPrefix},
    {1001, K::kSeparator, 7, 20, 226, 2},
    {kCtlExplanation, K::kStatic, 7, 25, 226, 10, kDlgNoPrefix},
    {1002, K::kSeparator, 7, 147, 226, 2},
    {kCtlPinPrompt, K::kStatic, 7, 152, 226, 10, kDlgNoPrefix},
    {kCtlPin, K::kEdit, 7, 164, 226, 12, kDlgPassword},
    {kCtlOk, K::kDefaultButton, 73, 182, 50, 14},
    {kCtlCancel, K::kButton, 128, 182, 50, 14},
    {kCtlHelp, K::kButton, 183, 182, 50, 14},
};

// No field and no buttons, as in kPinPad. The prompt ends at 151 + 44 = 195, just inside the
// height of 196, so a taller prompt needs a taller template.
constexpr DlgControl kPinPadPicture[] = {
    {kCtlHeading, K::kStatic, 7, 6, 226, 12, kDlgNoPrefix},      {1001, K::kSeparator, 7, 20, 226, 2},
    {kCtlExplanation, K::kStatic, 7, 25, 226, 10, kDlgNoPrefix}, {1002, K::kSeparator, 7, 147, 226, 2},
    {kCtlPinPrompt, K::kStatic, 7, 151, 226, 44, kDlgNoPrefix},
};

// The fields are 16 apart. A label starts 2 below its field but is 2 lower in height, so both end
// level: 28 + 10 and 26 + 12 are 38.
constexpr DlgControl kChangePin[] = {
    {kCtlChangePrompt, K::kStatic, 7, 7, 226, 16, kDlgNoPrefix},
    {kCtlOldLabel, K::kStatic, 7, 28, 100, 10},
    {kCtlOldPin, K::kEdit, 110, 26, 123, 12, kDlgPassword},
    {kCtlNewLabel, K::kStatic, 7, 44, 100, 10},
    {kCtlNewPin, K::kEdit, 110, 42, 123, 12, kDlgPassword},
    {kCtlConfirmLabel, K::kStatic, 7, 60, 100, 10},
    {kCtlConfirmPin, K::kEdit, 110, 58, 123, 12, kDlgPassword},
    {kCtlOk, K::kDefaultButton, 73, 76, 50, 14},
    {kCtlCancel, K::kButton, 128, 76, 50, 14},
    {kCtlHelp, K::kButton, 183, 76, 50, 14},
};

constexpr DlgTemplate kTemplates[] = {
    {kDlgChangePin, 240, 95, kChangePin},
    {kDlgEnterPin, 220, 59, kEnterPin},
    {kDlgPinPad, 220, 51, kPinPad},
    {kDlgEnterPinPicture, 240, 201, kEnterPinPicture},
    {kDlgPinPadPicture, 240, 196, kPinPadPicture},
    {kDlgEnterPassword, 220, 97, kEnterPassword},
};

}  // namespace

void DlgUsePinTemplates() {
  static std::once_flag once;
  DlgUseTemplates(once, kTemplates);
}
