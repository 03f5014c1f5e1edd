/*
 * Refuses each command with the same failure code, its text unread.
 */
#include "main/plg_crypt.h"

#include "common/pkcs11/pkcs11_api.h"

int32_t CPlgCrypt::Invoke(const char* /*command*/) { return static_cast<int32_t>(CKR_FUNCTION_FAILED); }
