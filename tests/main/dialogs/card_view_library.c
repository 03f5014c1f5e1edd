/* A card library's own token viewer for the view-token tests: CardView
 * appends "CardView <slot>" to the file $VRN_TEST_CARDVIEW_LOG names and
 * answers the number in $VRN_TEST_CARDVIEW_RESULT (0 when unset). Signed
 * by the build like a delivered card library. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#define EXPORT __attribute__((visibility("default")))

/* The signature slot that the build's signing step fills: the marker, one
 * 00, then 127 bytes FF. */
__attribute__((used, aligned(16), visibility("hidden"))) unsigned char SignedFileSlot[137] = {
    'S', 'S', 'S', 'S', 'S', 'S', 'S', 'S', ':', 0x00, [10 ... 136] = 0xFF};

EXPORT uint32_t CardView(uint32_t slot) {
  const char* path = getenv("VRN_TEST_CARDVIEW_LOG");
  if (path != NULL && path[0] != '\0') {
    FILE* file = fopen(path, "a");
    if (file != NULL) {
      fprintf(file, "CardView %u\n", slot);
      fclose(file);
    }
  }
  const char* result = getenv("VRN_TEST_CARDVIEW_RESULT");
  return result != NULL ? (uint32_t)strtoul(result, NULL, 10) : 0;
}
