// A PKCS #11 module for the wrapper tests that counts initialisations and
// writes every call it gets (and its own loading) as a line to the file
// named by FAKE_P11_LOG. FAKE_P11_INITIALIZE sets C_Initialize's answer
// (hexadecimal), FAKE_P11_EVENTS the number of slot events it has queued.
// Built three ways: signed, unsigned, and without the suite's vendor
// exports (a foreign module, with a canary behind its list).
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "common/pkcs11/pkcs11_api.h"
#ifndef FAKE_FOREIGN
#include "common/signature/signature.h"
VRN_SIGNED_FILE_SLOT();
#endif

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

int initializations = 0;
// Read by a slot-event thread while a test queues more.
std::atomic<int> events{-1};

void Log(const char* line) {
  const char* path = std::getenv("FAKE_P11_LOG");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line);
    std::fclose(f);
  }
}

__attribute__((constructor)) void Loaded() { Log("load"); }

CK_RV Initialize(CK_VOID_PTR) {
  Log("C_Initialize");
  const char* answer = std::getenv("FAKE_P11_INITIALIZE");
  CK_RV rv = answer != nullptr ? std::strtoul(answer, nullptr, 16) : CKR_OK;
  if (rv == CKR_OK) ++initializations;
  return rv;
}

CK_RV Finalize(CK_VOID_PTR) {
  Log("C_Finalize");
  if (initializations == 0) return CKR_CRYPTOKI_NOT_INITIALIZED;
  --initializations;
  return CKR_OK;
}

CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  Log("C_GetSlotList");
  if (list != nullptr && *count > 0) list[0] = 7;
  *count = 1;
  return CKR_OK;
}

CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR) {
  Log("C_WaitForSlotEvent");
  int expected = -1;
  const char* queued = std::getenv("FAKE_P11_EVENTS");
  events.compare_exchange_strong(expected, queued != nullptr ? std::atoi(queued) : 0);
  int now = events.load();
  while (now > 0 && !events.compare_exchange_weak(now, now - 1)) {
  }
  if (now <= 0) return (flags & CKF_DONT_BLOCK) != 0 ? CKR_NO_EVENT : CKR_FUNCTION_FAILED;
  *slot = 7;
  return CKR_OK;
}

// The next n session openings answer CKR_SESSION_COUNT.
std::atomic<int> refusedSessions{0};

CK_RV OpenSession(CK_SLOT_ID, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
  Log("C_OpenSession");
  if (refusedSessions > 0) {
    --refusedSessions;
    return CKR_SESSION_COUNT;
  }
  *session = 1;
  return CKR_OK;
}

CK_RV CloseAllSessions(CK_SLOT_ID) {
  Log("C_CloseAllSessions");
  return CKR_OK;
}

struct ListWithExtension {
  CK_FUNCTION_LIST list;
  FunctionListExtension extension;
};

ListWithExtension functions = [] {
  ListWithExtension f{};
  f.list.version = {2, 11};
  f.list.C_Initialize = Initialize;
  f.list.C_Finalize = Finalize;
  f.list.C_GetSlotList = GetSlotList;
  f.list.C_WaitForSlotEvent = WaitForSlotEvent;
  f.list.C_OpenSession = OpenSession;
  f.list.C_CloseAllSessions = CloseAllSessions;
  f.extension.spare[0] = f.extension.spare[1] = reinterpret_cast<CK_VOID_PTR>(0x5AFE);
  return f;
}();

}  // namespace

FAKE_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  Log("C_GetFunctionList");
  *list = &functions.list;
  return CKR_OK;
}

// Forgets the counts and reads the environment again, so each test starts
// afresh in one process.
FAKE_EXPORT void FakeReset() {
  initializations = 0;
  refusedSessions = 0;
  events = -1;
}

FAKE_EXPORT void FakeRefuseSessions(int count) { refusedSessions = count; }

// Queues more slot events.
FAKE_EXPORT void FakeQueueEvents(int count) {
  int unread = -1;
  events.compare_exchange_strong(unread, 0);
  events += count;
}

// The spare entries as the module holds them, for the test to look at.
FAKE_EXPORT CK_VOID_PTR FakeSpareEntry(int index) { return functions.extension.spare[index]; }

#ifndef FAKE_FOREIGN
FAKE_EXPORT CK_RV C_UnlockPIN(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG) {
  Log("C_UnlockPIN");
  return CKR_OK;
}

FAKE_EXPORT CK_RV C_ListCards(CK_BBOOL, char*, CK_ULONG_PTR) {
  Log("C_ListCards");
  return CKR_OK;
}
#endif
