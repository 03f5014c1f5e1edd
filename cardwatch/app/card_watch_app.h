// The card tool as a program: its Qt application, the message boxes as
// windows, and the main dialog until the program ends through it.
#pragma once

#include "cardwatch/app/card_watch_dlg.h"

namespace cardwatch {

class CCardWatchApp {
 public:
  // The program's exit status: 1 after Çıkış, the close box or a missing
  // reader or module, 0 after an empty login PIN.
  static int Run(int argc, char** argv, CCardWatchOptions options = {});
};

}  // namespace cardwatch
