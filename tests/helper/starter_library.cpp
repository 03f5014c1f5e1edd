// A library of the suite that starts "itself": a library is no program, so
// the helper starts the administration program or the host program beside it.
#include "common/base/helper.h"

extern "C" __attribute__((visibility("default"))) int StarterStart(const char* command) {
  return HelperStartMyself(command, true) ? 1 : 0;
}
