// The module's signature slot; the build's last step signs it, and a
// client verifies it before it runs any of the module's code.
#include "common/signature/signature.h"

VRN_SIGNED_FILE_SLOT();
