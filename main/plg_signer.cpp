/*
 * Resets the parent window handle and answers certificate enumeration with null from index 0 on.
 */
#include "main/plg_signer.h"

void CPlgSigner::Reset(int /*mode*/) { parent_ = 0; }

const char* CPlgSigner::EnumCertificate(int /*index*/) { return nullptr; }
