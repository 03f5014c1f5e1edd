// The card file cache: copies of card file contents kept per card, so that
// the profile can answer reads without talking to the card. One INI-format
// file per card in the user's private temporary folder: a section named by
// the card identity with "UpdateCount" and, per file path (hex), the time
// of the last write and the file's bytes as hex ("??" for bytes not known).
// Every failure is a miss; the profile then reads the card.
//
// Within a batch (one card handler call) each card's file is read once and
// changed in memory; the outermost EndBatch writes each changed file once,
// renamed into place but never flushed to the disk: the file is only a
// cache, so one that a crash left empty or cut off is a miss like any
// other. Outside a batch every operation is a batch of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/pkcs11/pkcs11_api.h"
#include "p11/buffer.h"
#include "p11/card/card_types.h"

class CCache {
 public:
  // validity: maximum entry age in minutes; 0 turns reading, writing and
  // removing off.
  explicit CCache(uint32_t validity = 0);
  virtual ~CCache();
  CCache(const CCache&) = delete;
  CCache& operator=(const CCache&) = delete;

  // Empties (or creates) the card's cache file.
  virtual void Clear(const CBuffer& card);
  // Empties the file when the card's counter differs from the stored one and
  // stores the new one; true when it did (what was read through the cache
  // before is then stale).
  virtual bool CheckUpdateCount(const CBuffer& card, uint8_t count);
  // CKR_OK on a hit; any other result is a miss.
  virtual CK_RV Read(const CBuffer& card, const CardPath& path, DataBlob& data, uint32_t tlvCount);
  virtual CK_RV Write(const CBuffer& card, const CardPath& path, const DataBlob& data);
  virtual CK_RV Remove(const CBuffer& card, const CardPath& path);
  virtual CK_RV GetFileName(const CBuffer& card, char* buffer, size_t size);

  uint32_t validity() const { return validity_; }

  // Nested; the outermost EndBatch writes what changed.
  void BeginBatch();
  void EndBatch();

 protected:
  uint32_t validity_;

 private:
  struct CardFile;
  // Every operation is a batch of at least its own.
  class CBatch {
   public:
    explicit CBatch(CCache& cache) : cache_(cache) { cache_.BeginBatch(); }
    ~CBatch() { cache_.EndBatch(); }
    CBatch(const CBatch&) = delete;
    CBatch& operator=(const CBatch&) = delete;

   private:
    CCache& cache_;
  };
  // The card's file as read at its first use in this batch.
  CardFile& Use(const CBuffer& card);

  uint32_t depth_ = 0;
  std::vector<std::unique_ptr<CardFile>> files_;
};

// Two upper-case hex characters per byte, no terminator.
void CacheBytesToHex(const uint8_t* bytes, size_t count, char* text);
// Decodes text (length characters) into bytes: *count is the capacity in
// and the bytes decoded out. With tlvCount 1 the decoding stops after the
// first TLV. false when a character in the decoded range is not a hex digit.
bool CacheHexToBytes(const char* text, size_t length, uint8_t* bytes, size_t* count, uint32_t tlvCount);
// The card identity as it goes into the file name and the section name:
// bytes outside [0-9A-Za-z] become '%' and two hex digits.
std::string CacheIdentityText(const CBuffer& card);
