// The token of one smart-card slot: here the part that tells whether the
// slot shows a token, asked of the reader's card handler. The card
// operations join it with the card handler's.
#pragma once

#include "common/pkcs11.h"
#include "p11/token.h"

class CHandlerSC;

class CTokenSC : public CToken {
 public:
  explicit CTokenSC(CHandlerSC* handler) : handler_(handler) {}

  bool IsTokenPresent() override;

 private:
  CHandlerSC* handler_;
};
