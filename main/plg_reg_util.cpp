/*
 * Stores the one property handled here, matching its name case-insensitively.
 */
#include "main/plg_reg_util.h"

#include <cstdlib>

#include "common/base/strings.h"

void CPlgRegUtil::SetProperty(const char* name, const char* value) {
  // Null or non-numeric text stores 0, not the initial 1.
  if (StringCompareNoCase(name, "RenewMode") == 0) renewMode_ = std::atoi(value != nullptr ? value : "");
}
