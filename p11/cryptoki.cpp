#include "p11/cryptoki.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/base/config.h"
#include "common/base/trace.h"
#include "common/crypto/random.h"
#include "p11/card_layer.h"
#include "p11/frame.h"
#include "p11/token_vsc.h"
#include "p11/token_wpki.h"
#include "platform/clock.h"

CCryptoKi::CCryptoKi() {
  info_.cryptokiVersion = {2, 11};
  std::memset(info_.manufacturerID, ' ', sizeof(info_.manufacturerID));
  std::memset(info_.libraryDescription, ' ', sizeof(info_.libraryDescription));
  info_.libraryVersion = {4, 4};
}

CCryptoKi::~CCryptoKi() { (void)Finalize(); }

CCryptoKi& TheCryptoKi() {
  // Never destroyed: threads of the application may still call in while the
  // process ends.
  static CCryptoKi* const instance = new CCryptoKi;
  return *instance;
}

CK_SLOT_INFO CCryptoKi::MakeSlotInfo(const char* description) const {
  CK_SLOT_INFO info{};
  SlotPadText(info.slotDescription, sizeof(info.slotDescription), description);
  std::memcpy(info.manufacturerID, info_.manufacturerID, sizeof(info.manufacturerID));
  info.flags = CKF_TOKEN_PRESENT;
  info.hardwareVersion = {4, 4};
  info.firmwareVersion = {4, 4};
  return info;
}

// ---- start and end ---------------------------------------------------------------

CK_RV CCryptoKi::Initialize() {
  CCriticalGuard guard(lock_);
  Trace("CryptoKi - Initialize ...");
  if (initialized_.load()) {
    Trace("CryptoKi - Reinitialize not allowed");
    return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  }
  initialized_ = true;
  info_ = P11ModuleInfo();
  CK_RV rv = CKR_OK;
  notify_ = std::make_unique<std::array<Notify, kNotifyEntries>>();
  notifyUsed_ = 0;
  sessionObjects_ = std::make_unique<CSessionObjects>();
  sessions_ = std::make_unique<CSessionStore>();
  rv = sessions_->Init(kFirstSession, kLastSession);
  if (rv != CKR_OK) {
    Trace("CryptoKi - Failed to initialize session container");
  } else if ((rv = sessionObjects_->Init()) != CKR_OK) {
    Trace("CryptoKi - Failed to initialize object container");
  } else {
    // The readers' slots come first: the supervisor detects the readers and
    // inserts their slots before it returns. The configured tokens follow.
    if (const CCardLayer* layer = CardLayer(); layer != nullptr) cardReaders_ = layer->StartReaders(*this);
    InsertEmptySlot();
    SoftTokensInsert(*this);
    RemoteTokensInsert(*this);
    if (CryptoKiInsertExtraSlots != nullptr) CryptoKiInsertExtraSlots(*this);
    ReadSettings();
  }
  // The slots present at the start are the slot list's, not events.
  {
    std::lock_guard<std::mutex> events(eventLock_);
    pending_.clear();
  }
  (void)RandomSeed(&info_, sizeof(info_));
  Trace("CryptoKi - Initialize ... done");
  return rv;
}

// The placeholder of every padded id holds no token: clients list no token
// there (the module's own callers know it by its description), and nothing
// opens a session on it.
void CCryptoKi::InsertEmptySlot() {
  CK_SLOT_INFO info = MakeSlotInfo("Empty Slot");
  info.flags &= ~CKF_TOKEN_PRESENT;
  auto slot = std::make_unique<CSlot>();
  if (slot->Initialize(kEmptySlotId, nullptr, info) != CKR_OK) {
    Trace("CryptoKi - Failed to initialize software slot");
    return;
  }
  emptySlot_ = std::move(slot);
}

void CCryptoKi::ReadSettings() {
  int32_t value = 3;
  if (ConfigGetInt("Pkcs11", "InsertEmptySlots", &value) != kConfigOk) value = 3;
  // Read as unsigned: a negative value is a large one.
  insertEmptySlots_ = std::min(static_cast<uint32_t>(value), static_cast<uint32_t>(kMaxEmptySlots));
  value = 0;
  if (ConfigGetInt("Pkcs11", "SinglePin", &value) != kConfigOk) value = 0;
  singlePin_ = value != 0;
}

CK_RV CCryptoKi::Finalize() {
  Trace("CryptoKi - Finalize ...");
  {
    CCriticalGuard guard(lock_);
    if (!initialized_.load()) {
      Trace("CryptoKi - Finalize ... done");
      return CKR_OK;
    }
    initialized_ = false;
  }
  // The woken waiters find the object finalised; the last one to leave
  // wakes this wait, which is bounded all the same.
  {
    std::unique_lock<std::mutex> events(eventLock_);
    const unsigned waiting = waiters_;
    if (waiting > 0) {
      events.unlock();
      Trace("CryptoKi - %u threads waiting for events ...", waiting);
      events.lock();
      eventChanged_.notify_all();
      eventChanged_.wait_for(events, kWaitersLeaveBound, [this] { return waiters_ == 0; });
    }
  }
  {
    CCriticalGuard guard(lock_);
    {
      std::lock_guard<std::mutex> events(eventLock_);
      pending_.clear();
    }
    sessions_.reset();
    slots_.clear();
    PublishSlotOrder();
    sessionObjects_.reset();
    notify_.reset();
    PurgeDeletedSlots(true);
    // A new Initialize builds its own.
    emptySlot_.reset();
  }
  // Outside the lock: its polling thread may be waiting for it.
  cardReaders_.reset();
  Trace("CryptoKi - Finalize ... done");
  return CKR_OK;
}

// No lock: info_ is written only by Initialize, before the module admits
// calls, and C_Finalize waits for the calls inside before anything changes.
CK_RV CCryptoKi::GetInfo(CK_INFO* info) {
  *info = info_;
  return CKR_OK;
}

// ---- slots -----------------------------------------------------------------------

bool CCryptoKi::IsPaddedId(CK_SLOT_ID id) const {
  return (id >= kFirstReaderSlot && id <= insertEmptySlots_ + 1) ||
         (id >= kFirstSoftSlot && id <= kFirstSoftSlot + insertEmptySlots_);
}

CSlot* CCryptoKi::GetSlot(CK_SLOT_ID id) {
  CCriticalGuard guard(lock_);
  if (!initialized_.load()) return nullptr;
  for (const auto& slot : slots_) {
    if (slot->GetId() == id) return slot.get();
  }
  if (emptySlot_ != nullptr && IsPaddedId(id)) return emptySlot_.get();
  Trace("CryptoKi - Slot %lu not found", id);
  return nullptr;
}

CK_RV CCryptoKi::GetSlotList(bool tokenPresent, CK_SLOT_ID* ids, CK_ULONG* count) {
  CCriticalGuard guard(lock_);
  if (!initialized_.load()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  const CK_ULONG capacity = *count;
  CK_ULONG n = 0;
  auto append = [&](CK_SLOT_ID id) {
    if (ids != nullptr && n < capacity) ids[n] = id;
    ++n;
  };
  auto inTable = [&](CK_SLOT_ID id) {
    return std::any_of(slots_.begin(), slots_.end(), [id](const auto& slot) { return slot->GetId() == id; });
  };
  CK_ULONG readers = 0, others = 0;
  for (const auto& slot : slots_) {
    const CK_SLOT_ID id = slot->GetId();
    if (id >= kFirstReaderSlot && id <= kLastReaderSlot) {
      ++readers;
    } else {
      ++others;
    }
    if (tokenPresent && !slot->IsTokenPresent()) continue;
    if (singlePin_ && SlotBaseId(id) != id) continue;
    append(id);
  }
  // Padding with ids that answer as the empty slot; an id a slot of the
  // table holds already is not listed twice. The empty slot holds no token,
  // so a list of the slots with one has none of them.
  if (tokenPresent) readers = others = insertEmptySlots_;
  for (; readers < insertEmptySlots_; ++readers) {
    if (!inTable(readers + 1)) append(readers + 1);
  }
  for (; others < insertEmptySlots_; ++others) {
    if (!inTable(kFirstSoftSlot + others)) append(kFirstSoftSlot + others);
  }
  *count = n;
  if (ids != nullptr && n > capacity) {
    Trace("CryptoKi - Buffer too small, %lu slots found (%lu)", n, capacity);
    return CKR_BUFFER_TOO_SMALL;
  }
  return CKR_OK;
}

CK_RV CCryptoKi::BuildSlot(CK_SLOT_ID id, std::unique_ptr<CToken> token, const CK_SLOT_INFO& info,
                           std::unique_ptr<CSlot>* slot, bool* tokenFailed) {
  *tokenFailed = true;
  if (token == nullptr) return CKR_HOST_MEMORY;
  CK_RV rv = token->Initialize(id);
  if (rv != CKR_OK) return rv;
  *tokenFailed = false;
  auto built = std::make_unique<CSlot>();
  rv = built->Initialize(id, std::move(token), info);
  if (rv == CKR_OK) *slot = std::move(built);
  return rv;
}

CK_RV CCryptoKi::InsertSlot(CK_SLOT_ID id, std::unique_ptr<CToken> token, const CK_SLOT_INFO& info) {
  CCriticalGuard guard(lock_);
  if (!initialized_.load()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (slots_.size() >= kMaxSlots) {
    Trace("CryptoKi - Failed to insert new slot, internal list full");
    return CKR_DEVICE_ERROR;
  }
  std::unique_ptr<CSlot> slot;
  bool tokenFailed = false;
  CK_RV rv = BuildSlot(id, std::move(token), info, &slot, &tokenFailed);
  if (rv != CKR_OK) {
    Trace(tokenFailed ? "CryptoKi - Failed to initialize token %lu"
                      : "CryptoKi - Failed to initialize slot %lu",
          id);
    return rv;
  }
  slots_.push_back(std::move(slot));
  PublishSlotOrder();
  Trace("CryptoKi - Slot %lu inserted", id);
  return CKR_OK;
}

// A token that fails keeps its id free, so the ids of later keys stay as
// they are.
void CCryptoKi::InsertConfiguredSlots(const ConfiguredSlots& row) {
  CCriticalGuard guard(lock_);
  Trace("CryptoKi - Insert %s ...", row.name);
  CConfig config;
  const int32_t opened = row.machineOnly ? config.OpenOne(false, ConfigFile::Machine) : config.Open(false);
  if (initialized_.load() && opened == kConfigOk) {
    std::vector<char> value(row.valueSize);
    for (CK_SLOT_ID n = 1; n <= kMaxSlots && slots_.size() < kMaxSlots; ++n) {
      value.assign(row.valueSize, '\0');
      if (config.GetString(row.section, std::to_string(n).c_str(), value.data(), value.size()) != kConfigOk ||
          value[0] == '\0') {
        break;
      }
      const CK_SLOT_ID id = row.firstId + n - 1;
      const std::string description = std::string(row.description) + " " + std::to_string(id);
      std::unique_ptr<CSlot> slot;
      bool tokenFailed = false;
      CK_RV rv = BuildSlot(id, row.make(*this, value.data()), MakeSlotInfo(description.c_str()), &slot,
                           &tokenFailed);
      if (rv != CKR_OK) {
        Trace(tokenFailed ? row.tokenFailure : row.slotFailure, id, row.traceValue ? value.data() : "");
      } else {
        slots_.push_back(std::move(slot));
        PublishSlotOrder();
        Trace("CryptoKi - Added slot %lu", id);
      }
    }
    (void)config.Close();
  }
  Trace("CryptoKi - Insert %s ... done", row.name);
}

CK_RV CCryptoKi::RemoveSlot(CK_SLOT_ID id) {
  CK_RV rv = SlotEvent(id, false);
  if (rv != CKR_OK) return rv;
  CCriticalGuard guard(lock_);
  if (!initialized_.load()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  auto it =
      std::find_if(slots_.begin(), slots_.end(), [id](const auto& slot) { return slot->GetId() == id; });
  if (it == slots_.end()) return CKR_OK;
  (void)CloseSlotSessions(id, true);
  deferred_.push_back(Deferred{platform::MonotonicMilliseconds() + kSlotDeleteDelayMs, std::move(*it)});
  slots_.erase(it);
  PublishSlotOrder();
  PurgeDeletedSlots(false);
  return CKR_OK;
}

void CCryptoKi::PurgeDeletedSlots(bool all) {
  const int64_t now = platform::MonotonicMilliseconds();
  std::erase_if(deferred_, [&](const Deferred& entry) { return all || entry.dueMs <= now; });
}

// ---- sessions --------------------------------------------------------------------

CK_RV CCryptoKi::OpenSession(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR application, CK_NOTIFY notify,
                             CK_SESSION_HANDLE* handle) {
  CCriticalGuard guard(lock_);
  if (!initialized_.load()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CSlot* slot = GetSlot(id);
  if (slot == nullptr) {
    Trace("CryptoKi - Invalid slot id (%lu)", id);
    return CKR_SLOT_ID_INVALID;
  }
  auto* session = new CSession(id);
  CK_ULONG added = 0;
  if (sessions_->Add(session, &added) != CKR_OK) {
    delete session;
    Trace("CryptoKi - Failed to add new session");
    return CKR_SESSION_COUNT;
  }
  CK_RV rv = session->Open(slot, flags, sessionObjects_.get(), added);
  if (rv != CKR_OK) {
    Trace("CryptoKi - Failed to initialize new session");
    sessions_->RemoveHandle(added);
    return rv;
  }
  if (notify != nullptr) {
    for (Notify& entry : *notify_) {
      if (entry.slot != 0) continue;
      entry = Notify{added, id, notify, application};
      ++notifyUsed_;
      break;
    }
  }
  *handle = added;
  Trace("CryptoKi - Session %lu opened on slot %lu", added, id);
  return CKR_OK;
}

CK_RV CCryptoKi::CloseSession(CK_SESSION_HANDLE handle) {
  CCriticalGuard guard(lock_);
  if (!initialized_.load()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  void* element = nullptr;
  if (!sessions_->Get(handle, &element)) return CKR_SESSION_HANDLE_INVALID;
  Trace("CryptoKi - Session %lu closed on slot %lu", handle, static_cast<CSession*>(element)->GetSlotId());
  // Most sessions have no callback: the table is walked only when one does.
  for (size_t i = 0; notifyUsed_ > 0 && i < notify_->size(); ++i) {
    Notify& entry = (*notify_)[i];
    if (entry.slot == 0 || entry.session != handle) continue;
    entry = Notify{};
    --notifyUsed_;
    break;
  }
  // The token stays logged in: a login outlives the sessions that made it.
  sessions_->RemoveHandle(handle);
  sessions_->Release(handle);
  return CKR_OK;
}

CK_RV CCryptoKi::CloseSlotSessions(CK_SLOT_ID id, bool clearNotify) {
  CSlot* slot = GetSlot(id);
  (void)sessions_->RemoveSlotSessions(id);
  if (clearNotify) {
    for (Notify& entry : *notify_) {
      if (entry.slot != id) continue;
      entry = Notify{};
      --notifyUsed_;
    }
  }
  CToken* token = slot != nullptr ? slot->GetToken() : nullptr;
  if (token == nullptr) {
    Trace("CryptoKi - Token not present on slot %lu", id);
    return CKR_TOKEN_NOT_PRESENT;
  }
  return token->CloseAllSessions();
}

CK_RV CCryptoKi::CloseAllSessions(CK_SLOT_ID id) {
  CCriticalGuard guard(lock_);
  if (!initialized_.load()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (GetSlot(id) == nullptr) {
    Trace("CryptoKi - Invalid slot id (%lu)", id);
    return CKR_SLOT_ID_INVALID;
  }
  return CloseSlotSessions(id, true);
}

CSession* CCryptoKi::GetSession(CK_SESSION_HANDLE handle) {
  CCriticalGuard guard(lock_);
  if (!initialized_.load()) return nullptr;
  void* element = nullptr;
  if (!sessions_->Get(handle, &element)) {
    Trace("CryptoKi - Get session %lu, no session found", handle);
    return nullptr;
  }
  auto* session = static_cast<CSession*>(element);
  Trace("CryptoKi - Get session %lu (slot %lu)", handle, session->GetSlotId());
  return session;
}

void CCryptoKi::ReleaseSession(CK_SESSION_HANDLE handle) {
  CCriticalGuard guard(lock_);
  Trace("CryptoKi - Release session %lu", handle);
  if (sessions_ != nullptr) sessions_->Release(handle);
}

// ---- events ----------------------------------------------------------------------

CK_RV CCryptoKi::SlotEvent(CK_SLOT_ID id, bool inserted) {
  if (!initialized_.load()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (!inserted) {
    std::vector<Notify> callbacks;
    {
      CCriticalGuard guard(lock_);
      if (!initialized_.load()) return CKR_CRYPTOKI_NOT_INITIALIZED;
      (void)CloseSlotSessions(id, false);
      for (Notify& entry : *notify_) {
        if (entry.slot != id) continue;
        if (entry.callback != nullptr) callbacks.push_back(entry);
        entry = Notify{};
        --notifyUsed_;
      }
    }
    // Outside the lock: a callback may call back into the module or wait
    // for a thread that does.
    for (const Notify& entry : callbacks) {
      try {
        (void)entry.callback(entry.session, CKN_SURRENDER, entry.application);
      } catch (...) {
        Trace("CryptoKi - Notify callback of session %lu failed", entry.session);
      }
    }
  }
  PostEvent(id);
  return CKR_OK;
}

void CCryptoKi::PublishSlotOrder() {
  std::vector<CK_SLOT_ID> order;
  order.reserve(slots_.size());
  for (const auto& slot : slots_) order.push_back(slot->GetId());
  std::lock_guard<std::mutex> events(eventLock_);
  slotOrder_ = std::move(order);
}

// Events come by the slot's table position, lowest first; a removed slot's
// event after those of the present slots, in the order they came.
std::vector<CCryptoKi::Pending>::iterator CCryptoKi::FirstEvent(
    const std::function<bool(const Pending&)>& take) {
  auto rank = [&](const Pending& p) {
    auto at = std::find(slotOrder_.begin(), slotOrder_.end(), p.slot);
    return std::make_pair(static_cast<size_t>(at - slotOrder_.begin()), p.sequence);
  };
  auto best = pending_.end();
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (take(*it) && (best == pending_.end() || rank(*it) < rank(*best))) best = it;
  }
  return best;
}

void CCryptoKi::PostEvent(CK_SLOT_ID id) {
  {
    std::lock_guard<std::mutex> events(eventLock_);
    // An event of the slot that no one has taken yet stands for this one too.
    const bool known = std::any_of(pending_.begin(), pending_.end(),
                                   [&](const Pending& p) { return p.slot == id && p.audience == 0; });
    if (!known || waiters_ > 0) pending_.push_back(Pending{id, nextSequence_++, waiters_});
  }
  eventChanged_.notify_all();
}

// Events keep their slot id, also of a slot already removed, so the caller
// learns which slot changed. An event that came while threads were blocked
// goes to each of them; the others are taken by the first caller.
CK_RV CCryptoKi::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* id) {
  *id = 0;
  std::unique_lock<std::mutex> events(eventLock_);
  if (!initialized_.load()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  auto free = FirstEvent([](const Pending& p) { return p.audience == 0; });
  if (free != pending_.end()) {
    *id = free->slot;
    pending_.erase(free);
  } else if ((flags & CKF_DONT_BLOCK) != 0) {
    return CKR_NO_EVENT;
  } else {
    const uint64_t since = nextSequence_;
    auto mine = [&] {
      return FirstEvent([&](const Pending& p) { return p.sequence >= since && p.audience > 0; });
    };
    ++waiters_;
    eventChanged_.wait(events, [&] { return !initialized_.load() || mine() != pending_.end(); });
    // The last waiter to leave lets a Finalize that waits for it go on.
    if (--waiters_ == 0) eventChanged_.notify_all();
    auto event = mine();
    if (event == pending_.end()) {
      events.unlock();
      Trace("CryptoKi - Wait for slot event canceled");
      return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
    *id = event->slot;
    // This thread reports the first of the events that came while it
    // waited; the others stay pending for the next call.
    for (Pending& p : pending_) {
      if (p.sequence >= since && p.audience > 0) --p.audience;
    }
    if (event->audience == 0) pending_.erase(event);
  }
  events.unlock();
  Trace("CryptoKi - An event on slot %lu", *id);
  return CKR_OK;
}
