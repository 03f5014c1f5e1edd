/*
 * Maps a PKCS #11 mechanism type to a new engine object for the session. Allocation uses nothrow
 * new, so running out of memory comes back as the same null as an unsupported type, and the caller
 * can't tell the two apart from the result.
 */
#include "p11/engine_factory.h"

#include <new>

#include "p11/engine_digest.h"
#include "p11/engine_rsa.h"
#include "p11/engine_secret.h"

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
      // One class serves all three types: its constructor derives the hash from type, and
      // CKM_RSA_PKCS gets none.
      return new (std::nothrow) CEngineRsa(session, type, RsaPadding::kPkcs1);
    case CKM_RSA_X_509:
      return new (std::nothrow) CEngineRsa(session, type, RsaPadding::kRaw);
    case CKM_DES_ECB:
      return new (std::nothrow) CEngineDes(session, type, kSecretEcb);
    case CKM_DES_CBC:
      return new (std::nothrow) CEngineDes(session, type, kSecretCbc);
    case CKM_DES_CBC_PAD:
      // Padding is a flag on top of CBC, and the only difference from the plain CBC case above.
      return new (std::nothrow) CEngineDes(session, type, kSecretCbc | kSecretPadding);
    case CKM_DES3_ECB:
      return new (std::nothrow) CEngineDes3(session, type, kSecretEcb);
    case CKM_DES3_CBC:
      return new (std::nothrow) CEngineDes3(session, type, kSecretCbc);
    case CKM_DES3_CBC_PAD:
      return new (std::nothrow) CEngineDes3(session, type, kSecretCbc | kSecretPadding);
    case CKM_RC2_ECB:
      return new (std::nothrow) CEngineRc2(session, type, kSecretEcb);
    case CKM_RC2_CBC:
      return new (std::nothrow) CEngineRc2(session, type, kSecretCbc);
    case CKM_RC2_CBC_PAD:
      return new (std::nothrow) CEngineRc2(session, type, kSecretCbc | kSecretPadding);
    case CKM_RC4:
      return new (std::nothrow) CEngineRc4(session, type);
    case CKM_DES_KEY_GEN:
      // The secret-key generators get no type argument, because each class is used for a single
      // mechanism here.
      return new (std::nothrow) CEngineDesKeyGen(session);
    case CKM_DES3_KEY_GEN:
      return new (std::nothrow) CEngineDes3KeyGen(session);
    case CKM_RC2_KEY_GEN:
      return new (std::nothrow) CEngineRc2KeyGen(session);
    case CKM_RC4_KEY_GEN:
      return new (std::nothrow) CEngineRc4KeyGen(session);
    default:
      return nullptr;
  }
}
