// What the card tool tells its user of a card's state and of a module's
// answer to a PIN or PUK operation.
#pragma once

#include <p11-kit/pkcs11.h>

namespace cardwatch {

// The "Kart durumu" row of a reader: no card, a card the module says can
// no longer be used, or whether the tool is logged in to it and whether it
// has a PKCS #15 template.
const char* ReaderStatusText(bool present, CK_RV state, bool loggedIn, bool hasPkcs15Template);
// The row of an object whose attributes were asked for; null when the
// attribute rows are shown instead.
const char* ObjectStatusText(CK_RV result, int count);
// The error box after a user-PIN operation (nothing for 0); a refused PIN
// is worded by the token's flags read anew.
const char* PinErrorText(CK_RV result, CK_FLAGS tokenFlags);
// The same after an operation with the PUK, by the security officer's flags.
const char* PukErrorText(CK_RV result, CK_FLAGS tokenFlags);

}  // namespace cardwatch
