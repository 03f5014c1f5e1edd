/*
 * Runs the life of the plug-in object: it takes and gives back wrapper initialisations, holds the
 * slot list with a session handle per entry, and keeps a thread that turns the module's slot
 * events into one flag. Initialize, Release and RefreshSlots all reach CloseSessions, which first
 * forgets handles that a re-initialisation has ended. The thread works on a shared control and
 * flag alone, so it can outlive the object.
 */
#include "main/plg/plg.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "common/base/config.h"
#include "common/base/helper.h"
#include "common/base/trace.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "main/admin.h"
#include "main/plg/plg_logins.h"

namespace {

constexpr auto kEventPoll = std::chrono::milliseconds(333);
constexpr auto kStopStep = std::chrono::milliseconds(111);
// Ten steps of 111 ms bound the wait for the thread to about 1.1 seconds.
constexpr int kStopSteps = 10;
constexpr char kEmptySlot[] = "Empty Slot";

}  // namespace

// One run of the event thread: its stop request, which the thread clears
// when it ends.
struct CPlg::EventControl {
  // The lock guards stop, and the one condition variable serves both ways: StopEventThread sets
  // stop and notifies, the thread clears it and notifies back.
  std::mutex lock;
  std::condition_variable changed;
  bool stop = false;
};

CPlg::CPlg() {
  AdminInitialize();
  Initialize(nullptr, nullptr, nullptr, nullptr);
}

CPlg::~CPlg() { Finalize(); }

// Each successful call adds one to wrapperHeld_, and a repeated call gives none back. After the
// constructor's call and one by the host the count is 2; one Finalize by the host and the
// destructor's bring it to 0.
int32_t CPlg::Initialize(PlgGetUrlDataProc fetch, void* fetchContext, PlgPostDataProc post,
                         void* postContext) {
  if (initialized_) {
    Release();
    StopEventThread();
  }
  fetch_ = fetch;
  fetchContext_ = fetchContext;
  post_ = post;
  postContext_ = postContext;
  parent_ = 0;
  tokenOffset_ = 0;
  slotEvent_->store(false);
  // A failure shows only in the count, as the method returns 1 either way; at 0 the event thread
  // starts without polling.
  if (WrapperPkcs11().Initialize(nullptr, true) == CKR_OK) ++wrapperHeld_;
  RefreshSlots();
  StartEventThread();
  // The service is started once per object, not again for the host's
  // own initialisation.
  if (!serviceStarted_) {
    serviceStarted_ = true;
    StartService();
  }
  initialized_ = true;
  return 1;
}

// Sessions are closed and the thread is stopped while the module is still initialised, because
// both call into it. The release happens even when no initialisation is held.
CK_RV CPlg::Finalize() {
  Release();
  StopEventThread();
  if (wrapperHeld_ == 0) return CKR_CRYPTOKI_NOT_INITIALIZED;
  --wrapperHeld_;
  return WrapperPkcs11().Finalize(nullptr);
}

void CPlg::Release() {
  // Must come before sessions_ is cleared, or the handles would be lost while still open.
  CloseSessions();
  FreeResult();
  pageAddress_.clear();
  rememberedAnswers_.clear();
  PlgLogins().Forget(this);
  password_.Clear();
  unlockPassword_.Clear();
  newPassword_.Clear();
  profile_.clear();
  slots_.clear();
  sessions_.clear();
  for (std::string& path : passport_) path.clear();
  CloseObjectEnumeration();
  keys_.clear();
  components_.clear();
}

void CPlg::ForgetEndedSessions() {
  const unsigned now = WrapperPkcs11().reinitializations();
  // A remembered count of 0 and a current count of 1 mean the handles ended in between. They are
  // set invalid rather than removed, so sessions_ keeps matching slots_ by index.
  if (now == sessionsEpoch_) return;
  sessionsEpoch_ = now;
  for (CK_SESSION_HANDLE& session : sessions_) session = CK_INVALID_HANDLE;
  objectSession_ = CK_INVALID_HANDLE;
  objects_.clear();
}

void CPlg::CloseSessions() {
  ForgetEndedSessions();
  for (CK_SESSION_HANDLE& session : sessions_) {
    if (session != CK_INVALID_HANDLE) WrapperPkcs11().CloseSession(session);
    session = CK_INVALID_HANDLE;
  }
}

void CPlg::Clear() {
  signer_.Reset(1);
  object_.Clear();
  regUtil_.Clear();
}

// Unlike Clear, this also empties the drive part. The slot list, the sessions and the PINs held by
// this object stay in both cases.
int32_t CPlg::Reset() {
  crypt_.Clear();
  object_.Clear();
  regUtil_.Clear();
  signer_.Reset(1);
  return 0;
}

void CPlg::SetParentWnd(PlgWindow window) {
  parent_ = window;
  signer_.SetParentWnd(window);
  object_.SetParentWnd(window);
  regUtil_.SetParentWnd(window);
}

// The bytes are copied, so the result does not depend on the host's buffer. Without a callback
// data is left as it was; after a failed fetch it is empty.
int32_t CPlg::GetUrlData(const char* url, std::vector<uint8_t>* data) {
  if (fetch_ == nullptr) return 1;
  const uint8_t* bytes = nullptr;
  int32_t length = 0;
  int32_t rv = fetch_(fetchContext_, url, &bytes, &length);
  data->clear();
  if (rv == 0 && bytes != nullptr && length > 0) data->assign(bytes, bytes + length);
  return rv;
}

int32_t CPlg::PostData(const char* url, const char* windowName, const uint8_t* body, size_t length) {
  if (post_ == nullptr) return 1;
  // The callback takes a signed 32-bit length, so a longer body is refused with the same answer as
  // a missing callback.
  if (length > INT32_MAX) return 1;
  return post_(postContext_, url, windowName, body, static_cast<int32_t>(length));
}

void CPlg::StartService() {
  int32_t start = 0;
  if (ConfigGetInt("Plugin", "StartService", &start) == kConfigOk && start != 0)
    HelperStartMyself("-start", true);
}

// ---- the event thread ----

void CPlg::EventThreadMain(std::shared_ptr<EventControl> control,
                           std::shared_ptr<std::atomic<bool>> slotEvent, bool poll) {
  Trace("Plg - Event thread started");
  uint32_t seen = 0;
  std::unique_lock<std::mutex> guard(control->lock);
  while (!control->stop) {
    // The lock is not held during the module call, so StopEventThread can set its request and time
    // out even while that call hangs.
    guard.unlock();
    // One call that never blocks; the count is the process's, so every
    // object sees each event although one call returns it.
    const bool event = poll && WrapperPkcs11().CheckSlotEvent(&seen);
    guard.lock();
    if (event) {
      Trace("Plg - Event on slot");
      slotEvent->store(true);
      // Skips the pause, so events that follow closely are taken at once; the loop condition still
      // sees a stop request.
      continue;
    }
    control->changed.wait_for(guard, kEventPoll, [&] { return control->stop; });
  }
  // Clearing the request is the acknowledgement StopEventThread waits for.
  control->stop = false;
  control->changed.notify_all();
  guard.unlock();
  Trace("Plg - Event thread stopped");
}

void CPlg::StartEventThread() {
  if (eventThread_.joinable()) return;
  // A fresh control for each run keeps a thread that was left running from taking the new run's
  // stop request for its own.
  eventControl_ = std::make_shared<EventControl>();
  // Without a module of its own there is nothing to poll.
  eventThread_ = std::thread(EventThreadMain, eventControl_, slotEvent_, wrapperHeld_ > 0);
}

void CPlg::StopEventThread() {
  if (!eventThread_.joinable()) return;
  std::shared_ptr<EventControl> control = std::move(eventControl_);
  bool ended = false;
  {
    std::unique_lock<std::mutex> guard(control->lock);
    control->stop = true;
    control->changed.notify_all();
    // A step ends early once the thread has cleared stop, so the full time passes only when it
    // does not answer.
    for (int i = 0; i < kStopSteps && !ended; ++i)
      ended = control->changed.wait_for(guard, kStopStep, [&] { return !control->stop; });
  }
  if (ended) {
    eventThread_.join();
  } else {
    // Still inside the module: it ends when that call returns, holding its
    // own share of the control and the flag.
    Trace("Plg - Terminate event thread");
    eventThread_.detach();
  }
}

// ---- the slot list ----

void CPlg::SetActive(CK_SLOT_ID slot) {
  // Both parts must change together: ActiveSlot reads the data object's slot, RefreshSlots the
  // enrollment part's.
  object_.SetActiveSlot(slot);
  regUtil_.SetActiveSlot(slot);
}

CK_RV CPlg::RefreshSlots() {
  // The enrollment part's slot: a soft token it has just made stays active.
  const CK_SLOT_ID remembered = regUtil_.ActiveSlot();
  const bool keep = remembered != 0 && remembered != kPlgNoSlot;
  // Sessions go before the lists. If reading the list then fails, both lists stay empty and the
  // active slot is not changed.
  CloseSessions();
  slots_.clear();
  sessions_.clear();
  CWrapperPkcs11& wrapper = WrapperPkcs11();
  CK_ULONG count = 0;
  CK_RV rv = wrapper.GetSlotList(CK_FALSE, nullptr, &count);
  if (rv != CKR_OK) return rv;
  if (count == 0) return CKR_OK;
  std::vector<CK_SLOT_ID> slots(count);
  rv = wrapper.GetSlotList(CK_FALSE, slots.data(), &count);
  if (rv != CKR_OK) return rv;
  // The list may have shrunk between the two calls, so the second count decides.
  slots.resize(count);
  for (size_t i = 0; i < slots.size(); ++i) {
    CK_SLOT_INFO info{};
    // The description is padded with blanks and has no terminating zero, so only the ten
    // characters are compared. An empty slot at index 2 becomes 902.
    if (wrapper.GetSlotInfo(slots[i], &info) == CKR_OK &&
        std::memcmp(info.slotDescription, kEmptySlot, sizeof kEmptySlot - 1) == 0)
      slots[i] = kPlgPlaceholderSlot + i;
  }
  slots_ = std::move(slots);
  sessions_.assign(slots_.size(), CK_INVALID_HANDLE);
  if (slots_.empty()) return CKR_OK;
  bool listed = false;
  for (CK_SLOT_ID id : slots_) listed = listed || id == remembered;
  const CK_SLOT_ID active = keep && listed ? remembered : slots_.front();
  SetActive(active);
  // With entries listed the answer is the active slot's id, not a PKCS #11 result code.
  return static_cast<CK_RV>(active);
}

// ---- texts ----

void CPlg::FreeResult() {
  result_.clear();
  hasResult_ = false;
}

// The pointer is valid until the next SetResult or FreeResult.
const char* CPlg::SetResult(std::string text) {
  result_ = std::move(text);
  hasResult_ = true;
  return result_.c_str();
}

const char* CPlg::PartResult(const char* text) { return text != nullptr ? SetResult(text) : nullptr; }

// The page is checked at each read, so a PIN given earlier is withheld once the page is no longer
// allowed.
const char* CPlg::Password() { return PageAllowed() ? password_.OrNull() : nullptr; }
const char* CPlg::NewPassword() { return PageAllowed() ? newPassword_.OrNull() : nullptr; }
const char* CPlg::UnlockPasswordText() { return PageAllowed() ? unlockPassword_.OrNull() : nullptr; }
