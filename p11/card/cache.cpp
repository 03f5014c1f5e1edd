#include "p11/card/cache.h"

void CCache::Clear(const CBuffer&) {}

void CCache::CheckUpdateCount(const CBuffer&, uint8_t) {}

CK_RV CCache::Read(const CBuffer&, const CardPath&, DataBlob&, uint32_t) { return CKR_DEVICE_ERROR; }

CK_RV CCache::Write(const CBuffer&, const CardPath&, const DataBlob&) { return CKR_DEVICE_ERROR; }

CK_RV CCache::Remove(const CBuffer&, const CardPath&) { return CKR_OK; }
