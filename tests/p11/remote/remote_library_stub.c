/* A remote token library for tests, on the interface header alone: its
 * "service" is a folder of test keys, used through libcrypto.
 *
 * Test controls, read from the environment at each call:
 *   VRN_TEST_REMOTE_DIR      folder holding <n>.der (a certificate) and,
 *                            for keys it may use, <n>.pem (the private key),
 *                            n the key number 1 to 254
 *   VRN_TEST_REMOTE_LOG      file the library appends its calls to
 *   VRN_TEST_REMOTE_INIT_RV  what wpkiInit answers (decimal)
 * Built without REMOTE_STUB_DECRYPT it lacks wpkiDecrypt. */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "p11/remote_library_interface.h"

#define EXPORT __attribute__((visibility("default")))

/* The signature slot that the build's signing step fills: the marker, one
 * 00, then 127 bytes FF. */
__attribute__((used, aligned(16), visibility("hidden"))) unsigned char SignedFileSlot[137] = {
    'S', 'S', 'S', 'S', 'S', 'S', 'S', 'S', ':', 0x00, [10 ... 136] = 0xFF};

enum { kFailed = 6 /* CKR_FUNCTION_FAILED */ };

static void Log(const char* format, ...) {
  const char* path = getenv("VRN_TEST_REMOTE_LOG");
  if (path == NULL || path[0] == '\0') return;
  FILE* file = fopen(path, "a");
  if (file == NULL) return;
  va_list args;
  va_start(args, format);
  vfprintf(file, format, args);
  va_end(args);
  fputc('\n', file);
  fclose(file);
}

static void LogBytes(const char* what, unsigned key, const unsigned char* data, unsigned long length) {
  char* hex = malloc(2 * length + 1);
  if (hex == NULL) return;
  for (unsigned long i = 0; i < length; ++i) sprintf(hex + 2 * i, "%02x", data[i]);
  hex[2 * length] = '\0';
  Log("%s %u %lu %s", what, key, length, hex);
  free(hex);
}

static FILE* OpenKeyFile(unsigned key, const char* suffix) {
  const char* folder = getenv("VRN_TEST_REMOTE_DIR");
  if (folder == NULL) return NULL;
  char path[4096];
  snprintf(path, sizeof path, "%s/%u.%s", folder, key, suffix);
  return fopen(path, "rb");
}

static EVP_PKEY* ReadKey(unsigned key) {
  FILE* file = OpenKeyFile(key, "pem");
  if (file == NULL) return NULL;
  EVP_PKEY* pkey = PEM_read_PrivateKey(file, NULL, NULL, NULL);
  fclose(file);
  return pkey;
}

EXPORT unsigned long wpkiInit(unsigned long slot, const char* computerId, const char* userId, const char* server,
                              const char* configFolder) {
  Log("init %lu %s %s %s %s", slot, computerId, userId, server, configFolder);
  const char* rv = getenv("VRN_TEST_REMOTE_INIT_RV");
  return rv != NULL ? strtoul(rv, NULL, 10) : 0;
}

EXPORT unsigned long wpkiEnumCert(unsigned char* keyNumber, unsigned char* certificate, unsigned long* length,
                                  unsigned char* state) {
  /* The state is the next key number to look at. */
  for (unsigned n = *state == 0 ? 1 : *state; n <= 254; ++n) {
    FILE* file = OpenKeyFile(n, "der");
    if (file == NULL) continue;
    size_t got = fread(certificate, 1, *length, file);
    fclose(file);
    *keyNumber = (unsigned char)n;
    *length = got;
    *state = (unsigned char)(n + 1);
    Log("enum %u %lu", n, *length);
    return 0;
  }
  return kFailed;
}

EXPORT unsigned long wpkiSign(unsigned char keyNumber, const unsigned char* data, unsigned long dataLength,
                              unsigned char* out, unsigned long* outLength) {
  LogBytes("sign", keyNumber, data, dataLength);
  EVP_PKEY* pkey = ReadKey(keyNumber);
  if (pkey == NULL) return kFailed;
  unsigned long rv = kFailed;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, NULL);
  size_t length = *outLength;
  if (ctx != NULL && EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
      EVP_PKEY_sign(ctx, out, &length, data, dataLength) > 0) {
    *outLength = length;
    rv = 0;
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return rv;
}

#ifdef REMOTE_STUB_DECRYPT
EXPORT unsigned long wpkiDecrypt(unsigned char keyNumber, const unsigned char* in, unsigned long inLength,
                                 unsigned char* out, unsigned long* outLength) {
  EVP_PKEY* pkey = ReadKey(keyNumber);
  if (pkey == NULL) return kFailed;
  unsigned long rv = kFailed;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, NULL);
  size_t length = *outLength;
  if (ctx != NULL && EVP_PKEY_decrypt_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) > 0 &&
      EVP_PKEY_decrypt(ctx, out, &length, in, inLength) > 0) {
    /* The block as a number: without its leading zero bytes, so the
     * result is shorter than the block. */
    size_t zeros = 0;
    while (zeros < length && out[zeros] == 0) ++zeros;
    memmove(out, out + zeros, length - zeros);
    *outLength = length - zeros;
    rv = 0;
  }
  Log("decrypt %u %lu %lu", keyNumber, inLength, rv == 0 ? *outLength : 0);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return rv;
}
#endif
