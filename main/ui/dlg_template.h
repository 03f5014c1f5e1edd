// Dialog templates as data: a dialog's size and its controls in dialog
// units, with each control's id, kind and styles. Texts are never part of a
// template; the dialog sets every one from the string tables. A deliverable
// installs its templates once at start-up; dialogs find theirs by id.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

enum class DlgControlKind : uint8_t {
  kStatic,         // a text
  kEdit,           // a text field
  kButton,         // a push button
  kDefaultButton,  // the push button Enter presses
  kCheckBox,
  kListBox,
  kTree,
  kProgress,
  kSeparator,    // an etched line
  kPicture,      // an area the dialog paints itself
  kRadioButton,  // one of the radio buttons of its window, which exclude each other
  kDropList,     // a list that drops down; a new choice sends CBN_SELCHANGE
};

enum DlgControlStyle : uint32_t {
  kDlgPassword = 1u << 0,   // edit: shows '*' for each character
  kDlgReadOnly = 1u << 1,   // edit
  kDlgMultiLine = 1u << 2,  // edit: several lines (Enter stays in it)
  kDlgSorted = 1u << 3,     // list box
  kDlgDisabled = 1u << 4,
  kDlgHidden = 1u << 5,
  kDlgNoPrefix = 1u << 6,  // static: '&' shows as typed instead of marking a mnemonic
  kDlgCenter = 1u << 7,    // static: centred text
  kDlgBorder = 1u << 8,    // static, picture: a sunken frame
};

struct DlgControl {
  uint16_t id;
  DlgControlKind kind;
  int16_t x, y, cx, cy;  // dialog units
  uint32_t style = 0;
};

enum DlgTemplateStyle : uint32_t {
  kDlgChild = 1u << 0,  // a page inside its parent's window, not a window of its own
};

struct DlgTemplate {
  uint16_t id;
  int16_t cx, cy;  // client size in dialog units
  std::span<const DlgControl> controls;
  uint32_t style = 0;
};

// Adds the deliverable's templates; a later one with the same id wins.
void DlgInstallTemplates(std::span<const DlgTemplate> templates);
// The template of a dialog resource id (its low 16 bits), or null.
const DlgTemplate* DlgFindTemplate(uint32_t resourceId);

// The pixels of dialog units: horizontal units are a quarter, vertical ones
// an eighth of the dialog font's base units, rounded to the nearest pixel.
struct DlgBaseUnits {
  int x;  // the mean width of the letters A-Z and a-z
  int y;  // the font's height
};
int DlgUnitsToPixelsX(int units, DlgBaseUnits base);
int DlgUnitsToPixelsY(int units, DlgBaseUnits base);

// A button's text as shown: '&' marks the mnemonic, "&&" is one '&'.
std::string DlgWithoutMnemonic(const std::string& text);

// What a screen reader announces for each control of a template, in the
// template's (tab) order: a control with a text of its own (static, button,
// check box, radio button) is named by it without its mnemonic '&'; a field,
// list, tree, drop list or progress bar by the static text just before it
// (separators and pictures between do not count; one static names one
// control), else by the dialog's title. A name is the label's first line; a
// label of several lines is the control's description as a whole.
struct DlgAccessibleText {
  std::string name, description;
};
// texts[i] is what control i shows (a static's text as shown, a button's
// with its '&'s), empty for the others.
std::vector<DlgAccessibleText> DlgAccessibleNames(std::span<const DlgControl> controls,
                                                  const std::vector<std::string>& texts,
                                                  const std::string& title);
