/* A plain C host that loads a library with dialogs and drives it by
 * commands: ui_host LIBRARY TRACE COMMAND... with the commands box,
 * dialog, quiet (a request that shows nothing), accessibility (waits until
 * the desktop switched it on), teardown, dlclose and reopen. Prints one
 * line per answer. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

typedef int (*SetupProc)(const char*);
typedef int (*BoxProc)(const char*);
typedef int (*DialogProc)(void);
typedef void (*TeardownProc)(void);
typedef int (*WaitProc)(int);

static void* library;

static int Open(const char* path, const char* trace) {
  library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "ui_host: %s\n", dlerror());
    return 0;
  }
  SetupProc setup = (SetupProc)dlsym(library, "UiTestSetup");
  return setup != NULL && setup(trace) == 0;
}

int main(int argc, char** argv) {
  if (argc < 3 || !Open(argv[1], argv[2])) return 2;
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "box") == 0) {
      BoxProc box = (BoxProc)dlsym(library, "UiTestMessageBox");
      printf("box %d\n", box("Asked by the host"));
    } else if (strcmp(argv[i], "dialog") == 0) {
      printf("dialog %d\n", ((DialogProc)dlsym(library, "UiTestDialog"))());
    } else if (strcmp(argv[i], "quiet") == 0) {
      printf("quiet %d\n", ((DialogProc)dlsym(library, "UiTestQuiet"))());
    } else if (strcmp(argv[i], "accessibility") == 0) {
      printf("accessibility %d\n", ((WaitProc)dlsym(library, "UiTestWaitAccessibility"))(30000));
    } else if (strcmp(argv[i], "teardown") == 0) {
      ((TeardownProc)dlsym(library, "UiTestTeardown"))();
    } else if (strcmp(argv[i], "dlclose") == 0) {
      dlclose(library);
    } else if (strcmp(argv[i], "reopen") == 0) {
      if (!Open(argv[1], argv[2])) return 2;
    } else {
      return 2;
    }
    fflush(stdout);
  }
  return 0;
}
