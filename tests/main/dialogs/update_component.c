/* A component library for the update dialog's tests, built signed or not
 * and with a version record of its own: loading it leaves a marker file,
 * and its EntryAdmin logs the command it gets, both in the folder that
 * $VRN_TEST_COMPONENT_MARKERS names. */
#include <stdio.h>
#include <stdlib.h>

#define EXPORT __attribute__((visibility("default")))

/* The signature slot that the build's signing step fills: the marker, one
 * 00, then 127 bytes FF. */
__attribute__((used, aligned(16), visibility("hidden"))) unsigned char SignedFileSlot[137] = {
    'S', 'S', 'S', 'S', 'S', 'S', 'S', 'S', ':', 0x00, [10 ... 136] = 0xFF};

static void Note(const char* suffix, const char* text) {
  const char* folder = getenv("VRN_TEST_COMPONENT_MARKERS");
  char path[4096];
  if (folder == NULL ||
      snprintf(path, sizeof path, "%s/%s%s", folder, COMPONENT_NAME, suffix) >= (int)sizeof path)
    return;
  FILE* file = fopen(path, "a");
  if (file == NULL) return;
  fprintf(file, "%s\n", text);
  fclose(file);
}

__attribute__((constructor)) static void Loaded(void) { Note(".loaded", "loaded"); }

EXPORT int EntryAdmin(void* window, void* instance, const char* commandLine, int show) {
  (void)window;
  (void)instance;
  (void)show;
  Note(".entry", commandLine != NULL ? commandLine : "");
  return 0;
}
