// The card handler of one reader, shared by the reader's three slots (one
// per card PIN): it owns the reader, the driver and the profile of the card
// in it, the card file cache, the card objects, the per-slot PIN cache and
// the per-slot presence states. Every token operation of a smart-card slot
// arrives here with its slot id; one handler call is one card transaction.
//
// Threads: the application's (through the tokens) and the supervisor's
// polling thread. Card operations hold the handler's recursive lock, Logout
// too (it tells the card to forget its PINs). The presence states, the
// changed mask and the pending identification are atomics, and the PIN
// cache has a small lock of its own beneath every other, so IsLoggedIn,
// TestAndClearChanged, MarkChanged and the presence accessors never race
// with the polling thread's removal cleanup.
//
// A card is checked before a cached PIN goes to it: when the reader's card
// events or the card's answer to reset differ from what identification saw,
// the card is treated as removed and inserted again (PINs wiped, objects
// dropped, identified anew).
//
// Output sizes for the card: Sign hands the driver an output capacity equal
// to the key's modulus length k (the output buffer grows to k when it is
// smaller); Decrypt hands at least k. The output's length is then the
// count the driver returned.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/base/critical.h"
#include "common/pkcs11/pkcs11_api.h"
#include "p11/buffer.h"
#include "p11/card/cache.h"
#include "p11/card/card_types.h"
#include "p11/card/reader.h"
#include "p11/handlestore.h"

class CAttributes;
class CObject;
class CRsaKeyContexts;
class CCard;
class CProfile;

class CHandlerSC {
 public:
  CHandlerSC();
  ~CHandlerSC();
  CHandlerSC(const CHandlerSC&) = delete;
  CHandlerSC& operator=(const CHandlerSC&) = delete;

  CK_RV Open(const char* readerName);
  // The same with a reader made by the caller (tests: a scripted reader).
  CK_RV OpenReader(std::unique_ptr<CReader> reader);
  CK_RV Close();
  // Recursive; the outermost Lock starts the reader use, the outermost
  // Unlock ends it (one card transaction).
  CK_RV Lock(bool keepConnection);
  CK_RV Unlock();

  // Whether the slot shows a token; polling or a pending identification
  // asks the reader, otherwise the stored state answers.
  bool CheckCard(CK_SLOT_ID slot, bool polling, bool deferIdentification);
  CK_RV Detect();
  CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info);
  CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info);
  CK_RV GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count);
  CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info);

  bool IsLoggedIn(CK_SLOT_ID slot, CK_USER_TYPE user);
  // CKU_CONTEXT_SPECIFIC checks the PIN for one operation on the card and
  // changes neither the login nor the cached PINs.
  CK_RV Login(CK_SLOT_ID slot, CK_USER_TYPE user, const CBuffer& pin);
  // Forgets the slot's PINs and ends what they left on the card (its
  // security status); the reader's other slots present theirs again at
  // their next operation. Under the lock, as every card call.
  CK_RV Logout(CK_SLOT_ID slot);
  CK_RV SetPin(CK_SLOT_ID slot, const CBuffer& oldPin, const CBuffer& newPin);
  CK_RV UnlockPin(CK_SLOT_ID slot, const CBuffer& puk, const CBuffer& newPin);
  CK_RV InitToken(const CBuffer& soPin, const CBuffer& label);
  CK_RV ResetToken(CK_SLOT_ID slot, const CBuffer& pin);
  // A card key works only while the slot may use it (its PIN bits, and the
  // login for a private key), as the attribute path decides. A key that logs
  // its PIN out after each use takes the operation's own PIN (a
  // context-specific login) when one is given, else the login's, which the
  // use then logs out; either way the card's security status ends with it.
  CK_RV Sign(CK_SLOT_ID slot, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key, const CBuffer& in,
             CBuffer& out, const CBuffer* operationPin = nullptr);
  CK_RV Decrypt(CK_SLOT_ID slot, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key, const CBuffer& in,
                CBuffer& out, const CBuffer* operationPin = nullptr);
  CK_RV SeedRandom(CK_SLOT_ID slot, const CBuffer& seed);
  // Fills the buffer's capacity.
  CK_RV GenerateRandom(CK_SLOT_ID slot, CBuffer& out);

  bool TestAndClearChanged(CK_SLOT_ID slot);
  void MarkChanged(PinRecord& pin);
  // 1, 2 or 4 by the slot's place in the reader; 0x80 while it is logged in
  // as security officer.
  uint8_t GetPinBit(CK_SLOT_ID slot);
  uint8_t GetSlotState(CK_SLOT_ID slot) const;
  // Grows with every identification, so the tokens can tell another card.
  uint32_t identifications() const { return identifications_.load(); }

  // Card objects (handles 0x10001 to 0x10081), each call inside Lock.
  CK_RV CreateObject(CK_SLOT_ID slot, const CAttributes& attributes, CK_OBJECT_HANDLE* handle);
  CK_RV DestroyObject(CK_SLOT_ID slot, CK_OBJECT_HANDLE handle);
  CK_RV GetAttributeValue(CK_SLOT_ID slot, CK_OBJECT_HANDLE handle, CAttributes& attributes, bool internal);
  // The Montgomery contexts of an RSA key object (CObject::RsaContexts).
  CK_RV GetRsaContexts(CK_OBJECT_HANDLE handle, std::shared_ptr<const CRsaKeyContexts>* contexts);
  CK_RV SetAttributeValue(CK_SLOT_ID slot, CK_OBJECT_HANDLE handle, const CAttributes& attributes);
  CK_RV FindObjects(CK_SLOT_ID slot, const CAttributes& search, CK_OBJECT_HANDLE* handles, CK_ULONG* count);
  CK_RV GenerateKeyPair(CK_SLOT_ID slot, CK_MECHANISM_TYPE mechanism, const CAttributes& publicAttributes,
                        const CAttributes& privateAttributes, CK_OBJECT_HANDLE* publicKey,
                        CK_OBJECT_HANDLE* privateKey);
  // Loads what the record's PIN may see (public objects with any record).
  CK_RV LoadObjects(PinRecord& pin);
  CK_RV LoadPrivateKey(uint32_t type, const CardPath& entry, const DataBlob& id, const DataBlob& label,
                       uint32_t access, PinRecord& pin, CK_OBJECT_HANDLE* handle);
  CK_RV LoadPublicKey(uint32_t type, const CardPath& entry, const DataBlob& id, const DataBlob& label,
                      uint32_t access, PinRecord& pin, CK_OBJECT_HANDLE* handle);
  CK_RV LoadSecretKey(uint32_t type, const CardPath& entry, const DataBlob& id, const DataBlob& label,
                      uint32_t access, PinRecord& pin, CK_OBJECT_HANDLE* handle);
  CK_RV LoadCertificate(uint32_t type, const CardPath& entry, const DataBlob& id, const DataBlob& label,
                        uint32_t access, PinRecord& pin, CK_OBJECT_HANDLE* handle);
  CK_RV LoadDataObject(uint32_t type, const CardPath& entry, const DataBlob& label,
                       const DataBlob& application, const DataBlob& objectId, uint32_t access, PinRecord& pin,
                       CK_OBJECT_HANDLE* handle);

  // The slot's cached PIN as a record: the security officer's when cached,
  // else the user's with the slot's PIN bit, else PIN bit 0.
  void GetCachedPin(CK_SLOT_ID slot, PinRecord* pin);

  // Test seam: profiles from this factory instead of CProfile::Identify
  // (null restores it).
  using ProfileFactory = std::unique_ptr<CProfile> (*)(CCard* card, CCache* cache);
  static void SetProfileFactoryForTest(ProfileFactory factory);

  CReader* reader() const { return reader_.get(); }
  // Under the lock only.
  CCard* card() const { return card_.get(); }
  CProfile* profile() const { return profile_.get(); }
  CObjectStore& objects() { return objects_; }
  CCache& cache() { return cache_; }
  // The answer to reset of the identified card (empty while none).
  const uint8_t* atr() const { return detectedAtr_; }
  size_t atrLength() const { return detectedAtrLength_; }

 private:
  struct SlotPinCache {
    CBuffer user;
    CBuffer so;
    uint8_t login = 0;  // 0 logged out, else the PIN bit (0x80 officer)
  };
  // One handler call: the lock and, at the outermost level, the reader use.
  class Use {
   public:
    explicit Use(CHandlerSC& handler) : handler_(handler), rv_(handler.Lock(true)) {}
    ~Use() {
      if (rv_ == CKR_OK) handler_.Unlock();
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    CK_RV result() const { return rv_; }

   private:
    CHandlerSC& handler_;
    CK_RV rv_;
  };

  // Identifies the card when none is, and again when the reader holds
  // another card than the one identified. Under the lock.
  CK_RV EnsureCard();
  // EnsureCard (traced when it fails), then the slot's cached PIN.
  CK_RV PrepareCall(CK_SLOT_ID slot, PinRecord* pin);
  // Sign or Decrypt with a card key: the cached PIN, the key's card path and
  // the output sized by the modulus.
  CK_RV KeyOperation(bool sign, CK_SLOT_ID slot, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key,
                     const CBuffer& in, CBuffer& out, const CBuffer* operationPin);
  // Whether the slot may use or read the object now (its PIN bits; a
  // private one only while the slot is logged in).
  bool MayUse(CK_SLOT_ID slot, const CObject& object);
  // What the key operation needs of a card key the slot may use.
  struct CardKey {
    CBuffer reference;
    CK_ULONG index = 0;
    CK_ULONG access = 0;
    size_t modulusLength = 0;
  };
  CK_RV ReadKey(CK_SLOT_ID slot, CK_OBJECT_HANDLE handle, CardKey* key);
  // CKU_CONTEXT_SPECIFIC: the card checks the operation's PIN.
  CK_RV VerifyOperationPin(CK_SLOT_ID slot, const CBuffer& pin);
  // Ends the card's security status: the driver's logout where the card has
  // one, else a reset. Under the lock, the identified card in the reader.
  void EndSecurityStatus();
  // Forgets the slot's PINs (the card keeps its status).
  void ForgetPins(CK_SLOT_ID slot);
  bool CardChanged();
  // A call whose commands got no answer: the card may be leaving, which the
  // reader says within a poll or two. Gone, or another card: it is
  // forgotten and the call answers CKR_TOKEN_NOT_PRESENT; else rv.
  CK_RV SettleLostAnswers(uint32_t lostBefore, CK_RV rv);
  // Drops card, profile and objects and wipes every cached PIN.
  void ForgetCard();
  void WipePins(size_t index);
  void WipeAllPins();
  void CachePin(CK_SLOT_ID slot, bool so, const CBuffer& pin);
  void ReplaceUserPin(CK_SLOT_ID slot, const CBuffer& pin);
  void SetPresence(uint8_t value);

  std::unique_ptr<CReader> reader_;
  std::unique_ptr<CCard> card_;
  std::unique_ptr<CProfile> profile_;
  CCache cache_;
  CObjectStore objects_;
  CCritical lock_;
  uint32_t useDepth_ = 0;  // under lock_
  std::atomic<uint8_t> presence_[3] = {};
  std::atomic<uint8_t> changed_{0};
  std::atomic<bool> identificationPending_{false};
  std::atomic<uint32_t> identifications_{0};
  bool publicLoaded_ = false;
  uint8_t privateLoaded_ = 0;
  std::mutex pinLock_;
  SlotPinCache pins_[3];
  // What identification saw: the reader's card events and the ATR.
  uint32_t detectedEvents_ = 0;
  uint8_t detectedAtr_[64] = {};
  size_t detectedAtrLength_ = 0;
};
