#include "p11/engine_factory.h"

#include <new>

#include "p11/engine_digest.h"

CEngine* CreateSoftwareEngine(CK_MECHANISM_TYPE type, CSession* session) {
  switch (type) {
    case CKM_MD5:
    case CKM_SHA_1:
      return new (std::nothrow) CEngineDigest(session, type);
    default:
      return nullptr;
  }
}
