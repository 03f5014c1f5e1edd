/*
 * Runs the user's taskbar process: it takes the claim, opens a datagram channel, shows the tray
 * icon and carries out commands until an exit command or an end signal. A reader thread moves
 * datagrams from the channel into a bounded queue, and the taskbar's own thread pops them and
 * finds their function in kCommands. Tray choices are posted to the same channel, so they take the
 * same path. State() holds what the parts share: the plug-in object, the extension libraries, the
 * tray, the refresh and the claim. A refresh takes the module down and brings it up again, so
 * certificate polling and the plug-in object must be stopped before the module is finalised and
 * started after it is initialised.
 */
#include "main/taskbar/taskbar.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/helper.h"
#include "common/base/language.h"
#include "common/base/trace.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "common/signature/signature.h"
#include "main/admin.h"
#include "main/main_hooks.h"
#include "main/plg/plg.h"
#include "main/taskbar/cert_mover.h"
#include "main/taskbar/res/text_ids.h"
#include "platform/fd.h"
#include "platform/library.h"
#include "platform/taskbar_channel.h"

namespace {

constexpr size_t kProductLimit = 63;
constexpr auto kReinitializePause = std::chrono::milliseconds(111);
constexpr uint32_t kCodeMask = 0xFF;
constexpr size_t kValueSize = 4096;
constexpr size_t kMaxDrives = 100;

using UpdateProcFunction = uint32_t (*)(uint32_t code);

// Filled by TaskbarUpdateProc with code 0 and cleared with code 2. The library can be loaded while
// updateProc is null, when it does not export that symbol.
struct Extension {
  const char* name;
  void* library = nullptr;
  UpdateProcFunction updateProc = nullptr;
};

// Each mutex covers the members declared right after it. plgLock is needed because the menu reads
// the drives while the taskbar's thread may be replacing the object. The plain flags have no lock
// and must stay on one thread.
struct TaskbarState {
  std::mutex plgLock;
  std::unique_ptr<CPlg> plg;

  std::mutex extensionLock;
  Extension extensions[2] = {{"xcrypt"}, {"xsso"}};

  CTaskbarTray tray;
  CTaskbarRefresh refresh{[](bool deleteTempFiles) { TaskbarReinitialize(deleteTempFiles); }};
  // Written on the taskbar's own thread, read by the menu on the UI thread.
  std::atomic<bool> paused{false};
  std::atomic<bool> iconOn{false};
  // The taskbar's own thread only.
  bool animating = false;
  bool refreshAfterIdle = false;
  bool refreshAfterIdleDeletes = false;
  bool quit = false;
  // The claim of the user's one taskbar, held from the process's first
  // moment until the taskbar has gone.
  std::mutex claimLock;
  platform::CFd claim;

  static void TaskbarReinitialize(bool deleteTempFiles);
};

// Never destroyed: the mover's thread reaches the extension table.
TaskbarState& State() {
  static TaskbarState* state = new TaskbarState;
  return *state;
}

// Zero means that no signal has come; otherwise it holds the signal's number, which ends the
// message loop.
std::atomic<int> endSignal{0};

// A socket of the taskbar's own channel: the end signal wakes the message
// loop through it, so the loop sleeps until a command comes.
std::atomic<int> wakeFd{-1};

void OnEndSignal(int number) {
  // Stored before the datagram is sent, so whoever is woken by the datagram already sees the
  // number.
  endSignal.store(number);
  const int fd = wakeFd.load();
  if (fd >= 0) {
    const uint8_t empty[platform::kTaskbarCommandSize] = {};
    // Must not block inside a signal handler. If the socket's buffer is full the send fails, but
    // the datagrams already waiting there wake the reader just as well.
    [[maybe_unused]] ssize_t sent = send(fd, empty, sizeof empty, MSG_DONTWAIT);
  }
}

// A datagram socket connected to the channel's path, or -1.
int ConnectToChannel(const std::string& path) {
  sockaddr_un address{};
  // The path must leave room for the terminating zero that the cleared structure supplies: with
  // Linux's 108-byte sun_path, 107 characters fit and 108 are refused.
  if (path.size() >= sizeof address.sun_path) return -1;
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string ProductName() {
  std::string name = Brand().productName;
  if (name.size() > kProductLimit) name.resize(kProductLimit);
  return name;
}

std::string ChannelPath() { return platform::TaskbarChannelPath(Brand().prefix, ProductName()); }

// ---- the tray icon, shown while the TaskbarIcon setting is on ----

int StateIcon() { return State().paused ? kTrayIconPaused : kTrayIconNormal; }

void TaskbarAddIcon(int icon, const std::string& tip) {
  if (State().iconOn) State().tray.Add(icon, tip);
}

void TaskbarModifyIcon(int icon, const std::string* tip) {
  if (State().iconOn) State().tray.Modify(icon, tip);
}

void TaskbarDeleteIcon() { State().tray.Delete(); }

// The flag does more than describe the icon: while it is set, OnRefresh postpones its work. It
// therefore has to change together with the animation, here and in StopAnimation.
void StartAnimation() {
  State().animating = true;
  State().tray.StartAnimation(ProductName() + " - " + LanguageText(TaskbarText::kReading));
}

void StopAnimation() {
  State().animating = false;
  State().tray.StopAnimation(ProductName());
}

// ---- the plug-in object and the module ----

void CreatePlugIn() {
  std::lock_guard<std::mutex> guard(State().plgLock);
  State().plg = std::make_unique<CPlg>();
}

// Its event thread stops and its initialisation is given back.
void ReleasePlugIn() {
  std::unique_ptr<CPlg> plg;
  {
    std::lock_guard<std::mutex> guard(State().plgLock);
    // Taken out under the lock but finalised without it, so a menu being built meanwhile does not
    // wait for the event thread to end; it just finds no object.
    plg = std::move(State().plg);
  }
  if (plg) plg->Finalize();
}

void FinalizeCompletely() {
  CWrapperPkcs11& wrapper = WrapperPkcs11();
  // Initialisation is counted, so one call is not enough: with a count of 3, and each success
  // lowering it by one, three calls are made. The first error ends the loop, which could otherwise
  // run forever.
  while (wrapper.initializeCount() > 0 && wrapper.Finalize(nullptr) == CKR_OK) {
  }
}

void RunInProcess(const std::string& command) { HelperStartMyself(command.c_str(), false); }

// ---- the commands ----

void OnRefresh(bool deleteTempFiles) {
  TaskbarState& s = State();
  if (s.animating) {
    // The mover is busy: one more round runs when it is idle again.
    s.refreshAfterIdle = true;
    // Postponed requests merge into one round, which deletes the temporary files if at least one
    // of them asked for it.
    s.refreshAfterIdleDeletes = s.refreshAfterIdleDeletes || deleteTempFiles;
    Trace("Taskbar - Refresh pending");
    return;
  }
  StartAnimation();
  s.refresh.Run(deleteTempFiles);
  StopAnimation();
}

// While paused, TaskbarReinitialize returns at once, so a refresh command has no effect until the
// next call here switches back.
void OnPause() {
  TaskbarState& s = State();
  s.paused = !s.paused;
  Trace("Taskbar - %s", s.paused ? "Pause" : "Continue");
  TaskbarModifyIcon(StateIcon(), nullptr);
  if (s.paused) {
    StopCertificatePolling(true);
  } else {
    StartCertificatePolling();
  }
}

void OnBusy() {
  if (!State().animating) StartAnimation();
}

void OnIdle() {
  TaskbarState& s = State();
  // Must come first: it clears animating, and with that flag still set the OnRefresh below would
  // postpone itself again.
  StopAnimation();
  if (s.refreshAfterIdle) {
    const bool deletes = s.refreshAfterIdleDeletes;
    // Cleared before the round starts, so a request noted later is not wiped out by this one.
    s.refreshAfterIdle = s.refreshAfterIdleDeletes = false;
    OnRefresh(deletes);
  }
}

void OnHideIcon() {
  Trace("Taskbar - Hide icon");
  TaskbarDeleteIcon();
  State().iconOn = false;
}

void OnShowIcon() {
  Trace("Taskbar - Show icon");
  // Set before the icon is changed, because TaskbarModifyIcon does nothing while the flag is off.
  State().iconOn = true;
  TaskbarModifyIcon(StateIcon(), nullptr);
}

// The value is taken from the machine file, like the key: a user's file
// cannot point a configured link elsewhere.
void OnCustomLink(uint32_t position) {
  CConfig config;
  // Positions count from 1, so 0 names no link.
  if (position == 0 || config.Open(false) != kConfigOk) return;
  char key[kValueSize];
  int32_t index = 0;
  // n counts the keys as they are listed, so position 3 is the third key. This has to be the same
  // walk as in ReadCustomLinks, which supplies the names for the menu.
  for (uint32_t n = 1; config.EnumKeys(false, "Custom Links", key, sizeof key, &index) == kConfigOk; ++n) {
    if (n != position) continue;
    char value[kValueSize] = {};
    if (config.GetStringFrom(false, "Custom Links", key, value, sizeof value) == kConfigOk &&
        value[0] != '\0') {
      config.Close();
      // Opened as it is: a configured document is never deleted.
      RunInProcess(std::string("-viewnodelete \"") + value + "\"");
      return;
    }
    break;
  }
  config.Close();
}

void OnDrive(uint32_t letter, bool mountAll) {
  // Held across the calls, so the object cannot be released or replaced while it is working.
  std::lock_guard<std::mutex> guard(State().plgLock);
  CPlg* plg = State().plg.get();
  if (plg == nullptr) return;
  if (mountAll) {
    plg->Invoke("CryptMountAll");
    return;
  }
  // The argument is a character code: 68 gives the text "D".
  const char drive[2] = {static_cast<char>(letter), '\0'};
  plg->SetProperty("Drive", drive);
  plg->Invoke("CryptUnmount");
  // Emptied again so that a later call on the object does not pick up this drive.
  plg->SetProperty("Drive", "");
}

// The argument is what stands above the low byte of the command word; lParam is the second number
// of the datagram.
struct CommandRow {
  uint32_t code;
  void (*run)(uint32_t argument, uint32_t lParam);
};

// TaskbarCommand runs the first row whose code matches, so codes must differ. The lambdas capture
// nothing, which lets them be stored as plain function pointers.
constexpr CommandRow kCommands[] = {
    {kTaskbarAbout, [](uint32_t, uint32_t) { RunInProcess("-about"); }},
    {kTaskbarExit, [](uint32_t, uint32_t) { State().quit = true; }},
    {kTaskbarViewToken, [](uint32_t slot, uint32_t) { RunInProcess("-token " + std::to_string(slot)); }},
    {kTaskbarHelp, [](uint32_t, uint32_t) { RunInProcess("-help"); }},
    {kTaskbarChangePin, [](uint32_t slot, uint32_t) { RunInProcess("-changepin " + std::to_string(slot)); }},
    {kTaskbarUnlockPin, [](uint32_t slot, uint32_t) { RunInProcess("-unlockpin " + std::to_string(slot)); }},
    {kTaskbarRefresh, [](uint32_t, uint32_t lParam) { OnRefresh(lParam == 0); }},
    {kTaskbarPause, [](uint32_t, uint32_t) { OnPause(); }},
    {kTaskbarBusy, [](uint32_t, uint32_t) { OnBusy(); }},
    {kTaskbarIdle, [](uint32_t, uint32_t) { OnIdle(); }},
    {kTaskbarHideIcon, [](uint32_t, uint32_t) { OnHideIcon(); }},
    {kTaskbarShowIcon, [](uint32_t, uint32_t) { OnShowIcon(); }},
    {kTaskbarCustomLink, [](uint32_t position, uint32_t) { OnCustomLink(position); }},
    {kTaskbarAdmin, [](uint32_t, uint32_t) { HelperStartAdmin("-admin"); }},
    {kTaskbarUnmount, [](uint32_t letter, uint32_t) { OnDrive(letter, false); }},
    {kTaskbarMountAll, [](uint32_t, uint32_t) { OnDrive(0, true); }},
};

// ---- the menu's facts ----

std::string Trimmed(const char* text, size_t size) {
  // PKCS #11 text fields have a fixed width, are padded with blanks and carry no terminating zero,
  // hence the bounded length. A 32-byte label of "Card" and 28 blanks becomes "Card".
  std::string out(text, strnlen(text, size));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

void ReadSlots(TaskbarMenuInput* input) {
  CWrapperPkcs11& wrapper = WrapperPkcs11();
  CK_SLOT_ID slots[100];
  CK_ULONG count = 100;
  // CK_FALSE lists empty readers too. With more than 100 slots the standard makes this call fail
  // as the buffer is too small, and the menu then gets no slots.
  if (wrapper.GetSlotList(CK_FALSE, slots, &count) != CKR_OK) return;
  for (CK_ULONG i = 0; i < count && i < 100; ++i) {
    TaskbarMenuSlot slot;
    slot.id = slots[i];
    CK_SLOT_INFO info{};
    if (wrapper.GetSlotInfo(slots[i], &info) == CKR_OK)
      slot.description =
          Trimmed(reinterpret_cast<const char*>(info.slotDescription), sizeof info.slotDescription);
    CK_TOKEN_INFO token{};
    // A slot whose token cannot be read still goes into the list, with tokenRead false and no
    // label.
    slot.tokenRead = wrapper.GetTokenInfo(slots[i], &token) == CKR_OK;
    if (slot.tokenRead) slot.label = Trimmed(reinterpret_cast<const char*>(token.label), sizeof token.label);
    input->slots.push_back(slot);
  }
}

void ReadCustomLinks(TaskbarMenuInput* input) {
  CConfig config;
  if (config.Open(false) != kConfigOk) return;
  char key[kValueSize];
  int32_t index = 0;
  // The names keep the order of the listing and none is left out, because OnCustomLink finds a
  // link again by its position alone.
  while (config.EnumKeys(false, "Custom Links", key, sizeof key, &index) == kConfigOk)
    input->customLinks.push_back(Trimmed(key, sizeof key));
  config.Close();
}

bool AdminProgramExists() {
  if (HelperSiblingExists(Brand().adminProgram.c_str())) return true;
  char link[kValueSize] = {};
  return ConfigGetString("Links", "Admin", link, sizeof link) == kConfigOk && link[0] != '\0';
}

void ReadDrives(TaskbarMenuInput* input) {
  std::lock_guard<std::mutex> guard(State().plgLock);
  CPlg* plg = State().plg.get();
  input->plugInObject = plg != nullptr;
  // The first null or empty record marks the end of the drives; the limit stops the loop if no
  // such record comes.
  for (size_t i = 0; plg != nullptr && i < kMaxDrives; ++i) {
    const char* record = plg->EnumProperty("Crypt", std::to_string(i).c_str());
    if (record == nullptr || record[0] == '\0') break;
    input->drives.emplace_back(record);
  }
}

// ---- the window ----

class CTaskbarWindow {
 public:
  // The wake-up socket outlives the signal handlers, which may hold its
  // number a moment after Close.
  ~CTaskbarWindow() {
    Close();
    wake_.Reset();
  }

  // False when a taskbar of this user runs already or the channel cannot
  // be opened.
  bool Create() {
    const std::string path = ChannelPath();
    if (path.empty()) {
      Trace("Taskbar - No private folder for the channel");
      return false;
    }
    // One taskbar a user: the claim is taken before the channel is bound
    // (by EntryAdmin before the module loads), so two starting at once
    // cannot both bind it.
    if (!TaskbarClaim(true)) {
      Trace("Taskbar - Already running");
      return false;
    }
    if (!receiver_.Open(path)) {
      Trace("Taskbar - Failed to open the channel '%s'", path.c_str());
      // Given back, since otherwise this process would keep the user's claim without running a
      // taskbar.
      ReleaseClaim();
      return false;
    }
    wake_.Reset(ConnectToChannel(path));
    // Published before TaskbarMain installs the signal handlers, so the first signal can already
    // wake the loop.
    wakeFd.store(wake_.get());
    TaskbarState& s = State();
    s.quit = false;
    // Has to be set before TaskbarAddIcon below, which shows nothing while the flag is off.
    s.iconOn = AdminSettings().taskbarIcon;
    s.tray.Attach([] { return TaskbarCurrentMenu(); },
                  [](uint32_t word) {
                    // The chosen command is posted rather than run here, so it is carried out on
                    // the taskbar's own thread. A word of 0 means there is nothing to do.
                    if (word != 0) HelperPostTaskbarCommand(word);
                  });
    TaskbarAddIcon(kTrayIconNormal, ProductName());
    return true;
  }

  // The message loop: commands until the exit command or a signal. The
  // channel's reader runs beside it, so that refreshes waiting behind one
  // another join into one round.
  void Run() {
    CTaskbarQueue queue;
    std::atomic<bool> reading{true};
    // Without the wake-up socket both look at the signals every quarter
    // second.
    const int wait = wake_.Valid() ? -1 : 250;
    std::thread reader([&] { TaskbarReadChannel(receiver_, queue, reading, wait); });
    CTaskbarQueue::Command command;
    while (!State().quit && endSignal.load() == 0) {
      // The signal is tested again after the wait, because the datagram that woke the loop may be
      // the handler's empty one and must not be run as a command.
      if (queue.Pop(wait, &command) && endSignal.load() == 0) TaskbarCommand(command.word, command.lParam);
    }
    // The reader can be blocked in two places: closing the queue frees it from WaitForRoom, and
    // the datagram from WakeReader frees it from Receive. The flag is cleared first so that it
    // leaves its loop when it wakes. It must be joined before queue and reading, which it uses by
    // reference, go out of scope.
    reading.store(false);
    queue.Close();
    WakeReader();
    reader.join();
    if (const int number = endSignal.load()) {
      // The end of the session: the libraries are told first.
      Trace("Taskbar - End of session (signal %d)", number);
      // TaskbarMain sends code 2 again on its way out; by then the libraries are unloaded and that
      // call finds nothing to do.
      TaskbarUpdateProc(2);
    }
  }

  // Runs twice in a normal shutdown, from TaskbarMain and from the destructor. The claim goes
  // after the receiver, so the next taskbar can take it only when the channel is closed.
  void Close() {
    State().tray.Detach();
    wakeFd.store(-1);
    receiver_.Close();
    ReleaseClaim();
  }

 private:
  void WakeReader() {
    if (!wake_.Valid()) return;
    const uint8_t empty[platform::kTaskbarCommandSize] = {};
    [[maybe_unused]] ssize_t sent = send(wake_.get(), empty, sizeof empty, MSG_DONTWAIT);
  }

  static void ReleaseClaim() { TaskbarClaim(false); }

  platform::CFd wake_;
  platform::CTaskbarReceiver receiver_;
};

// Puts the end signals' handler in place for its lifetime and then restores whatever was there
// before, such as a SIGTERM handler set by ServiceMain.
class CEndSignals {
 public:
  CEndSignals() {
    // Reset before the handlers are installed; done afterwards, it could erase a signal that had
    // just arrived.
    endSignal.store(0);
    struct sigaction action {};
    action.sa_handler = OnEndSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, &term_);
    sigaction(SIGHUP, &action, &hup_);
  }
  ~CEndSignals() {
    sigaction(SIGTERM, &term_, nullptr);
    sigaction(SIGHUP, &hup_, nullptr);
  }

 private:
  struct sigaction term_ {};
  struct sigaction hup_ {};
};

}  // namespace

void TaskbarState::TaskbarReinitialize(bool deleteTempFiles) {
  if (State().paused) return;
  Trace("Taskbar - Reinitialize ...");
  // Nothing may use the module while it is finalised under it.
  StopCertificatePolling(false);
  // The plug-in object goes before the module it uses, and further down it is created only after
  // the module is initialised again.
  ReleasePlugIn();
  FinalizeCompletely();
  AdminInitialize();
  // Read after AdminInitialize, so the icon setting follows a changed configuration.
  State().iconOn = AdminSettings().taskbarIcon;
  TaskbarUpdateProc(1);
  if (deleteTempFiles) HelperDeleteTempFiles();
  std::this_thread::sleep_for(kReinitializePause);
  WrapperPkcs11().Initialize(nullptr, true);
  CreatePlugIn();
  StartCertificatePolling();
  std::this_thread::sleep_for(kReinitializePause);
  Trace("Taskbar - Reinitialize ... done");
}

bool CTaskbarQueue::Push(uint32_t word, uint32_t lParam) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    const auto refresh = [](uint32_t code) { return (code & kCodeMask) == kTaskbarRefresh; };
    // Only the last waiting command is compared, which keeps the order of different commands:
    // after refresh, pause a new refresh is added, while after pause, refresh it is merged.
    // Merging works even in a full queue, and needs no wake-up since the queue was not empty.
    if (refresh(word) && !commands_.empty() && refresh(commands_.back().word)) {
      // A long of 0 also deletes the temporary files.
      if (lParam == 0) commands_.back().lParam = 0;
      return true;
    }
    if (commands_.size() >= kLimit) return false;
    commands_.push_back({word, lParam});
  }
  arrived_.notify_one();
  return true;
}

bool CTaskbarQueue::Pop(int waitMs, Command* command) {
  {
    std::unique_lock<std::mutex> hold(lock_);
    const auto ready = [this] { return !commands_.empty(); };
    // A negative time waits without limit, otherwise false means that nothing came in time. The
    // condition is tested again on each wake-up, so a spurious one does not reach front() on an
    // empty queue.
    if (waitMs < 0) {
      arrived_.wait(hold, ready);
    } else if (!arrived_.wait_for(hold, std::chrono::milliseconds(waitMs), ready)) {
      return false;
    }
    *command = commands_.front();
    commands_.pop_front();
  }
  room_.notify_one();
  return true;
}

// Holds the reader back while the queue is full, so further datagrams stay in the socket. After
// Close the answer is false even if there is room.
bool CTaskbarQueue::WaitForRoom() {
  std::unique_lock<std::mutex> hold(lock_);
  room_.wait(hold, [this] { return closed_ || commands_.size() < kLimit; });
  return !closed_;
}

// Releases WaitForRoom only. Pop does not look at closed_ and is not woken, which suits Run, where
// the thread that pops is also the one that closes.
void CTaskbarQueue::Close() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
  }
  room_.notify_all();
}

void TaskbarReadChannel(platform::CTaskbarReceiver& receiver, CTaskbarQueue& queue,
                        const std::atomic<bool>& reading, int waitMs) {
  uint32_t word = 0, lParam = 0;
  while (reading.load() && queue.WaitForRoom()) {
    // A timeout or failed receive just goes round to test the flags again. What arrives after
    // reading was cleared is dropped, the wake-up datagram included.
    if (!receiver.Receive(waitMs, &word, &lParam) || !reading.load()) continue;
    // Only this thread adds: there is room.
    if (!queue.Push(word, lParam)) Trace("Taskbar - Command 0x%.8x dropped: too many waiting", word);
  }
}

size_t CTaskbarQueue::size() {
  std::lock_guard<std::mutex> hold(lock_);
  return commands_.size();
}

// One caller at a time does the rounds. Another call meanwhile leaves a note and returns before
// its refresh has happened; three such calls during one round lead to one further round.
void CTaskbarRefresh::Run(bool deleteTempFiles) {
  Trace("Taskbar - Refresh ...");
  std::unique_lock<std::mutex> guard(lock_);
  if (running_) {
    pending_ = true;
    pendingDelete_ = pendingDelete_ || deleteTempFiles;
    return;
  }
  running_ = true;
  bool deletes = deleteTempFiles;
  for (;;) {
    // Released during the round so that other callers can leave their note instead of waiting.
    guard.unlock();
    round_(deletes);
    guard.lock();
    // Tested under the same lock that covers clearing running_, so a request cannot slip in
    // between and be lost.
    if (!pending_) break;
    pending_ = false;
    deletes = pendingDelete_;
    pendingDelete_ = false;
  }
  running_ = false;
  guard.unlock();
  Trace("Taskbar - Refresh ... done");
}

void TaskbarMain() {
  CTaskbarWindow window;
  if (!window.Create()) return;
  // Declared after window and so destroyed before it: the old handlers are back before the wake-up
  // socket is closed.
  CEndSignals signals;
  Trace("Taskbar - Started");
  TaskbarState& s = State();
  // State() lives as long as the process, so flags left by an earlier run have to be reset.
  s.paused = false;
  s.animating = s.refreshAfterIdle = s.refreshAfterIdleDeletes = false;
  CreatePlugIn();
  TaskbarUpdateProc(0);
  StartCertificatePolling();
  window.Run();
  // The mover and the plug-in object's event thread stop before the module
  // is finalised under them.
  Trace("Taskbar - Shutdown ...");
  TaskbarUpdateProc(2);
  StopCertificatePolling(true);
  TaskbarDeleteIcon();
  ReleasePlugIn();
  FinalizeCompletely();
  // Comes last because it gives up the claim; until then a new taskbar cannot start beside a
  // module that is still being finalised.
  window.Close();
  Trace("Taskbar - Shutdown ... done");
}

bool TaskbarIsRunning() { return FindTaskbarWindow(nullptr); }

// Taking the claim again in the process that already holds it succeeds. That lets EntryAdmin take
// it early and Create ask for it once more.
bool TaskbarClaim(bool take) {
  TaskbarState& s = State();
  std::lock_guard<std::mutex> guard(s.claimLock);
  if (!take) {
    s.claim.Reset();
    return true;
  }
  return s.claim.Valid() || platform::TaskbarClaimTake(ChannelPath(), &s.claim);
}

bool TaskbarRefreshCommand(bool deleteTempFiles) {
  // The post connects on its own and is false without a taskbar.
  return HelperPostTaskbarCommand(kTaskbarRefresh, deleteTempFiles ? 0 : 1);
}

// Code 0 loads the libraries and calls them, 1 and 3 are passed on to those loaded, and 2 is
// passed on before unloading. The result is that of the last library called, or 0 if none was.
uint32_t TaskbarUpdateProc(uint32_t code) {
  TaskbarState& s = State();
  std::lock_guard<std::mutex> guard(s.extensionLock);
  uint32_t result = 0;
  for (Extension& e : s.extensions) {
    // A library that is loaded already is not loaded again; one skipped earlier gets a new try at
    // the next code 0.
    if (code == 0 && e.library == nullptr) {
      const std::string name = Brand().prefix + e.name + ".so";
      const std::string path = HelperSiblingPath(name.c_str());
      if (path.empty()) continue;
      platform::CFd file(SignatureOpenLibrary(path.c_str()));
      if (!file.Valid()) continue;
      // Verified on the descriptor it is then loaded from.
      if (SignatureVerifyDescriptor(file.get(), path.c_str()) != CKR_OK) {
        Trace("Taskbar - Library '%s' refused: its signature does not verify", path.c_str());
        continue;
      }
      e.library = platform::LibraryLoadDescriptor(file.get());
      if (e.library != nullptr)
        e.updateProc = reinterpret_cast<UpdateProcFunction>(platform::LibrarySymbol(e.library, "UpdateProc"));
      if (e.updateProc != nullptr) result = e.updateProc(0);
    } else if ((code == 1 || code == 3) && e.updateProc != nullptr) {
      result = e.updateProc(code);
    } else if (code == 2 && e.library != nullptr) {
      if (e.updateProc != nullptr) result = e.updateProc(2);
      platform::LibraryFree(e.library);
      // Both pointers are cleared, so a repeated 2 does nothing and a later 0 can load the library
      // afresh.
      e.library = nullptr;
      e.updateProc = nullptr;
    }
  }
  return result;
}

void TaskbarCommand(uint32_t word, uint32_t lParam) {
  // The low byte selects the command and the rest is its argument: 0x0203 gives code 0x03 and
  // argument 2.
  const uint32_t code = word & kCodeMask;
  for (const CommandRow& row : kCommands) {
    if (row.code != code) continue;
    row.run(word >> 8, lParam);
    return;
  }
  Trace("Taskbar - Unknown command 0x%.8x (0x%.8x)", word, lParam);
}

// Called by the tray for its menu and gathers everything anew, so the menu shows the slots, links
// and drives of that moment.
std::vector<TaskbarMenuItem> TaskbarCurrentMenu() {
  TaskbarMenuInput input;
  const AdminSettingsRecord settings = AdminSettings();
  input.mode = settings.taskbarMenuMode;
  ReadSlots(&input);
  ReadCustomLinks(&input);
  input.adminProgram = AdminProgramExists();
  input.helpLink = settings.helpLink[0] != '\0';
  ReadDrives(&input);
  input.paused = State().paused;
  input.productName = ProductName();
  return TaskbarMenuModel(input, LanguageText);
}

TaskbarTrayState TaskbarTray() { return State().tray.State(); }

bool TaskbarPaused() { return State().paused; }

void TaskbarInstallHooks() {
  // Starts from the hooks already set, so the ones not assigned here are kept.
  MainHooks hooks = MainHooksGet();
  hooks.taskbarMain = TaskbarMain;
  hooks.taskbarClaim = TaskbarClaim;
  hooks.taskbarRefreshCommand = TaskbarRefreshCommand;
  hooks.infoTrace = InfoWindowsVersion;
  MainHooksSet(hooks);
}
