// The PC/SC library of the module: loaded by reference count, its entry
// points called only through guarded wrappers that can trace every call.
// A reader-writer lock keeps the library from being freed while a call is
// inside it.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/trace.h"
#include "p11/card/reader_pcsc.h"
#include "platform/files.h"
#include "platform/folders.h"

using pcsc::DWORD;
using pcsc::LONG;

namespace {

constexpr const char* kDefaultLibrary = "libpcsclite.so.1";
// pcscd's socket unless PCSCLITE_CSOCK_NAME names another (Debian's build).
constexpr const char* kPcscdSocket = "/run/pcscd/pcscd.comm";
constexpr size_t kLibraryNameLimit = 259;
constexpr size_t kErrorMessageLimit = 52;
constexpr uint16_t kDefaultLanguage = 0x0409;
// Room for pcsc-lite's whole reader list (16 readers of up to 128 bytes).
constexpr size_t kListRoom = 4096;

struct Entries {
  pcsc::EstablishContextFn establishContext = nullptr;
  pcsc::ReleaseContextFn releaseContext = nullptr;
  pcsc::ListReadersFn listReaders = nullptr;
  pcsc::GetStatusChangeFn getStatusChange = nullptr;
  pcsc::ConnectFn connect = nullptr;
  pcsc::ReconnectFn reconnect = nullptr;
  pcsc::DisconnectFn disconnect = nullptr;
  pcsc::BeginTransactionFn beginTransaction = nullptr;
  pcsc::EndTransactionFn endTransaction = nullptr;
  pcsc::StatusFn status = nullptr;
  pcsc::TransmitFn transmit = nullptr;
  pcsc::GetAttribFn getAttrib = nullptr;
  pcsc::ControlFn control = nullptr;
  pcsc::CancelFn cancel = nullptr;
  pcsc::StringifyErrorFn stringifyError = nullptr;
  const pcsc::IoRequest* t0Pci = nullptr;
  const pcsc::IoRequest* t1Pci = nullptr;
};

// Binds one symbol; false when a required one is missing.
template <typename T>
bool Bind(void* handle, const char* name, bool required, T* slot, const std::string& library) {
  void* address = dlsym(handle, name);
  if (address == nullptr && required) {
    Trace("PCSC - Failed to get function '%s' from library '%s'", name, library.c_str());
    return false;
  }
  *slot = reinterpret_cast<T>(address);
  return true;
}

// The entry points in their binding order, then the optional helpers and the
// library's own protocol structures.
bool BindAll(void* handle, const std::string& library, Entries* e) {
  return Bind(handle, "SCardEstablishContext", true, &e->establishContext, library) &&
         Bind(handle, "SCardReleaseContext", true, &e->releaseContext, library) &&
         Bind(handle, "SCardListReaders", true, &e->listReaders, library) &&
         Bind(handle, "SCardGetStatusChange", true, &e->getStatusChange, library) &&
         Bind(handle, "SCardConnect", true, &e->connect, library) &&
         Bind(handle, "SCardReconnect", true, &e->reconnect, library) &&
         Bind(handle, "SCardDisconnect", true, &e->disconnect, library) &&
         Bind(handle, "SCardBeginTransaction", true, &e->beginTransaction, library) &&
         Bind(handle, "SCardEndTransaction", true, &e->endTransaction, library) &&
         Bind(handle, "SCardStatus", true, &e->status, library) &&
         Bind(handle, "SCardTransmit", true, &e->transmit, library) &&
         Bind(handle, "SCardGetAttrib", false, &e->getAttrib, library) &&
         Bind(handle, "SCardControl", false, &e->control, library) &&
         Bind(handle, "SCardCancel", false, &e->cancel, library) &&
         Bind(handle, "pcsc_stringify_error", false, &e->stringifyError, library) &&
         Bind(handle, "g_rgSCardT0Pci", false, &e->t0Pci, library) &&
         Bind(handle, "g_rgSCardT1Pci", false, &e->t1Pci, library);
}

struct Library {
  // Shared by every call into the library, exclusive while it is loaded,
  // freed or reloaded.
  std::shared_mutex lock;
  void* handle = nullptr;
  int references = 0;
  Entries entries;
  bool enable = true;
  bool unload = true;
  bool callTrace = false;
  std::string name = kDefaultLibrary;
  uint16_t languageId = kDefaultLanguage;
  std::string callTracePath;
  // Readers between Connect and Disconnect.
  std::atomic<int> readersInCall{0};
};

// The library and the shared context are never destroyed: the module's exit
// handler is registered at load, before they are made, so their static
// destructors would run before it and its teardown would release readers
// into freed state.
Library& TheLibrary() {
  static Library* const library = new Library;
  return *library;
}

// The library's name only from the machine file: a user's file must not
// choose the native code that every PKCS #11 application loads.
std::string LibraryNameSetting() {
  char name[kLibraryNameLimit + 1] = "";
  if (ConfigGetStringFromMachine("PCSC", "Library", name, sizeof name) == kConfigOk && name[0] != '\0')
    return name;
  return kDefaultLibrary;
}

void ReadSettings(Library& library) {
  CConfig config;
  if (config.Open(false) != kConfigOk) return;
  library.enable = true;
  library.unload = true;
  library.callTrace = false;
  library.languageId = kDefaultLanguage;
  int32_t value = 0;
  if (config.GetInt("PCSC", "Enable", &value) == kConfigOk) library.enable = value != 0;
  if (config.GetInt("PCSC", "Unload", &value) == kConfigOk) library.unload = value != 0;
  if (config.GetInt("PCSC", "CallTrace", &value) == kConfigOk) library.callTrace = value != 0;
  if (config.GetInt("Language", "ID", &value) == kConfigOk) library.languageId = static_cast<uint16_t>(value);
  config.Close();
  library.name = LibraryNameSetting();
}

// The call trace of its own file, so that no other thread's line lands in
// it and the module trace setting is never switched under other threads.
void WriteCallTraceLine(const std::string& path, const char* text) {
  char head[48];
  std::snprintf(head, sizeof head, "[%.4d:%.4d] ", static_cast<int>(getpid()), static_cast<int>(gettid()));
  std::string line = std::string(head) + text + "\n";
  int fd = platform::OpenRegularFile(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600, true);
  if (fd < 0) return;
  ssize_t written = write(fd, line.data(), line.size());
  (void)written;
  close(fd);
}

void CallTrace(const Library& library, const char* format, ...) __attribute__((format(printf, 2, 3)));
void CallTrace(const Library& library, const char* format, ...) {
  if (!library.callTrace) return;
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (!library.callTracePath.empty()) {
    WriteCallTraceLine(library.callTracePath, text);
  } else {
    Trace("%s", text);
  }
}

void FreeLocked(Library& library) {
  if (library.handle != nullptr) dlclose(library.handle);
  library.handle = nullptr;
  library.entries = Entries();
}

// Loads and binds the library; the lock is held exclusively.
bool LoadLocked(Library& library) {
  ReadSettings(library);
  if (!library.enable) {
    Trace("PCSC - Disabled");
    return false;
  }
  void* handle = dlopen(library.name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    Trace("PCSC - Failed to load library '%s'", library.name.c_str());
    return false;
  }
  Entries entries;
  if (!BindAll(handle, library.name, &entries)) {
    dlclose(handle);
    return false;
  }
  library.handle = handle;
  library.entries = entries;
  library.callTracePath.clear();
  if (library.callTrace && !TraceIsOn()) {
    std::string refused;
    std::string folder = platform::PrivateTempFolder(Brand().prefix, &refused);
    if (!folder.empty()) {
      library.callTracePath = platform::WithSeparator(folder) + "pcsc.txt";
    } else {
      // Nowhere private to write the calls to: no call trace at all, and the
      // system log says why (the module trace is off here).
      library.callTrace = false;
      syslog(LOG_USER | LOG_WARNING, "PCSC - Private temporary folder '%s' refused, no call trace",
             refused.c_str());
    }
  }
  Trace("PCSC - Library '%s' loaded", library.name.c_str());
  return true;
}

// One guarded call: the entry must be bound and, for every function but the
// two context ones, the handle passed first must be one.
template <typename Fn, typename Call>
LONG Guarded(const char* name, Fn Entries::*entry, bool checkHandle, long handle, Call call) {
  Library& library = TheLibrary();
  std::shared_lock<std::shared_mutex> guard(library.lock);
  CallTrace(library, "PCSC - %s ...", name);
  Fn function = library.entries.*entry;
  LONG rc = pcsc::kNoService;
  if (function != nullptr && !(checkHandle && handle == -1)) {
    try {
      rc = call(function, library.entries);
    } catch (...) {
      if (!library.callTracePath.empty()) {
        WriteCallTraceLine(library.callTracePath, "PCSC - Exception");
      } else {
        Trace("PCSC - Exception");
      }
      rc = pcsc::kUnknownError;
    }
  }
  CallTrace(library, "PCSC - %s ... %d", name, static_cast<int>(rc));
  return rc;
}

// The shared context: each context costs pcscd a connection and a thread
// of its own, so one context serves the lists and service checks of a
// series and the presence queries of every PC/SC reader. It is made at the
// first use and released when neither an open series nor a reader needs
// it. Every call through it holds the lock.
struct Series {
  std::mutex lock;
  int depth = 0;        // open series
  bool loaded = false;  // the series' own library reference, taken at its first use
  pcsc::SCARDCONTEXT context = pcsc::kNoContext;
  // The list a size query read, for the fill that follows it.
  bool listKept = false;
  std::string list;
  // The readers asking their presence through the context, one name each
  // while joined, and the presence round: its thread's first query asks for
  // all of them at once, and that thread's later queries in the round take
  // their answers from it.
  std::vector<std::string> names;
  bool round = false;
  std::thread::id roundThread;
  bool roundAsked = false;
  std::vector<std::pair<std::string, DWORD>> roundStates;
};

Series& TheSeries() {
  static Series* const series = new Series;
  return *series;
}

// The context, made when there is none; the lock is held and the library
// referenced. rc tells why no context was made.
CK_RV EnsureContextLocked(Series& series, LONG* rc) {
  *rc = pcsc::kSuccess;
  if (series.context != pcsc::kNoContext) return CKR_OK;
  pcsc::SCARDCONTEXT context = pcsc::kNoContext;
  *rc = CReaderPCSC::CardEstablishContext(pcsc::kScopeUser, &context);
  if (*rc != pcsc::kSuccess) {
    Trace("PCSC - Establish context failed, rc = %s", CReaderPCSC::PcscErrorText(*rc).c_str());
    return CKR_DEVICE_ERROR;
  }
  series.context = context;
  return CKR_OK;
}

// For a series: its library reference, then the context. CKR_DEVICE_ERROR
// without a library.
CK_RV OpenSeriesLocked(Series& series, LONG* rc) {
  *rc = pcsc::kSuccess;
  if (!series.loaded) {
    if (CReaderPCSC::LoadLibrary() != CKR_OK) return CKR_DEVICE_ERROR;
    series.loaded = true;
  }
  return EnsureContextLocked(series, rc);
}

void DropSeriesContextLocked(Series& series) {
  if (series.context != pcsc::kNoContext) CReaderPCSC::CardReleaseContext(series.context);
  series.context = pcsc::kNoContext;
  series.listKept = false;
}

// Errors after which the context is dead: a new one is made at the next use.
bool ContextLost(LONG rc) {
  return rc == pcsc::kInvalidHandle || rc == pcsc::kNoService || rc == pcsc::kServiceStopped;
}

}  // namespace

CK_RV CReaderPCSC::LoadLibrary() {
  Library& library = TheLibrary();
  std::unique_lock<std::shared_mutex> guard(library.lock);
  ++library.references;
  if (library.handle != nullptr) {
    Trace("PCSC - Library load (%d times)", library.references);
    return CKR_OK;
  }
  if (!LoadLocked(library)) {
    library.references = 0;
    library.enable = false;
    return CKR_DEVICE_ERROR;
  }
  return CKR_OK;
}

void CReaderPCSC::UnloadLibrary() {
  Library& library = TheLibrary();
  std::unique_lock<std::shared_mutex> guard(library.lock);
  if (library.references > 1) {
    --library.references;
    Trace("PCSC - Library unload (%d left)", library.references);
    return;
  }
  library.references = 0;
  if (library.handle != nullptr && library.unload) {
    FreeLocked(library);
    Trace("PCSC - Library '%s' unloaded", library.name.c_str());
    return;
  }
  Trace("PCSC - Library unload (%d left)", library.references);
}

namespace {

bool Reloadable(const Library& library) {
  if (library.handle == nullptr || !library.unload) return false;
  if (library.readersInCall.load() > 0) {
    Trace("ReaderPCSC - Other readers in use, will reconnect");
    return false;
  }
  return true;
}

}  // namespace

// Under the shared context's lock, so that no presence query or list runs
// while the library goes: the shared context is released first (through the
// library that made it) and made anew at its next use.
bool CReaderPCSC::ReloadLibrary() {
  Series& series = TheSeries();
  std::lock_guard<std::mutex> shared(series.lock);
  Library& library = TheLibrary();
  {
    std::shared_lock<std::shared_mutex> guard(library.lock);
    if (!Reloadable(library)) return false;
  }
  DropSeriesContextLocked(series);
  std::unique_lock<std::shared_mutex> guard(library.lock);
  if (!Reloadable(library)) return false;
  FreeLocked(library);
  Trace("PCSC - Library '%s' unloaded", library.name.c_str());
  if (!LoadLocked(library)) {
    library.references = 0;
    library.enable = false;
  }
  return true;
}

bool CReaderPCSC::LibraryLoaded() {
  Library& library = TheLibrary();
  std::shared_lock<std::shared_mutex> guard(library.lock);
  return library.handle != nullptr;
}

int CReaderPCSC::LibraryReferences() {
  Library& library = TheLibrary();
  std::shared_lock<std::shared_mutex> guard(library.lock);
  return library.references;
}

uint16_t CReaderPCSC::LanguageId() {
  Library& library = TheLibrary();
  std::shared_lock<std::shared_mutex> guard(library.lock);
  return library.languageId;
}

void CReaderPCSC::EnterCall() {
  if (inCall_) return;
  inCall_ = true;
  TheLibrary().readersInCall.fetch_add(1);
}

void CReaderPCSC::LeaveCall() {
  if (!inCall_) return;
  inCall_ = false;
  TheLibrary().readersInCall.fetch_sub(1);
}

namespace {

bool Enabled() {
  Library& library = TheLibrary();
  std::shared_lock<std::shared_mutex> guard(library.lock);
  return library.enable;
}

}  // namespace

bool CReaderPCSC::ListingEnabled() { return Enabled(); }

namespace {

// Lists into buffer (null: size only) through the context given; rc is
// the library's answer.
CK_RV ListWith(pcsc::SCARDCONTEXT context, char* buffer, size_t* size, LONG* rc) {
  std::string scratch(buffer != nullptr ? *size : 0, '\0');
  DWORD length = *size;
  *rc = CReaderPCSC::CardListReaders(context, nullptr, buffer != nullptr ? scratch.data() : nullptr, &length);
  if (*rc != pcsc::kSuccess) {
    Trace("PCSC - List PC/SC readers failed, rc = %s", CReaderPCSC::PcscErrorText(*rc).c_str());
    return CKR_DEVICE_ERROR;
  }
  if (buffer != nullptr && length > *size) return CKR_BUFFER_TOO_SMALL;
  if (buffer != nullptr) std::memcpy(buffer, scratch.data(), length);
  *size = length;
  return CKR_OK;
}

// pcsc-lite fetches the whole list from pcscd for a size query too: in a
// series the size query reads it and keeps it for the fill that follows,
// one call instead of two.
CK_RV ListInSeriesLocked(Series& series, char* buffer, size_t* size, LONG* rc) {
  *rc = pcsc::kSuccess;
  if (buffer == nullptr) {
    std::string list(kListRoom, '\0');
    DWORD length = list.size();
    *rc = CReaderPCSC::CardListReaders(series.context, nullptr, list.data(), &length);
    if (*rc == pcsc::kSuccess && length <= list.size()) {
      series.list.assign(list.data(), length);
      series.listKept = true;
      *size = length;
      return CKR_OK;
    }
    if (*rc != pcsc::kInsufficientBuffer) {
      Trace("PCSC - List PC/SC readers failed, rc = %s", CReaderPCSC::PcscErrorText(*rc).c_str());
      return CKR_DEVICE_ERROR;
    }
  } else if (series.listKept) {
    series.listKept = false;
    if (series.list.size() > *size) return CKR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, series.list.data(), series.list.size());
    *size = series.list.size();
    return CKR_OK;
  }
  series.listKept = false;
  return ListWith(series.context, buffer, size, rc);
}

}  // namespace

void CReaderPCSC::BeginListSeries() {
  Series& series = TheSeries();
  std::lock_guard<std::mutex> guard(series.lock);
  ++series.depth;
}

void CReaderPCSC::EndListSeries() {
  Series& series = TheSeries();
  std::lock_guard<std::mutex> guard(series.lock);
  if (series.depth == 0 || --series.depth > 0) return;
  // Readers keep the context for their presence queries.
  if (series.names.empty()) DropSeriesContextLocked(series);
  series.listKept = false;
  if (series.loaded) UnloadLibrary();
  series.loaded = false;
}

LONG CReaderPCSC::JoinPresence(const std::string& name, pcsc::SCARDCONTEXT* context) {
  Series& series = TheSeries();
  std::lock_guard<std::mutex> guard(series.lock);
  LONG rc = pcsc::kSuccess;
  if (EnsureContextLocked(series, &rc) != CKR_OK) return rc;
  series.names.push_back(name);
  *context = series.context;
  return rc;
}

void CReaderPCSC::LeavePresence(const std::string& name) {
  Series& series = TheSeries();
  std::lock_guard<std::mutex> guard(series.lock);
  for (auto it = series.names.begin(); it != series.names.end(); ++it) {
    if (*it == name) {
      series.names.erase(it);
      break;
    }
  }
  // Without a reader the context stays only for an open series that holds
  // the library; otherwise the library could go before it.
  if (series.names.empty() && !series.loaded) DropSeriesContextLocked(series);
}

bool CReaderPCSC::BeginPresenceRound() {
  Series& series = TheSeries();
  std::lock_guard<std::mutex> guard(series.lock);
  if (series.round) return false;
  series.round = true;
  series.roundThread = std::this_thread::get_id();
  series.roundAsked = false;
  series.roundStates.clear();
  return true;
}

void CReaderPCSC::EndPresenceRound(bool owner) {
  if (!owner) return;
  Series& series = TheSeries();
  std::lock_guard<std::mutex> guard(series.lock);
  series.round = false;
  series.roundStates.clear();
}

namespace {

// One query for every joined reader; the round keeps the answers. Nothing
// is kept when it fails (a reader the service does not know fails it all):
// each reader then asks on its own. The lock is held.
LONG AskRoundLocked(Series& series, DWORD timeout) {
  series.roundAsked = true;
  std::vector<pcsc::ReaderState> states;
  for (const std::string& name : series.names) {
    bool asked = false;
    for (const pcsc::ReaderState& state : states) asked = asked || name == state.reader;
    if (asked) continue;
    pcsc::ReaderState state{};
    state.reader = name.c_str();
    state.currentState = pcsc::kStateUnaware;
    states.push_back(state);
  }
  LONG rc = CReaderPCSC::PresenceStatusChange(series.context, timeout, states.data(), states.size());
  if (rc != pcsc::kSuccess) return rc;
  for (const pcsc::ReaderState& state : states)
    series.roundStates.emplace_back(state.reader, state.eventState);
  return rc;
}

}  // namespace

LONG CReaderPCSC::SharedPresence(DWORD timeout, pcsc::ReaderState* state, pcsc::SCARDCONTEXT* used) {
  Series& series = TheSeries();
  std::lock_guard<std::mutex> guard(series.lock);
  LONG rc = pcsc::kSuccess;
  *used = pcsc::kNoContext;
  if (EnsureContextLocked(series, &rc) != CKR_OK) return rc;
  *used = series.context;
  // Other threads ask for themselves: the round's answers may be as old as
  // the round, which can last a card's identification.
  if (series.round && series.roundThread == std::this_thread::get_id()) {
    if (!series.roundAsked) {
      rc = AskRoundLocked(series, timeout);
      if (ContextLost(rc)) {
        DropSeriesContextLocked(series);
        return rc;
      }
    }
    for (const auto& [name, eventState] : series.roundStates) {
      if (name == state->reader) {
        state->eventState = eventState;
        return pcsc::kSuccess;
      }
    }
  }
  rc = PresenceStatusChange(series.context, timeout, state, 1);
  if (ContextLost(rc)) DropSeriesContextLocked(series);
  return rc;
}

namespace {

// The contexts presence queries are waiting on, one entry a query, and
// whether new ones are refused. Never destroyed, as the library.
struct PresenceWaits {
  std::mutex lock;
  bool cancelled = false;
  std::vector<pcsc::SCARDCONTEXT> contexts;
};

PresenceWaits& ThePresenceWaits() {
  static PresenceWaits* const waits = new PresenceWaits;
  return *waits;
}

}  // namespace

LONG CReaderPCSC::PresenceStatusChange(pcsc::SCARDCONTEXT context, DWORD timeout, pcsc::ReaderState* states,
                                       DWORD count) {
  PresenceWaits& waits = ThePresenceWaits();
  {
    std::lock_guard<std::mutex> guard(waits.lock);
    if (waits.cancelled) return pcsc::kCancelled;
    waits.contexts.push_back(context);
  }
  LONG rc = CardGetStatusChange(context, timeout, states, count);
  std::lock_guard<std::mutex> guard(waits.lock);
  auto it = std::find(waits.contexts.begin(), waits.contexts.end(), context);
  if (it != waits.contexts.end()) waits.contexts.erase(it);
  return rc;
}

// Under the lock, so a context listed is still in its query (released only
// after the query took it out again).
void CReaderPCSC::CancelPresenceQueries() {
  PresenceWaits& waits = ThePresenceWaits();
  std::lock_guard<std::mutex> guard(waits.lock);
  waits.cancelled = true;
  for (pcsc::SCARDCONTEXT context : waits.contexts) CardCancel(context);
}

void CReaderPCSC::ResumePresenceQueries() {
  PresenceWaits& waits = ThePresenceWaits();
  std::lock_guard<std::mutex> guard(waits.lock);
  waits.cancelled = false;
}

bool CReaderPCSC::ServiceMayAnswer(std::string* why) {
  const std::string name = LibraryNameSetting();
  // Only pcsc-lite is known to talk through that socket.
  if (!platform::FileNameOf(name).starts_with("libpcsclite")) {
    *why = "library '" + name + "'";
    return true;
  }
  if (void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    dlclose(handle);
  } else {
    *why = "pcsc-lite's library '" + name + "' is not installed";
    return false;
  }
  // pcsc-lite's own rule for the socket of pcscd.
  const char* variable = std::getenv("PCSCLITE_CSOCK_NAME");
  const std::string socket = variable != nullptr && variable[0] != '\0' ? variable : kPcscdSocket;
  struct stat st {};
  if (stat(socket.c_str(), &st) != 0) {
    *why = "pcscd's socket '" + socket + "' is absent";
    return false;
  }
  *why = "pcscd's socket '" + socket + "'";
  return true;
}

bool CReaderPCSC::IsServiceRunning() {
  if (!Enabled()) return true;
  Series& series = TheSeries();
  {
    std::lock_guard<std::mutex> guard(series.lock);
    if (series.depth > 0) {
      LONG rc = pcsc::kSuccess;
      // Without a library there is nothing to wait for.
      if (OpenSeriesLocked(series, &rc) != CKR_OK && series.loaded) return rc != pcsc::kNoService;
      return true;
    }
  }
  bool running = true;
  if (LoadLibrary() == CKR_OK) {
    pcsc::SCARDCONTEXT context = pcsc::kNoContext;
    LONG rc = CardEstablishContext(pcsc::kScopeUser, &context);
    if (rc != pcsc::kSuccess) {
      Trace("PCSC - Establish context failed, rc = %s", PcscErrorText(rc).c_str());
      running = rc != pcsc::kNoService;
    } else {
      CardReleaseContext(context);
    }
  }
  UnloadLibrary();
  return running;
}

CK_RV CReaderPCSC::ListReaders(char* buffer, size_t* size) {
  if (size == nullptr) return CKR_ARGUMENTS_BAD;
  if (!Enabled()) {
    *size = 0;
    return CKR_OK;
  }
  Series& series = TheSeries();
  {
    std::lock_guard<std::mutex> guard(series.lock);
    if (series.depth > 0) {
      LONG rc = pcsc::kSuccess;
      if (OpenSeriesLocked(series, &rc) != CKR_OK) return CKR_DEVICE_ERROR;
      CK_RV rv = ListInSeriesLocked(series, buffer, size, &rc);
      // A context the service no longer knows is made anew at the next use.
      if (ContextLost(rc)) DropSeriesContextLocked(series);
      return rv;
    }
  }
  bool loadedHere = !LibraryLoaded();
  if (loadedHere && LoadLibrary() != CKR_OK) return CKR_DEVICE_ERROR;
  CK_RV rv = CKR_OK;
  pcsc::SCARDCONTEXT context = pcsc::kNoContext;
  LONG rc = CardEstablishContext(pcsc::kScopeUser, &context);
  if (rc != pcsc::kSuccess) {
    Trace("PCSC - Establish context failed, rc = %s", PcscErrorText(rc).c_str());
    rv = CKR_DEVICE_ERROR;
  } else {
    rv = ListWith(context, buffer, size, &rc);
    CardReleaseContext(context);
  }
  if (loadedHere) UnloadLibrary();
  return rv;
}

std::string CReaderPCSC::PcscErrorText(LONG rc) {
  std::string message;
  {
    Library& library = TheLibrary();
    std::shared_lock<std::shared_mutex> guard(library.lock);
    const char* text =
        library.entries.stringifyError != nullptr ? library.entries.stringifyError(rc) : nullptr;
    message = text != nullptr ? text : "Unknown error";
  }
  if (message.size() > kErrorMessageLimit) message.resize(kErrorMessageLimit);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  char head[16];
  std::snprintf(head, sizeof head, "0x%.8x (", static_cast<unsigned>(rc));
  return head + message + ")";
}

CK_RV CReaderPCSC::PcscToCkr(LONG rc) {
  if (rc == pcsc::kSuccess) return CKR_OK;
  if (rc == pcsc::kRemovedCard) return CKR_TOKEN_NOT_PRESENT;
  return CKR_DEVICE_ERROR;
}

LONG CReaderPCSC::CardEstablishContext(DWORD scope, pcsc::SCARDCONTEXT* context) {
  return Guarded("CardEstablishContext", &Entries::establishContext, false, 0,
                 [&](auto function, const Entries&) { return function(scope, nullptr, nullptr, context); });
}

LONG CReaderPCSC::CardReleaseContext(pcsc::SCARDCONTEXT context) {
  return Guarded("CardReleaseContext", &Entries::releaseContext, false, 0,
                 [&](auto function, const Entries&) { return function(context); });
}

LONG CReaderPCSC::CardListReaders(pcsc::SCARDCONTEXT context, const char* groups, char* readers,
                                  DWORD* length) {
  return Guarded("CardListReaders", &Entries::listReaders, true, context,
                 [&](auto function, const Entries&) { return function(context, groups, readers, length); });
}

LONG CReaderPCSC::CardConnect(pcsc::SCARDCONTEXT context, const char* reader, DWORD shareMode,
                              DWORD protocols, pcsc::SCARDHANDLE* card, DWORD* activeProtocol) {
  return Guarded("CardConnect", &Entries::connect, true, context, [&](auto function, const Entries&) {
    return function(context, reader, shareMode, protocols, card, activeProtocol);
  });
}

LONG CReaderPCSC::CardReconnect(pcsc::SCARDHANDLE card, DWORD shareMode, DWORD protocols,
                                DWORD initialization, DWORD* activeProtocol) {
  return Guarded("CardReconnect", &Entries::reconnect, true, card, [&](auto function, const Entries&) {
    return function(card, shareMode, protocols, initialization, activeProtocol);
  });
}

LONG CReaderPCSC::CardDisconnect(pcsc::SCARDHANDLE card, DWORD disposition) {
  return Guarded("CardDisconnect", &Entries::disconnect, true, card,
                 [&](auto function, const Entries&) { return function(card, disposition); });
}

LONG CReaderPCSC::CardBeginTransaction(pcsc::SCARDHANDLE card) {
  return Guarded("CardBeginTransaction", &Entries::beginTransaction, true, card,
                 [&](auto function, const Entries&) { return function(card); });
}

LONG CReaderPCSC::CardEndTransaction(pcsc::SCARDHANDLE card, DWORD disposition) {
  return Guarded("CardEndTransaction", &Entries::endTransaction, true, card,
                 [&](auto function, const Entries&) { return function(card, disposition); });
}

LONG CReaderPCSC::CardStatus(pcsc::SCARDHANDLE card, char* readerName, DWORD* readerLength, DWORD* state,
                             DWORD* protocol, unsigned char* atr, DWORD* atrLength) {
  return Guarded("CardStatus", &Entries::status, true, card, [&](auto function, const Entries&) {
    return function(card, readerName, readerLength, state, protocol, atr, atrLength);
  });
}

// The send PCI is the library's own for the protocol; a library without
// the structures gets one of the same layout.
LONG CReaderPCSC::CardTransmit(pcsc::SCARDHANDLE card, bool t1, const unsigned char* send, DWORD sendLength,
                               unsigned char* receive, DWORD* receiveLength) {
  return Guarded("CardTransmit", &Entries::transmit, true, card, [&](auto function, const Entries& entries) {
    static const pcsc::IoRequest kT0 = {pcsc::kProtocolT0, sizeof(pcsc::IoRequest)};
    static const pcsc::IoRequest kT1 = {pcsc::kProtocolT1, sizeof(pcsc::IoRequest)};
    const pcsc::IoRequest* pci = t1 ? entries.t1Pci : entries.t0Pci;
    if (pci == nullptr) pci = t1 ? &kT1 : &kT0;
    return function(card, pci, send, sendLength, nullptr, receive, receiveLength);
  });
}

LONG CReaderPCSC::CardGetStatusChange(pcsc::SCARDCONTEXT context, DWORD timeout, pcsc::ReaderState* states,
                                      DWORD count) {
  return Guarded("CardGetStatusChange", &Entries::getStatusChange, true, context,
                 [&](auto function, const Entries&) { return function(context, timeout, states, count); });
}

LONG CReaderPCSC::CardCancel(pcsc::SCARDCONTEXT context) {
  return Guarded("CardCancel", &Entries::cancel, true, context,
                 [&](auto function, const Entries&) { return function(context); });
}

LONG CReaderPCSC::CardGetAttrib(pcsc::SCARDHANDLE card, DWORD attribute, unsigned char* value,
                                DWORD* length) {
  return Guarded("CardGetAttrib", &Entries::getAttrib, true, card,
                 [&](auto function, const Entries&) { return function(card, attribute, value, length); });
}

LONG CReaderPCSC::CardControl(pcsc::SCARDHANDLE card, DWORD code, const void* send, DWORD sendLength,
                              void* receive, DWORD receiveLength, DWORD* returned) {
  return Guarded("CardControl", &Entries::control, true, card, [&](auto function, const Entries&) {
    return function(card, code, send, sendLength, receive, receiveLength, returned);
  });
}
