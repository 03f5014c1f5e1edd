/* A client that initialises the module and exits without C_Finalize: its own
   exit handler, registered before the module is loaded, runs after the
   module's and counts the threads left. Exit status 0 when only the main
   thread runs then. usage: check_exit_unfinalized MODULE */
#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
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
  g_threads_while_initialized = CountThreads();
  return 0;
}
