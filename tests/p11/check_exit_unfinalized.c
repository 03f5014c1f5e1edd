/* A client that initialises the module and exits without C_Finalize: its own
   exit handler, registered before the module is loaded, runs after the
   module's and counts the threads left. Exit status 0 when only the main
   thread runs then. Before it exits it may use every token: list its
   objects, log in with a wrong PIN, or log in and sign (the answers do not
   matter: a card the module refuses answers errors).
   usage: check_exit_unfinalized MODULE [list|pin|sign] */
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "common/pkcs11/pkcs11_api.h"

static int g_threads_while_initialized = 0;

static int CountThreads(void) {
  DIR* dir = opendir("/proc/self/task");
  int n = 0;
  struct dirent* entry;
  if (dir == NULL) return -1;
  while ((entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

static void AtExit(void) {
  /* A joined thread can stay listed for a moment while the kernel ends it;
     one still running stays listed for good. */
  int left = CountThreads();
  for (int i = 0; left > 1 && i < 200; ++i) {
    usleep(10000);
    left = CountThreads();
  }
  printf("threads while initialised: %d, at exit: %d\n", g_threads_while_initialized, left);
  fflush(stdout);
  /* A normal end lets a leak checker run after this. */
  if (left != 1) _exit(1);
}

/* One use of the token in the slot. */
static void UseToken(CK_FUNCTION_LIST_PTR f, CK_SLOT_ID slot, const char* flow) {
  CK_SESSION_HANDLE session = 0;
  if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, NULL, NULL, &session) != CKR_OK) return;
  if (strcmp(flow, "pin") == 0) {
    (void)f->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR) "0000", 4);
  } else {
    if (strcmp(flow, "sign") == 0) (void)f->C_Login(session, CKU_USER, (CK_UTF8CHAR_PTR) "1234", 4);
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE keys[] = {{CKA_CLASS, &keyClass, sizeof keyClass}};
    int sign = strcmp(flow, "sign") == 0;
    CK_OBJECT_HANDLE found[16];
    CK_ULONG count = 0;
    if (f->C_FindObjectsInit(session, sign ? keys : NULL, sign ? 1 : 0) == CKR_OK) {
      (void)f->C_FindObjects(session, found, 16, &count);
      (void)f->C_FindObjectsFinal(session);
    }
    for (CK_ULONG i = 0; i < count; ++i) {
      char label[256];
      CK_ATTRIBUTE read = {CKA_LABEL, label, sizeof label};
      (void)f->C_GetAttributeValue(session, found[i], &read, 1);
      if (!sign) continue;
      CK_MECHANISM mechanism = {CKM_RSA_PKCS, NULL, 0};
      CK_BYTE data[20] = {1, 2, 3}, signature[512];
      CK_ULONG length = sizeof signature;
      if (f->C_SignInit(session, &mechanism, found[i]) == CKR_OK)
        (void)f->C_Sign(session, data, sizeof data, signature, &length);
    }
  }
  (void)f->C_CloseSession(session);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  atexit(AtExit);
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) return 2;
  CK_C_GetFunctionList get = (CK_C_GetFunctionList)dlsym(module, "C_GetFunctionList");
  CK_FUNCTION_LIST_PTR list = NULL;
  if (get == NULL || get(&list) != CKR_OK || list->C_Initialize(NULL) != CKR_OK) return 2;
  CK_ULONG count = 0;
  (void)list->C_GetSlotList(CK_FALSE, NULL, &count);
  if (argc > 2) {
    CK_SLOT_ID slots[64];
    count = 64;
    if (list->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) count = 0;
    for (CK_ULONG i = 0; i < count; ++i) UseToken(list, slots[i], argv[2]);
  }
  g_threads_while_initialized = CountThreads();
  return 0;
}
