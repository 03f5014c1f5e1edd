// The names the card tool shows for a token's mechanisms.
#pragma once

#include <p11-kit/pkcs11.h>

namespace cardwatch {

// The standard name without its CKM_ prefix for the mechanisms the tool
// knows, else "yok".
const char* GetMechanismName(CK_MECHANISM_TYPE type);

}  // namespace cardwatch
