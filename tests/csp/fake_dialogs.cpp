// A main library for the provider's tests: its ShowDialogEx records every
// dialog it is asked for and answers as the environment says, signed like
// a delivered main library (the tests make unsigned copies of it).
//   FAKE_DIALOG_LOG     one line a dialog: "dialog=203 parent=0x5150
//                       purpose=1 slot=100 certificate=1234" (the
//                       certificate's length), or "dialog=237 parent=...
//                       reference=<text>"
//   FAKE_DIALOG_ANSWER  the answer (default 1)
//   FAKE_DIALOG_PIN     with FAKE_DIALOG_MODULE (the module's file): the
//                       enter-PIN dialog logs the user in on the record's
//                       slot with this PIN before it answers, as the main
//                       library's dialog does; a refused PIN answers 2
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/base/pin_dialog_context.h"
#include "common/pkcs11/pkcs11_api.h"
#include "common/signature/signature.h"

VRN_SIGNED_FILE_SLOT();

namespace {

void Log(const char* line) {
  const char* path = std::getenv("FAKE_DIALOG_LOG");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line);
    std::fclose(f);
  }
}

// The login the real dialog makes, through the module of this process.
int LogIn(uint32_t slot) {
  const char* pin = std::getenv("FAKE_DIALOG_PIN");
  const char* module = std::getenv("FAKE_DIALOG_MODULE");
  if (pin == nullptr || module == nullptr) return 1;
  void* library = dlopen(module, RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return 2;
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR f = nullptr;
  if (get == nullptr || get(&f) != CKR_OK) return 2;
  CK_SESSION_HANDLE session = 0;
  if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) return 2;
  CK_RV rv = f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                        std::strlen(pin));
  // The login stays with the token while the caller's session is open.
  f->C_CloseSession(session);
  return rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN ? 1 : 2;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int ShowDialogEx(intptr_t parent, uint32_t dialogId,
                                                                   void* context) {
  char line[512];
  const char* answerText = std::getenv("FAKE_DIALOG_ANSWER");
  int answer = answerText != nullptr ? std::atoi(answerText) : 1;
  if (dialogId == 203) {
    auto* record = static_cast<PinDialogContext*>(context);
    std::snprintf(line, sizeof line, "dialog=203 parent=0x%lx purpose=%u slot=%u certificate=%zu",
                  static_cast<unsigned long>(parent), record->purpose, record->slot,
                  record->certificateLength);
    Log(line);
    if (answer == 1) answer = LogIn(record->slot);
  } else if (dialogId == 237) {
    std::snprintf(line, sizeof line, "dialog=237 parent=0x%lx reference=%s",
                  static_cast<unsigned long>(parent), static_cast<const char*>(context));
    Log(line);
  } else {
    std::snprintf(line, sizeof line, "dialog=%u", dialogId);
    Log(line);
    answer = 0;
  }
  return answer;
}
