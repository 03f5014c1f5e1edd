// Single sign-on inside the client wrapper: joining the channel, the
// exchange, the server's listen and slot-event threads, the dispatcher and
// the client areas.
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/helper.h"
#include "common/base/os.h"
#include "common/base/strings.h"
#include "common/base/thread.h"
#include "common/base/trace.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "common/sso/sso_codec.h"
#include "common/sso/sso_dispatch.h"
#include "platform/folders.h"
#include "platform/module.h"
#include "platform/sso_transport.h"

namespace {

// Bounds the wait for a turn on the channel in SendCommand; when it runs out, the command fails
// with CKR_GENERAL_ERROR and nothing has been sent.
constexpr int kChannelWaitMs = 60000;
// Longer than any module call, a PIN typed on a pin-pad reader included; a
// dead server is seen at once, whatever this bound.
constexpr int kReplyBoundMs = 600000;
constexpr uint32_t kSlotPollMs = 333;
constexpr uint32_t kThreadStopBoundMs = 5000;

// Shared by the whole process and read only when a wrapper sets up its channel, so a channel
// already joined keeps working after this turns true.
std::atomic<bool> suppressed{false};

// [CSP] SingleSignOn, the switch of this channel; [Pkcs11] SingleSignOn is
// another key (the browsers' module registration).
bool SingleSignOnSwitchedOn() {
  if (suppressed.load()) return false;
  int32_t value = 0;
  // A key that is missing or can't be read counts as off, the same as an explicit 0.
  return ConfigGetInt("CSP", "SingleSignOn", &value) == kConfigOk && value != 0;
}

bool WrapperIsSingleSignOnAvailable() {
  char folder[kOSPathSize];
  if (OSGetModuleDirectory(folder, sizeof folder) != 1) return false;
  // No separator is put between folder and prefix, so the folder has to arrive with its trailing
  // one. Only the existence of the library is tested; it is not loaded here.
  return platform::PathExists(std::string(folder) + Brand().prefix + "xsso.so");
}

// Looks for this program's file name inside the configured text, ignoring case. It is a substring
// search, not a match of list entries: a setting of "alpha,beta" also matches a program called
// "bet".
bool NamedServer() {
  char names[1024] = {};
  if (ConfigGetString("CSP", "SingleSignOnServer", names, sizeof names) != kConfigOk || names[0] == '\0')
    return false;
  std::string program(platform::FileNameOf(platform::ProgramFilePath()));
  return !program.empty() && StringFindNoCase(names, program.c_str()) != nullptr;
}

// Holds an area's lock for one scope. Lock() can fail, so callers must test held() before touching
// the area's data. Copying is deleted because a second copy would unlock the area twice.
class CAreaHeld {
 public:
  explicit CAreaHeld(platform::CSsoArea& area) : area_(area), held_(area.Lock()) {}
  ~CAreaHeld() {
    if (held_) area_.Unlock();
  }
  CAreaHeld(const CAreaHeld&) = delete;
  CAreaHeld& operator=(const CAreaHeld&) = delete;
  bool held() const { return held_; }

 private:
  platform::CSsoArea& area_;
  bool held_;
};

}  // namespace

// Returns the previous setting, so a caller can suppress for a while and then pass the returned
// value back, which keeps nested uses correct.
bool WrapperSuppressSingleSignOn(bool suppress) { return suppressed.exchange(suppress); }

void CWrapperPkcs11::SetUpSingleSignOn(bool serverCandidate) {
  if (ssoConsidered_) return;
  // Set before the checks, so an attempt that ends without a channel isn't repeated on the next
  // call.
  ssoConsidered_ = true;
  if (functionList_ == nullptr || !SingleSignOnSwitchedOn() || !WrapperIsSingleSignOnAvailable()) return;
  bool candidate = serverCandidate || NamedServer();
  ssoPrefix_ = Brand().prefix;
  auto channel = std::make_unique<platform::CSsoChannel>();
  std::string name;
  platform::CSsoChannel::Role role = channel->Join(ssoPrefix_, candidate, &name);
  if (role == platform::CSsoChannel::Role::kNone) {
    if (platform::SsoNameKey(ssoPrefix_).empty())
      Trace("Wrapper Pkcs11 - SingleSignOn names: no private key file in the private temporary folder");
    else if (channel->foreignObject())
      Trace("Wrapper Pkcs11 - SingleSignOn object '%s' is not a private one of this user: not used",
            name.c_str());
    Trace("Wrapper Pkcs11 - SingleSignOn not available");
    return;
  }
  if (role == platform::CSsoChannel::Role::kClient)
    Trace("Wrapper Pkcs11 - SingleSignOn server loaded");
  else
    Trace("Wrapper Pkcs11 - Loaded SingleSignOn server (%s)", name.c_str());
  // The key has to be read before the move below empties the local pointer. OpenClientArea needs
  // it, with ssoPrefix_, for each area.
  ssoKey_ = channel->key();
  channel_ = std::move(channel);
  singleSignOn_ = true;
  server_ = role == platform::CSsoChannel::Role::kServer;
  // Only a server runs threads, and they start after channel_ is set because ListenThread picks it
  // up from there. If they can't start, everything is undone and the wrapper goes on without
  // single sign-on.
  if (server_ && StartListenThreads() != CKR_OK) StopSingleSignOn();
}

// The threads go first: ListenThread works on a raw pointer to the channel, and SlotEventThread
// walks clients_. clientsLock_ is taken only after that, since both threads may need it to finish
// what they are doing.
void CWrapperPkcs11::StopSingleSignOn() {
  if (listenThread_ != nullptr) {
    ThreadTerminate(listenThread_.get(), kThreadStopBoundMs);
    listenThread_.reset();
    Trace("Wrapper Pkcs11 - Listen thread terminated");
  }
  if (slotEventThread_ != nullptr) {
    ThreadTerminate(slotEventThread_.get(), kThreadStopBoundMs);
    slotEventThread_.reset();
  }
  {
    CCriticalGuard guard(clientsLock_);
    for (auto& area : clients_) area->Remove();
    clients_.clear();
  }
  ownArea_.reset();
  channel_.reset();
  singleSignOn_ = false;
  server_ = false;
}

CK_RV CWrapperPkcs11::StartListenThreads() {
  if (channel_ == nullptr) return CKR_GENERAL_ERROR;
  listenThread_ = ThreadStart(&CWrapperPkcs11::ListenThread, this);
  if (listenThread_ == nullptr) return CKR_GENERAL_ERROR;
  slotEventThread_ = ThreadStart(&CWrapperPkcs11::SlotEventThread, this);
  Trace("WrapperPkcs11 - Listen thread started");
  return CKR_OK;
}

// With a sender set, the wrapper acts as a client whose commands go to that function instead of
// the channel; a null sender switches single sign-on off again.
void CWrapperPkcs11::UseCommandSenderForTest(CommandSender sender, void* context) {
  testSender_ = sender;
  testSenderContext_ = context;
  singleSignOn_ = sender != nullptr;
  server_ = false;
}

// Sends one command and waits for its answer. The payload is both input and output: the reply
// overwrites the caller's buffer. If the exchange fails, the buffer keeps what the caller put
// there.
CK_RV CWrapperPkcs11::SendCommand(uint32_t command, uint8_t* payload, size_t size) {
  if (testSender_ != nullptr) return testSender_(testSenderContext_, command, payload, size);
  // The first 4 bytes of the block are the command word, so the payload may use at most the rest.
  if (channel_ == nullptr || size > platform::kSsoBlockSize - 4) {
    Trace("Wrapper Pkcs11 - Failed to map view of file for write");
    return CKR_GENERAL_ERROR;
  }
  if (!channel_->LockChannel(kChannelWaitMs)) {
    Trace("Wrapper Pkcs11 - Failed to send command (%d)", static_cast<int>(command));
    return CKR_GENERAL_ERROR;
  }
  uint8_t* block = channel_->block();
  SsoStore32(block, command);
  if (size > 0) std::memcpy(block + 4, payload, size);
  if (channel_->Exchange(kReplyBoundMs) != platform::SsoWait::kSignalled) {
    Trace("Wrapper Pkcs11 - Failed to get response");
    channel_->UnlockChannel();
    return CKR_GENERAL_ERROR;
  }
  // The server writes its return value over the command word, so the same 4 bytes carry the
  // command out and the result back.
  CK_RV rv = SsoLoad32(block);
  // Copied back whatever rv is, because PKCS #11 calls also return data with an error, such as the
  // needed length with CKR_BUFFER_TOO_SMALL.
  if (size > 0) std::memcpy(payload, block + 4, size);
  // Nothing of the exchange (PINs, data, signatures) stays in the block.
  HelperWipe(block, size + 4);
  // Unlocking comes last: from here another client may write its own command into the block.
  channel_->UnlockChannel();
  return rv;
}

// Runs a command against this process's module. The lambdas capture nothing, so they convert to
// plain function pointers, and the object travels as context.
CK_RV CWrapperPkcs11::Dispatch(uint32_t command, uint8_t* payload, size_t size) {
  SsoServer server;
  server.functions = functionList_;
  server.unlockPin = unlockPin_;
  server.context = this;
  server.attach = [](void* self, uint32_t pid) { return static_cast<CWrapperPkcs11*>(self)->ServeAttach(pid); };
  server.detach = [](void* self, uint32_t pid) { return static_cast<CWrapperPkcs11*>(self)->ServeDetach(pid); };
  server.reinitialize = [](void* self) { return static_cast<CWrapperPkcs11*>(self)->Reinitialize(); };
  return SsoDispatch(server, command, payload, size);
}

// Serves commands strictly one after another, so a slow module call delays all clients. Waiting
// for slot events therefore has no command number; clients wait on their own areas instead.
void CWrapperPkcs11::ListenThread(CThread& thread, void* context) {
  auto* self = static_cast<CWrapperPkcs11*>(context);
  platform::CSsoChannel* channel = self->channel_.get();
  if (channel == nullptr || channel->block() == nullptr) {
    Trace("Wrapper Pkcs11 - Failed to get listen variables");
    return;
  }
  auto stop = [&thread] { return thread.StopRequested(); };
  while (channel->WaitForWork(stop) == platform::SsoWait::kSignalled) {
    uint8_t* block = channel->block();
    uint32_t command = SsoLoad32(block);
    // The client's payload size isn't transmitted, so the dispatcher gets all the space after the
    // command word as its limit.
    CK_RV rv = self->Dispatch(command, block + 4, platform::kSsoBlockSize - 4);
    // The result must be in place before Reply() lets the client read the block.
    SsoStore32(block, static_cast<uint32_t>(rv));
    channel->Reply();
  }
}

CK_RV CWrapperPkcs11::ServeAttach(uint32_t pid) {
  if (functionList_ == nullptr || functionList_->C_Initialize == nullptr) return CKR_GENERAL_ERROR;
  CK_RV rv = functionList_->C_Initialize(nullptr);
  // The client gets an area only after C_Initialize succeeded; a pid of 0 gets none.
  if (rv == CKR_OK && pid != 0) OpenClientArea(true, static_cast<pid_t>(pid));
  return rv;
}

CK_RV CWrapperPkcs11::ServeDetach(uint32_t pid) {
  if (functionList_ == nullptr || functionList_->C_Finalize == nullptr) return CKR_GENERAL_ERROR;
  CK_RV rv = functionList_->C_Finalize(nullptr);
  if (rv == CKR_OK && pid != 0) RemoveClient(static_cast<pid_t>(pid));
  return rv;
}

// With create, the server makes an area for a client and keeps it in clients_; without it, a
// client opens the area made for it and keeps it in ownArea_. A pid of 0 means the calling
// process.
bool CWrapperPkcs11::OpenClientArea(bool create, pid_t pid) {
  if (pid == 0) pid = getpid();
  if (!create) {
    auto area = std::make_unique<platform::CSsoArea>();
    if (!area->Open(ssoPrefix_, ssoKey_, pid)) return false;
    ownArea_ = std::move(area);
    return true;
  }
  auto area = std::make_unique<platform::CSsoArea>();
  if (!area->Create(ssoPrefix_, ssoKey_, pid)) return false;
  // The area is emptied and its event reset before it enters clients_, so DistributeSlotEvent
  // can't queue into an unprepared one.
  SsoFillEmptyArea(area->data());
  area->ResetEvent();
  CCriticalGuard guard(clientsLock_);
  // A process that attaches again gets a fresh area in place of its old one.
  for (auto& old : clients_) {
    if (old->pid() == pid) {
      old = std::move(area);
      return true;
    }
  }
  clients_.push_back(std::move(area));
  Trace("Wrapper Pkcs11 - Created mapping for process %d", static_cast<int>(pid));
  return true;
}

CK_RV CWrapperPkcs11::RemoveClient(pid_t pid) {
  if (pid == 0) pid = getpid();
  CCriticalGuard guard(clientsLock_);
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if ((*it)->pid() != pid) continue;
    (*it)->Remove();
    clients_.erase(it);
    // Returning at once matters, as erase has invalidated the iterator.
    return CKR_OK;
  }
  return CKR_DEVICE_ERROR;
}

size_t CWrapperPkcs11::clientCount() {
  CCriticalGuard guard(clientsLock_);
  return clients_.size();
}

// Polls without blocking, so a stop is seen within one pause even while
// the module stays initialised for other clients.
void CWrapperPkcs11::SlotEventThread(CThread& thread, void* context) {
  auto* self = static_cast<CWrapperPkcs11*>(context);
  while (!thread.StopRequested()) {
    // Nothing is polled while the module isn't initialised; the thread just checks again after
    // each pause.
    if (self->initializeCount_ == 0) {
      if (thread.WaitForStop(kSlotPollMs)) return;
      continue;
    }
    CK_SLOT_ID slot = 0;
    CK_RV rv = self->WaitForSlotEventDirect(CKF_DONT_BLOCK, &slot, nullptr);
    if (rv == CKR_CRYPTOKI_NOT_INITIALIZED) return;
    if (rv == CKR_OK) {
      Trace("Wrapper Pkcs11 - Listen got an event at slot %d", static_cast<int>(slot));
      self->DistributeSlotEvent(slot);
      // Polls again without a pause, so several pending events are passed on in one go.
      continue;
    }
    if (thread.WaitForStop(kSlotPollMs)) return;
  }
}

void CWrapperPkcs11::DistributeSlotEvent(CK_SLOT_ID slot) {
  CCriticalGuard guard(clientsLock_);
  for (auto& area : clients_) {
    CAreaHeld held(*area);
    if (!held.held() || area->data() == nullptr) {
      Trace("Wrapper Pkcs11 - Failed to map view of file");
      // One client's area that can't be locked doesn't keep the event from the others.
      continue;
    }
    // Queued before the event is set, and under the area's lock, so a woken waiter finds the
    // entry.
    SsoAreaQueue(area->data(), SsoWireUlong(slot));
    area->SetEvent();
  }
}

// Takes a slot event from this process's own area, without a command to the server. A queued entry
// is returned at once; otherwise a blocking call registers as a waiter and sleeps until the server
// signals or is gone.
CK_RV CWrapperPkcs11::WaitForSlotEventRemote(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot) {
  bool blocking = (flags & CKF_DONT_BLOCK) == 0;
  if (pSlot == nullptr) return CKR_ARGUMENTS_BAD;
  if ((ownArea_ == nullptr || !ownArea_->Valid()) && !OpenClientArea(false, 0))
    return blocking ? CKR_CRYPTOKI_NOT_INITIALIZED : CKR_NO_EVENT;
  platform::CSsoArea& area = *ownArea_;
  {
    CAreaHeld held(area);
    if (!held.held()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    uint8_t* data = area.data();
    uint32_t first = SsoAreaEntry(data, 0);
    if (first != kSsoAreaEmpty) {
      *pSlot = SsoUlong(first);
      // While others are registered as waiters, the entry stays in the queue for them; the last of
      // them removes it.
      if (SsoAreaWaiters(data) == 0 && SsoAreaRemoveFirst(data)) area.ResetEvent();
      Trace("Wrapper Pkcs11 - An event at slot %d", static_cast<int>(first));
      return CKR_OK;
    }
    if (!blocking) return CKR_NO_EVENT;
    // Registered under the same lock as the check for an entry, so no other caller can remove a
    // new event in between without seeing this waiter.
    SsoSetAreaWaiters(data, SsoAreaWaiters(data) + 1);
  }
  platform::CSsoChannel* channel = channel_.get();
  auto serverGone = [channel] { return channel == nullptr || !channel->ServerAlive(); };
  for (;;) {
    // The area's lock isn't held during the wait, or DistributeSlotEvent could never queue the
    // event. There is no time limit; only a vanished server ends the wait early.
    if (area.WaitEvent(serverGone) != platform::SsoWait::kSignalled) return CKR_CRYPTOKI_NOT_INITIALIZED;
    CAreaHeld held(area);
    if (!held.held()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    uint8_t* data = area.data();
    uint32_t first = SsoAreaEntry(data, 0);
    // The entry may already have been taken by another caller, so a wake-up alone proves nothing.
    if (first == kSsoAreaEmpty) continue;
    *pSlot = SsoUlong(first);
    uint32_t waiters = SsoAreaWaiters(data);
    // With three waiters, the first sees 3, stores 2 and signals again; the second sees 2 and
    // stores 1; the third sees 1, stores 0 and removes the entry. All three return the same slot.
    if (waiters < 2) {
      SsoSetAreaWaiters(data, 0);
      if (SsoAreaRemoveFirst(data)) area.ResetEvent();
    } else {
      // The other waiters see the same event.
      SsoSetAreaWaiters(data, waiters - 1);
      area.SetEvent();
    }
    Trace("Wrapper Pkcs11 - An event at slot %d", static_cast<int>(first));
    return CKR_OK;
  }
}
