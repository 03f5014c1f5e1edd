// The token of one smart-card slot: the token base's sessions, locking and
// software mechanisms, with every card operation sent to the reader's card
// handler under the slot's id. Adds the card's mechanism list and
// information (raw RSA stands in for the PKCS #1 mechanisms when the card
// has only that), the on-card RSA engines and random numbers with a
// software fallback. Lock order: token, then handler.
#pragma once

#include "common/pkcs11/pkcs11_api.h"
#include "p11/token.h"

class CHandlerSC;
class CSession;

class CTokenSC : public CToken {
 public:
  // The handler belongs to the supervisor.
  explicit CTokenSC(CHandlerSC* handler) : handler_(handler) {}
  ~CTokenSC() override;

  CK_RV GetTokenInfo(CK_TOKEN_INFO* info) override;
  CK_RV GetMechanismList(CK_MECHANISM_TYPE* types, CK_ULONG* count) override;
  CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override;
  CEngine* CreateEngine(CK_MECHANISM_TYPE type, CSession* session) override;
  CK_RV InitToken(const CBuffer& soPin, const CBuffer& label) override;
  CK_RV ResetToken(const CBuffer& pin) override;
  bool IsTokenPresent() override;
  bool IsLoggedIn(CK_USER_TYPE user) override;
  CK_RV Login(CK_USER_TYPE user, const CBuffer& pin) override;
  CK_RV Logout() override;
  CK_RV SetPin(const CBuffer& oldPin, const CBuffer& newPin) override;
  CK_RV UnlockPin(const CBuffer& puk, const CBuffer& newPin) override;
  CK_RV CreateObject(const CAttributes& attributes, CK_OBJECT_HANDLE* handle,
                     ObjectOrigin origin = ObjectOrigin::kCreated) override;
  CK_RV DestroyObject(CK_OBJECT_HANDLE handle) override;
  CK_RV GetAttributeValue(CK_OBJECT_HANDLE handle, CAttributes& attributes, bool internal) override;
  CK_RV GetRsaContexts(CK_OBJECT_HANDLE handle, std::shared_ptr<const CRsaKeyContexts>* contexts) override;
  CK_RV SetAttributeValue(CK_OBJECT_HANDLE handle, const CAttributes& attributes) override;
  CK_RV FindObjects(const CAttributes& search, CK_OBJECT_HANDLE* handles, CK_ULONG* count) override;
  CK_RV SeedRandom(const CBuffer& seed) override;
  // The card fills the buffer's capacity; when it cannot, the software
  // generator does.
  CK_RV GenerateRandom(CBuffer& out) override;
  // The output's length on entry is ignored: the handler gives the card the
  // key's modulus length k and sets the length to what the card produced.
  CK_RV Decrypt(CK_OBJECT_HANDLE key, const CBuffer& in, CBuffer& out, const CK_MECHANISM* mechanism,
                const CBuffer* pin) override;
  CK_RV Sign(CK_OBJECT_HANDLE key, const CBuffer& in, CBuffer& out, const CK_MECHANISM* mechanism,
             const CBuffer* pin) override;
  CK_RV GenerateKeyPair(const CAttributes& publicAttributes, const CAttributes& privateAttributes,
                        CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) override;

  // The card's own answer, without the software fallback; the on-card
  // engine asks whether the card signs with CKM_RSA_X_509 only.
  CK_RV GetCardMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override;

  CHandlerSC* handler() const { return handler_; }

 private:
  static constexpr CK_ULONG kMaxMechanisms = 32;

  CHandlerSC* handler_;
  int rawRsa_ = -1;  // -1 not known yet, 0 no CKM_RSA_X_509 on the card, 1 it has
  // The handler's identification the raw RSA state belongs to: another card
  // is asked again.
  uint32_t rawRsaCard_ = 0;
};
