/*
 * Keeps the installed dialog templates and holds the calculations on them that need no widgets:
 * scaling units to pixels, stripping mnemonics and choosing accessible names. Tables are added
 * under a mutex and searched under the same one. DlgAccessibleNames walks the controls once in
 * template order, carrying the last static text forward to the next control that has none of its
 * own.
 */
#include "main/ui/dlg_template.h"

#include <mutex>
#include <string>
#include <vector>

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::span<const DlgTemplate>> tables;
};

Registry& TheRegistry() {
  // Built on the first call, so templates can be installed even during static initialization.
  static Registry registry;
  return registry;
}

// Rounds half away from zero, as integer scaling of window geometry does.
int Scale(int value, int numerator, int denominator) {
  // 7 units at base 6 over 4: (42 + 2) / 4 = 11 for 10.5; -7 units give (-42 - 2) / 4 = -11. The
  // wide product avoids int overflow.
  long long product = static_cast<long long>(value) * numerator;
  long long half = denominator / 2;
  return static_cast<int>(product >= 0 ? (product + half) / denominator : (product - half) / denominator);
}

}  // namespace

void DlgInstallTemplates(std::span<const DlgTemplate> templates) {
  std::lock_guard<std::mutex> lock(TheRegistry().mutex);
  // Only the span is stored, so the table has to outlive its use; pointers from DlgFindTemplate
  // lead into it.
  TheRegistry().tables.push_back(templates);
}

const DlgTemplate* DlgFindTemplate(uint32_t resourceId) {
  const uint16_t id = static_cast<uint16_t>(resourceId & 0xFFFF);
  std::lock_guard<std::mutex> lock(TheRegistry().mutex);
  const auto& tables = TheRegistry().tables;
  // Newest table first, which lets a later template replace an earlier one with the same id.
  for (auto table = tables.rbegin(); table != tables.rend(); ++table) {
    for (const DlgTemplate& candidate : *table) {
      if (candidate.id == id) return &candidate;
    }
  }
  return nullptr;
}

int DlgUnitsToPixelsX(int units, DlgBaseUnits base) { return Scale(units, base.x, 4); }
int DlgUnitsToPixelsY(int units, DlgBaseUnits base) { return Scale(units, base.y, 8); }

std::string DlgWithoutMnemonic(const std::string& text) {
  std::string shown;
  for (size_t i = 0; i < text.size(); ++i) {
    // Skips the '&' and keeps what follows: "&Open" gives "Open", "A&&B" gives "A&B". A single '&'
    // at the end stays.
    if (text[i] == '&' && i + 1 < text.size()) ++i;
    shown += text[i];
  }
  return shown;
}

namespace {

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

bool HasOwnText(DlgControlKind kind) {
  switch (kind) {
    case DlgControlKind::kStatic:
    case DlgControlKind::kButton:
    case DlgControlKind::kDefaultButton:
    case DlgControlKind::kCheckBox:
    case DlgControlKind::kRadioButton:
      return true;
    default:
      return false;
  }
}

// The name and, for a text of several lines, the description.
DlgAccessibleText FromText(const std::string& text) {
  const std::string whole = Trimmed(text);
  // "Card\nInsert it" gives the name "Card" and both lines as description; a single line equals
  // its name and gets no description.
  DlgAccessibleText result{Trimmed(whole.substr(0, whole.find('\n'))), {}};
  if (result.name != whole) result.description = whole;
  return result;
}

}  // namespace

std::vector<DlgAccessibleText> DlgAccessibleNames(std::span<const DlgControl> controls,
                                                  const std::vector<std::string>& texts,
                                                  const std::string& title) {
  std::vector<DlgAccessibleText> names(controls.size());
  std::string label;  // the static before, until a control takes it
  for (size_t i = 0; i < controls.size(); ++i) {
    const DlgControlKind kind = controls[i].kind;
    const std::string text = i < texts.size() ? texts[i] : std::string();
    // Skipped without clearing the label, so it still reaches the field behind.
    if (kind == DlgControlKind::kSeparator || kind == DlgControlKind::kPicture) continue;
    if (HasOwnText(kind)) {
      names[i] = FromText(kind == DlgControlKind::kStatic ? text : DlgWithoutMnemonic(text));
      // A button between a static and a field drops the label, and the field then takes the title.
      label = kind == DlgControlKind::kStatic ? text : std::string();
      continue;
    }
    names[i] = FromText(label);
    if (names[i].name.empty()) names[i] = FromText(title);
    label.clear();
  }
  return names;
}
