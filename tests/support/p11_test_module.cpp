// The suite's scriptable PKCS #11 test module, for cases the real module
// with a soft token or the card bench cannot show: a C_WaitForSlotEvent
// that hangs, scripted login answers and try counters, the pin-pad flag, a
// token that comes and goes, public objects that C_CreateObject adds, and a
// log of every call.
//
// Environment:
//   FAKE_P11_LOG         every call as a line: the function's name; with a
//                        script also its arguments and answer
//                        ("C_Login slot=1 user=1 = 0x000000a0")
//   FAKE_P11_INITIALIZE  C_Initialize's answer (hexadecimal)
//   FAKE_P11_EVENTS      the number of slot events queued at the start
//                        (without a script: for slot 7)
//   FAKE_P11_SCRIPT      the slots and the module's behaviour (below);
//                        without it the module has one slot, 7, and answers
//                        the few calls the wrapper tests make
//   FAKE_P11_CONTROL     a file of control lines, appended to while the
//                        module runs; each new line is applied once, at the
//                        module's next call
//
// Script (INI form, sections in slot-list order):
//   [module]
//   wait = normal | hang | forever   hang: C_WaitForSlotEvent blocks, also
//                                    with CKF_DONT_BLOCK, until C_Finalize or
//                                    "release"; forever: only "release" ends it
//   [slot 1]                         the slot id
//   description = Test Reader 00     blank-padded as PKCS #11 fields are
//   manufacturer = Test Maker
//   token = yes | no                 a token is in (default yes)
//   label = Test Token
//   token_manufacturer = Test Maker
//   model = Test Model
//   serial = 0001
//   hardware = 1.2                   token hardware version
//   pin = 1234                       the user PIN (default 1234)
//   so_pin = 87654321                the security officer's PIN
//   puk = 12345678                   the unblocking code of C_UnlockPIN
//   tries = 3                        wrong PINs until locked; 0: no counter
//   pinpad = yes | no                CKF_PROTECTED_AUTHENTICATION_PATH; a
//                                    login without a PIN then succeeds
//   min_pin = 4
//   max_pin = 8
//   logins = 0xa0 0x0                the answers of the next C_Login calls,
//                                    before the PIN is looked at
//   change_pin = yes | no            CKF_USER_PIN_TO_BE_CHANGED until a
//                                    C_SetPIN or C_UnlockPIN sets a new PIN
//   certificate = /path/cert.der     a certificate object (repeatable; public)
//   slot_info = 0x5                  C_GetSlotInfo's answer (default 0)
//
// Control lines: "insert <slot>", "remove <slot>" (the token comes or
// goes, with a slot event), "unplug <slot>", "plug <slot>" (the slot leaves
// or joins the slot list, with a slot event), "event <slot>", "release"
// (ends the waits that hang), "logins <slot> <answer>...". In process,
// FakeControl(line) applies one line at once.
//
// Built signed, unsigned, and without the suite's vendor exports (a
// foreign module, with a canary behind its list).
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "common/pkcs11/pkcs11_api.h"
#ifndef FAKE_FOREIGN
#include "common/signature/signature.h"
VRN_SIGNED_FILE_SLOT();
#endif

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// ---- the call log ----

void Log(const char* line) {
  const char* path = std::getenv("FAKE_P11_LOG");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line);
    std::fclose(f);
  }
}

// The loader runs this when the library is loaded, before a caller can reach C_GetFunctionList, so
// "load" in the log shows that the module was opened even if nothing in it was called. It relies
// on no C++ object of this module being constructed yet.
__attribute__((constructor)) void Loaded() { Log("load"); }

// ---- the scripted state ----

struct Object {
  // The default suits the certificates a script names; CreateObject sets CKO_DATA before it reads
  // the caller's template.
  CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
  std::vector<uint8_t> value;
  std::string label;
  std::vector<uint8_t> id;
};

// A reader together with the token that belongs to it. The login is kept here and not in the
// session, because in PKCS #11 all of an application's sessions with a token share one login
// state.
struct Slot {
  CK_SLOT_ID id = 0;
  std::string description = "Test Reader";
  std::string manufacturer = "Test Maker";
  bool token = true;
  // False after "unplug". The slot stays in the vector with its settings, PIN and objects, so that
  // "plug" can bring it back; FindSlot passes over it meanwhile.
  bool listed = true;
  std::string label = "Test Token";
  std::string tokenManufacturer = "Test Maker";
  std::string model = "Test Model";
  std::string serial = "0001";
  CK_VERSION hardware = {1, 0};
  std::string pin = "1234";
  std::string soPin = "87654321";
  std::string puk = "12345678";
  int maxTries = 3;
  // Wrong user PINs since the last right one. C_UnlockPIN and the control lines "insert" and
  // "remove" also set it back to 0.
  int wrongTries = 0;
  bool pinpad = false;
  bool changePin = false;
  CK_RV slotInfo = CKR_OK;
  CK_ULONG minPin = 4;
  CK_ULONG maxPin = 8;
  // Taken from the front, one for each C_Login; once it is empty the PIN decides again.
  std::deque<CK_RV> logins;
  // An object's handle is its index here plus one, so objects are only ever appended while the
  // slot exists; erasing one would shift the handles of those behind it.
  std::vector<Object> objects;
  // The user logged in, -1 for none.
  long loggedIn = -1;
};

// What one open handle stands for, including its search. Sessions are dropped when their slot is
// unplugged or its token comes or goes, so a session that is found has a listed slot.
struct Session {
  CK_SLOT_ID slot = 0;
  CK_FLAGS flags = 0;
  // These are indexes into the slot's objects, counted from 0, not object handles.
  std::vector<size_t> found;  // the search's objects
  size_t next = 0;
  bool searching = false;
};

enum class WaitMode { kNormal, kHang, kForever };

struct State {
  // Guards the members below. The waits in WaitForSlotEvent give it up while they sleep, so other
  // threads can still call the module.
  std::mutex lock;
  std::condition_variable changed;
  // Chooses between the two forms of the module: many functions answer in a fixed, simple way
  // while it is false. It is also what stops a second reading of the script.
  bool scripted = false;
  std::vector<Slot> slots;
  std::map<CK_SESSION_HANDLE, Session> sessions;
  // Counts up and is not set back by FakeReset, so a handle left over from an earlier test does
  // not match a new session. Starting at 1 keeps 0 free as the invalid handle.
  CK_SESSION_HANDLE nextSession = 1;
  std::deque<CK_SLOT_ID> events;
  WaitMode wait = WaitMode::kNormal;
  bool released = false;
  // A hanging wait compares this with the value at its start. A counter, unlike a flag, still
  // shows the C_Finalize if another thread initializes again before the waiter wakes.
  uint64_t finalizations = 0;
  size_t controlLinesApplied = 0;
  int initializations = 0;
};

State& TheState() {
  static State* state = new State();  // never destroyed: threads may still wait in it at exit
  return *state;
}

// Read by a slot-event thread while a test queues more (the unscripted form).
std::atomic<int> events{-1};
// The next n session openings answer CKR_SESSION_COUNT.
std::atomic<int> refusedSessions{0};

// Stripping the carriage return lets files with Windows line ends work: " pin \r" becomes "pin".
// Text made only of blanks becomes empty.
std::string Trim(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  size_t e = text.find_last_not_of(" \t\r");
  return text.substr(b, e - b + 1);
}

// The comparison is exact, so "Yes" or "on" counts as no.
bool Yes(const std::string& value) { return value == "yes" || value == "1" || value == "true"; }

// Base 0 lets the prefix decide: "0xa0" and "160" are the same answer, while "010" is octal and
// gives 8.
std::vector<CK_RV> Answers(const std::string& text) {
  std::vector<CK_RV> answers;
  std::istringstream words(text);
  for (std::string word; words >> word;) answers.push_back(std::strtoul(word.c_str(), nullptr, 0));
  return answers;
}

// A file that cannot be opened gives no bytes and no error; the certificate then exists with an
// empty value.
std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An unknown key is ignored. A key given twice takes the last value, except logins and
// certificate, which add to what is there.
void SetSlotKey(Slot& slot, const std::string& key, const std::string& value) {
  if (key == "description") slot.description = value;
  if (key == "manufacturer") slot.manufacturer = value;
  if (key == "token") slot.token = Yes(value);
  if (key == "label") slot.label = value;
  if (key == "token_manufacturer") slot.tokenManufacturer = value;
  if (key == "model") slot.model = value;
  if (key == "serial") slot.serial = value;
  if (key == "hardware") {
    // The zeros stand in for parts that are not given: "1.2" gives version 1.2, and "1" alone
    // gives 1.0.
    unsigned major = 0, minor = 0;
    std::sscanf(value.c_str(), "%u.%u", &major, &minor);
    slot.hardware = {static_cast<CK_BYTE>(major), static_cast<CK_BYTE>(minor)};
  }
  if (key == "pin") slot.pin = value;
  if (key == "so_pin") slot.soPin = value;
  if (key == "puk") slot.puk = value;
  if (key == "tries") slot.maxTries = std::atoi(value.c_str());
  if (key == "pinpad") slot.pinpad = Yes(value);
  // Read as hexadecimal with or without the prefix, so "5" and "0x5" agree and "10" means 16. This
  // differs from logins, where a number without a prefix is decimal.
  if (key == "slot_info") slot.slotInfo = std::strtoul(value.c_str(), nullptr, 16);
  if (key == "change_pin") slot.changePin = Yes(value);
  if (key == "min_pin") slot.minPin = std::strtoul(value.c_str(), nullptr, 10);
  if (key == "max_pin") slot.maxPin = std::strtoul(value.c_str(), nullptr, 10);
  if (key == "logins")
    for (CK_RV rv : Answers(value)) slot.logins.push_back(rv);
  if (key == "certificate") {
    Object object;
    object.value = ReadBytes(value);
    // Numbered before the object is added: the first certificate gets the label "Certificate 1"
    // and the one-byte id 1, the second gets 2.
    object.label = "Certificate " + std::to_string(slot.objects.size() + 1);
    object.id = {static_cast<uint8_t>(slot.objects.size() + 1)};
    slot.objects.push_back(object);
  }
}

// Reads the script once, at the first C_Initialize of the process.
void ReadScript(State& state) {
  const char* path = std::getenv("FAKE_P11_SCRIPT");
  // The flag keeps a later C_Initialize from adding the slots a second time and from losing state
  // such as changed PINs. FakeReset clears it, which allows a new reading.
  if (path == nullptr || state.scripted) return;
  // Set before the file is opened, so a script that cannot be read gives a scripted module with no
  // slots, not the unscripted form.
  state.scripted = true;
  std::ifstream in(path);
  std::string section;
  Slot* slot = nullptr;
  for (std::string line; std::getline(in, line);) {
    line = Trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      section = Trim(line.substr(1, line.size() - 2));
      // Leaving a slot section ends its claim on the keys that follow. Keys under an unknown
      // section, or before the first one, are dropped.
      slot = nullptr;
      if (section.rfind("slot ", 0) == 0) {
        state.slots.emplace_back();
        // Taken anew for each section, because adding a slot may move the vector's elements and
        // leave an older pointer dangling.
        slot = &state.slots.back();
        // The 5 skips "slot ": from "slot 12" the number read is 12.
        slot->id = std::strtoul(section.c_str() + 5, nullptr, 10);
      }
      continue;
    }
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    // Only the first equals sign splits the line, so a value may contain more of them.
    std::string key = Trim(line.substr(0, equals)), value = Trim(line.substr(equals + 1));
    if (slot != nullptr) {
      SetSlotKey(*slot, key, value);
    } else if (section == "module" && key == "wait") {
      state.wait = value == "hang"      ? WaitMode::kHang
                   : value == "forever" ? WaitMode::kForever
                                        : WaitMode::kNormal;
    }
  }
  if (const char* queued = std::getenv("FAKE_P11_EVENTS")) {
    // This has to follow the reading of the sections, as the events go to the first slot of the
    // script. Without any slot none are queued.
    for (int i = std::atoi(queued); i > 0 && !state.slots.empty(); --i)
      state.events.push_back(state.slots[0].id);
  }
}

// Gives null for an unknown id and for an unplugged slot, so callers answer both in the same way.
// The pointer leads into the slot vector and is meant for use while the lock is held.
Slot* FindSlot(State& state, CK_SLOT_ID id) {
  for (Slot& slot : state.slots)
    if (slot.id == id && slot.listed) return &slot;
  return nullptr;
}

void ForgetSessions(State& state, CK_SLOT_ID slot) {
  // erase returns the element after the erased one, which keeps the loop valid while it removes
  // entries.
  for (auto it = state.sessions.begin(); it != state.sessions.end();) {
    it = it->second.slot == slot ? state.sessions.erase(it) : std::next(it);
  }
}

// The caller must hold the state's lock. A line with an unknown verb or without a readable slot id
// changes nothing, and a line for a slot that is not in the script returns early.
void ApplyControl(State& state, const std::string& line) {
  std::istringstream words(line);
  std::string verb;
  CK_SLOT_ID id = 0;
  words >> verb;
  if (verb == "release") {
    // Stays in force: later calls in the hanging modes also return at once, until FakeReset clears
    // it.
    state.released = true;
  } else if (words >> id) {
    Slot* slot = nullptr;
    // Searches the vector directly because FindSlot hides unplugged slots, and "plug" has to find
    // just those.
    for (Slot& s : state.slots)
      if (s.id == id) slot = &s;
    if (slot == nullptr) return;
    if (verb == "plug" || verb == "unplug") {
      // The token flag is left alone, so a slot that is plugged in again has its token in or out
      // as before.
      slot->listed = verb == "plug";
      slot->loggedIn = -1;
      // Needed on unplugging because functions such as Login and SetPIN look up a session's slot
      // and use it without a null check.
      ForgetSessions(state, id);
      state.events.push_back(id);
    } else if (verb == "insert" || verb == "remove") {
      slot->token = verb == "insert";
      slot->loggedIn = -1;
      // The counter starts afresh with either verb, so a locked PIN can be tried again after
      // "remove" and "insert". The PIN itself and the objects are kept.
      slot->wrongTries = 0;
      ForgetSessions(state, id);
      state.events.push_back(id);
    } else if (verb == "event") {
      state.events.push_back(id);
    } else if (verb == "logins") {
      std::string rest;
      // Takes the rest of the line: from "logins 1 0xa0 0x0" it leaves " 0xa0 0x0", whose two
      // answers go behind those already queued.
      std::getline(words, rest);
      for (CK_RV rv : Answers(rest)) slot->logins.push_back(rv);
    }
  }
  // Wakes every waiter, since each has its own condition to check again.
  state.changed.notify_all();
}

// Applies the control file's lines that were not applied yet.
void PollControl(State& state) {
  const char* path = std::getenv("FAKE_P11_CONTROL");
  if (path == nullptr) return;
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The file is read whole and the lines already counted are skipped: with 3 applied and 5 in the
  // file, those at index 3 and 4 are run. Empty lines count too, so the count matches the position
  // in the file.
  for (size_t i = state.controlLinesApplied; i < lines.size(); ++i) ApplyControl(state, Trim(lines[i]));
  // Taking the larger number keeps the count from falling if the file gets shorter, so old lines
  // are not run again.
  state.controlLinesApplied = std::max(state.controlLinesApplied, lines.size());
}

// The scripted form's log line: "C_Name arguments = 0x%08lx".
CK_RV Answer(const char* name, const std::string& arguments, CK_RV rv) {
  // snprintf cuts a longer line at 511 characters. A typical result is "C_Login handle=1 user=1 =
  // 0x000000a0". Handing rv back lets callers log and return in one statement.
  char line[512];
  std::snprintf(line, sizeof line, "%s%s%s = 0x%08lx", name, arguments.empty() ? "" : " ", arguments.c_str(),
                rv);
  Log(line);
  return rv;
}

// PKCS #11 text fields are filled with blanks and have no terminating zero. "Test Maker" in a
// 32-byte field is followed by 22 blanks, and text longer than the field is cut.
void Pad(CK_UTF8CHAR* field, size_t size, const std::string& text) {
  std::memset(field, ' ', size);
  std::memcpy(field, text.data(), std::min(size, text.size()));
}

// Entry to nearly all module functions: it takes the lock for the function's scope and then
// applies new control lines, so each call sees them before it does its work. The state member must
// stay ahead of the guard, whose initializer uses it. Creating a second one in the same thread
// would block on the mutex.
struct Locked {
  State& state = TheState();
  std::unique_lock<std::mutex> guard{state.lock};
  Locked() { PollControl(state); }
};

// ---- the functions ----

CK_RV Initialize(CK_VOID_PTR) {
  Locked l;
  // The slots exist only from here on. The control file was polled just before, so at the first
  // call its lines for a slot find none and are passed over.
  ReadScript(l.state);
  const char* answer = std::getenv("FAKE_P11_INITIALIZE");
  CK_RV rv = answer != nullptr ? std::strtoul(answer, nullptr, 16) : CKR_OK;
  // Only a successful answer counts. Repeated calls are accepted and added up, so two of them need
  // two C_Finalize calls to bring the count back to 0.
  if (rv == CKR_OK) ++l.state.initializations;
  if (!l.state.scripted) {
    Log("C_Initialize");
    return rv;
  }
  return Answer("C_Initialize", "", rv);
}

CK_RV Finalize(CK_VOID_PTR) {
  Locked l;
  CK_RV rv = CKR_OK;
  if (l.state.initializations == 0) {
    rv = CKR_CRYPTOKI_NOT_INITIALIZED;
  } else {
    --l.state.initializations;
    // Done on each successful call, even when the count stays above 0: a wait in hang mode ends,
    // while a normal blocking wait ends only at 0. Sessions and logins go too, but PINs, try
    // counters, objects and queued events stay.
    ++l.state.finalizations;
    l.state.sessions.clear();
    for (Slot& slot : l.state.slots) slot.loggedIn = -1;
    l.state.changed.notify_all();
  }
  if (!l.state.scripted) {
    Log("C_Finalize");
    return rv;
  }
  return Answer("C_Finalize", "", rv);
}

CK_RV GetInfo(CK_INFO_PTR info) {
  Locked l;
  if (info == nullptr) return Answer("C_GetInfo", "", CKR_ARGUMENTS_BAD);
  std::memset(info, 0, sizeof *info);
  info->cryptokiVersion = {2, 11};
  Pad(info->manufacturerID, sizeof info->manufacturerID, "Test Maker");
  Pad(info->libraryDescription, sizeof info->libraryDescription, "Test module");
  return Answer("C_GetInfo", "", CKR_OK);
}

CK_RV GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  Locked l;
  if (!l.state.scripted) {
    Log("C_GetSlotList");
    // The unscripted form has the one slot 7, with or without the token filter.
    if (list != nullptr && *count > 0) list[0] = 7;
    *count = 1;
    return CKR_OK;
  }
  if (count == nullptr) return Answer("C_GetSlotList", "", CKR_ARGUMENTS_BAD);
  std::vector<CK_SLOT_ID> ids;
  for (const Slot& slot : l.state.slots)
    if (slot.listed && (!present || slot.token)) ids.push_back(slot.id);
  std::string arguments = present ? "present" : "all";
  // With a null list the caller only asks for the number. With two slots and room for one, the
  // count becomes 2 and nothing is copied, so the caller can come back with a larger list.
  if (list != nullptr && *count < ids.size()) {
    *count = ids.size();
    return Answer("C_GetSlotList", arguments, CKR_BUFFER_TOO_SMALL);
  }
  if (list != nullptr) std::copy(ids.begin(), ids.end(), list);
  *count = ids.size();
  return Answer("C_GetSlotList", arguments + " count=" + std::to_string(ids.size()), CKR_OK);
}

CK_RV GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO_PTR info) {
  Locked l;
  const std::string arguments = "slot=" + std::to_string(id);
  Slot* slot = FindSlot(l.state, id);
  if (slot == nullptr) return Answer("C_GetSlotInfo", arguments, CKR_SLOT_ID_INVALID);
  if (info == nullptr) return Answer("C_GetSlotInfo", arguments, CKR_ARGUMENTS_BAD);
  // The scripted failure comes after the checks of id and pointer, and info is left unwritten.
  if (slot->slotInfo != CKR_OK) return Answer("C_GetSlotInfo", arguments, slot->slotInfo);
  std::memset(info, 0, sizeof *info);
  Pad(info->slotDescription, sizeof info->slotDescription, slot->description);
  Pad(info->manufacturerID, sizeof info->manufacturerID, slot->manufacturer);
  // The token flag follows the control lines "insert" and "remove", so polling this function shows
  // a token coming or going without any event.
  info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (slot->token ? CKF_TOKEN_PRESENT : 0);
  return Answer("C_GetSlotInfo", arguments, CKR_OK);
}

// With three tries, one wrong PIN gives the low-count flag, two add the final-try flag, and three
// leave only the locked flag. No wrong PIN, or a token without a counter, gives no flag.
CK_FLAGS PinFlags(const Slot& slot) {
  if (slot.maxTries <= 0 || slot.wrongTries == 0) return 0;
  const int left = slot.maxTries - slot.wrongTries;
  if (left <= 0) return CKF_USER_PIN_LOCKED;
  if (left == 1) return CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_COUNT_LOW;
  return CKF_USER_PIN_COUNT_LOW;
}

CK_RV GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO_PTR info) {
  Locked l;
  const std::string arguments = "slot=" + std::to_string(id);
  Slot* slot = FindSlot(l.state, id);
  if (slot == nullptr) return Answer("C_GetTokenInfo", arguments, CKR_SLOT_ID_INVALID);
  if (!slot->token) return Answer("C_GetTokenInfo", arguments, CKR_TOKEN_NOT_PRESENT);
  if (info == nullptr) return Answer("C_GetTokenInfo", arguments, CKR_ARGUMENTS_BAD);
  std::memset(info, 0, sizeof *info);
  Pad(info->label, sizeof info->label, slot->label);
  Pad(info->manufacturerID, sizeof info->manufacturerID, slot->tokenManufacturer);
  Pad(info->model, sizeof info->model, slot->model);
  Pad(info->serialNumber, sizeof info->serialNumber, slot->serial);
  info->flags = CKF_RNG | CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED |
                (slot->pinpad ? CKF_PROTECTED_AUTHENTICATION_PATH : 0) |
                (slot->changePin ? CKF_USER_PIN_TO_BE_CHANGED : 0) | PinFlags(*slot);
  // Independent of FakeRefuseSessions, which makes openings fail although no limit is reported
  // here.
  info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
  // The same limits that SetPIN and C_UnlockPIN enforce on a new PIN; C_Login does not look at
  // them.
  info->ulMinPinLen = slot->minPin;
  info->ulMaxPinLen = slot->maxPin;
  info->ulTotalPublicMemory = info->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
  info->ulTotalPrivateMemory = info->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
  info->hardwareVersion = slot->hardware;
  info->firmwareVersion = {1, 0};
  return Answer("C_GetTokenInfo", arguments, CKR_OK);
}

CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR) {
  if (!TheState().scripted) {
    Log("C_WaitForSlotEvent");
    int expected = -1;
    const char* queued = std::getenv("FAKE_P11_EVENTS");
    // The first call replaces -1 by the number from the environment. Later calls find another
    // value and leave it, so the variable is not read twice and events queued by FakeQueueEvents
    // are kept.
    events.compare_exchange_strong(expected, queued != nullptr ? std::atoi(queued) : 0);
    int now = events.load();
    // A failed exchange loads the current number into now and the loop looks again. With one event
    // and two threads, one takes it and the other sees 0, so the number does not fall below zero.
    while (now > 0 && !events.compare_exchange_weak(now, now - 1)) {
    }
    // The unscripted form never blocks: a caller that asked to wait gets a failure at once when
    // nothing is queued.
    if (now <= 0) return (flags & CKF_DONT_BLOCK) != 0 ? CKR_NO_EVENT : CKR_FUNCTION_FAILED;
    *slot = 7;
    return CKR_OK;
  }
  Locked l;
  // Logged before any waiting, so a test can tell from the log that a thread has reached the wait;
  // the usual line with the answer follows only when the call ends.
  Log("C_WaitForSlotEvent begins");
  if (l.state.wait != WaitMode::kNormal) {
    const uint64_t finalizations = l.state.finalizations;
    // The sleeping thread does not read the control file itself. A "release" written there takes
    // effect when another call polls the file, whereas FakeControl acts at once.
    l.state.changed.wait(l.guard, [&] {
      return l.state.released || (l.state.wait == WaitMode::kHang && l.state.finalizations != finalizations);
    });
  } else if ((flags & CKF_DONT_BLOCK) == 0) {
    // An event queued earlier ends the wait immediately. The second condition lets the last
    // C_Finalize free a blocked thread.
    l.state.changed.wait(l.guard, [&] { return !l.state.events.empty() || l.state.initializations == 0; });
  }
  // Comes before the look at the queue, so after finalizing the caller gets this error even if
  // events are left; those stay queued.
  if (l.state.initializations == 0) return Answer("C_WaitForSlotEvent", "", CKR_CRYPTOKI_NOT_INITIALIZED);
  // Reached without an event by a non-blocking call, and also by a hanging wait that was released
  // while the queue was empty.
  if (l.state.events.empty()) return Answer("C_WaitForSlotEvent", "", CKR_NO_EVENT);
  *slot = l.state.events.front();
  l.state.events.pop_front();
  return Answer("C_WaitForSlotEvent", "slot=" + std::to_string(*slot), CKR_OK);
}

CK_RV OpenSession(CK_SLOT_ID id, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
  Locked l;
  if (!l.state.scripted) {
    Log("C_OpenSession");
    // The unscripted form hands out handle 1 each time and records no session, but it obeys the
    // refusals as well.
    if (refusedSessions > 0) {
      --refusedSessions;
      return CKR_SESSION_COUNT;
    }
    *session = 1;
    return CKR_OK;
  }
  const std::string arguments =
      "slot=" + std::to_string(id) + ((flags & CKF_RW_SESSION) != 0 ? " rw" : " ro");
  Slot* slot = FindSlot(l.state, id);
  if (slot == nullptr) return Answer("C_OpenSession", arguments, CKR_SLOT_ID_INVALID);
  if (!slot->token) return Answer("C_OpenSession", arguments, CKR_TOKEN_NOT_PRESENT);
  if ((flags & CKF_SERIAL_SESSION) == 0)
    return Answer("C_OpenSession", arguments, CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  // Checked last, so an opening that fails for its slot, token or flags does not use up a refusal.
  if (refusedSessions > 0) {
    --refusedSessions;
    return Answer("C_OpenSession", arguments, CKR_SESSION_COUNT);
  }
  const CK_SESSION_HANDLE handle = l.state.nextSession++;
  Session made;
  made.slot = id;
  made.flags = flags;
  l.state.sessions[handle] = made;
  *session = handle;
  return Answer("C_OpenSession", arguments + " handle=" + std::to_string(handle), CKR_OK);
}

CK_RV CloseSession(CK_SESSION_HANDLE handle) {
  Locked l;
  const std::string arguments = "handle=" + std::to_string(handle);
  auto it = l.state.sessions.find(handle);
  if (it == l.state.sessions.end()) return Answer("C_CloseSession", arguments, CKR_SESSION_HANDLE_INVALID);
  // Copied first, because erasing the session makes the iterator invalid.
  const CK_SLOT_ID slot = it->second.slot;
  l.state.sessions.erase(it);
  // Closing the last session with a token logs the user out, as PKCS #11 requires. The loop runs
  // after the erase, so the closed session is not counted.
  bool last = true;
  for (const auto& [h, s] : l.state.sessions) last = last && s.slot != slot;
  if (last)
    if (Slot* s = FindSlot(l.state, slot)) s->loggedIn = -1;
  return Answer("C_CloseSession", arguments, CKR_OK);
}

CK_RV CloseAllSessions(CK_SLOT_ID id) {
  Locked l;
  if (!l.state.scripted) {
    Log("C_CloseAllSessions");
    return CKR_OK;
  }
  // An id without sessions, even an unknown one, is answered with CKR_OK.
  ForgetSessions(l.state, id);
  if (Slot* s = FindSlot(l.state, id)) s->loggedIn = -1;
  return Answer("C_CloseAllSessions", "slot=" + std::to_string(id), CKR_OK);
}

// The pointer stays valid while other sessions come and go, since a map does not move its
// elements; it ends with the session's own removal.
Session* FindSession(State& state, CK_SESSION_HANDLE handle) {
  auto it = state.sessions.find(handle);
  return it != state.sessions.end() ? &it->second : nullptr;
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE handle, CK_SESSION_INFO_PTR info) {
  Locked l;
  const std::string arguments = "handle=" + std::to_string(handle);
  Session* session = FindSession(l.state, handle);
  if (session == nullptr) return Answer("C_GetSessionInfo", arguments, CKR_SESSION_HANDLE_INVALID);
  const Slot* slot = FindSlot(l.state, session->slot);
  const bool rw = (session->flags & CKF_RW_SESSION) != 0;
  info->slotID = session->slot;
  info->flags = session->flags;
  info->ulDeviceError = 0;
  // The state combines the slot's login with this session's own access: after a user login, a
  // read-only session reports the read-only user state and a read-write one the read-write user
  // state. A security officer's login is reported as read-write in both cases.
  info->state = slot->loggedIn == static_cast<long>(CKU_SO) ? CKS_RW_SO_FUNCTIONS
                : slot->loggedIn == static_cast<long>(CKU_USER)
                    ? (rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS)
                : rw ? CKS_RW_PUBLIC_SESSION
                     : CKS_RO_PUBLIC_SESSION;
  return Answer("C_GetSessionInfo", arguments + " state=" + std::to_string(info->state), CKR_OK);
}

// A PIN checked against the try counter: a wrong one counts, the right one
// resets the counter, a locked PIN refuses both.
CK_RV CheckPin(Slot& slot, const std::string& expected, CK_UTF8CHAR_PTR pin, CK_ULONG length, bool counted) {
  // Must come first, so that a locked PIN is refused even if it is right. Without a counter
  // (maxTries 0) this never applies.
  if (counted && slot.maxTries > 0 && slot.wrongTries >= slot.maxTries) return CKR_PIN_LOCKED;
  // A missing PIN means it was entered on the pin pad. This success leaves wrongTries as it was.
  if (pin == nullptr && slot.pinpad) return CKR_OK;
  // The given length decides how many bytes are compared, as the PIN need not end in a zero. A
  // null PIN without a pin pad is treated as a wrong one.
  if (pin == nullptr || std::string(reinterpret_cast<const char*>(pin), length) != expected) {
    if (counted) ++slot.wrongTries;
    // Looks at the counter after it was raised: with three tries the first two wrong PINs answer
    // CKR_PIN_INCORRECT and the third already answers CKR_PIN_LOCKED.
    return counted && slot.maxTries > 0 && slot.wrongTries >= slot.maxTries ? CKR_PIN_LOCKED
                                                                            : CKR_PIN_INCORRECT;
  }
  if (counted) slot.wrongTries = 0;
  return CKR_OK;
}

CK_RV Login(CK_SESSION_HANDLE handle, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  Locked l;
  const std::string arguments = "handle=" + std::to_string(handle) + " user=" + std::to_string(user);
  Session* session = FindSession(l.state, handle);
  if (session == nullptr) return Answer("C_Login", arguments, CKR_SESSION_HANDLE_INVALID);
  Slot& slot = *FindSlot(l.state, session->slot);
  // Scripted answers come before the checks of login state and PIN and leave the try counter
  // alone, so a script can show any answer in any state.
  if (!slot.logins.empty()) {
    const CK_RV scripted = slot.logins.front();
    slot.logins.pop_front();
    // A scripted success really logs the user in, whatever PIN was passed, so that later calls fit
    // the answer.
    if (scripted == CKR_OK) slot.loggedIn = static_cast<long>(user);
    return Answer("C_Login", arguments + " scripted", scripted);
  }
  if (slot.loggedIn >= 0) return Answer("C_Login", arguments, CKR_USER_ALREADY_LOGGED_IN);
  // The security officer's PIN is not counted and cannot become locked; the user PIN shares its
  // counter with SetPIN.
  const CK_RV rv = user == CKU_SO ? CheckPin(slot, slot.soPin, pin, length, false)
                                  : CheckPin(slot, slot.pin, pin, length, true);
  if (rv == CKR_OK) slot.loggedIn = static_cast<long>(user);
  return Answer("C_Login", arguments, rv);
}

CK_RV Logout(CK_SESSION_HANDLE handle) {
  Locked l;
  const std::string arguments = "handle=" + std::to_string(handle);
  Session* session = FindSession(l.state, handle);
  if (session == nullptr) return Answer("C_Logout", arguments, CKR_SESSION_HANDLE_INVALID);
  Slot& slot = *FindSlot(l.state, session->slot);
  if (slot.loggedIn < 0) return Answer("C_Logout", arguments, CKR_USER_NOT_LOGGED_IN);
  // Ends the login for all sessions with this slot, not only for the given handle.
  slot.loggedIn = -1;
  return Answer("C_Logout", arguments, CKR_OK);
}

CK_RV SetPIN(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength, CK_UTF8CHAR_PTR newPin,
             CK_ULONG newLength) {
  Locked l;
  const std::string arguments = "handle=" + std::to_string(handle);
  Session* session = FindSession(l.state, handle);
  if (session == nullptr) return Answer("C_SetPIN", arguments, CKR_SESSION_HANDLE_INVALID);
  Slot& slot = *FindSlot(l.state, session->slot);
  // No login is needed, as the old PIN is the proof. It goes through the same counter as C_Login,
  // so wrong old PINs can lock the token, and a right one resets the counter even if the new PIN
  // is refused below.
  const CK_RV rv = CheckPin(slot, slot.pin, oldPin, oldLength, true);
  if (rv != CKR_OK) return Answer("C_SetPIN", arguments, rv);
  // The new PIN would be typed at the device, so there is none to store: the old one stays valid
  // and only the request to change it is cleared.
  if (newPin == nullptr && slot.pinpad) {
    slot.changePin = false;
    return Answer("C_SetPIN", arguments, CKR_OK);
  }
  if (newPin == nullptr || newLength < slot.minPin || newLength > slot.maxPin)
    return Answer("C_SetPIN", arguments, CKR_PIN_LEN_RANGE);
  slot.pin.assign(reinterpret_cast<const char*>(newPin), newLength);
  slot.changePin = false;
  return Answer("C_SetPIN", arguments, CKR_OK);
}

bool Matches(const Object& object,
             const std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>>>& wanted) {
  // Every wanted attribute must be equal byte for byte, so an empty template matches each object.
  // An attribute this function does not know makes the object fail to match.
  for (const auto& [type, bytes] : wanted) {
    std::vector<uint8_t> have;
    if (type == CKA_CLASS) {
      // The class is compared as its raw bytes in memory, so the template's value must have the
      // same width as CK_OBJECT_CLASS.
      const auto* p = reinterpret_cast<const uint8_t*>(&object.objectClass);
      have.assign(p, p + sizeof object.objectClass);
    } else if (type == CKA_LABEL) {
      have.assign(object.label.begin(), object.label.end());
    } else if (type == CKA_VALUE) {
      have = object.value;
    } else if (type == CKA_ID) {
      have = object.id;
    } else if (type == CKA_TOKEN) {
      // All objects count as public token objects, including those C_CreateObject adds; a search
      // for private ones finds nothing.
      have = {CK_TRUE};
    } else if (type == CKA_PRIVATE) {
      have = {CK_FALSE};
    } else if (type == CKA_CERTIFICATE_TYPE && object.objectClass == CKO_CERTIFICATE) {
      const CK_CERTIFICATE_TYPE x509 = CKC_X_509;
      const auto* p = reinterpret_cast<const uint8_t*>(&x509);
      have.assign(p, p + sizeof x509);
    } else {
      return false;
    }
    if (have != bytes) return false;
  }
  return true;
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR search, CK_ULONG count) {
  Locked l;
  const std::string arguments = "handle=" + std::to_string(handle);
  Session* session = FindSession(l.state, handle);
  if (session == nullptr) return Answer("C_FindObjectsInit", arguments, CKR_SESSION_HANDLE_INVALID);
  // A session holds one search at a time, and C_FindObjectsFinal has to end it before the next can
  // begin.
  if (session->searching) return Answer("C_FindObjectsInit", arguments, CKR_OPERATION_ACTIVE);
  std::vector<std::pair<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>>> wanted;
  for (CK_ULONG i = 0; i < count; ++i) {
    const auto* p = static_cast<const uint8_t*>(search[i].pValue);
    wanted.push_back({search[i].type, std::vector<uint8_t>(p, p + search[i].ulValueLen)});
  }
  const Slot& slot = *FindSlot(l.state, session->slot);
  // The result is fixed here, so an object created during the search appears only in a later one.
  session->found.clear();
  for (size_t i = 0; i < slot.objects.size(); ++i)
    if (Matches(slot.objects[i], wanted)) session->found.push_back(i);
  session->next = 0;
  session->searching = true;
  return Answer("C_FindObjectsInit", arguments, CKR_OK);
}

CK_RV FindObjects(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE_PTR objects, CK_ULONG most, CK_ULONG_PTR count) {
  Locked l;
  const std::string arguments = "handle=" + std::to_string(handle);
  Session* session = FindSession(l.state, handle);
  if (session == nullptr) return Answer("C_FindObjects", arguments, CKR_SESSION_HANDLE_INVALID);
  if (!session->searching) return Answer("C_FindObjects", arguments, CKR_OPERATION_NOT_INITIALIZED);
  *count = 0;
  // Hands out the result in portions. With indexes 0, 2 and 3 found and room for two, the first
  // call gives handles 1 and 3, the second gives 4, and the third gives a count of 0, which tells
  // the caller that the search is exhausted.
  while (*count < most && session->next < session->found.size())
    objects[(*count)++] = session->found[session->next++] + 1;
  return Answer("C_FindObjects", arguments + " count=" + std::to_string(*count), CKR_OK);
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE handle) {
  Locked l;
  const std::string arguments = "handle=" + std::to_string(handle);
  Session* session = FindSession(l.state, handle);
  if (session == nullptr) return Answer("C_FindObjectsFinal", arguments, CKR_SESSION_HANDLE_INVALID);
  if (!session->searching) return Answer("C_FindObjectsFinal", arguments, CKR_OPERATION_NOT_INITIALIZED);
  session->searching = false;
  return Answer("C_FindObjectsFinal", arguments, CKR_OK);
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE handle, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                        CK_ULONG count) {
  Locked l;
  const std::string arguments = "handle=" + std::to_string(handle) + " object=" + std::to_string(object);
  Session* session = FindSession(l.state, handle);
  if (session == nullptr) return Answer("C_GetAttributeValue", arguments, CKR_SESSION_HANDLE_INVALID);
  const Slot& slot = *FindSlot(l.state, session->slot);
  // Handles run from 1 to the number of objects, being the index plus one.
  if (object == 0 || object > slot.objects.size())
    return Answer("C_GetAttributeValue", arguments, CKR_OBJECT_HANDLE_INVALID);
  const Object& o = slot.objects[object - 1];
  const CK_CERTIFICATE_TYPE x509 = CKC_X_509;
  const CK_BBOOL yes = CK_TRUE;
  const CK_BBOOL no = CK_FALSE;
  CK_RV rv = CKR_OK;
  // An attribute that fails does not stop the loop: the others are still filled in, and the call
  // returns the last error met.
  for (CK_ULONG i = 0; i < count; ++i) {
    const void* data = nullptr;
    size_t length = 0;
    switch (attributes[i].type) {
      case CKA_CLASS:
        data = &o.objectClass;
        length = sizeof o.objectClass;
        break;
      case CKA_CERTIFICATE_TYPE:
        data = &x509;
        length = sizeof x509;
        break;
      case CKA_TOKEN:
      case CKA_MODIFIABLE:
        data = &yes;
        length = sizeof yes;
        break;
      case CKA_PRIVATE:
        data = &no;
        length = sizeof no;
        break;
      case CKA_LABEL:
        data = o.label.data();
        length = o.label.size();
        break;
      case CKA_VALUE:
        data = o.value.data();
        length = o.value.size();
        break;
      case CKA_ID:
        data = o.id.data();
        length = o.id.size();
        break;
      default:
        // Marks this attribute as unavailable for the caller. The continue goes to the next
        // attribute and skips the line after the switch that would overwrite the mark.
        attributes[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_ATTRIBUTE_TYPE_INVALID;
        continue;
    }
    // A null pointer asks only for the length, which lets a caller size its buffer and call again.
    if (attributes[i].pValue != nullptr) {
      if (attributes[i].ulValueLen < length) {
        attributes[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_BUFFER_TOO_SMALL;
        continue;
      }
      std::memcpy(attributes[i].pValue, data, length);
    }
    attributes[i].ulValueLen = length;
  }
  return Answer("C_GetAttributeValue", arguments, rv);
}

// A data object or certificate made of the template's class, label, value
// and id (other attributes are taken as given and not kept).
CK_RV CreateObject(CK_SESSION_HANDLE handle, CK_ATTRIBUTE_PTR attributes, CK_ULONG count,
                   CK_OBJECT_HANDLE_PTR object) {
  Locked l;
  std::string arguments = "handle=" + std::to_string(handle);
  Session* session = FindSession(l.state, handle);
  if (session == nullptr) return Answer("C_CreateObject", arguments, CKR_SESSION_HANDLE_INVALID);
  // A read-only session may not add token objects. No login is asked for, as the objects are
  // public.
  if ((session->flags & CKF_RW_SESSION) == 0)
    return Answer("C_CreateObject", arguments, CKR_SESSION_READ_ONLY);
  Slot& slot = *FindSlot(l.state, session->slot);
  Object made;
  made.objectClass = CKO_DATA;
  for (CK_ULONG i = 0; i < count; ++i) {
    const auto* p = static_cast<const uint8_t*>(attributes[i].pValue);
    // A null pointer is taken as an empty value whatever length comes with it.
    const std::vector<uint8_t> bytes(p, p + (p != nullptr ? attributes[i].ulValueLen : 0));
    // The size check keeps the copy within objectClass; a class of another size is ignored and the
    // object stays a data object.
    if (attributes[i].type == CKA_CLASS && bytes.size() == sizeof made.objectClass)
      std::memcpy(&made.objectClass, bytes.data(), bytes.size());
    if (attributes[i].type == CKA_LABEL) made.label.assign(bytes.begin(), bytes.end());
    if (attributes[i].type == CKA_VALUE) made.value = bytes;
    if (attributes[i].type == CKA_ID) made.id = bytes;
  }
  // Appending keeps the existing handles valid, and the new size is the new handle: the third
  // object gets 3. The object lasts until FakeReset, beyond the session and C_Finalize.
  slot.objects.push_back(made);
  *object = slot.objects.size();
  return Answer("C_CreateObject", arguments + " label=" + made.label, CKR_OK);
}

// Places the extension behind the standard function list in one object, so that code starting from
// the list's address can reach it.
struct ListWithExtension {
  CK_FUNCTION_LIST list;
  FunctionListExtension extension;
};

ListWithExtension functions = [] {
  // The braces zero the whole structure, so functions that are not assigned below are null in the
  // list.
  ListWithExtension f{};
  f.list.version = {2, 11};
  f.list.C_Initialize = Initialize;
  f.list.C_Finalize = Finalize;
  f.list.C_GetInfo = GetInfo;
  f.list.C_GetSlotList = GetSlotList;
  f.list.C_GetSlotInfo = GetSlotInfo;
  f.list.C_GetTokenInfo = GetTokenInfo;
  f.list.C_WaitForSlotEvent = WaitForSlotEvent;
  f.list.C_OpenSession = OpenSession;
  f.list.C_CloseSession = CloseSession;
  f.list.C_CloseAllSessions = CloseAllSessions;
  f.list.C_GetSessionInfo = GetSessionInfo;
  f.list.C_Login = Login;
  f.list.C_Logout = Logout;
  f.list.C_SetPIN = SetPIN;
  f.list.C_FindObjectsInit = FindObjectsInit;
  f.list.C_FindObjects = FindObjects;
  f.list.C_FindObjectsFinal = FindObjectsFinal;
  f.list.C_GetAttributeValue = GetAttributeValue;
  f.list.C_CreateObject = CreateObject;
  // Recognizable non-null markers, not functions to call. A test reads them back through
  // FakeSpareEntry to see whether they were changed.
  f.extension.spare[0] = f.extension.spare[1] = reinterpret_cast<CK_VOID_PTR>(0x5AFE);
  return f;
}();

}  // namespace

FAKE_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  // Logged by name alone in both forms, and without the lock, as no scripted state is touched.
  Log("C_GetFunctionList");
  *list = &functions.list;
  return CKR_OK;
}

// Forgets the counts and the script and reads the environment again, so
// each test starts afresh in one process.
FAKE_EXPORT void FakeReset() {
  State& state = TheState();
  // Takes the mutex directly, because Locked would also apply pending lines of the control file to
  // the state that is being cleared.
  std::lock_guard<std::mutex> guard(state.lock);
  state.initializations = 0;
  state.scripted = false;
  state.slots.clear();
  state.sessions.clear();
  state.events.clear();
  state.wait = WaitMode::kNormal;
  state.released = false;
  // The next poll starts at the top of the control file, so lines left there by an earlier test
  // would be applied again.
  state.controlLinesApplied = 0;
  refusedSessions = 0;
  // Back to the unread mark, which makes the next unscripted wait take its number from the
  // environment.
  events = -1;
  // A blocking wait in normal mode wakes up, finds the initialization count at 0 and returns.
  state.changed.notify_all();
}

// Replaces the remaining number and does not add to it, so 0 cancels refusals still pending.
FAKE_EXPORT void FakeRefuseSessions(int count) { refusedSessions = count; }

// Queues more slot events.
FAKE_EXPORT void FakeQueueEvents(int count) {
  int unread = -1;
  // Turns the unread mark into 0 before adding: queuing 2 then gives 2, where adding to -1 would
  // give 1. From then on the number in the environment is not used. The scripted form has its own
  // queue and does not see these events.
  events.compare_exchange_strong(unread, 0);
  events += count;
}

// One control line, applied at once.
FAKE_EXPORT void FakeControl(const char* line) {
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.lock);
  // Null is taken as an empty line, which changes nothing and only wakes the waiters. Lines given
  // here are not counted among those of the control file.
  ApplyControl(state, line != nullptr ? line : "");
}

// The sessions open now.
FAKE_EXPORT size_t FakeOpenSessions() {
  State& state = TheState();
  std::lock_guard<std::mutex> guard(state.lock);
  // Counts sessions of the scripted form; the unscripted one records none, so the result there is
  // 0.
  return state.sessions.size();
}

// The spare entries as the module holds them, for the test to look at.
FAKE_EXPORT CK_VOID_PTR FakeSpareEntry(int index) { return functions.extension.spare[index]; }

#ifndef FAKE_FOREIGN
FAKE_EXPORT CK_RV C_UnlockPIN(CK_SESSION_HANDLE handle, CK_UTF8CHAR_PTR puk, CK_ULONG pukLength,
                              CK_UTF8CHAR_PTR newPin, CK_ULONG newLength) {
  Locked l;
  if (!l.state.scripted) {
    Log("C_UnlockPIN");
    return CKR_OK;
  }
  const std::string arguments = "handle=" + std::to_string(handle);
  Session* session = FindSession(l.state, handle);
  if (session == nullptr) return Answer("C_UnlockPIN", arguments, CKR_SESSION_HANDLE_INVALID);
  Slot& slot = *FindSlot(l.state, session->slot);
  // A wrong code is not counted, so it may be tried any number of times. The try counter is not
  // consulted, which is why the call works on a locked PIN.
  if (puk == nullptr || std::string(reinterpret_cast<const char*>(puk), pukLength) != slot.puk)
    return Answer("C_UnlockPIN", arguments, CKR_PIN_INCORRECT);
  if (newPin == nullptr || newLength < slot.minPin || newLength > slot.maxPin)
    return Answer("C_UnlockPIN", arguments, CKR_PIN_LEN_RANGE);
  slot.pin.assign(reinterpret_cast<const char*>(newPin), newLength);
  // Ends the lock: with the counter at 0, CheckPin accepts the new PIN at the next login.
  slot.wrongTries = 0;
  slot.changePin = false;
  return Answer("C_UnlockPIN", arguments, CKR_OK);
}

// Answers success without writing to its arguments, so a caller keeps what it had in its buffer
// and length.
FAKE_EXPORT CK_RV C_ListCards(CK_BBOOL, char*, CK_ULONG_PTR) {
  Log("C_ListCards");
  return CKR_OK;
}
#endif
