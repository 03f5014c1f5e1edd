#include "p11/engine_factory.h"

#include <new>

#include "p11/engine_digest.h"
#include "p11/engine_rsa.h"

CEngine* CreateSoftwareEngine(CK_MECHANISM_TYPE type, CSession* session) {
  switch (type) {
    case CKM_MD5:
    case CKM_SHA_1:
      return new (std::nothrow) CEngineDigest(session, type);
    case CKM_RSA_PKCS_KEY_PAIR_GEN:
      return new (std::nothrow) CEngineRsaKeyGen(session, type);
    case CKM_RSA_PKCS:
    case CKM_MD5_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS:
      return new (std::nothrow) CEngineRsa(session, type, RsaPadding::kPkcs1);
    case CKM_RSA_X_509:
      return new (std::nothrow) CEngineRsa(session, type, RsaPadding::kRaw);
    default:
      return nullptr;
  }
}
