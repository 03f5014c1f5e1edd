/*
 * Serves the slots of one reader from the card in it: finds out which card and profile it is,
 * keeps PINs and login state for each slot, and runs PIN and key operations through the profile. A
 * card operation opens a Use, calls EnsureCard, and only then touches card_ and profile_, which
 * are null whenever no card is known. ForgetCard is the single way back to that state, and it can
 * happen in the middle of a call when the card leaves. The PIN records have a mutex of their own,
 * while presence is atomic and can be read without a lock.
 */
#include "p11/card/token/handler_sc.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "common/base/config.h"
#include "common/base/trace.h"
#include "p11/card/card.h"
#include "p11/card/card_settings.h"
#include "p11/card/profile.h"
#include "p11/object.h"
#include "p11/token.h"

namespace {

// Overwrites the whole capacity and not just the current length, so the tail of an earlier, longer
// PIN goes too. This has to come before Clear, which drops the length.
void WipeBuffer(CBuffer& buffer) {
  if (buffer.GetData() != nullptr) WipeBytes(buffer.GetData(), buffer.GetCapacity());
  buffer.Clear();
}

void RecordFrom(PinRecord* record, uint8_t bit, const CBuffer& pin) {
  record->Set(bit, pin.GetData(), pin.GetLength());
}

// The reader's three slots as ids of its first entry: index and PIN bit
// depend only on the place in the reader.
constexpr CK_SLOT_ID kReaderSlots[] = {1, 2, 3};

// How long a card that stopped answering is watched for leaving the
// reader: a PC/SC service polls its readers every 400 ms or so.
constexpr int kLeaveRounds = 30;
// Thirty rounds of 50 ms make 1.5 seconds, enough for three polls of the service.
constexpr auto kLeavePause = std::chrono::milliseconds(50);

// The factory is null unless a test sets one; Detect then uses CProfile::Identify.
std::atomic<CHandlerSC::ProfileFactory>& TestProfileFactory() {
  static std::atomic<CHandlerSC::ProfileFactory> factory{nullptr};
  return factory;
}

}  // namespace

void CHandlerSC::SetProfileFactoryForTest(ProfileFactory factory) { TestProfileFactory() = factory; }

CHandlerSC::CHandlerSC() : cache_(CardSettingsGet().cacheValidity) {}

CHandlerSC::~CHandlerSC() {
  Close();
  WipeAllPins();
}

CK_RV CHandlerSC::Open(const char* readerName) {
  std::unique_ptr<CReader> reader = CReader::Create(readerName);
  if (reader == nullptr) {
    Trace("HandlerSC - Failed to open reader");
    return CKR_DEVICE_ERROR;
  }
  return OpenReader(std::move(reader));
}

// Takes over the reader and starts with no card known; identification waits for CheckCard or
// EnsureCard.
CK_RV CHandlerSC::OpenReader(std::unique_ptr<CReader> reader) {
  if (reader == nullptr) return CKR_DEVICE_ERROR;
  CCriticalGuard guard(lock_);
  reader_ = std::move(reader);
  if (!reader_->Initialize()) {
    Trace("HandlerSC - Failed to initialize reader");
    return CKR_DEVICE_ERROR;
  }
  // The object table needs its handle range before ForgetCard works on it.
  CK_RV rv = objects_.Init(kFirstTokenObject, kLastTokenObject, kTokenObjectCapacity);
  if (rv != CKR_OK) return rv;
  ForgetCard();
  return CKR_OK;
}

CK_RV CHandlerSC::Close() {
  CCriticalGuard guard(lock_);
  // The card was built on the reader's pointer, so card and profile must go before the reader
  // does.
  ForgetCard();
  reader_.reset();
  return CKR_OK;
}

CK_RV CHandlerSC::Lock(bool keepConnection) {
  CK_RV rv = lock_.Lock();
  if (rv != CKR_OK) return rv;
  // One call, one rewrite of the card's cache file at most.
  cache_.BeginBatch();
  // Only the outermost of nested calls starts the reader's use, so keepConnection counts at depth
  // 0 alone. With two nested calls the depth goes 0, 1, 2, 1, 0 and the reader sees one BeginUse
  // and one EndUse.
  if (useDepth_++ == 0 && reader_ != nullptr) reader_->BeginUse(keepConnection);
  return CKR_OK;
}

// Undoes Lock in reverse. The lock is released last because useDepth_ and the batch are touched
// only while it is held.
CK_RV CHandlerSC::Unlock() {
  if (useDepth_ > 0 && --useDepth_ == 0 && reader_ != nullptr) reader_->EndUse();
  cache_.EndBatch();
  return lock_.Unlock();
}

void CHandlerSC::SetPresence(uint8_t value) {
  for (auto& p : presence_) p.store(value);
}

// The caller holds pinLock_. A login of 0 means that nobody is logged in on the slot.
void CHandlerSC::WipePins(size_t index) {
  SlotPinCache& cache = pins_[index];
  WipeBuffer(cache.user);
  WipeBuffer(cache.so);
  cache.login = 0;
}

void CHandlerSC::WipeAllPins() {
  std::lock_guard<std::mutex> guard(pinLock_);
  for (size_t i = 0; i < std::size(pins_); ++i) WipePins(i);
}

// After this card_ and profile_ are null, so code that may have come through here must test them
// again before use. The profile goes first because it holds a pointer to the card. Logins end as
// well, since PINs and login state belong to the card that was there.
void CHandlerSC::ForgetCard() {
  profile_.reset();
  card_.reset();
  publicLoaded_ = false;
  privateLoaded_ = 0;
  objects_.RemoveUnused();
  WipeAllPins();
  SetPresence(0);
  identificationPending_ = false;
  detectedAtrLength_ = 0;
}

bool CHandlerSC::CheckCard(CK_SLOT_ID slot, bool polling, bool deferIdentification) {
  const size_t index = SlotRecordIndex(slot);
  // Without polling the last known presence is the answer, and neither lock nor reader is touched.
  // A pending identification is the exception: it still has to be done.
  if (!polling && !identificationPending_) return presence_[index].load() != 0;
  Use use(*this);
  if (use.result() != CKR_OK) return false;
  bool present = false;
  if (reader_ != nullptr) {
    present = reader_->CheckCardPresent();
    bool previous = presence_[index].load() != 0;
    bool swapped = false;
    // A swap between two polls shows up only in the event count, as the reader reports a card
    // present both times.
    if (present && card_ != nullptr && CardChanged()) {
      // Another card within one poll: it goes out and comes in.
      Trace("HandlerSC - Card removed");
      ForgetCard();
      previous = false;
      swapped = true;
    }
    if (!present && previous) {
      Trace("HandlerSC - Card removed");
      ForgetCard();
    } else if (present && !previous && (slot % 3 == 1 || swapped)) {
      // Of the three slots of a reader only the first one, such as 1, 4 or 7, identifies an
      // inserted card, so one insertion is not worked through three times. A swap is handled by
      // whichever slot notices it, because ForgetCard has just cleared the state for its
      // neighbours.
      Trace("HandlerSC - Card inserted");
      if (deferIdentification) {
        // The next CheckCard for the reader's first slot does the identification, even when it is
        // not polling.
        identificationPending_ = true;
      } else {
        (void)Detect();
        identificationPending_ = false;
      }
    }
  }
  // With presence at zero, a card that was deferred or could not be identified looks newly
  // inserted to the next poll, which tries again.
  if (card_ == nullptr || profile_ == nullptr) SetPresence(0);
  // A slot whose PIN the card does not have counts as empty, even with the card in the reader. If
  // there is no profile, the answer says only that a card is in.
  if (present && profile_ != nullptr) present = profile_->HasPin(GetPinBit(slot));
  return present;
}

// Compares the reader's event count with the one noted at identification, or after the handler's
// own reset.
bool CHandlerSC::CardChanged() { return reader_ != nullptr && reader_->cardEvents() != detectedEvents_; }

// Tells a command that failed on its own from one cut off by removal of the card. The caller notes
// lostAnswers() before the operation; if the count has not moved, rv passes through at once.
// Otherwise the reader is watched, and a card that leaves turns the result into
// CKR_TOKEN_NOT_PRESENT. In that case ForgetCard has run, so callers must not use card_ or
// profile_ without a new test.
CK_RV CHandlerSC::SettleLostAnswers(uint32_t lostBefore, CK_RV rv) {
  if (reader_ == nullptr || reader_->lostAnswers() == lostBefore) return rv;
  for (int round = 0; round < kLeaveRounds; ++round) {
    if (!reader_->CheckCardPresent() || CardChanged()) {
      Trace("HandlerSC - Card removed during the call");
      ForgetCard();
      return CKR_TOKEN_NOT_PRESENT;
    }
    std::this_thread::sleep_for(kLeavePause);
  }
  return rv;
}

CK_RV CHandlerSC::Detect() {
  if (reader_ == nullptr) return CKR_GENERAL_ERROR;
  CK_RV rv = CKR_OK;
  if (!reader_->CheckCardPresent()) {
    Trace("HandlerSC - Token not present");
    ForgetCard();
    rv = CKR_TOKEN_NOT_PRESENT;
  } else {
    ForgetCard();
    // Noted before identification starts, so a card exchanged while it runs is seen as changed
    // afterwards.
    detectedEvents_ = reader_->cardEvents();
    card_ = CCard::Identify(reader_.get());
    ++identifications_;
    if (card_ == nullptr) {
      Trace("HandlerSC - Failed to identify card");
      rv = CKR_TOKEN_NOT_PRESENT;
    } else {
      size_t length = sizeof detectedAtr_;
      // If the ATR cannot be read its length stays 0, and the next EnsureCard finds a mismatch and
      // identifies the card again.
      if (reader_->ConnectAndOpenCard(detectedAtr_, &length) == CKR_OK) {
        detectedAtrLength_ = std::min(length, sizeof detectedAtr_);
      }
      const ProfileFactory factory = TestProfileFactory().load();
      profile_ =
          factory != nullptr ? factory(card_.get(), &cache_) : CProfile::Identify(card_.get(), &cache_);
      if (profile_ == nullptr) {
        Trace("HandlerSC - Failed to identify profile");
      } else if (profile_->Initialize() != CKR_OK) {
        Trace("HandlerSC - Failed to initialize profile");
        // A profile that fails to initialize is treated like none at all, and the base class below
        // takes its place.
        profile_.reset();
      }
      if (profile_ == nullptr) {
        Trace("HandlerSC - No matchning profile found, using base class");
        profile_.reset(new (std::nothrow) CProfile(card_.get(), &cache_));
        if (profile_ == nullptr) rv = CKR_HOST_MEMORY;
      }
    }
  }
  if (card_ != nullptr && profile_ != nullptr) {
    Trace("HandlerSC - New card detected");
    // Each slot stands for one PIN, so a card with only the first slot's PIN fills that slot and
    // leaves the other two empty.
    for (CK_SLOT_ID s : kReaderSlots) presence_[SlotRecordIndex(s)] = profile_->HasPin(SlotPinBit(s)) ? 1 : 0;
  } else {
    SetPresence(0);
  }
  return rv;
}

// The card a cached PIN goes to must be the one identified: the reader's
// card events and the ATR are compared first, inside the transaction that
// the operation's commands then use.
CK_RV CHandlerSC::EnsureCard() {
  bool again = card_ == nullptr || profile_ == nullptr;
  if (!again && reader_ != nullptr) {
    if (!reader_->CheckCardPresent() || CardChanged()) {
      again = true;
    } else {
      // Read into a separate buffer, so detectedAtr_ is still there to compare with. The length is
      // compared first, which keeps memcmp within both arrays.
      uint8_t atr[sizeof detectedAtr_];
      size_t length = sizeof atr;
      CK_RV rv = reader_->ConnectAndOpenCard(atr, &length);
      again = rv != CKR_OK || length != detectedAtrLength_ || std::memcmp(atr, detectedAtr_, length) != 0;
    }
    if (again) Trace("HandlerSC - Card removed");
  }
  if (!again) return CKR_OK;
  // Detect begins with ForgetCard, so a changed card also costs the slot its cached PINs, login
  // and objects. No PIN meant for the old card is left to be sent to the new one, and the user has
  // to log in again.
  CK_RV rv = Detect();
  if (rv == CKR_OK && (card_ == nullptr || profile_ == nullptr)) rv = CKR_TOKEN_NOT_PRESENT;
  if (rv != CKR_OK) Trace("HandlerSC - Detect failed");
  return rv;
}

CK_RV CHandlerSC::GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  // The lock alone is enough: no Use is opened and the card is not touched. The presence flag is
  // what the last detection found.
  CCriticalGuard guard(lock_);
  std::memset(info, 0, sizeof *info);
  if (reader_ != nullptr) {
    reader_->GetName(info->slotDescription, sizeof info->slotDescription);
    reader_->GetType(info->manufacturerID, sizeof info->manufacturerID);
    info->hardwareVersion.major = reader_->versionMajor();
    info->hardwareVersion.minor = reader_->versionMinor();
  } else {
    // PKCS #11 text fields are filled with blanks and have no terminating zero.
    std::memset(info->slotDescription, ' ', sizeof info->slotDescription);
    std::memset(info->manufacturerID, ' ', sizeof info->manufacturerID);
  }
  info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
  if (presence_[SlotRecordIndex(slot)].load() == 1) info->flags |= CKF_TOKEN_PRESENT;
  return CKR_OK;
}

CK_RV CHandlerSC::GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  Use use(*this);
  if (use.result() != CKR_OK) return use.result();
  CK_RV rv = EnsureCard();
  if (rv != CKR_OK) return rv;
  const uint8_t bit = GetPinBit(slot);
  PinInfo pin;
  // The card may be in the reader and still lack this slot's PIN; for the slot that is the same as
  // no token.
  if (!profile_->HasPin(bit)) {
    Trace("HandlerSC - Failed to get pin info");
    return CKR_TOKEN_NOT_PRESENT;
  }
  rv = profile_->GetPinInfo(bit, &pin);
  if (rv != CKR_OK) {
    Trace("HandlerSC - Failed to get pin info");
    return rv;
  }
  // The text fields start at zero, and the calls that fill them have their results dropped, so a
  // field that cannot be read does not fail the call.
  std::memset(info, 0, sizeof *info);
  (void)profile_->GetSerialNumber(info->serialNumber, sizeof info->serialNumber);
  (void)profile_->GetTokenLabel(bit, info->label, sizeof info->label);
  (void)profile_->GetManufacturerId(info->manufacturerID, sizeof info->manufacturerID);
  (void)card_->GetModel(info->model, sizeof info->model);
  // A maximum length of 0 means there is no PIN to present, so no login is asked for. The shifts
  // carry the profile's PIN flags over into info->flags, the transport flag by 8 bits and the
  // three others by 4, so the kPinFlag values cannot be changed without changing what applications
  // see.
  if (pin.maxLength != 0) {
    const CK_FLAGS f = pin.flags;
    info->flags = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | ((f & kPinFlagTransport) << 8) |
                  ((f & (kPinFlagCountLow | kPinFlagFinalTry | kPinFlagLocked)) << 4);
  }
  // A card with an application layout is personalised; clients use no
  // token that says it is not initialised.
  if (profile_->GetType() != kProfileTypeBase) info->flags |= CKF_TOKEN_INITIALIZED;
  if (reader_->hasPinPad()) info->flags |= CKF_PROTECTED_AUTHENTICATION_PATH;
  info->ulMaxPinLen = pin.maxLength;
  info->ulMinPinLen = pin.minLength;
  info->ulMaxSessionCount = 256;
  info->ulMaxRwSessionCount = 256;
  info->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  (void)card_->GetVersion(&info->hardwareVersion.major, &info->hardwareVersion.minor);
  (void)profile_->GetVersion(&info->firmwareVersion.major, &info->firmwareVersion.minor);
  return CKR_OK;
}

CK_RV CHandlerSC::GetMechanismList(CK_MECHANISM_TYPE* list, CK_ULONG* count) {
  Use use(*this);
  if (use.result() != CKR_OK) return use.result();
  CK_RV rv = EnsureCard();
  if (rv != CKR_OK) return rv;
  return profile_->GetMechanismList(list, count);
}

CK_RV CHandlerSC::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  Use use(*this);
  if (use.result() != CKR_OK) return use.result();
  CK_RV rv = EnsureCard();
  if (rv != CKR_OK) return rv;
  return profile_->GetMechanismInfo(type, info);
}

// login holds the bit of the PIN that was verified, not a plain yes or no, so one byte answers for
// both kinds of user. A user type not listed here is never logged in.
bool CHandlerSC::IsLoggedIn(CK_SLOT_ID slot, CK_USER_TYPE user) {
  std::lock_guard<std::mutex> guard(pinLock_);
  const uint8_t r = pins_[SlotRecordIndex(slot)].login;
  if (user == kAnyUser) return r != 0;
  if (user == CKU_SO) return r == kPinBitSo;
  if (user == CKU_USER)
    return r == kPinBitUser1 || r == kPinBitUser2 || r == kPinBitUser3 || r == kPinBitUser4;
  return false;
}

// While the SO is logged in, the slot acts with the SO bit instead of its own user bit. Both this
// and IsLoggedIn take pinLock_, which is not recursive, so neither may be called with it held.
uint8_t CHandlerSC::GetPinBit(CK_SLOT_ID slot) {
  std::lock_guard<std::mutex> guard(pinLock_);
  return pins_[SlotRecordIndex(slot)].login == kPinBitSo ? kPinBitSo : SlotPinBit(slot);
}

void CHandlerSC::CachePin(CK_SLOT_ID slot, bool so, const CBuffer& pin) {
  std::lock_guard<std::mutex> guard(pinLock_);
  CBuffer& target = so ? pins_[SlotRecordIndex(slot)].so : pins_[SlotRecordIndex(slot)].user;
  WipeBuffer(target);
  (void)target.Set(pin.GetData(), std::min<size_t>(pin.GetLength(), kPinMaxLength));
}

void CHandlerSC::GetCachedPin(CK_SLOT_ID slot, PinRecord* pin) {
  if (pin == nullptr) return;
  // The record is wiped first and stays empty when nothing is cached. An SO PIN goes before a user
  // PIN if both are there.
  pin->Wipe();
  std::lock_guard<std::mutex> guard(pinLock_);
  const SlotPinCache& cache = pins_[SlotRecordIndex(slot)];
  if (cache.so.GetLength() > 0) {
    RecordFrom(pin, kPinBitSo, cache.so);
  } else if (cache.user.GetLength() > 0) {
    RecordFrom(pin, SlotPinBit(slot), cache.user);
  }
}

CK_RV CHandlerSC::Login(CK_SLOT_ID slot, CK_USER_TYPE user, const CBuffer& pin) {
  Use use(*this);
  if (use.result() != CKR_OK) return use.result();
  CK_RV rv = EnsureCard();
  if (rv != CKR_OK) return rv;
  // This checks a PIN for one operation only, so the slot's login and cached PINs stay as they
  // are.
  if (user == CKU_CONTEXT_SPECIFIC) return VerifyOperationPin(slot, pin);
  PinRecord none;
  // Objects are loaded with an empty PIN first, and again with the real one once it has been
  // verified.
  if ((rv = LoadObjects(none)) != CKR_OK) return rv;
  const bool so = user != CKU_USER;
  const uint8_t bit = so ? kPinBitSo : SlotPinBit(slot);
  // Cached before the card has seen it; if the check fails, ForgetPins takes it out again.
  CachePin(slot, so, pin);
  PinRecord record;
  RecordFrom(&record, bit, pin);
  const uint32_t lost = reader_ != nullptr ? reader_->lostAnswers() : 0;
  rv = SettleLostAnswers(lost, profile_->VerifyPin(record, true));
  if (rv != CKR_OK) {
    // A failed login also ends an earlier one on this slot, because both PINs and the login byte
    // are wiped.
    ForgetPins(slot);
    return rv;
  }
  Trace("HandlerSC - Slot %d logged in", static_cast<int>(slot));
  {
    std::lock_guard<std::mutex> guard(pinLock_);
    // Set only after the card accepted the PIN, and before the second load of the objects.
    pins_[SlotRecordIndex(slot)].login = bit;
  }
  // The record was formatted for the card; the objects get the PIN as given.
  PinRecord fresh;
  RecordFrom(&fresh, bit, pin);
  return LoadObjects(fresh);
}

// The card checks the PIN at once, and the status it leaves ends at once
// too: only the operation that waits for it, which presents it again,
// reaches the key with it.
CK_RV CHandlerSC::VerifyOperationPin(CK_SLOT_ID slot, const CBuffer& pin) {
  // On a PIN pad the PIN is typed once, when the operation presents it.
  if (pin.GetLength() == 0 && reader_ != nullptr && reader_->hasPinPad()) return CKR_OK;
  PinRecord record;
  RecordFrom(&record, GetPinBit(slot), pin);
  const uint32_t lost = reader_ != nullptr ? reader_->lostAnswers() : 0;
  const CK_RV rv = SettleLostAnswers(lost, profile_->VerifyPin(record, true));
  // A rejected PIN opened nothing, so there is nothing to end.
  if (rv == CKR_OK) EndSecurityStatus();
  return rv;
}

void CHandlerSC::ForgetPins(CK_SLOT_ID slot) {
  {
    std::lock_guard<std::mutex> guard(pinLock_);
    WipePins(SlotRecordIndex(slot));
  }
  Trace("HandlerSC - Slot %d logged out", static_cast<int>(slot));
}

CK_RV CHandlerSC::Logout(CK_SLOT_ID slot) {
  Use use(*this);
  // The PINs go even if the Use failed, and the caller gets CKR_OK in either case.
  ForgetPins(slot);
  if (use.result() == CKR_OK) EndSecurityStatus();
  return CKR_OK;
}

// A card that stays in its reader keeps what a VERIFY opened until it is
// reset or told to forget it, for any program that reaches it.
void CHandlerSC::EndSecurityStatus() {
  // A card that is gone or was exchanged no longer holds the status this call would end; CheckCard
  // or EnsureCard deals with the change.
  if (card_ == nullptr || reader_ == nullptr || !reader_->CheckCardPresent() || CardChanged()) return;
  if (card_->LogoutAll() == CKR_OK) {
    Trace("HandlerSC - Card logged out");
    return;
  }
  // The reset is the fallback for a card that does not carry out LogoutAll.
  if (reader_->ConnectAndResetCard() != CKR_OK) {
    Trace("HandlerSC - Failed to reset card");
    return;
  }
  Trace("HandlerSC - Card reset");
  // The reset is the handler's own: the card is still the one identified,
  // with what it answers now.
  (void)reader_->CheckCardPresent();
  // Without the new count CardChanged would take the reset for a swap, and the next EnsureCard
  // would throw away the PINs and identify the card again.
  detectedEvents_ = reader_->cardEvents();
  uint8_t atr[sizeof detectedAtr_];
  size_t length = sizeof atr;
  // The answer to the reset may differ from the first one, so the stored ATR is renewed. If it
  // cannot be read, the old one stays.
  if (reader_->ConnectAndOpenCard(atr, &length) == CKR_OK) {
    detectedAtrLength_ = std::min(length, sizeof detectedAtr_);
    std::memcpy(detectedAtr_, atr, detectedAtrLength_);
  }
}

// A PIN change becomes the cached user PIN, as the application gave it, and
// only where a user PIN is cached already.
void CHandlerSC::ReplaceUserPin(CK_SLOT_ID slot, const CBuffer& pin) {
  std::lock_guard<std::mutex> guard(pinLock_);
  CBuffer& user = pins_[SlotRecordIndex(slot)].user;
  if (user.GetLength() == 0) return;
  WipeBuffer(user);
  (void)user.Set(pin.GetData(), std::min<size_t>(pin.GetLength(), kPinMaxLength));
}

CK_RV CHandlerSC::SetPin(CK_SLOT_ID slot, const CBuffer& oldPin, const CBuffer& newPin) {
  Use use(*this);
  if (use.result() != CKR_OK) return use.result();
  CK_RV rv = EnsureCard();
  if (rv != CKR_OK) return rv;
  const uint8_t bit = GetPinBit(slot);
  // A slot logged in as SO has the SO bit at this point and is turned away as well.
  if (bit != kPinBitUser1 && bit != kPinBitUser2) {
    Trace("HandlerSC - Only user pin may be changed");
    return CKR_FUNCTION_FAILED;
  }
  PinRecord oldRecord;
  PinRecord newRecord;
  RecordFrom(&oldRecord, bit, oldPin);
  RecordFrom(&newRecord, bit, newPin);
  rv = profile_->ChangePin(oldRecord, newRecord);
  // The cache takes newPin and not newRecord, which the profile may have reformatted for the card.
  if (rv == CKR_OK) ReplaceUserPin(slot, newPin);
  return rv;
}

CK_RV CHandlerSC::UnlockPin(CK_SLOT_ID slot, const CBuffer& puk, const CBuffer& newPin) {
  Use use(*this);
  if (use.result() != CKR_OK) return use.result();
  CK_RV rv = EnsureCard();
  if (rv != CKR_OK) return rv;
  const uint8_t bit = GetPinBit(slot);
  // Wider than the test in SetPin: one of the bits in kPinBitUsers is enough.
  if ((bit & kPinBitUsers) == 0) {
    Trace("HandlerSC - Only user pin may be unlocked");
    return CKR_FUNCTION_FAILED;
  }
  PinRecord newRecord;
  PinRecord pukRecord;
  RecordFrom(&newRecord, bit, newPin);
  RecordFrom(&pukRecord, kPinBitPuk, puk);
  rv = profile_->UnlockPin(pukRecord, newRecord);
  if (rv == CKR_OK) ReplaceUserPin(slot, newPin);
  return rv;
}

CK_RV CHandlerSC::InitToken(const CBuffer& soPin, const CBuffer& label) {
  Use use(*this);
  if (use.result() != CKR_OK) return use.result();
  CK_RV rv = EnsureCard();
  if (rv != CKR_OK) return rv;
  PinRecord record;
  RecordFrom(&record, kPinBitSo, soPin);
  CBuffer section;
  if (section.Reserve(label.GetLength() + 64) != CKR_OK ||
      section.SetLength(label.GetLength() + 64) != CKR_OK) {
    return CKR_HOST_MEMORY;
  }
  if (label.GetLength() > 0) std::memcpy(section.GetData(), label.GetData(), label.GetLength());
  DataBlob name{static_cast<uint32_t>(section.GetLength()), section.GetData()};
  rv = profile_->Personalize(record, name);
  // Whatever the result, the card's content may have changed, so it is forgotten and identified
  // afresh. The pointers are tested again afterwards, because Detect may find no card.
  ForgetCard();
  (void)Detect();
  if (rv == CKR_OK && card_ != nullptr && profile_ != nullptr) {
    PinRecord again;
    // VerifyPin shows that a record may come back formatted for the card, so it is filled anew
    // before each call that presents it.
    RecordFrom(&again, kPinBitSo, soPin);
    char serial[32];
    size_t length = sizeof serial;
    if (card_->GetSerialNumber(serial, &length) == CKR_OK) {
      (void)profile_->SetSerialNumber(serial, std::min(length, sizeof serial), again);
    }
    // Room for the 32 characters of a PKCS #11 token label and a terminating zero. A missing label
    // or a failed write does not change the result of the call.
    char text[33] = {};
    const char* sectionName = reinterpret_cast<const char*>(section.GetData());
    if (ConfigGetString(sectionName, "Label", text, sizeof text) == kConfigOk && text[0] != '\0') {
      RecordFrom(&again, kPinBitSo, soPin);
      (void)profile_->SetTokenLabel(text, std::strlen(text), again);
    }
  }
  return rv;
}

CK_RV CHandlerSC::ResetToken(CK_SLOT_ID slot, const CBuffer& pin) {
  Use use(*this);
  if (use.result() != CKR_OK) return use.result();
  CK_RV rv = EnsureCard();
  if (rv != CKR_OK) return rv;
  PinRecord record;
  RecordFrom(&record, GetPinBit(slot), pin);
  rv = profile_->Reset(record);
  // Objects are dropped even after a failed reset and have to be loaded again; cached PINs and the
  // login stay.
  publicLoaded_ = false;
  privateLoaded_ = 0;
  objects_.RemoveUnused();
  return rv;
}

namespace {

// The driver's output: k bytes for Sign, at least k for Decrypt.
CK_RV PrepareOutput(CBuffer& out, size_t k, bool exact, DataBlob* blob) {
  size_t room = std::max(out.GetCapacity(), out.GetLength());
  // With a 256-byte modulus and a buffer of 512, Sign is given 256 bytes and Decrypt 512. If the
  // modulus length is 0, both get the room the buffer already has, and with no room at all the
  // null test below refuses the call.
  size_t count = exact && k > 0 ? k : std::max(room, k);
  if (out.GetCapacity() < count && out.SetCapacity(count) != CKR_OK) return CKR_HOST_MEMORY;
  if (out.GetData() == nullptr) return CKR_BUFFER_TOO_SMALL;
  blob->data = out.GetData();
  blob->count = static_cast<uint32_t>(count);
  return CKR_OK;
}

}  // namespace

bool CHandlerSC::MayUse(CK_SLOT_ID slot, const CObject& object) {
  return object.MayRead(GetPinBit(slot), IsLoggedIn(slot, kAnyUser));
}

CK_RV CHandlerSC::ReadKey(CK_SLOT_ID slot, CK_OBJECT_HANDLE handle, CardKey* key) {
  void* element = nullptr;
  // Get is paired with the Release at the end, so the code between them sets rv and does not
  // return early.
  if (!objects_.Get(handle, &element)) {
    Trace("HandlerSC - Object handle invalid");
    return CKR_KEY_HANDLE_INVALID;
  }
  const auto* object = static_cast<const CObject*>(element);
  CK_RV rv = CKR_OK;
  if (!MayUse(slot, *object)) {
    // Without a login the caller learns that one is needed; with one, a key of another PIN looks
    // like a bad handle.
    rv = IsLoggedIn(slot, kAnyUser) ? CKR_KEY_HANDLE_INVALID : CKR_USER_NOT_LOGGED_IN;
    Trace(rv == CKR_USER_NOT_LOGGED_IN ? "HandlerSC - User not logged in"
                                       : "HandlerSC - Access of object not allowed");
  } else {
    const void* value = nullptr;
    CK_ULONG length = 0;
    if (object->GetValueRef(CKA_X_CARD_REF, &value, &length) == CKR_OK && length != kAttrUnavailable) {
      (void)key->reference.Set(value, length);
    }
    (void)object->GetULong(CKA_X_CARD_INDEX, &key->index);
    (void)object->GetULong(CKA_X_ACCESS, &key->access);
    CK_ULONG modulus = object->GetValueLength(CKA_MODULUS);
    CK_ULONG bits = 0;
    // A key object without its modulus may still give the size in bits, rounded up to bytes: 1024
    // gives 128, and 2047 gives 256.
    if ((modulus == 0 || modulus == kAttrUnavailable) &&
        object->GetULong(CKA_MODULUS_BITS, &bits) == CKR_OK) {
      modulus = (bits + 7) / 8;
    }
    if (modulus != kAttrUnavailable) key->modulusLength = modulus;
  }
  objects_.Release(handle);
  return rv;
}

CK_RV CHandlerSC::KeyOperation(bool sign, CK_SLOT_ID slot, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key,
                               const CBuffer& in, CBuffer& out, const CBuffer* operationPin) {
  Use use(*this);
  if (use.result() != CKR_OK) return use.result();
  CK_RV rv = EnsureCard();
  if (rv != CKR_OK) return rv;
  CardKey cardKey;
  if ((rv = ReadKey(slot, key, &cardKey)) != CKR_OK) return rv;
  // A key with this flag wants its PIN for each use. The PIN given for the operation is taken if
  // there is one, else the cached one; for other keys operationPin is ignored.
  const bool eachUse = (cardKey.access & kAccessLogoutAfterSign) != 0;
  PinRecord record;
  if (eachUse && operationPin != nullptr) {
    RecordFrom(&record, GetPinBit(slot), *operationPin);
  } else {
    GetCachedPin(slot, &record);
  }
  CardPath path(cardKey.reference.GetData(), cardKey.reference.GetLength(),
                static_cast<uint32_t>(cardKey.index));
  DataBlob input{static_cast<uint32_t>(in.GetLength()), in.GetData()};
  DataBlob output;
  rv = PrepareOutput(out, cardKey.modulusLength, sign, &output);
  if (rv != CKR_OK) return rv;
  // The profile may write its own count into output, so the room is kept here and limits the final
  // length.
  const uint32_t capacity = output.count;
  const uint32_t lost = reader_->lostAnswers();
  card_->SetKeyUsage(static_cast<uint32_t>(cardKey.access & kAccessUsageMask));
  rv = sign ? profile_->Sign(mechanism, path, record, input, output)
            : profile_->Decrypt(mechanism, path, record, input, output);
  // The usage is cleared so that it does not stick to the next command. This must come before
  // SettleLostAnswers, which may destroy the card object.
  card_->SetKeyUsage(0);
  rv = SettleLostAnswers(lost, rv);
  // One PIN, one use: the login's PIN goes with the use it served, and the
  // card forgets whichever PIN it was shown.
  if (eachUse && card_ != nullptr) {
    // After a failure the cached PIN stays, so the application can try again without a new login.
    // The card's own status is ended in both cases.
    if (operationPin == nullptr && rv == CKR_OK) ForgetPins(slot);
    EndSecurityStatus();
  }
  if (rv != CKR_OK) return rv;
  return out.SetLength(std::min(output.count, capacity));
}

CK_RV CHandlerSC::Sign(CK_SLOT_ID slot, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key, const CBuffer& in,
                       CBuffer& out, const CBuffer* operationPin) {
  return KeyOperation(true, slot, mechanism, key, in, out, operationPin);
}

CK_RV CHandlerSC::Decrypt(CK_SLOT_ID slot, CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key,
                          const CBuffer& in, CBuffer& out, const CBuffer* operationPin) {
  return KeyOperation(false, slot, mechanism, key, in, out, operationPin);
}

CK_RV CHandlerSC::SeedRandom(CK_SLOT_ID, const CBuffer& seed) {
  Use use(*this);
  if (use.result() != CKR_OK) return use.result();
  CK_RV rv = EnsureCard();
  if (rv != CKR_OK) return rv;
  DataBlob blob{static_cast<uint32_t>(seed.GetLength()), seed.GetData()};
  return card_->SeedRandom(blob);
}

CK_RV CHandlerSC::GenerateRandom(CK_SLOT_ID, CBuffer& out) {
  Use use(*this);
  if (use.result() != CKR_OK) return use.result();
  CK_RV rv = EnsureCard();
  if (rv != CKR_OK) return rv;
  // An empty buffer asks for nothing, but the call has already made sure that a card is there.
  if (out.GetData() == nullptr || out.GetCapacity() == 0) return CKR_OK;
  // The request is for the buffer's whole capacity, not its current length; the length is then set
  // to what the card delivered.
  DataBlob blob{static_cast<uint32_t>(out.GetCapacity()), out.GetData()};
  rv = card_->GenerateRandom(blob);
  if (rv != CKR_OK) return rv;
  return out.SetLength(std::min<size_t>(blob.count, out.GetCapacity()));
}

bool CHandlerSC::TestAndClearChanged(CK_SLOT_ID slot) {
  const uint8_t bit = GetPinBit(slot);
  // Test and clear are one atomic step, so a change marked at the same moment is not lost. Only
  // this slot's bit goes: if changed_ were 7 and the bit 1, the result is true and 6 is left for
  // the others.
  const uint8_t before = changed_.fetch_and(static_cast<uint8_t>(~bit));
  return (before & bit) != 0;
}

void CHandlerSC::MarkChanged(PinRecord& pin) {
  // Marks the change for the user PIN bits together, so each slot can find out about it on its own
  // through TestAndClearChanged.
  changed_ = kPinBitUsers;
  CCriticalGuard guard(lock_);
  if (profile_ != nullptr) profile_->IncrementUpdateCount(pin);
}

// Reports the last detection without asking the reader or taking the lock.
uint8_t CHandlerSC::GetSlotState(CK_SLOT_ID slot) const { return presence_[SlotRecordIndex(slot)].load(); }
