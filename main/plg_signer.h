// The plug-in object's signer: the data to be signed, the certificate
// filters, the flags and the post settings; "Sign", "Verify", "Encrypt" and
// "Decrypt".
#pragma once

#include "main/plg_part.h"

class CPlgSigner : public CPlgPart {
 public:
  explicit CPlgSigner(CPlgPartHost& host) : CPlgPart(host) {}

  // Mode 1 forgets every property and the parent window but keeps the
  // last signature; mode 2 forgets the signature too.
  void Reset(int mode);
  // The n-th certificate record of the certificate enumeration.
  const char* EnumCertificate(int index);
};
