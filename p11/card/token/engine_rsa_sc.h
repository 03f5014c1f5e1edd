// The RSA engines of keys a token holds on its card: public-key operations
// and keys that may leave the card run in software; private-key operations
// go to the card through the token, padded here when the card offers only
// raw RSA. When the key's public half is known (the card's public key or
// certificate gave it), every signature and raw result of the card is
// checked with it before it is handed out: a garbled answer is
// CKR_DEVICE_ERROR, never a wrong result. Key-pair generation on the card,
// and the search for a pair the card made although it reported a failure.
#pragma once
#include <vector>

#include "p11/engine_rsa.h"

class CToken;
class CTokenSC;

class CEngineRsaSC : public CEngineRsa {
 public:
  CEngineRsaSC(CSession* session, CK_MECHANISM_TYPE type, RsaPadding padding, CToken* token);

  CK_RV Init(EngineOperation operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
  CK_RV Decrypt(CBuffer& in, CBuffer& out) override;
  CK_RV Sign(CBuffer& in, CBuffer& out) override;

  // The engine pads and asks the card for raw RSA.
  bool PadsHere() const { return padHere_; }

 private:
  bool OnCard() const { return keyIsToken_ == CK_TRUE && extractable_ != CK_TRUE; }
  // The card's private-key result raised to the public exponent must give
  // the k-byte block back; without the public exponent nothing is checked.
  CK_RV CheckCardResult(const CBuffer& result, const CBuffer& block);

  CToken* token_;
  CK_BBOOL extractable_ = CK_FALSE;
  bool padHere_ = false;
};

class CEngineRsaKeyGenSC : public CEngineRsaKeyGen {
 public:
  CEngineRsaKeyGenSC(CSession* session, CK_MECHANISM_TYPE type, CToken* token);

  CK_RV Init(EngineOperation operation, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) override;
  CK_RV GenerateKeyPair(CAttributes& publicAttributes, CAttributes& privateAttributes,
                        CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) override;

 private:
  // The token's objects that match, less those that existed before.
  std::vector<CK_OBJECT_HANDLE> FindNew(const CAttributes& search,
                                        const std::vector<CK_OBJECT_HANDLE>& before);
  CK_RV FindPair(CAttributes& privateAttributes, const std::vector<CK_OBJECT_HANDLE>& before,
                 CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey);

  CToken* token_;
};

// What the smart-card token's engine factory calls; padding 1 is PKCS #1,
// 0 none.
CEngine* CreateEngineRsaSC(CSession* session, CK_MECHANISM_TYPE type, int padding, CTokenSC* token);
CEngine* CreateEngineRsaKeyGenSC(CSession* session, CTokenSC* token);
