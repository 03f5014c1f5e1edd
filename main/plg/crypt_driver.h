// The interface of the encrypted-drive module (prefix + "xcrypt.so"): its
// export CryptExport fills the table of nine driver operations that the
// plug-in object's drive part calls. Any entry may be left null. Every
// operation answers 0 for success unless said otherwise.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CryptDriverTable {
  // Non-zero when the driver can be used.
  int32_t (*initialize)(void);
  int32_t (*terminate)(void);
  int32_t (*format)(int32_t drive, const char* name, const char* path, const char* password, int32_t size,
                    const char* keyId, int32_t quick, int32_t reserved);
  // add: 1 adds the drive to the configuration, 0 deletes it.
  int32_t (*configure)(int32_t add, int32_t drive, const char* name, const char* path);
  int32_t (*mount)(intptr_t window, int32_t drive, const char* keyId, const char* name, const char* path,
                   int32_t reserved1, int32_t reserved2);
  int32_t (*mountAll)(intptr_t window);
  int32_t (*unmount)(int32_t drive, int32_t force);
  int32_t (*unmountAll)(int32_t force);
  // Non-zero when the drive (0 = A) is mounted from the container path.
  int32_t (*isMounted)(int32_t drive, const char* path);
} CryptDriverTable;

// 0 when the table was filled.
typedef int32_t (*CryptExportProc)(CryptDriverTable* table);

#ifdef __cplusplus
}
#endif
