/* A plain C client of the built module: before C_Initialize every export
 * that works on the module's objects answers CKR_CRYPTOKI_NOT_INITIALIZED,
 * and the trace file shows each call's entry line and the refusal.
 *   check_not_initialized <module> <trace file> */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common/pkcs11/pkcs11_api.h"

typedef CK_RV (*UnlockPinFn)(CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR, CK_ULONG);
typedef CK_RV (*ResetTokenFn)(CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG);
typedef CK_RV (*SetTraceFileFn)(const char*);

static int failures = 0;
static int refusals = 0;

static void Expect(const char* name, CK_RV rv) {
  ++refusals;
  if (rv != CKR_CRYPTOKI_NOT_INITIALIZED) {
    printf("%s answered 0x%lx, not CKR_CRYPTOKI_NOT_INITIALIZED\n", name, rv);
    ++failures;
  }
}

static char* ReadAll(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  size_t size = 0, capacity = 1 << 16;
  char* text = malloc(capacity);
  for (size_t got; text != NULL && (got = fread(text + size, 1, capacity - size - 1, f)) > 0;) {
    size += got;
    if (capacity - size < 2) text = realloc(text, capacity *= 2);
  }
  fclose(f);
  if (text != NULL) text[size] = '\0';
  return text;
}

static int Count(const char* text, const char* part) {
  int n = 0;
  for (const char* p = text; (p = strstr(p, part)) != NULL; p += strlen(part)) ++n;
  return n;
}

#define CALL(name, ...) Expect(#name, list->name(__VA_ARGS__))

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    printf("dlopen: %s\n", dlerror());
    return 2;
  }
  CK_C_GetFunctionList getList = (CK_C_GetFunctionList)dlsym(module, "C_GetFunctionList");
  SetTraceFileFn setTrace = (SetTraceFileFn)dlsym(module, "C_SetTraceFile");
  UnlockPinFn unlock = (UnlockPinFn)dlsym(module, "C_UnlockPIN");
  UnlockPinFn unblock = (UnlockPinFn)dlsym(module, "C_UnblockPIN");
  ResetTokenFn reset = (ResetTokenFn)dlsym(module, "C_ResetToken");
  CK_FUNCTION_LIST_PTR list = NULL;
  if (getList == NULL || setTrace == NULL || unlock == NULL || unblock == NULL || reset == NULL ||
      getList(&list) != CKR_OK) {
    printf("exports missing\n");
    return 2;
  }
  FILE* fresh = fopen(argv[2], "w");
  if (fresh == NULL) return 2;
  fclose(fresh);
  if (setTrace(argv[2]) != CKR_OK) return 2;

  CK_ULONG n = 0;
  CK_SLOT_ID slot = 0;
  CALL(C_GetInfo, NULL);
  CALL(C_GetSlotList, CK_FALSE, NULL, &n);
  CALL(C_GetSlotInfo, 0, NULL);
  CALL(C_GetTokenInfo, 0, NULL);
  CALL(C_GetMechanismList, 0, NULL, &n);
  CALL(C_GetMechanismInfo, 0, 0, NULL);
  CALL(C_InitToken, 0, NULL, 0, NULL);
  CALL(C_InitPIN, 0, NULL, 0);
  CALL(C_SetPIN, 0, NULL, 0, NULL, 0);
  CALL(C_OpenSession, 0, CKF_SERIAL_SESSION, NULL, NULL, NULL);
  CALL(C_CloseSession, 0);
  CALL(C_CloseAllSessions, 0);
  CALL(C_GetSessionInfo, 0, NULL);
  CALL(C_GetOperationState, 0, NULL, &n);
  CALL(C_SetOperationState, 0, NULL, 0, 0, 0);
  CALL(C_Login, 0, CKU_USER, NULL, 0);
  CALL(C_Logout, 0);
  CALL(C_CreateObject, 0, NULL, 0, NULL);
  CALL(C_CopyObject, 0, 0, NULL, 0, NULL);
  CALL(C_DestroyObject, 0, 0);
  CALL(C_GetObjectSize, 0, 0, &n);
  CALL(C_GetAttributeValue, 0, 0, NULL, 0);
  CALL(C_SetAttributeValue, 0, 0, NULL, 0);
  CALL(C_FindObjectsInit, 0, NULL, 0);
  CALL(C_FindObjects, 0, NULL, 0, &n);
  CALL(C_FindObjectsFinal, 0);
  CALL(C_EncryptInit, 0, NULL, 0);
  CALL(C_Encrypt, 0, NULL, 0, NULL, &n);
  CALL(C_EncryptUpdate, 0, NULL, 0, NULL, &n);
  CALL(C_EncryptFinal, 0, NULL, &n);
  CALL(C_DecryptInit, 0, NULL, 0);
  CALL(C_Decrypt, 0, NULL, 0, NULL, &n);
  CALL(C_DecryptUpdate, 0, NULL, 0, NULL, &n);
  CALL(C_DecryptFinal, 0, NULL, &n);
  CALL(C_DigestInit, 0, NULL);
  CALL(C_Digest, 0, NULL, 0, NULL, &n);
  CALL(C_DigestUpdate, 0, NULL, 0);
  CALL(C_DigestKey, 0, 0);
  CALL(C_DigestFinal, 0, NULL, &n);
  CALL(C_SignInit, 0, NULL, 0);
  CALL(C_Sign, 0, NULL, 0, NULL, &n);
  CALL(C_SignUpdate, 0, NULL, 0);
  CALL(C_SignFinal, 0, NULL, &n);
  CALL(C_SignRecoverInit, 0, NULL, 0);
  CALL(C_SignRecover, 0, NULL, 0, NULL, &n);
  CALL(C_VerifyInit, 0, NULL, 0);
  CALL(C_Verify, 0, NULL, 0, NULL, 0);
  CALL(C_VerifyUpdate, 0, NULL, 0);
  CALL(C_VerifyFinal, 0, NULL, 0);
  CALL(C_VerifyRecoverInit, 0, NULL, 0);
  CALL(C_VerifyRecover, 0, NULL, 0, NULL, &n);
  CALL(C_DigestEncryptUpdate, 0, NULL, 0, NULL, &n);
  CALL(C_DecryptDigestUpdate, 0, NULL, 0, NULL, &n);
  CALL(C_SignEncryptUpdate, 0, NULL, 0, NULL, &n);
  CALL(C_DecryptVerifyUpdate, 0, NULL, 0, NULL, &n);
  CALL(C_GenerateKey, 0, NULL, NULL, 0, NULL);
  CALL(C_GenerateKeyPair, 0, NULL, NULL, 0, NULL, 0, NULL, NULL);
  CALL(C_WrapKey, 0, NULL, 0, 0, NULL, &n);
  CALL(C_UnwrapKey, 0, NULL, 0, NULL, 0, NULL, 0, NULL);
  CALL(C_DeriveKey, 0, NULL, 0, NULL, 0, NULL);
  CALL(C_SeedRandom, 0, NULL, 0);
  CALL(C_GenerateRandom, 0, NULL, 0);
  CALL(C_GetFunctionStatus, 0);
  CALL(C_CancelFunction, 0);
  CALL(C_WaitForSlotEvent, CKF_DONT_BLOCK, &slot, NULL);
  Expect("C_UnlockPIN", unlock(0, NULL, 0, NULL, 0));
  Expect("C_UnblockPIN", unblock(0, NULL, 0, NULL, 0));
  Expect("C_ResetToken", reset(0, NULL, 0));
  Expect("C_Finalize", list->C_Finalize(NULL));

  char* trace = ReadAll(argv[2]);
  if (trace == NULL) {
    printf("no trace file\n");
    return 1;
  }
  /* Each framed call: its entry line, then the refusal (C_Finalize says it
   * in its own words; C_WaitForSlotEvent has no entry line; C_UnblockPIN
   * runs C_UnlockPIN's frame). */
  const char* const framed[] = {"C_GetInfo", "C_GetSlotList", "C_GetSlotInfo", "C_GetTokenInfo",
                                "C_GetMechanismList", "C_GetMechanismInfo", "C_InitToken", "C_InitPIN",
                                "C_SetPIN", "C_OpenSession", "C_CloseSession", "C_CloseAllSessions",
                                "C_GetSessionInfo", "C_GetOperationState", "C_SetOperationState", "C_Login",
                                "C_Logout", "C_CreateObject", "C_CopyObject", "C_DestroyObject",
                                "C_GetObjectSize", "C_GetAttributeValue", "C_SetAttributeValue",
                                "C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal", "C_EncryptInit",
                                "C_Encrypt", "C_EncryptUpdate", "C_EncryptFinal", "C_DecryptInit", "C_Decrypt",
                                "C_DecryptUpdate", "C_DecryptFinal", "C_DigestInit", "C_Digest",
                                "C_DigestUpdate", "C_DigestKey", "C_DigestFinal", "C_SignInit", "C_Sign",
                                "C_SignUpdate", "C_SignFinal", "C_SignRecoverInit", "C_SignRecover",
                                "C_VerifyInit", "C_Verify", "C_VerifyUpdate", "C_VerifyFinal",
                                "C_VerifyRecoverInit", "C_VerifyRecover", "C_DigestEncryptUpdate",
                                "C_DecryptDigestUpdate", "C_SignEncryptUpdate", "C_DecryptVerifyUpdate",
                                "C_GenerateKey", "C_GenerateKeyPair", "C_WrapKey", "C_UnwrapKey", "C_DeriveKey",
                                "C_SeedRandom", "C_GenerateRandom", "C_GetFunctionStatus", "C_CancelFunction",
                                "C_ResetToken"};
  for (size_t i = 0; i < sizeof framed / sizeof framed[0]; ++i) {
    char line[96];
    snprintf(line, sizeof line, "Pkcs11 - %s ...\n", framed[i]);
    if (Count(trace, line) != 1) {
      printf("trace lacks the entry line of %s\n", framed[i]);
      ++failures;
    }
  }
  if (Count(trace, "Pkcs11 - C_UnlockPIN ...\n") != 2) {
    printf("trace lacks the two C_UnlockPIN entry lines (C_UnlockPIN, C_UnblockPIN)\n");
    ++failures;
  }
  const int notDone = Count(trace, "Pkcs11 - Initialization of CryptoKi not done\n");
  if (notDone != refusals - 1) {
    printf("%d refusals traced, %d expected\n", notDone, refusals - 1);
    ++failures;
  }
  if (Count(trace, "Pkcs11 - C_Finalize() Not initialized\n") != 1 ||
      Count(trace, "Pkcs11 - Return CKR_CRYPTOKI_NOT_INITIALIZED\n") != 1) {
    printf("trace lacks the lines of C_Finalize\n");
    ++failures;
  }
  free(trace);
  printf("%d exports refused, %d failures\n", refusals, failures);
  return failures == 0 ? 0 : 1;
}
