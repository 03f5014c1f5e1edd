/*
 * Runs one background thread that visits every slot once at start and then again after slot
 * events, and keeps the user's certificate stores in step with what the tokens hold. A round goes
 * from the slot list through MoveSlot to AddEntry, which registers a certificate and records it in
 * a shared table; TokenGone and DropVanished use that table to undo the work later. One mutex
 * guards the table and the rejected list, another the running thread, and each run has its own
 * control block for stopping. Starting first stops the previous run, so the two normally do not
 * overlap.
 */
#include "main/taskbar/cert_mover.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/base/brand.h"
#include "common/base/helper.h"
#include "common/base/host_services.h"
#include "common/base/language.h"
#include "common/base/message_box.h"
#include "common/base/taskbar_codes.h"
#include "common/base/trace.h"
#include "common/capi/cert_item.h"
#include "common/capi/helper_csp.h"
#include "common/net/ldap.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "common/pkcs11/slot_ranges.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "common/res/text_ids.h"
#include "main/admin.h"
#include "main/main_hooks.h"
#include "main/taskbar/res/text_ids.h"
#include "main/taskbar/taskbar.h"
#include "main/ui/ui_thread.h"

namespace {

// Capacity offered for one certificate's DER encoding. MoveSlot restores it before each read.
constexpr size_t kBufferSize = 16384;
constexpr CK_ULONG kMaxSlots = 100;
constexpr size_t kLabelSize = 256;
// Together with the step length this bounds a stop at 60 x 1000 ms, about one minute.
constexpr int kStopSteps = 60;
constexpr uint32_t kStopStepMs = 1000;
constexpr uint32_t kEventPollMs = 333;
constexpr uint32_t kDrainMs = 10;
constexpr int64_t kSecondsPerDay = 86400;
constexpr uint8_t kNonRepudiation = 0x40;
constexpr const char* kOidExtendedKeyUsage = "2.5.29.37";
constexpr const char* kOidKeyUsage = "2.5.29.15";
// A table entry recorded for a directory find: it stays while its token
// is present, as the token holds no object of it.
constexpr uint32_t kStateFromDirectory = 1;

// One per run, shared between the thread and the stopper, so a detached thread still has a valid
// block while a newer run uses another. The flags are read and written under lock.
struct MoverControl {
  std::mutex lock;
  std::condition_variable changed;
  bool stop = false;
  bool remove = false;
  // Set as the thread's last act, so whoever sees it may join almost without waiting.
  bool finished = false;
  // Left running after the stop's bound: it then leaves the stores and the
  // module's initialisation alone.
  bool abandoned = false;
  CUiCancel ui;

  bool StopRequested() {
    std::lock_guard<std::mutex> guard(lock);
    return stop;
  }
  // True when a stop was asked for.
  bool WaitForStop(uint32_t milliseconds) {
    // The predicate is tested before sleeping, so a stop requested earlier returns at once. The
    // poll loop uses this as a sleep that a stop can cut short.
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::milliseconds(milliseconds), [this] { return stop; });
  }
};

struct MoverState {
  std::mutex lock;  // the table and the rejected list
  TokenCertEntry table[kMoverTableSize];
  std::vector<capi::CertContextPtr> rejected;
  // Counts on across restarts; CertificateMoverResetForTest sets it back to zero.
  std::atomic<uint32_t> rounds{0};
  std::atomic<int> started{0};

  // Held for the whole of a stop, up to a minute. The mover thread must therefore not start or
  // stop the mover itself: it would wait for its own end.
  std::mutex controlLock;  // the running thread
  // Non-null exactly while a run is regarded as active, and set only after its thread was created.
  std::shared_ptr<MoverControl> control;
  std::thread thread;
};

// Never destroyed: a thread left running after its stop's bound may still
// use it while the process exits.
MoverState& State() {
  static MoverState* state = new MoverState;
  return *state;
}

std::string ProviderName() {
  char name[128] = {};
  HelperCspGetProviderName(name, sizeof name);
  return name;
}

bool SameDer(const TokenCertEntry& entry, const uint8_t* der, size_t length) {
  return entry.derLength == length && std::memcmp(entry.der, der, length) == 0;
}

// The first "%d" or "%s" of a text of ours replaced by the value.
void ReleaseEntry(TokenCertEntry& entry, bool removeFromMy) {
  // The removal reads the DER bytes out of the entry, so it must come before the clearing.
  if (removeFromMy) CertificateStoreRemove(entry.der, entry.derLength);
  HelperCspClearCertEntry(&entry);
}

// Works in three steps: look for a duplicate and a free place under the lock, register without it,
// then record under it again. The lock must be open in between because CertificateStoreRegister
// takes it to consult the rejected list, and the mutex is not recursive.
void AddEntry(CK_SLOT_ID slot, const uint8_t* der, size_t length, const char* label, uint8_t flag,
              bool overwrite, bool fromDirectory) {
  if (der == nullptr || length == 0) return;
  MoverState& s = State();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    bool free = false;
    for (const TokenCertEntry& entry : s.table) {
      // Matched by its own slot id: an entry of the second or third slot of
      // a reader is recorded under the group's first slot as its base.
      if (entry.baseSlot != -1 && entry.slot == slot && SameDer(entry, der, length)) return;
      free = free || entry.baseSlot == -1;
    }
    // With a full table the certificate is not registered either, since no entry could later lead
    // to its removal.
    if (!free) return;
  }
  // Reports no result, so the entry below is recorded even if the store refused the certificate.
  // That keeps later rounds from trying it again until the entry is released.
  CertificateStoreRegister(slot, der, length, label, overwrite, fromDirectory);
  std::lock_guard<std::mutex> guard(s.lock);
  // Searched afresh because the table may have changed while unlocked; if the last free place is
  // gone, nothing is recorded.
  for (TokenCertEntry& entry : s.table) {
    if (entry.baseSlot != -1) continue;
    HelperCspSetCertEntry(&entry, fromDirectory ? kStateFromDirectory : 0,
                          static_cast<long>(HelperCspGetBaseSlot(slot)), slot, label, der, length, flag);
    return;
  }
}

// ---- the thread ----

void PostToTaskbar(uint32_t code) { HelperPostTaskbarCommand(code); }

// Waits for the next slot event, asking every 333 ms; false on a stop.
bool WaitForSlotEvent(MoverControl& control, uint32_t* seen) {
  // An event is looked for before the stop, so a waiting event wins; Round then sees the stop
  // before it visits a slot.
  for (;;) {
    if (WrapperPkcs11().CheckSlotEvent(seen)) return true;
    if (control.WaitForStop(kEventPollMs)) return false;
  }
}

// The slots whose token went: their sessions' processes ended and their
// entries released (MY copies deleted unless KeepCertificates).
void TokenGone(CK_SLOT_ID slot, bool keep) {
  // Matches on the base slot, so entries recorded for other slots of the same group go too. The
  // table lock stays held during the store deletions, so CertificateStoreRemove must not take it.
  MainNetControlStopSlot(slot);
  MoverState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  for (TokenCertEntry& entry : s.table)
    if (entry.baseSlot != -1 && entry.baseSlot == static_cast<long>(slot)) ReleaseEntry(entry, !keep);
}

void MoveSlot(MoverControl& control, CK_SLOT_ID slot, const AdminSettingsRecord& settings,
              std::vector<uint8_t>& buffer) {
  CWrapperPkcs11& wrapper = WrapperPkcs11();
  CK_SESSION_HANDLE session = 0;
  // Any failure to open a session, not only an empty slot, is treated as the token having gone.
  if (wrapper.OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) {
    TokenGone(slot, settings.keepCertificates);
    return;
  }
  CK_SLOT_INFO slotInfo{};
  CK_TOKEN_INFO tokenInfo{};
  wrapper.GetSlotInfo(slot, &slotInfo);
  // Tested on every visit, so the dialog returns in later rounds while the token keeps the flag
  // and the setting is on.
  if (wrapper.GetTokenInfo(slot, &tokenInfo) == CKR_OK &&
      (tokenInfo.flags & CKF_USER_PIN_TO_BE_CHANGED) != 0 && settings.initChangePin)
    MainDlgChangePin(0, slot);
  uint32_t state = 0;
  char label[kLabelSize];
  bool modifiable = false;
  size_t length = buffer.size();
  // The length is capacity on the way in and certificate size on the way out. The stop is checked
  // before each certificate, so a full token does not delay it.
  while (!control.StopRequested() && HelperPkcs11NextCertificate(session, buffer.data(), &length, label,
                                                                 sizeof label, &modifiable, &state)) {
    // With moving disabled the certificates are still walked, but none is stored and no directory
    // is searched for them.
    if (!settings.movingDisabled) {
      CertificateStoreAdd(slot, buffer.data(), length, label[0] != '\0' ? label : nullptr, modifiable ? 1 : 0,
                          settings.overWrite);
      LdapSearchAll(slot, buffer.data(), length);
    }
    // Without this, a 900-byte certificate would leave only 900 of the 16384 bytes on offer to the
    // next one.
    length = buffer.size();
  }
  wrapper.CloseSession(session);
  // Asked only for the base slot, so a card that appears in several slots gives one warning per
  // round.
  if (SlotIsCard(slot) && HelperCspGetBaseSlot(slot) == slot) CheckCardExpire(slot);
}

// Entries whose token no longer holds their certificate on their slot.
void DropVanished(const std::vector<CK_SLOT_ID>& present) {
  // Directory finds are judged by whether their slot is still present, since searching the token
  // for them would always fail. The others are looked up on the token itself, which also catches a
  // certificate deleted while the token stayed in.
  MoverState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  for (TokenCertEntry& entry : s.table) {
    if (entry.baseSlot == -1) continue;
    bool gone;
    if (entry.state == kStateFromDirectory) {
      gone = std::find(present.begin(), present.end(), entry.slot) == present.end();
    } else {
      gone = !HelperPkcs11FindCertificate(entry.slot, entry.der, entry.derLength);
    }
    if (gone) ReleaseEntry(entry, true);
  }
}

void Round(MoverControl& control, std::vector<uint8_t>& buffer) {
  const AdminSettingsRecord settings = AdminSettings();
  CK_SLOT_ID slots[kMaxSlots];
  CK_ULONG count = kMaxSlots;
  // CK_FALSE lists empty slots as well. They are needed: an emptied slot must reach MoveSlot,
  // whose failed session triggers the release of its entries. If the call fails, no slot is
  // visited.
  if (WrapperPkcs11().GetSlotList(CK_FALSE, slots, &count) != CKR_OK) count = 0;
  std::vector<CK_SLOT_ID> present;
  for (CK_ULONG i = 0; i < count && i < kMaxSlots && !control.StopRequested(); ++i) {
    CK_TOKEN_INFO info{};
    if (WrapperPkcs11().GetTokenInfo(slots[i], &info) == CKR_OK) present.push_back(slots[i]);
    MoveSlot(control, slots[i], settings, buffer);
  }
  // After a stop the list of present slots may be incomplete, and directory finds of unvisited
  // slots would wrongly look vanished.
  if (!control.StopRequested()) DropVanished(present);
}

void PollThread(std::shared_ptr<MoverControl> control) {
  CUiCancelScope scope(control->ui);
  std::vector<uint8_t> buffer(kBufferSize);
  Trace("Certificate Store - Start polling...");
  CWrapperPkcs11& wrapper = WrapperPkcs11();
  // Remembered so that only a successful initialisation is paired with a Finalize at the end;
  // polling goes on either way.
  const bool held = wrapper.Initialize(nullptr, true) == CKR_OK;
  MainNetControlStart();
  LdapLoadDirectories();
  {
    // Starts from an empty table so that the first round registers everything anew; entries left
    // by an earlier run would be taken for duplicates and skipped.
    std::lock_guard<std::mutex> guard(State().lock);
    for (TokenCertEntry& entry : State().table) HelperCspClearCertEntry(&entry);
  }
  // Clears out MY copies left from earlier whose token is no longer there, which the emptied table
  // could not find.
  CertificateStoreRemoveAll(1);
  uint32_t seen = 0;
  // Brings seen up to date before the loop. The first round needs no event, as it visits every
  // slot anyway.
  wrapper.CheckSlotEvent(&seen);
  bool first = true;
  while (!control->StopRequested()) {
    if (!first && !WaitForSlotEvent(*control, &seen)) break;
    first = false;
    PostToTaskbar(kTaskbarBusy);
    Trace("Certificate Mover - Got event");
    // Events close behind each other make one round.
    while (wrapper.CheckSlotEvent(&seen))
      if (control->WaitForStop(kDrainMs)) break;
    Round(*control, buffer);
    TaskbarUpdateProc(3);
    PostToTaskbar(kTaskbarIdle);
    ++State().rounds;
  }
  LdapFreeDirectories();
  bool abandoned = false, remove = false;
  {
    // Both values are copied under the lock because the stopper may set abandoned at the last
    // moment.
    std::lock_guard<std::mutex> guard(control->lock);
    abandoned = control->abandoned;
    remove = control->remove;
  }
  // Once abandoned, a newer run may be using the same table, stores and module, so cleaning up
  // here would pull them from under it.
  if (!abandoned) {
    if (remove) CertificateStoreRemoveAll(0);
    {
      std::lock_guard<std::mutex> guard(State().lock);
      // Forgets the entries without touching MY, which is how the certificates stay when remove is
      // false.
      for (TokenCertEntry& entry : State().table) HelperCspClearCertEntry(&entry);
    }
    if (held) wrapper.Finalize(nullptr);
  }
  Trace("Certificate Store - Polling stopped");
  std::lock_guard<std::mutex> guard(control->lock);
  control->finished = true;
  control->changed.notify_all();
}

bool Finished(MoverControl& control) {
  std::lock_guard<std::mutex> guard(control.lock);
  return control.finished;
}

// One step of the wait for the thread's end; on the UI thread its events
// keep flowing meanwhile.
bool WaitStep(MoverControl& control) {
  if (UiOnUiThread()) return UiWaitUntil([&control] { return Finished(control); }, kStopStepMs);
  // Returns early when the thread signals its end; otherwise false after one step, and the caller
  // counts the next.
  std::unique_lock<std::mutex> guard(control.lock);
  return control.changed.wait_for(guard, std::chrono::milliseconds(kStopStepMs),
                                  [&control] { return control.finished; });
}

void InstallStoreHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    capi::SetRootAddConfirmation(CertificateConfirmRoot);
    // The whole record is read, changed in one field and installed again, so the other services
    // survive. A sink already set by someone else is kept.
    HostServices services = HostServicesGet();
    if (services.certificateStoreAdd == nullptr) {
      services.certificateStoreAdd = CertificateStoreAddFound;
      HostServicesInstall(services);
    }
  });
}

}  // namespace

void StartCertificatePolling() {
  Trace("Certificate Store - Starting certificate polling");
  // Must come before the lock below, which the stop takes for itself.
  StopCertificatePolling(false);
  InstallStoreHooks();
  MoverState& s = State();
  std::lock_guard<std::mutex> guard(s.controlLock);
  auto control = std::make_shared<MoverControl>();
  try {
    // Thread creation can throw. As control is published only afterwards, a failure leaves the
    // mover reported as not running.
    s.thread = std::thread(PollThread, control);
  } catch (const std::system_error&) {
    Trace("Certificate Store - Failed to start certificate polling");
    return;
  }
  s.control = control;
  Trace("Certificate Store - Certificate polling started (%d)", ++s.started);
}

void StopCertificatePolling(bool remove) {
  Trace("Certificate Store - Stopping certificate polling");
  MoverState& s = State();
  std::lock_guard<std::mutex> guard(s.controlLock);
  // Moving the pointer out leaves it null, so a second stop finds nothing to do.
  if (std::shared_ptr<MoverControl> control = std::move(s.control)) {
    {
      std::lock_guard<std::mutex> controlGuard(control->lock);
      // Set under the same lock as stop, so the thread cannot see the stop without the right
      // removal choice.
      control->remove = remove;
      control->stop = true;
      control->changed.notify_all();
    }
    // A dialog of the mover would keep it from seeing the stop.
    control->ui.Cancel();
    bool ended = false;
    for (int step = 1; step <= kStopSteps && !ended; ++step) {
      ended = WaitStep(*control);
      if (!ended) Trace("Certificate Store - Trying to stop certificate polling... (%d)", step);
    }
    if (ended) {
      // A std::thread must be joined or detached before the next start assigns to it; assigning to
      // a joinable one ends the process.
      s.thread.join();
    } else {
      {
        std::lock_guard<std::mutex> controlGuard(control->lock);
        control->abandoned = true;
      }
      Trace("Certificate Store - Terminate certificate polling");
      s.thread.detach();
    }
    Trace("Certificate Store - Certificate polling stopped");
  }
  Trace("Certificate Store - Stopping certificate polling completed");
}

bool CertificatePollingRunning() {
  MoverState& s = State();
  // Waits for a stop in progress, so a caller may block for as long as that takes.
  std::lock_guard<std::mutex> guard(s.controlLock);
  return s.control != nullptr;
}

void CertificateStoreAdd(CK_SLOT_ID slot, const uint8_t* der, size_t length, const char* label, uint8_t flag,
                         bool overwrite) {
  AddEntry(slot, der, length, label, flag, overwrite, false);
}

void CertificateStoreAddFound(CK_SLOT_ID slot, const uint8_t* der, size_t length, const char* label,
                              uint32_t value, int overwrite) {
  // Only the low eight bits of the value are kept: 0x141 becomes 0x41.
  AddEntry(slot, der, length, label, static_cast<uint8_t>(value), overwrite != 0, true);
}

// Picks the store first: MY for anything that is not a CA, even if self-signed, CA for
// authorities, and ROOT for a self-signed authority read from a token. Bytes that do not parse as
// a certificate are dropped silently.
void CertificateStoreRegister(CK_SLOT_ID slot, const uint8_t* der, size_t length, const char* label,
                              bool overwrite, bool fromDirectory) {
  capi::CertContextPtr context = capi::CCertContext::Create(der, length);
  if (!context) return;
  const char* storeName = "MY";
  const bool selfSigned = HelperCspIsSelfSigned(*context);
  if (HelperCspIsCA(*context)) {
    storeName = "CA";
    // Only the user makes a root trusted, and a directory's find never is.
    if (selfSigned && !fromDirectory) {
      // Already trusted or already refused: leaving here spares the user the same question on
      // every round.
      if (HelperCspIsInStore("ROOT", *context) || CertificateStoreIsRejected(*context)) return;
      storeName = "ROOT";
    }
  }
  HelperCspStore store = HelperCspOpenStore(storeName);
  if (!store) {
    Trace("Certificate Store - Failed to open store");
    return;
  }
  // Without overwrite an existing copy keeps its properties too, including the container name and
  // label it was stored with.
  if (!overwrite && HelperCspStoreContains(*store, *context)) {
    Trace("Certificate Store - Certificate already in store");
    return;
  }
  capi::CertProperties properties;
  properties.hasKeyProvInfo = true;
  properties.keyProvInfo.provider = ProviderName();
  properties.keyProvInfo.container = CertificateContainerName(*context, slot);
  properties.keyProvInfo.providerType = capi::kProvRsaFull;
  properties.keyProvInfo.keySpec = CertificateKeySpec(*context);
  // When true, the usage property is marked present while no usage is filled in here, which is
  // what withholds every purpose.
  properties.hasEnhancedKeyUsage = CertificateStoreRestrictUsage(*context);
  if (label != nullptr && label[0] != '\0') {
    properties.friendlyName = label;
    properties.description = label;
  }
  if (!store->Add(der, length, capi::AddDisposition::kReplaceExisting, &properties)) {
    Trace("Certificate Store - Failed to add certificate");
    // Any failed add to ROOT counts as a refusal, not just the user's no, and is remembered until
    // the process ends or the test reset.
    if (selfSigned && std::strcmp(storeName, "ROOT") == 0) CertificateStoreAddRejected(context);
  }
}

void CertificateStoreRemove(const uint8_t* der, size_t length) {
  capi::CertContextPtr context = capi::CCertContext::Create(der, length);
  if (!context || HelperCspIsCA(*context)) return;
  HelperCspStore store = HelperCspOpenStore("MY");
  if (!store) return;
  capi::CertContextPtr found = store->FindExisting(der, length);
  // The provider name is compared so that a copy of the same certificate whose key another
  // provider holds stays in MY.
  if (found && found->Properties().hasKeyProvInfo &&
      found->Properties().keyProvInfo.provider == ProviderName())
    store->Delete(*found);
}

void CertificateStoreRemoveAll(int mode) {
  HelperCspStore store = HelperCspOpenStore("MY");
  if (!store) return;
  const std::string provider = ProviderName();
  for (const capi::CertContextPtr& context : store->Enumerate()) {
    const capi::CertProperties& properties = context->Properties();
    // Filters on the provider first, so the slower token search in mode 1 runs only for the
    // suite's own certificates.
    if (!properties.hasKeyProvInfo || properties.keyProvInfo.provider != provider) continue;
    if (mode == 1 && HelperPkcs11FindCertificate(0, context->Der().data(), context->Der().size())) continue;
    store->Delete(*context);
  }
}

bool CertificateStoreRestrictUsage(const capi::CCertContext& certificate) {
  if (!AdminSettings().disableNonRep || HelperCspIsCA(certificate)) return false;
  const uint8_t* value = nullptr;
  size_t length = 0;
  // A certificate that states its extended usages keeps them; the restriction is only for those
  // without the extension.
  if (certificate.Decoded().GetExtension(kOidExtendedKeyUsage, &value, &length) == kDerOk) return false;
  if (certificate.Decoded().GetExtension(kOidKeyUsage, &value, &length) != kDerOk) return false;
  return HelperCspHasKeyUsage(certificate, kNonRepudiation);
}

bool CertificateStoreIsRejected(const capi::CCertContext& certificate) {
  MoverState& s = State();
  // Takes the table's lock, so it must not be called with that lock held.
  std::lock_guard<std::mutex> guard(s.lock);
  for (const capi::CertContextPtr& rejected : s.rejected)
    if (rejected->Der() == certificate.Der()) return true;
  return false;
}

void CertificateStoreAddRejected(const capi::CertContextPtr& certificate) {
  MoverState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // Past the limit a refusal is not remembered, so that root would be asked about again.
  if (certificate && s.rejected.size() < kMoverRejectedSize) s.rejected.push_back(certificate);
}

void CheckCardExpire(CK_SLOT_ID slot) {
  const int32_t days = AdminSettings().checkCardExpire;
  if (days == 0) return;
  const int64_t seconds = HelperPkcs11GetTokenExpiryDays(slot);
  // The value is handled as seconds, whatever the function's name says. With a setting of 30 the
  // limit is 2592000: 200000 seconds left gives a warning of 200000 / 86400 = 2 days, 3600 gives 0
  // days, and exactly 0 the expired text. A negative value gives no warning.
  if (seconds < 0 || seconds >= static_cast<int64_t>(days) * kSecondsPerDay) return;
  const std::string text = seconds == 0 ? LanguageText(TaskbarText::kExpired)
                                        : TextFillIn(LanguageText(TaskbarText::kExpiresIn), "%d",
                                                     {std::to_string(seconds / kSecondsPerDay)});
  MessageBoxInfoText(nullptr, text.c_str());
}

std::string CertificateContainerName(const capi::CCertContext& certificate, CK_SLOT_ID slot) {
  // The slot id keeps the same certificate on two tokens apart: thumbprint AB12 in slot 3 gives
  // "AB12 (3)".
  return certificate.Thumbprint() + " (" + std::to_string(slot) + ")";
}

uint32_t CertificateKeySpec(const capi::CCertContext& certificate) {
  return HelperCspHasKeyUsage(certificate, kNonRepudiation) ? capi::kAtSignature : capi::kAtKeyExchange;
}

bool CertificateConfirmRoot(const capi::CCertContext& certificate) {
  const std::string text = TextFillIn(LanguageText(TaskbarText::kAskTrustRoot), "%s",
                                      {certificate.Decoded().SubjectText(), certificate.Thumbprint()});
  char title[256] = {};
  Language().GetTitle(CommonText::kMessageTitle, title, sizeof title);
  // Any result other than Yes, including a dialog closed without an answer, refuses the root.
  return MessageBoxShow(nullptr, text.c_str(), title, MB_YESNO | MB_ICONQUESTION) == IDYES;
}

std::vector<MoverEntry> CertificateMoverEntries() {
  MoverState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // Bytes and label are copied out under the lock, so the result stays valid when the mover later
  // clears its entries.
  std::vector<MoverEntry> entries;
  for (const TokenCertEntry& e : s.table) {
    if (e.baseSlot == -1) continue;
    entries.push_back({e.baseSlot, e.slot, e.state, std::vector<uint8_t>(e.der, e.der + e.derLength),
                       e.label != nullptr ? e.label : "", e.flag});
  }
  return entries;
}

size_t CertificateMoverRejectedCount() {
  MoverState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.rejected.size();
}

uint32_t CertificateMoverRounds() { return State().rounds.load(); }

void CertificateMoverResetForTest() {
  MoverState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // Empties only the memory of the mover; certificates already in the stores stay there.
  for (TokenCertEntry& entry : s.table) HelperCspClearCertEntry(&entry);
  s.rejected.clear();
  s.rounds = 0;
}
