// The card file cache: copies of card file contents kept per card, so that
// the profile can answer reads without talking to the card. Until the cache
// file is written it is off: every read misses and nothing is stored.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/pkcs11.h"
#include "p11/buffer.h"
#include "p11/card/card_types.h"

class CCache {
 public:
  // validity: maximum entry age in minutes; 0 turns the cache off.
  explicit CCache(uint32_t validity = 0) : validity_(validity) {}
  virtual ~CCache() = default;
  CCache(const CCache&) = delete;
  CCache& operator=(const CCache&) = delete;

  virtual void Clear(const CBuffer& card);
  virtual void CheckUpdateCount(const CBuffer& card, uint8_t count);
  // CKR_OK on a hit; any other result is a miss.
  virtual CK_RV Read(const CBuffer& card, const CardPath& path, DataBlob& data, uint32_t tlvCount);
  virtual CK_RV Write(const CBuffer& card, const CardPath& path, const DataBlob& data);
  virtual CK_RV Remove(const CBuffer& card, const CardPath& path);

  uint32_t validity() const { return validity_; }

 protected:
  uint32_t validity_;
};
