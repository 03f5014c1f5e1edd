// A stand-in for the card product line's PKCS #11 module, for the card
// tool's tests only. Every call goes to a backend module; on the way the
// module adds its two extra exports, the answers and faults a script asks
// for, retry counters the backend lacks, and a log of the calls.
//
// Environment:
//   QIRO_BACKEND  the backend module (default SoftHSM2)
//   QIRO_SCRIPT   the fault script, read at each C_Initialize
//   QIRO_STATE    a file of default containers and retry counters, by
//                 token serial number
//   QIRO_LOG      the call log: "<function> 0x<result>" a line
//
// Script lines ('#' starts a comment):
//   <function> rv <value> [<count>]  answer value instead, count times (always without a count);
//                                    C_GetAttributeValue.label: only reads of CKA_LABEL
//   absent <index>                   the slot at that index of the backend's list holds no token
//   user-pin <tries>                 wrong user PINs count down from tries; at 0 the PIN is locked
//   so-pin <tries>                   the same for the security officer's PIN
#include <dlfcn.h>
#include <fcntl.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "cardwatch/pkcs11_access.h"

namespace {

// Hands out a copy of a backend PKCS #11 module's function table in which chosen entries are
// replaced by wrappers. A replaced call first looks for a scripted answer; failing that it goes on
// towards the backend, is altered where absent slots or PIN counters ask for it, and is logged.
// C_GetFunctionList loads the backend, and C_Initialize then reads the script and records the
// slots that absent indexes refer to. Script settings live in one process-wide Shim, while
// remaining tries and container names live in the state file, so they outlast both the process and
// a new C_Initialize.
constexpr const char* kDefaultBackend = "/usr/lib/softhsm/libsofthsm2.so";

// One "rv" line of the script. Several rules may name the same function: they apply in script
// order, and a used-up one gives way to the next. With "C_Login rv 0x5 1" followed by "C_Login rv
// 0x6 1", the first login answers 0x5, the second 0x6, and the third goes through.
struct Rule {
  std::string function;
  CK_RV rv;
  long remaining;  // -1: every call
};

// The rule for one kind of PIN. tries is the full count the script sets, not what is left: the
// remainder is kept in the state file under key and the token's serial number.
struct Counter {
  int tries = -1;  // -1: not counted
  const char* key;
  // Added to the token flags by GetTokenInfo when fewer than all tries are left, when exactly one
  // is left, and when none is.
  CK_FLAGS low, final, locked;
};

struct Shim {
  // Taken by ReadScript and Scripted, because a lookup also changes a rule's remaining count.
  std::mutex lock;
  void* library = nullptr;
  CK_FUNCTION_LIST_PTR backend = nullptr;
  // Callers keep a pointer to this table, so it has to stay at one address; being part of the
  // static Shim ensures that.
  CK_FUNCTION_LIST list{};
  std::vector<Rule> rules;
  std::set<size_t> absentIndexes;
  // The backend's slots in its own order, as of the last successful C_Initialize. absentIndexes
  // are positions in this list, not slot IDs.
  std::vector<CK_SLOT_ID> backendSlots;
  Counter user{-1, "user-tries", CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED};
  Counter so{-1, "so-tries", CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY, CKF_SO_PIN_LOCKED};
};

// Built on first use, so it does not depend on the order in which static objects are initialised.
// It must be held by reference: the mutex makes a Shim uncopyable.
Shim& TheShim() {
  static Shim shim;
  return shim;
}

// An unset variable and an empty one look the same to the callers.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Failures here are swallowed, so logging never changes the result of the call being logged.
void Log(const char* function, CK_RV rv) {
  const std::string path = Env("QIRO_LOG");
  if (path.empty()) return;
  char line[128];
  const int length = std::snprintf(line, sizeof line, "%s 0x%lx\n", function, rv);
  // With O_APPEND and one write per line, each line goes to the end of the file even when several
  // processes log to it.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, line, static_cast<size_t>(length)) != length) {
    // A test that cannot log sees the gap.
  }
  close(fd);
}

// Passes the result through, so a wrapper can log and return in a single statement.
CK_RV Logged(const char* function, CK_RV rv) {
  Log(function, rv);
  return rv;
}

// The scripted answer for the function, when one is due.
std::optional<CK_RV> Scripted(const char* function) {
  Shim& shim = TheShim();
  std::lock_guard<std::mutex> guard(shim.lock);
  for (Rule& rule : shim.rules) {
    // A rule at 0 is skipped rather than removed, which lets a later rule for the same function
    // take over.
    if (rule.function != function || rule.remaining == 0) continue;
    // A negative count is left alone, so such a rule keeps matching.
    if (rule.remaining > 0) --rule.remaining;
    return rule.rv;
  }
  return std::nullopt;
}

void ReadScript() {
  Shim& shim = TheShim();
  std::lock_guard<std::mutex> guard(shim.lock);
  // Everything from the previous script is dropped first, so a setting missing from the new script
  // is off again. Counts start afresh too: "C_Initialize rv 0x5 1" answers every C_Initialize,
  // because the rule is read anew each time.
  shim.rules.clear();
  shim.absentIndexes.clear();
  shim.user.tries = shim.so.tries = -1;
  std::ifstream in(Env("QIRO_SCRIPT"));
  std::string line;
  while (std::getline(in, line)) {
    // Without a '#', find gives npos and the whole line is kept.
    line = line.substr(0, line.find('#'));
    std::istringstream words(line);
    std::string first, second;
    if (!(words >> first)) continue;
    if (first == "absent") {
      size_t index = 0;
      if (words >> index) shim.absentIndexes.insert(index);
    } else if (first == "user-pin" || first == "so-pin") {
      (first == "user-pin" ? shim.user : shim.so).tries = 0;
      // When no number follows, tries stays at the 0 set just before, and the PIN counts as locked
      // from the start unless the state file holds a count.
      words >> (first == "user-pin" ? shim.user : shim.so).tries;
    } else if (words >> second && second == "rv") {
      std::string value;
      // Stays -1 when the line ends after the value, because an extraction that finds nothing more
      // to read leaves its target untouched.
      long count = -1;
      words >> value >> count;
      // Base 0 accepts both "0x5" and "5".
      shim.rules.push_back({first, std::strtoul(value.c_str(), nullptr, 0), count});
    }
  }
}

// ------------------------------------------------------------- the state

std::map<std::string, std::string> ReadState() {
  // Keys are "container.", "user-tries." or "so-tries." followed by the serial number. A missing
  // file gives an empty map.
  std::map<std::string, std::string> state;
  std::ifstream in(Env("QIRO_STATE"));
  std::string line;
  while (std::getline(in, line)) {
    // The first tab separates key from value. Lines without one are skipped, and of two lines with
    // the same key the later wins.
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) state[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return state;
}

// Replaces the whole file, so callers must pass on the entries they read and do not mean to
// change. Without QIRO_STATE nothing can be stored, and the counters then never go down.
bool WriteState(const std::map<std::string, std::string>& state) {
  const std::string path = Env("QIRO_STATE");
  if (path.empty()) return false;
  // The new content goes into a second file that is renamed over the old one, so a reader finds
  // either the old state or the new one, not half of it.
  std::ofstream out(path + ".new", std::ios::trunc);
  for (const auto& [key, value] : state) out << key << '\t' << value << '\n';
  // Closing before the test flushes the buffer, so a failed write shows in the stream's state and
  // the old file is kept.
  out.close();
  return out && std::rename((path + ".new").c_str(), path.c_str()) == 0;
}

// Asks the backend directly, which leaves no line in the log and uses up no scripted answer. Gives
// an empty string when the backend refuses.
std::string SerialOfSlot(CK_SLOT_ID slot) {
  CK_TOKEN_INFO info{};
  if (TheShim().backend->C_GetTokenInfo(slot, &info) != CKR_OK) return {};
  std::string serial(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
  // The field is padded with blanks and has no terminator. If it is all blanks, find_last_not_of
  // gives npos, npos + 1 wraps to 0, and the whole string is erased.
  serial.erase(serial.find_last_not_of(' ') + 1);
  return serial;
}

// Like SerialOfSlot this bypasses the wrappers, so the lookup is neither logged nor scripted.
CK_SESSION_INFO SessionInfo(CK_SESSION_HANDLE session) {
  CK_SESSION_INFO info{};
  TheShim().backend->C_GetSessionInfo(session, &info);
  return info;
}

// A stored count outranks the script: with 1 in the state file and "user-pin 3" in the script, 1
// try is left. The script's number applies until something has been stored for this token.
int Tries(const Counter& counter, const std::string& serial) {
  const auto state = ReadState();
  const auto found = state.find(std::string(counter.key) + "." + serial);
  return found != state.end() ? std::atoi(found->second.c_str()) : counter.tries;
}

void SetTries(const Counter& counter, const std::string& serial, int tries) {
  // Reads the file again just before writing, so the container names and the other counters are
  // carried over.
  auto state = ReadState();
  state[std::string(counter.key) + "." + serial] = std::to_string(tries);
  WriteState(state);
}

// A PIN call under a counter: refused while locked, counted when wrong,
// the count restored when right.
template <typename Call>
CK_RV Counted(const Counter& counter, const std::string& serial, Call call) {
  // Without a counter line in the script the backend's own answer stands and the state file is not
  // touched.
  if (counter.tries < 0) return call();
  // The backend is not asked at all once locked, so even the right PIN is refused. With 2 tries,
  // two wrong PINs store 1 and then 0, both answered CKR_PIN_INCORRECT; the third call gets
  // CKR_PIN_LOCKED.
  if (Tries(counter, serial) <= 0) return CKR_PIN_LOCKED;
  const CK_RV rv = call();
  // Other errors leave the count as it is, since they do not say that the PIN was wrong.
  if (rv == CKR_PIN_INCORRECT) SetTries(counter, serial, Tries(counter, serial) - 1);
  if (rv == CKR_OK) SetTries(counter, serial, counter.tries);
  return rv;
}

bool Absent(CK_SLOT_ID slot) {
  Shim& shim = TheShim();
  for (size_t index : shim.absentIndexes) {
    // The bounds check lets a script name an index the backend does not have; it then matches no
    // slot.
    if (index < shim.backendSlots.size() && shim.backendSlots[index] == slot) return true;
  }
  return false;
}

// ------------------------------------------------------------- the calls

#define SCRIPTED(name)                                   \
  if (std::optional<CK_RV> scripted = Scripted(#name)) { \
    return Logged(#name, *scripted);                     \
  }

CK_RV Initialize(void* arguments) {
  // Has to come before the scripted lookup, or a rule for C_Initialize in a new script would take
  // effect one start late.
  ReadScript();
  SCRIPTED(C_Initialize)
  Shim& shim = TheShim();
  CK_RV rv = shim.backend->C_Initialize(arguments);
  if (rv == CKR_OK) {
    CK_ULONG count = 0;
    // The usual two steps: first the number of slots, then the slots. The final resize uses the
    // count from the second call, in case it is smaller.
    shim.backend->C_GetSlotList(CK_FALSE, nullptr, &count);
    shim.backendSlots.assign(count, 0);
    shim.backend->C_GetSlotList(CK_FALSE, shim.backendSlots.data(), &count);
    shim.backendSlots.resize(count);
  }
  return Logged("C_Initialize", rv);
}

CK_RV Finalize(void* reserved) {
  SCRIPTED(C_Finalize)
  return Logged("C_Finalize", TheShim().backend->C_Finalize(reserved));
}

CK_RV GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  SCRIPTED(C_GetSlotList)
  Shim& shim = TheShim();
  if (count == nullptr) return Logged("C_GetSlotList", CKR_ARGUMENTS_BAD);
  std::vector<CK_SLOT_ID> slots;
  // Works from the list taken at C_Initialize, so slots the backend gains later do not appear
  // until the next start.
  for (CK_SLOT_ID slot : shim.backendSlots) {
    CK_SLOT_INFO info{};
    // An absent slot is left out only when slots with a token are asked for; the full list still
    // holds it, as a reader without a card.
    if (!present || (!Absent(slot) && shim.backend->C_GetSlotInfo(slot, &info) == CKR_OK &&
                     (info.flags & CKF_TOKEN_PRESENT) != 0)) {
      slots.push_back(slot);
    }
  }
  CK_RV rv = CKR_OK;
  // A null list asks for the number alone. If the room is too small nothing is copied, but the
  // number needed is still reported, so the caller can retry.
  if (list != nullptr && *count < slots.size()) rv = CKR_BUFFER_TOO_SMALL;
  if (list != nullptr && rv == CKR_OK) std::copy(slots.begin(), slots.end(), list);
  *count = slots.size();
  return Logged("C_GetSlotList", rv);
}

CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  SCRIPTED(C_GetSlotInfo)
  CK_RV rv = TheShim().backend->C_GetSlotInfo(slot, info);
  // The slot itself still exists, so the call succeeds and only the token flag is cleared.
  if (rv == CKR_OK && Absent(slot)) info->flags &= ~CKF_TOKEN_PRESENT;
  return Logged("C_GetSlotInfo", rv);
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  SCRIPTED(C_GetTokenInfo)
  if (Absent(slot)) return Logged("C_GetTokenInfo", CKR_TOKEN_NOT_PRESENT);
  Shim& shim = TheShim();
  CK_RV rv = shim.backend->C_GetTokenInfo(slot, info);
  if (rv == CKR_OK) {
    const std::string serial = SerialOfSlot(slot);
    for (const Counter* counter : {&shim.user, &shim.so}) {
      // An uncounted PIN keeps whatever flags the backend set.
      if (counter->tries < 0) continue;
      const int left = Tries(*counter, serial);
      // The flags add up. With 3 tries: 2 left gives low, 1 left gives low and final, 0 left gives
      // low and locked.
      if (left < counter->tries) info->flags |= counter->low;
      if (left == 1) info->flags |= counter->final;
      if (left <= 0) info->flags |= counter->locked;
    }
  }
  return Logged("C_GetTokenInfo", rv);
}

CK_RV GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) {
  SCRIPTED(C_GetMechanismList)
  if (Absent(slot)) return Logged("C_GetMechanismList", CKR_TOKEN_NOT_PRESENT);
  return Logged("C_GetMechanismList", TheShim().backend->C_GetMechanismList(slot, list, count));
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void* application, CK_NOTIFY notify,
                  CK_SESSION_HANDLE_PTR session) {
  SCRIPTED(C_OpenSession)
  if (Absent(slot)) return Logged("C_OpenSession", CKR_TOKEN_NOT_PRESENT);
  return Logged("C_OpenSession", TheShim().backend->C_OpenSession(slot, flags, application, notify, session));
}

CK_RV CloseSession(CK_SESSION_HANDLE session) {
  SCRIPTED(C_CloseSession)
  return Logged("C_CloseSession", TheShim().backend->C_CloseSession(session));
}

CK_RV CloseAllSessions(CK_SLOT_ID slot) {
  SCRIPTED(C_CloseAllSessions)
  return Logged("C_CloseAllSessions", TheShim().backend->C_CloseAllSessions(slot));
}

CK_RV Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  SCRIPTED(C_Login)
  Shim& shim = TheShim();
  // The counters belong to a token, so the session is traced to its slot and the slot to its
  // serial number.
  const std::string serial = SerialOfSlot(SessionInfo(session).slotID);
  // Any user type other than CKU_SO counts against the user's PIN. A scripted answer has already
  // returned by now, so a scripted CKR_PIN_INCORRECT does not lower the count.
  const CK_RV rv = Counted(user == CKU_SO ? shim.so : shim.user, serial,
                           [&] { return shim.backend->C_Login(session, user, pin, length); });
  return Logged("C_Login", rv);
}

CK_RV Logout(CK_SESSION_HANDLE session) {
  SCRIPTED(C_Logout)
  return Logged("C_Logout", TheShim().backend->C_Logout(session));
}

CK_RV SetPin(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR oldPin, CK_ULONG oldLength, CK_UTF8CHAR_PTR newPin,
             CK_ULONG newLength) {
  SCRIPTED(C_SetPIN)
  Shim& shim = TheShim();
  // The session's state decides whose PIN C_SetPIN changes: the security officer's in a read/write
  // officer session, otherwise the user's. A wrong old PIN therefore counts against the matching
  // counter.
  const CK_SESSION_INFO info = SessionInfo(session);
  const CK_RV rv =
      Counted(info.state == CKS_RW_SO_FUNCTIONS ? shim.so : shim.user, SerialOfSlot(info.slotID),
              [&] { return shim.backend->C_SetPIN(session, oldPin, oldLength, newPin, newLength); });
  return Logged("C_SetPIN", rv);
}

CK_RV InitPin(CK_SESSION_HANDLE session, CK_UTF8CHAR_PTR pin, CK_ULONG length) {
  SCRIPTED(C_InitPIN)
  Shim& shim = TheShim();
  // Called without Counted, since it must work while the user's PIN is locked.
  const CK_RV rv = shim.backend->C_InitPIN(session, pin, length);
  // A new PIN unblocks it.
  if (rv == CKR_OK && shim.user.tries >= 0) {
    // Restores the full number, for example from 0 back to 3. The security officer's counter is
    // not affected.
    SetTries(shim.user, SerialOfSlot(SessionInfo(session).slotID), shim.user.tries);
  }
  return Logged("C_InitPIN", rv);
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE_PTR attributes, CK_ULONG count) {
  SCRIPTED(C_FindObjectsInit)
  return Logged("C_FindObjectsInit", TheShim().backend->C_FindObjectsInit(session, attributes, count));
}

CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE_PTR objects, CK_ULONG room,
                  CK_ULONG_PTR found) {
  SCRIPTED(C_FindObjects)
  return Logged("C_FindObjects", TheShim().backend->C_FindObjects(session, objects, room, found));
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE session) {
  SCRIPTED(C_FindObjectsFinal)
  return Logged("C_FindObjectsFinal", TheShim().backend->C_FindObjectsFinal(session));
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attributes,
                        CK_ULONG count) {
  // A rule for the plain name is looked up first and covers label reads as well.
  SCRIPTED(C_GetAttributeValue)
  if (count > 0 && attributes != nullptr && attributes[0].type == CKA_LABEL) {
    // The text with ".label" is both the name a script rule uses and the name in the log, so these
    // answers can be told from the plain ones. Only the first attribute of the template decides
    // whether it applies.
    SCRIPTED(C_GetAttributeValue.label)
  }
  return Logged("C_GetAttributeValue",
                TheShim().backend->C_GetAttributeValue(session, object, attributes, count));
}

CK_RV DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  SCRIPTED(C_DestroyObject)
  return Logged("C_DestroyObject", TheShim().backend->C_DestroyObject(session, object));
}

bool LoadBackend() {
  Shim& shim = TheShim();
  // The backend is loaded once per process, so QIRO_BACKEND has no effect after the first success.
  if (shim.backend != nullptr) return true;
  std::string path = Env("QIRO_BACKEND");
  if (path.empty()) path = kDefaultBackend;
  // RTLD_LOCAL keeps the backend's C_GetFunctionList out of the global symbols, where it would
  // share its name with this module's own export.
  shim.library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (shim.library == nullptr) return false;
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(shim.library, "C_GetFunctionList"));
  if (get == nullptr || get(&shim.backend) != CKR_OK || shim.backend == nullptr) return false;
  // Copies the whole table before the entries below are replaced. Functions not replaced go
  // straight to the backend, with no log line and no scripted answer, so a new wrapper needs its
  // assignment here.
  shim.list = *shim.backend;
  shim.list.C_Initialize = Initialize;
  shim.list.C_Finalize = Finalize;
  shim.list.C_GetSlotList = GetSlotList;
  shim.list.C_GetSlotInfo = GetSlotInfo;
  shim.list.C_GetTokenInfo = GetTokenInfo;
  shim.list.C_GetMechanismList = GetMechanismList;
  shim.list.C_OpenSession = OpenSession;
  shim.list.C_CloseSession = CloseSession;
  shim.list.C_CloseAllSessions = CloseAllSessions;
  shim.list.C_Login = Login;
  shim.list.C_Logout = Logout;
  shim.list.C_SetPIN = SetPin;
  shim.list.C_InitPIN = InitPin;
  shim.list.C_FindObjectsInit = FindObjectsInit;
  shim.list.C_FindObjects = FindObjects;
  shim.list.C_FindObjectsFinal = FindObjectsFinal;
  shim.list.C_GetAttributeValue = GetAttributeValue;
  shim.list.C_DestroyObject = DestroyObject;
  return true;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  // The backend is loaded here rather than in C_Initialize, because the table handed out is built
  // from the backend's.
  if (!LoadBackend()) return CKR_GENERAL_ERROR;
  *list = &TheShim().list;
  return CKR_OK;
}

#ifndef QIRO_WITHOUT_CONTAINER_EXPORTS
// On entry *length is the room in name including the terminator; on return it is the number of
// bytes before the terminator. With room for 4 and "Ali Veli" stored, the caller gets "Ali" and 3.
// No scripted answer is looked up.
__attribute__((visibility("default"))) CK_RV ReadContainerName(CK_SESSION_HANDLE session, CK_BYTE_PTR name,
                                                               CK_ULONG_PTR length) {
  if (name == nullptr || length == nullptr || *length == 0)
    return Logged("ReadContainerName", CKR_ARGUMENTS_BAD);
  const auto state = ReadState();
  const auto found = state.find("container." + SerialOfSlot(SessionInfo(session).slotID));
  // With no entry for this token the call still succeeds and leaves name and *length as they were,
  // whereas a stored empty name gives length 0.
  if (found != state.end()) {
    const size_t copied = std::min<size_t>(found->second.size(), *length - 1);
    std::memcpy(name, found->second.data(), copied);
    name[copied] = 0;
    *length = copied;
  }
  return Logged("ReadContainerName", CKR_OK);
}

__attribute__((visibility("default"))) CK_RV UpdateContainerName(CK_SESSION_HANDLE session, CK_BYTE_PTR label,
                                                                 CK_ULONG length) {
  // Null with length 0 is allowed and stores an empty name.
  if (label == nullptr && length != 0) return Logged("UpdateContainerName", CKR_ARGUMENTS_BAD);
  const std::string text = label != nullptr ? std::string(reinterpret_cast<const char*>(label), length) : "";
  // Tab and newline are the state file's separators; either one inside a name would break the
  // file's lines apart.
  if (text.find_first_of("\t\n") != std::string::npos) {
    return Logged("UpdateContainerName", CKR_ARGUMENTS_BAD);
  }
  auto state = ReadState();
  state["container." + SerialOfSlot(SessionInfo(session).slotID)] = text;
  // Also fails when QIRO_STATE is not set, as there is nowhere to keep the name.
  return Logged("UpdateContainerName", WriteState(state) ? CKR_OK : CKR_GENERAL_ERROR);
}
#endif

}  // extern "C"

// The tool's own declarations of the two exports match these.
#ifndef QIRO_WITHOUT_CONTAINER_EXPORTS
static_assert(std::is_same_v<decltype(&ReadContainerName), cardwatch::ReadContainerNameFunction>);
// Names exported as extern "C" carry no parameter types, so a mismatch would show neither at link
// time nor when the symbol is looked up. Here it stops the build.
static_assert(std::is_same_v<decltype(&UpdateContainerName), cardwatch::UpdateContainerNameFunction>);
#endif
