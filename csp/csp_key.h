// Key generation and the key modes the encryption functions share.
#pragma once

#include "csp/csp_handles.h"

// An RSA key pair on the token for the key spec, with the
// container's identifier as CKA_ID unless the token gave one.
bool CspGenKeyPair(CspContext& context, DWORD keySpec, DWORD flags, CspKey& key);
// A DES, triple DES, RC2 or RC4 key as a session object.
bool CspGenSessionKey(CspContext& context, ALG_ID algorithm, DWORD flags, CspKey& key);
// The key's cipher mode: ECB only when set so, else CBC (a mode never set
// is CBC, as KP_MODE reports it).
DWORD CspKeyMode(const CspKey& key);
