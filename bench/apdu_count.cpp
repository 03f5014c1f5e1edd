// Counts the APDUs a PKCS #11 module sends to the card bench's card for the
// same calls: a cold start-up and listing, the token information, one
// SHA1-RSA-PKCS signature after the login, and a second start-up and
// listing in the same process. Runs inside tests/sim/harness (the
// simulator's log is the count); bench/compare.sh runs it on our module and
// on OpenSC's. Prints one line of JSON.
//
//   apdu_count MODULE PIN
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/pkcs11/pkcs11_api.h"

namespace {

// The number of commands in the simulator's log; the log is cleared.
int CardCommands() {
  FILE* pipe = popen("simctl log", "r");
  if (pipe == nullptr) return -1;
  int count = 0;
  char line[8192];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    if (std::strncmp(line, "> ", 2) == 0) ++count;
  }
  if (pclose(pipe) != 0) return -1;
  return std::system("simctl log --clear >/dev/null") == 0 ? count : -1;
}

struct Module {
  CK_FUNCTION_LIST* p11 = nullptr;
  CK_SLOT_ID slot = 0;
  CK_SESSION_HANDLE session = 0;

  bool Start() {
    if (p11->C_Initialize(nullptr) != CKR_OK) return false;
    CK_SLOT_ID slots[16];
    CK_ULONG n = 16;
    if (p11->C_GetSlotList(CK_TRUE, slots, &n) != CKR_OK || n == 0) return false;
    slot = slots[0];
    return p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) == CKR_OK;
  }
  std::vector<CK_OBJECT_HANDLE> Find(CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    std::vector<CK_OBJECT_HANDLE> found(64);
    CK_ULONG n = 0;
    if (p11->C_FindObjectsInit(session, tmpl, count) != CKR_OK) return {};
    if (p11->C_FindObjects(session, found.data(), found.size(), &n) != CKR_OK) n = 0;
    p11->C_FindObjectsFinal(session);
    found.resize(n);
    return found;
  }
  // Every object with its class, label and ID, and the certificates' values.
  void List() {
    for (CK_OBJECT_HANDLE object : Find(nullptr, 0)) {
      CK_OBJECT_CLASS cls = 0;
      uint8_t label[256];
      uint8_t id[64];
      CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, label, sizeof label}, {CKA_ID, id, sizeof id}};
      p11->C_GetAttributeValue(session, object, tmpl, 3);
      if (cls == CKO_CERTIFICATE) {
        std::vector<uint8_t> value(8192);
        CK_ATTRIBUTE v = {CKA_VALUE, value.data(), value.size()};
        p11->C_GetAttributeValue(session, object, &v, 1);
      }
    }
  }
  bool Sign(const char* pin) {
    CK_RV rv = p11->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin)),
                            std::strlen(pin));
    if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return false;
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls}};
    std::vector<CK_OBJECT_HANDLE> keys = Find(tmpl, 1);
    if (keys.empty() || CardCommands() < 0) return false;
    CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    uint8_t message[] = "hello";
    uint8_t signature[1024];
    CK_ULONG length = sizeof signature;
    return p11->C_SignInit(session, &mechanism, keys[0]) == CKR_OK &&
           p11->C_Sign(session, message, 5, signature, &length) == CKR_OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: apdu_count MODULE PIN\n");
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "apdu_count: %s\n", dlerror());
    return 1;
  }
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
  Module m;
  if (get == nullptr || get(&m.p11) != CKR_OK || CardCommands() < 0) return 1;
  if (!m.Start()) {
    std::fprintf(stderr, "apdu_count: no token\n");
    return 1;
  }
  m.List();
  const int listing = CardCommands();
  CK_TOKEN_INFO info{};
  m.p11->C_GetTokenInfo(m.slot, &info);
  const int tokenInfo = CardCommands();
  if (!m.Sign(argv[2])) {
    std::fprintf(stderr, "apdu_count: the signature failed\n");
    return 1;
  }
  const int signature = CardCommands();
  m.p11->C_Finalize(nullptr);
  if (!m.Start()) return 1;
  m.List();
  const int again = CardCommands();
  m.p11->C_Finalize(nullptr);
  std::printf("{\"listing\": %d, \"token_info\": %d, \"signature\": %d, \"restart\": %d}\n", listing, tokenInfo,
              signature, again);
  return 0;
}
