// The plug-in object's encrypted-drive part: the drive module's table, the
// drive properties and the "Crypt" commands.
#pragma once

#include "main/plg_part.h"

class CPlgCrypt : public CPlgPart {
 public:
  explicit CPlgCrypt(CPlgPartHost& host) : CPlgPart(host) {}

  // Every "Crypt" command: 6 (CKR_FUNCTION_FAILED) when the drive module
  // or the command is not there.
  int32_t Invoke(const char* command) override;
};
