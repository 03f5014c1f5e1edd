#include "main/ui/dlg_template.h"

#include <mutex>
#include <vector>

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::span<const DlgTemplate>> tables;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// Rounds half away from zero, as integer scaling of window geometry does.
int Scale(int value, int numerator, int denominator) {
  long long product = static_cast<long long>(value) * numerator;
  long long half = denominator / 2;
  return static_cast<int>(product >= 0 ? (product + half) / denominator : (product - half) / denominator);
}

}  // namespace

void DlgInstallTemplates(std::span<const DlgTemplate> templates) {
  std::lock_guard<std::mutex> lock(TheRegistry().mutex);
  TheRegistry().tables.push_back(templates);
}

const DlgTemplate* DlgFindTemplate(uint32_t resourceId) {
  const uint16_t id = static_cast<uint16_t>(resourceId & 0xFFFF);
  std::lock_guard<std::mutex> lock(TheRegistry().mutex);
  const auto& tables = TheRegistry().tables;
  for (auto table = tables.rbegin(); table != tables.rend(); ++table) {
    for (const DlgTemplate& candidate : *table) {
      if (candidate.id == id) return &candidate;
    }
  }
  return nullptr;
}

int DlgUnitsToPixelsX(int units, DlgBaseUnits base) { return Scale(units, base.x, 4); }
int DlgUnitsToPixelsY(int units, DlgBaseUnits base) { return Scale(units, base.y, 8); }
