// The remote token's RSA engine: public-key operations and extractable keys
// run in software; signatures and decryptions with the token's keys go to
// its library, which pads signatures itself and answers decryptions with
// the raw block.
#pragma once
#include <cstdint>

#include "p11/engine_rsa.h"

class CTokenWPKI;

class CEngineWPKIRSA : public CEngineRsa {
 public:
  CEngineWPKIRSA(CSession* session, CK_MECHANISM_TYPE type, RsaPadding padding, CTokenWPKI* token);

  CK_RV Init(EngineOperation operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
  CK_RV Decrypt(CBuffer& in, CBuffer& out) override;
  CK_RV Sign(CBuffer& in, CBuffer& out) override;

 private:
  // Only the token's own keys are the library's: session keys and
  // extractable ones run in software.
  bool Remote() const { return token_ != nullptr && keyIsToken_ == CK_TRUE && extractable_ != CK_TRUE; }

  CTokenWPKI* token_;
  CK_BBOOL extractable_ = CK_TRUE;
  uint8_t keyNumber_ = 0;
};

CEngine* CreateEngineWPKIRSA(CSession* session, CK_MECHANISM_TYPE type, RsaPadding padding, CTokenWPKI* token);
