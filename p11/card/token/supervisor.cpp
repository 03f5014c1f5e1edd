#include "p11/card/token/supervisor.h"

#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "common/base/config.h"
#include "common/base/os.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "p11/card/card_settings.h"
#include "p11/card/reader.h"
#include "p11/card/reader_pcsc.h"
#include "p11/card/token/handler_sc.h"
#include "platform/clock.h"

namespace {

constexpr const char* kSection = "Smart Card Reader";
constexpr uint32_t kPollFloor = 100;
constexpr uint32_t kDetectEvery = 30;
constexpr uint32_t kCacheValidityLimit = 10080;
constexpr size_t kAcceptedLimit = 255;
constexpr size_t kAcceptedReadLimit = 4096;
constexpr uint32_t kFirstWait = 100;
constexpr uint32_t kLaterWait = 333;
constexpr int kWaitRounds = 99;

// The monotonic clock of the suite, the one the CryptoKi object times its
// removed slots with: a handler always outlives the slot that uses it, also
// when the wall clock jumps.
int64_t Now() { return platform::MonotonicMilliseconds() / 1000; }

// Two names are one reader when they agree over the shorter one's length.
bool SameReader(const std::string& stored, std::string_view listed) {
  size_t n = stored.size() < listed.size() ? stored.size() : listed.size();
  return stored.compare(0, n, listed.substr(0, n)) == 0;
}

bool ReadUnsigned(CConfig& config, const char* key, uint32_t* value) {
  int32_t read = 0;
  if (config.GetInt(kSection, key, &read) != kConfigOk) return false;
  *value = static_cast<uint32_t>(read);
  return true;
}

}  // namespace

CSupervisor::CSupervisor(CSlotOwner* owner) : owner_(owner) { Initialize(); }

CSupervisor::~CSupervisor() { Finalize(); }

uint32_t CSupervisor::detectBudget() const {
  CCriticalGuard guard(lock_);
  return detectBudget_;
}

CHandlerSC* CSupervisor::handler(int entry) const {
  CCriticalGuard guard(lock_);
  return entry >= 0 && entry < kEntries ? entries_[entry].handler.get() : nullptr;
}

size_t CSupervisor::pendingDeletes() const {
  CCriticalGuard guard(lock_);
  return deferred_.size();
}

bool CSupervisor::Initialize() {
  if (initialised_) return initialised_;
  Trace("Supervisor - Initialize ...");
  // No polling thread runs before the end of Initialize, so nothing here
  // takes the lock: the caller holds the CryptoKi lock, which comes after
  // this one in the module's lock order.
  initialised_ = true;
  CardSettingsGet().ResetDefaults();
  poll_ = 333;
  detectBudget_ = 60;
  fastPresent_ = false;
  accepted_.clear();
  detectionCounter_ = 0;
  ReadConfiguration();
  if (poll_ != 0 && detectBudget_ != 0 && detectBudget_ != 1 && detectBudget_ != kUnlimited) {
    uint64_t budget = static_cast<uint64_t>(1000 / poll_) * detectBudget_ + 1;
    detectBudget_ = budget < kUnlimited ? static_cast<uint32_t>(budget) : kUnlimited - 1;
  }
  DetectReadersUnlocked();
  Trace("Supervisor - Initialized readers");
  CheckCardsUnlocked();
  Trace("Supervisor - Initialized card status");
  if (poll_ == 0) {
    Trace("Supervisor - Polling disabled");
  } else if (!PollingNeeded()) {
    // Nothing the thread would ever report: no thread to start and stop.
    Trace("Supervisor - No reader can appear: no polling");
  } else {
    Trace("Supervisor - Start polling ...");
    thread_ = ThreadStart(&CSupervisor::PollingThread, this);
    initialised_ = thread_ != nullptr;
    Trace("Supervisor - Start polling .. done");
  }
  Trace("Supervisor - Initialize ... Done");
  return initialised_;
}

// A reader's cards come and go; a new reader needs a later detection that
// the budget still allows (detections run every 30th call) and a list that
// can name one.
bool CSupervisor::PollingNeeded() const {
  for (const Entry& e : entries_) {
    if (e.handler != nullptr) return true;
  }
  if (detectBudget_ != kUnlimited) {
    const uint32_t callsBefore = (kDetectEvery - detectionCounter_ % kDetectEvery) % kDetectEvery;
    if (detectBudget_ <= callsBefore) return false;
  }
  return CReader::ListCanNameReaders();
}

void CSupervisor::ReadConfiguration() {
  CConfig config;
  if (config.Open(false) != kConfigOk) return;
  CardSettings& settings = CardSettingsGet();
  uint32_t value = 0;
  if (ReadUnsigned(config, "Poll", &value)) poll_ = value >= 1 && value < kPollFloor ? kPollFloor : value;
  if (ReadUnsigned(config, "Detect", &value)) detectBudget_ = value;
  if (ReadUnsigned(config, "Mode", &value)) settings.mode = value;
  if (ReadUnsigned(config, "LockTimeout", &value)) settings.lockTimeout = value;
  if (ReadUnsigned(config, "MaxTransfer", &value))
    settings.maxTransfer = value < 64 ? 64 : value > 255 ? 255 : value;
  if (ReadUnsigned(config, "Protocol", &value)) settings.protocol = static_cast<int32_t>(value);
  if (ReadUnsigned(config, "CacheValidity", &value)) {
    settings.cacheValidity = value > kCacheValidityLimit ? kCacheValidityLimit : value;
  }
  if (OSIsSystemUser()) {
    Trace("Supervisor - System cache");
    if (ReadUnsigned(config, "SystemCacheValidity", &value)) {
      settings.cacheValidity = value > kCacheValidityLimit ? kCacheValidityLimit : value;
    }
  }
  // A longer value is cut, not dropped: a dropped one would accept every
  // reader.
  std::vector<char> accepted(kAcceptedReadLimit, '\0');
  if (config.GetString(kSection, "Accepted", accepted.data(), accepted.size()) == kConfigOk) {
    accepted_.assign(accepted.data(), Utf8CutLength(accepted.data(), kAcceptedLimit));
  }
  if (ReadUnsigned(config, "ReloadOnError", &value)) settings.reloadOnError = value & 0xFF;
  if (ReadUnsigned(config, "SingleConnection", &value)) settings.singleConnection = value != 0;
  if (ReadUnsigned(config, "AllowReaderRemoval", &value)) settings.allowReaderRemoval = value != 0;
  if (ReadUnsigned(config, "CheckPinPad", &value)) settings.checkPinPad = value != 0;
  if (ReadUnsigned(config, "FastPresent", &value)) fastPresent_ = value != 0;
  config.Close();
}

void CSupervisor::PollingThread(CThread& thread, void* context) {
  CSupervisor* self = static_cast<CSupervisor*>(context);
  Trace("Supervisor - Polling thread started (%d ms)", static_cast<int>(self->poll_));
  while (!thread.WaitForStop(self->poll_)) {
    // Out of memory skips this round; the next one tries again.
    try {
      self->DetectReaders();
      if (thread.StopRequested()) break;
      self->CheckCards();
    } catch (const std::bad_alloc&) {
      Trace("Supervisor - Out of memory");
    }
  }
  Trace("Supervisor - Polling thread stopped");
}

// The list is asked for its size and then filled; a reader that arrives
// between the two makes the fill come back empty, so that is asked once
// more instead of being taken for "no readers".
bool CSupervisor::ListReaderNames(std::string* names) {
  CReaderListSeries series;
  for (int attempt = 0; attempt < 2; ++attempt) {
    size_t size = 0;
    if (CReader::ListReaders(nullptr, &size) != CKR_OK || size <= 1) return false;
    std::vector<char> buffer(size, '\0');
    size_t filled = size;
    if (CReader::ListReaders(buffer.data(), &filled) == CKR_OK && filled > 1 && filled <= size) {
      names->assign(buffer.data(), filled);
      return true;
    }
  }
  return false;
}

void CSupervisor::DetectReaders() {
  CCriticalGuard guard(lock_);
  DetectReadersUnlocked();
}

void CSupervisor::DetectReadersUnlocked() {
  if (detectBudget_ == 0) return;
  if (detectBudget_ != kUnlimited) --detectBudget_;
  if (detectionCounter_++ % kDetectEvery != 0) return;
  Trace("Supervisor - Detect readers ...");
  std::string names;
  ListReaderNames(&names);
  bool seen[kEntries] = {};
  for (size_t at = 0; at < names.size() && names[at] != '\0';) {
    std::string_view name(names.c_str() + at);
    at += name.size() + 1;
    if (!accepted_.empty() && accepted_.find(name) == std::string::npos) continue;
    int match = -1;
    int free = -1;
    for (int i = 0; i < kEntries; ++i) {
      if (entries_[i].name == nullptr) {
        if (free < 0) free = i;
      } else if (match < 0 && SameReader(*entries_[i].name, name)) {
        match = i;
      }
    }
    if (match >= 0) {
      seen[match] = true;
    } else if (free >= 0) {
      BindReader(free, std::string(name).c_str());
      seen[free] = entries_[free].handler != nullptr;
    }
  }
  Trace("Supervisor - Detect readers done");
  if (!CardSettingsGet().allowReaderRemoval) return;
  for (int i = 0; i < kEntries; ++i) {
    if (entries_[i].name != nullptr && !seen[i]) RemoveReader(i);
  }
}

void CSupervisor::BindReader(int entry, const char* name) {
  Entry& e = entries_[entry];
  e.name = std::make_unique<std::string>(name);
  auto handler = std::make_unique<CHandlerSC>();
  if (handler->Open(name) != CKR_OK) return;
  if (e.nextObject != 0) handler->objects().ContinueFrom(e.nextObject);
  e.handler = std::move(handler);
  for (int k = 0; k < kSlotsPerReader; ++k) owner_->InsertSlot(SlotOf(entry, k), e.handler.get());
}

// The slots go first (their removal is reported), then the handler waits
// out its delay. The entry starts afresh: a reader bound to it later is
// compared against nothing it did not report itself.
void CSupervisor::RemoveReader(int entry) {
  Entry& e = entries_[entry];
  Trace("Supervisor - Reader REMOVED '%s'", e.name->c_str());
  if (e.handler != nullptr) {
    for (int k = 0; k < kSlotsPerReader; ++k) owner_->RemoveSlot(SlotOf(entry, k));
    e.nextObject = e.handler->objects().NextHandle();
  }
  QueueDelete(std::move(e.handler), std::move(e.name));
  std::memset(e.reported, 0, sizeof e.reported);
}

void CSupervisor::CheckCards() {
  CCriticalGuard guard(lock_);
  CheckCardsUnlocked();
}

void CSupervisor::CheckCardsUnlocked() {
  // One presence query for all readers instead of one each.
  CReaderPresenceRound round;
  for (int i = 0; i < kEntries; ++i) CheckReaderCards(i);
}

void CSupervisor::CheckReaderCards(int entry) {
  Entry& e = entries_[entry];
  if (e.handler == nullptr) return;
  bool changed = false;
  for (int k = 0; k < kSlotsPerReader; ++k) {
    if (k > 0 && !changed) break;
    CK_SLOT_ID slot = SlotOf(entry, k);
    bool present = e.handler->CheckCard(slot, true, fastPresent_);
    if (present != (e.reported[k] == 1)) {
      ReportSlot(slot, present);
      e.reported[k] = present ? 1 : 0;
      changed = true;
    } else if (e.handler->TestAndClearChanged(slot)) {
      ReportSlot(slot, true);
    }
  }
}

void CSupervisor::ReportSlot(CK_SLOT_ID slot, bool inserted) {
  Trace(inserted ? "Supervisor - Card INSERTED slot %d" : "Supervisor - Card REMOVED slot %d",
        static_cast<int>(slot));
  owner_->SlotEvent(slot, inserted);
}

void CSupervisor::QueueDelete(std::unique_ptr<CHandlerSC> handler, std::unique_ptr<std::string> name) {
  if (handler != nullptr)
    deferred_.push_front(Deferred{Now() + kDeleteDelay, std::move(handler), std::move(name)});
  PurgeDeleted(false);
}

void CSupervisor::PurgeDeleted(bool all) {
  int64_t now = Now();
  deferred_.remove_if([&](const Deferred& d) { return all || d.due < now; });
}

// The thread is asked to stop and joined; it is never killed. Every wait
// inside it is bounded, so it ends; the traces say while it takes long.
void CSupervisor::StopThread() {
  if (thread_ == nullptr) return;
  bool ended = thread_->Stop(kFirstWait);
  for (int round = 1; !ended && round <= kWaitRounds; ++round) {
    Trace("Supervisor - Poll thread not dead (%d)", round);
    ended = thread_->Stop(kLaterWait);
  }
  if (!ended) Trace("Supervisor - Kill polling thread");
  thread_.reset();
}

void CSupervisor::Finalize() {
  if (!initialised_ && thread_ == nullptr) return;
  Trace("Supervisor - Finalize ...");
  initialised_ = false;
  if (thread_ != nullptr) thread_->RequestStop();
  // Whatever the thread waits in ends now: a pause between connection
  // attempts, a presence query.
  CardSettingsGet().GiveUpWaits();
  if (thread_ != nullptr) CReaderPCSC::CancelPresenceQueries();
  StopThread();
  CReaderPCSC::ResumePresenceQueries();
  Trace("Supervisor - Delete handler objects");
  CCriticalGuard guard(lock_);
  for (Entry& e : entries_) {
    QueueDelete(std::move(e.handler), std::move(e.name));
    std::memset(e.reported, 0, sizeof e.reported);
  }
  PurgeDeleted(true);
  Trace("Supervisor - Finalize ... OK");
}
