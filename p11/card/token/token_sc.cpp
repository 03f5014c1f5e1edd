#include "p11/card/token/token_sc.h"

#include <algorithm>
#include <iterator>

#include "common/base/trace.h"
#include "common/crypto/random.h"
#include "p11/attributes.h"
#include "p11/card/token/engine_rsa_sc.h"
#include "p11/card/token/handler_sc.h"

CTokenSC::~CTokenSC() {
  CCriticalGuard guard(lock_);
  Trace("Token SC - Destructor %d", static_cast<int>(slot_));
}

CK_RV CTokenSC::GetTokenInfo(CK_TOKEN_INFO* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  CCriticalGuard guard(lock_);
  Trace("Token SC - Get info token %d", static_cast<int>(slot_));
  CK_RV rv = handler_->GetTokenInfo(slot_, info);
  if (rv != CKR_OK) {
    Trace("Token SC - Failed to get token info from smart card handler");
    return rv;
  }
  info->ulSessionCount = info_.ulSessionCount;
  info->ulRwSessionCount = info_.ulRwSessionCount;
  info_ = *info;
  return CKR_OK;
}

namespace {

bool Holds(const CK_MECHANISM_TYPE* list, CK_ULONG n, CK_MECHANISM_TYPE type) {
  return std::find(list, list + n, type) != list + n;
}

// Raw RSA on the card stands in for these.
constexpr CK_MECHANISM_TYPE kOverRawRsa[] = {CKM_RSA_PKCS, CKM_MD5_RSA_PKCS, CKM_SHA1_RSA_PKCS};

}  // namespace

CK_RV CTokenSC::GetMechanismList(CK_MECHANISM_TYPE* types, CK_ULONG* count) {
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  CCriticalGuard guard(lock_);
  CK_MECHANISM_TYPE list[kMaxMechanisms] = {};
  CK_ULONG n = kMaxMechanisms;
  CK_RV result = handler_->GetMechanismList(list, &n);
  if (result != CKR_OK) {
    Trace("Token SC - Failed to get mechanism list from smart card handler");
    n = 0;
  } else {
    n = std::min(n, kMaxMechanisms);
    rawRsa_ = Holds(list, n, CKM_RSA_X_509) ? 1 : 0;
    rawRsaCard_ = handler_->identifications();
    if (rawRsa_ == 1) {
      for (CK_MECHANISM_TYPE m : kOverRawRsa) {
        if (!Holds(list, n, m) && n < kMaxMechanisms) list[n++] = m;
      }
    }
  }
  // The software mechanisms, but never software raw RSA on a card slot.
  CK_MECHANISM_TYPE software[kMaxMechanisms] = {};
  CK_ULONG softwareCount = kMaxMechanisms;
  if (CToken::GetMechanismList(software, &softwareCount) == CKR_OK) {
    for (CK_ULONG i = 0; i < softwareCount && n < kMaxMechanisms; ++i) {
      if (software[i] != CKM_RSA_X_509 && !Holds(list, n, software[i])) list[n++] = software[i];
    }
  }
  if (types != nullptr) {
    const CK_ULONG capacity = *count;
    *count = n;
    if (capacity < n) {
      Trace("Token SC - Mechanism buffer too small");
      return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(list, list + n, types);
  } else {
    *count = n;
  }
  return result;
}

CK_RV CTokenSC::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  CCriticalGuard guard(lock_);
  if (rawRsa_ < 0 || rawRsaCard_ != handler_->identifications()) {
    CK_ULONG count = 0;
    (void)GetMechanismList(nullptr, &count);
  }
  if (rawRsa_ != 1 && type == CKM_RSA_X_509) return CKR_MECHANISM_INVALID;
  CK_MECHANISM_TYPE asked = type;
  if (rawRsa_ == 1 &&
      std::find(std::begin(kOverRawRsa), std::end(kOverRawRsa), type) != std::end(kOverRawRsa)) {
    asked = CKM_RSA_X_509;
  }
  if (handler_->GetMechanismInfo(asked, info) != CKR_OK) return CToken::GetMechanismInfo(asked, info);
  if (type == CKM_MD5_RSA_PKCS || type == CKM_SHA1_RSA_PKCS) info->flags &= CKF_HW | CKF_SIGN | CKF_VERIFY;
  return CKR_OK;
}

CK_RV CTokenSC::GetCardMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  CCriticalGuard guard(lock_);
  return handler_->GetMechanismInfo(type, info);
}

CEngine* CTokenSC::CreateEngine(CK_MECHANISM_TYPE type, CSession* session) {
  CK_MECHANISM_INFO info{};
  if (GetMechanismInfo(type, &info) != CKR_OK) {
    Trace("Token SC - No implementation of mechanism 0x%lx", type);
    return nullptr;
  }
  switch (type) {
    case CKM_RSA_PKCS_KEY_PAIR_GEN:
      return CreateEngineRsaKeyGenSC(session, this);
    case CKM_RSA_PKCS:
    case CKM_MD5_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS:
      return CreateEngineRsaSC(session, type, 1, this);
    case CKM_RSA_X_509:
      return CreateEngineRsaSC(session, type, 0, this);
    default:
      return CToken::CreateEngine(type, session);
  }
}

namespace {

CK_RV Checked(CK_RV rv, const char* failure) {
  if (rv != CKR_OK) Trace("%s", failure);
  return rv;
}

}  // namespace

CK_RV CTokenSC::InitToken(const CBuffer& soPin, const CBuffer& label) {
  CCriticalGuard guard(lock_);
  return Checked(handler_->InitToken(soPin, label), "Token SC - Failed to init token");
}

CK_RV CTokenSC::ResetToken(const CBuffer& pin) {
  CCriticalGuard guard(lock_);
  return Checked(handler_->ResetToken(slot_, pin), "Token SC - Failed to reset token");
}

bool CTokenSC::IsTokenPresent() {
  CCriticalGuard guard(lock_);
  const bool present = handler_->CheckCard(slot_, false, false);
  if (!present) {
    info_.ulSessionCount = 0;
    info_.ulRwSessionCount = 0;
  }
  return present;
}

bool CTokenSC::IsLoggedIn(CK_USER_TYPE user) {
  CCriticalGuard guard(lock_);
  if (!handler_->IsLoggedIn(slot_, user)) return false;
  return CheckAutoLogout();
}

CK_RV CTokenSC::Login(CK_USER_TYPE user, const CBuffer& pin) {
  CCriticalGuard guard(lock_);
  // A context-specific login is one operation's PIN: who is logged in stays.
  if (user != CKU_CONTEXT_SPECIFIC) user_ = user;
  return Checked(handler_->Login(slot_, user, pin), "Token SC - Failed to login");
}

CK_RV CTokenSC::Logout() {
  CCriticalGuard guard(lock_);
  return Checked(handler_->Logout(slot_), "Token SC - Failed to logout");
}

CK_RV CTokenSC::SetPin(const CBuffer& oldPin, const CBuffer& newPin) {
  CCriticalGuard guard(lock_);
  return Checked(handler_->SetPin(slot_, oldPin, newPin), "Token SC - Failed to set pin");
}

CK_RV CTokenSC::UnlockPin(const CBuffer& puk, const CBuffer& newPin) {
  CCriticalGuard guard(lock_);
  return Checked(handler_->UnlockPin(slot_, puk, newPin), "Token SC - Failed to unlock pin");
}

CK_RV CTokenSC::CreateObject(const CAttributes& attributes, CK_OBJECT_HANDLE* handle, ObjectOrigin) {
  CCriticalGuard guard(lock_);
  if (IsPkcs12Import(attributes)) return ImportPkcs12(attributes, handle);
  return Checked(handler_->CreateObject(slot_, attributes, handle), "Token SC - Failed to create object");
}

CK_RV CTokenSC::DestroyObject(CK_OBJECT_HANDLE handle) {
  CCriticalGuard guard(lock_);
  return Checked(handler_->DestroyObject(slot_, handle), "Token SC - Failed to destroy object");
}

CK_RV CTokenSC::GetAttributeValue(CK_OBJECT_HANDLE handle, CAttributes& attributes, bool internal) {
  CCriticalGuard guard(lock_);
  return Checked(handler_->GetAttributeValue(slot_, handle, attributes, internal),
                 "Token SC - Failed to get attribute value");
}

CK_RV CTokenSC::GetRsaContexts(CK_OBJECT_HANDLE handle, std::shared_ptr<const CRsaKeyContexts>* contexts) {
  CCriticalGuard guard(lock_);
  return handler_->GetRsaContexts(handle, contexts);
}

CK_RV CTokenSC::SetAttributeValue(CK_OBJECT_HANDLE handle, const CAttributes& attributes) {
  CCriticalGuard guard(lock_);
  return Checked(handler_->SetAttributeValue(slot_, handle, attributes),
                 "Token SC - Failed to set attribute value");
}

CK_RV CTokenSC::FindObjects(const CAttributes& search, CK_OBJECT_HANDLE* handles, CK_ULONG* count) {
  CCriticalGuard guard(lock_);
  return Checked(handler_->FindObjects(slot_, search, handles, count), "Token SC - Failed to find objects");
}

CK_RV CTokenSC::SeedRandom(const CBuffer& seed) {
  CCriticalGuard guard(lock_);
  CK_RV rv = handler_->SeedRandom(slot_, seed);
  if (rv != CKR_OK) Trace("TokenSC - Seed random generator failed");
  (void)RandomSeed(seed.GetData(), seed.GetLength());
  return rv;
}

CK_RV CTokenSC::GenerateRandom(CBuffer& out) {
  CCriticalGuard guard(lock_);
  if (handler_->GenerateRandom(slot_, out) == CKR_OK) return CKR_OK;
  Trace("TokenSC - Generate random failed");
  if (out.GetCapacity() > 0 && RandomGetBytes(out.GetData(), out.GetCapacity()) != 0)
    return CKR_GENERAL_ERROR;
  return out.SetLength(out.GetCapacity());
}

CK_RV CTokenSC::Decrypt(CK_OBJECT_HANDLE key, const CBuffer& in, CBuffer& out, const CK_MECHANISM* mechanism,
                        const CBuffer* pin) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  CCriticalGuard guard(lock_);
  return Checked(handler_->Decrypt(slot_, mechanism->mechanism, key, in, out, pin),
                 "Token SC - Failed to decrypt");
}

CK_RV CTokenSC::Sign(CK_OBJECT_HANDLE key, const CBuffer& in, CBuffer& out, const CK_MECHANISM* mechanism,
                     const CBuffer* pin) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  CCriticalGuard guard(lock_);
  return Checked(handler_->Sign(slot_, mechanism->mechanism, key, in, out, pin), "Token SC - Failed to sign");
}

CK_RV CTokenSC::GenerateKeyPair(const CAttributes& publicAttributes, const CAttributes& privateAttributes,
                                CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey) {
  CCriticalGuard guard(lock_);
  return Checked(handler_->GenerateKeyPair(slot_, CKM_RSA_PKCS_KEY_PAIR_GEN, publicAttributes,
                                           privateAttributes, publicKey, privateKey),
                 "Token SC - Failed to generate key pair");
}
