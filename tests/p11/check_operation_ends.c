/* A plain C client of the built module, through its function list, on a
 * fresh soft token: a call that continues an operation ends it when it
 * fails, also when the failure is a bad argument the module sees before
 * it reaches the operation (only a short buffer and a size query keep it),
 * and partial cipher blocks answer the length codes.
 *   check_operation_ends <module> <token file> */
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "common/pkcs11/pkcs11_api.h"

/* Loads the module with dlopen and drives it through a single read/write session; the handles, the
   buffers and the failure count are file-scope state that the helpers share. main first makes the
   keys and one sound signature and stops if any of that fails, since the cases rely on it. Each
   row of kCases then goes through RunCase and each row of kBlocks through RunBlock. Both close
   with a one-shot call, so that no operation is left active to spoil the next row's Init. The exit
   status is 0 when all answers matched, 1 after a mismatch and 2 when the run could not begin. */
static CK_FUNCTION_LIST_PTR f;
static CK_SESSION_HANDLE s;
/* Session objects, made in main with CKA_TOKEN false, so they go with the session and are not
   written to the token. */
static CK_OBJECT_HANDLE des, des3, publicKey, privateKey;
/* data serves as plaintext, ciphertext and message alike. out is larger than any result here: an
   RSA result takes 128 bytes and the longest cipher input is 20. signature has exactly the size of
   a 1024-bit RSA signature. */
static CK_BYTE data[64], out[512], signature[128];
/* In and out: the capacity before a call, the number of bytes after it. It has to be set again
   before each call that reads it. */
static CK_ULONG length;
static int failures = 0;

/* Counts a mismatch and returns, so one run reports all wrong answers instead of stopping at the
   first. */
static void Expect(const char* what, const char* step, CK_RV got, CK_RV wanted) {
  if (got == wanted) return;
  printf("FAIL %s: %s answered 0x%lx, not 0x%lx\n", what, step, got, wanted);
  ++failures;
}

/* Picks the pair of calls for a case: Init starts the operation and Finish completes the same one. */
enum Operation { kEncrypt, kDecrypt, kDigest, kSign, kSignRecover, kVerify, kVerifyRecover };

/* Hands back the module's answer unjudged, because RunCase wants CKR_OK from it in some places and
   CKR_OPERATION_ACTIVE in another. */
static CK_RV Init(enum Operation op) {
  CK_MECHANISM ecb = {CKM_DES_ECB, NULL, 0};
  CK_MECHANISM sha1 = {CKM_SHA_1, NULL, 0};
  CK_MECHANISM rsa = {CKM_RSA_PKCS, NULL, 0};
  switch (op) {
    case kEncrypt:
      return f->C_EncryptInit(s, &ecb, des);
    case kDecrypt:
      return f->C_DecryptInit(s, &ecb, des);
    case kDigest:
      return f->C_DigestInit(s, &sha1);
    case kSign:
      return f->C_SignInit(s, &rsa, privateKey);
    case kSignRecover:
      return f->C_SignRecoverInit(s, &rsa, privateKey);
    case kVerify:
      return f->C_VerifyInit(s, &rsa, publicKey);
    case kVerifyRecover:
      return f->C_VerifyRecoverInit(s, &rsa, publicKey);
  }
  /* Reached only with a value outside the enum; no case expects this code, so it would show up as
     a failure. */
  return CKR_GENERAL_ERROR;
}

/* The one-shot call of the operation, with sound arguments. */
static CK_RV Finish(enum Operation op) {
  /* A case may have left a small value here, such as the 7 of EncryptShortBuffer. With that the
     call would answer CKR_BUFFER_TOO_SMALL and leave the operation active. */
  length = sizeof out;
  switch (op) {
    case kEncrypt:
      /* Eight bytes are one whole DES block, which ECB needs because it adds no padding. */
      return f->C_Encrypt(s, data, 8, out, &length);
    case kDecrypt:
      return f->C_Decrypt(s, data, 8, out, &length);
    case kDigest:
      return f->C_Digest(s, data, 4, out, &length);
    case kSign:
      return f->C_Sign(s, data, 4, out, &length);
    case kSignRecover:
      return f->C_SignRecover(s, data, 4, out, &length);
    case kVerify:
      /* Succeeds because main signed these same first 4 bytes of data with the matching private
         key. */
      return f->C_Verify(s, data, 4, signature, sizeof signature);
    case kVerifyRecover:
      return f->C_VerifyRecover(s, signature, sizeof signature, out, &length);
  }
  return CKR_GENERAL_ERROR;
}

/* The calls under test, each a function of no arguments. */
#define BAD(name, body) \
  static CK_RV name(void) { body }
/* Where the null argument is not the length, the body sets length to the full capacity first, so
   that the null is the only thing wrong. A body is one macro argument and so can hold no comma
   outside parentheses. */
BAD(EncryptNullLength, return f->C_Encrypt(s, data, 8, out, NULL);)
BAD(EncryptNullData, length = sizeof out; return f->C_Encrypt(s, NULL, 8, out, &length);)
BAD(EncryptUpdateNullLength, return f->C_EncryptUpdate(s, data, 8, out, NULL);)
BAD(EncryptUpdateNullData, length = sizeof out; return f->C_EncryptUpdate(s, NULL, 8, out, &length);)
BAD(EncryptFinalNullLength, return f->C_EncryptFinal(s, out, NULL);)
BAD(DecryptNullLength, return f->C_Decrypt(s, data, 8, out, NULL);)
BAD(DecryptUpdateNullData, length = sizeof out; return f->C_DecryptUpdate(s, NULL, 8, out, &length);)
BAD(DecryptUpdateNullLength, return f->C_DecryptUpdate(s, data, 8, out, NULL);)
BAD(DecryptFinalNullLength, return f->C_DecryptFinal(s, out, NULL);)
BAD(DigestNullLength, return f->C_Digest(s, data, 4, out, NULL);)
BAD(DigestNullData, length = sizeof out; return f->C_Digest(s, NULL, 4, out, &length);)
BAD(DigestUpdateNullData, return f->C_DigestUpdate(s, NULL, 4);)
BAD(DigestFinalNullLength, return f->C_DigestFinal(s, out, NULL);)
BAD(SignNullLength, return f->C_Sign(s, data, 4, out, NULL);)
BAD(SignRecoverNullLength, return f->C_SignRecover(s, data, 4, out, NULL);)
BAD(VerifyNullSignature, return f->C_Verify(s, data, 4, NULL, sizeof signature);)
BAD(VerifyNullData, return f->C_Verify(s, NULL, 4, signature, sizeof signature);)
BAD(VerifyRecoverNullLength, return f->C_VerifyRecover(s, signature, sizeof signature, out, NULL);)
/* What keeps the operation: a size query and a short buffer. */
BAD(EncryptSizeQuery, length = 0; return f->C_Encrypt(s, data, 8, NULL, &length);)
BAD(EncryptShortBuffer, length = 7; return f->C_Encrypt(s, data, 8, out, &length);)
BAD(DigestFinalSizeQuery, length = 0; return f->C_DigestFinal(s, NULL, &length);)
BAD(SignShortBuffer, length = 5; return f->C_Sign(s, data, 4, out, &length);)

struct Case {
  const char* name;
  enum Operation op;
  CK_RV (*call)(void);
  /* The code wanted from the call itself, not from the steps around it. */
  CK_RV answer;
  /* Nonzero if the operation must be gone after the call, zero if the caller may go on with it. */
  int ends;
};

/* The rows do not build on each other: each starts its own operation and RunCase completes it. */
static const struct Case kCases[] = {
    {"C_Encrypt, null length", kEncrypt, EncryptNullLength, CKR_ARGUMENTS_BAD, 1},
    {"C_Encrypt, null data", kEncrypt, EncryptNullData, CKR_ARGUMENTS_BAD, 1},
    {"C_EncryptUpdate, null length", kEncrypt, EncryptUpdateNullLength, CKR_ARGUMENTS_BAD, 1},
    {"C_EncryptUpdate, null data", kEncrypt, EncryptUpdateNullData, CKR_ARGUMENTS_BAD, 1},
    {"C_EncryptFinal, null length", kEncrypt, EncryptFinalNullLength, CKR_ARGUMENTS_BAD, 1},
    {"C_Decrypt, null length", kDecrypt, DecryptNullLength, CKR_ARGUMENTS_BAD, 1},
    {"C_DecryptUpdate, null data", kDecrypt, DecryptUpdateNullData, CKR_ARGUMENTS_BAD, 1},
    {"C_DecryptUpdate, null length", kDecrypt, DecryptUpdateNullLength, CKR_ARGUMENTS_BAD, 1},
    {"C_DecryptFinal, null length", kDecrypt, DecryptFinalNullLength, CKR_ARGUMENTS_BAD, 1},
    {"C_Digest, null length", kDigest, DigestNullLength, CKR_ARGUMENTS_BAD, 1},
    {"C_Digest, null data", kDigest, DigestNullData, CKR_ARGUMENTS_BAD, 1},
    {"C_DigestUpdate, null data", kDigest, DigestUpdateNullData, CKR_ARGUMENTS_BAD, 1},
    {"C_DigestFinal, null length", kDigest, DigestFinalNullLength, CKR_ARGUMENTS_BAD, 1},
    {"C_Sign, null length", kSign, SignNullLength, CKR_ARGUMENTS_BAD, 1},
    {"C_SignRecover, null length", kSignRecover, SignRecoverNullLength, CKR_ARGUMENTS_BAD, 1},
    {"C_Verify, null signature", kVerify, VerifyNullSignature, CKR_ARGUMENTS_BAD, 1},
    {"C_Verify, null data", kVerify, VerifyNullData, CKR_ARGUMENTS_BAD, 1},
    {"C_VerifyRecover, null length", kVerifyRecover, VerifyRecoverNullLength, CKR_ARGUMENTS_BAD, 1},
    {"C_Encrypt, size query", kEncrypt, EncryptSizeQuery, CKR_OK, 0},
    {"C_Encrypt, short buffer", kEncrypt, EncryptShortBuffer, CKR_BUFFER_TOO_SMALL, 0},
    {"C_DigestFinal, size query", kDigest, DigestFinalSizeQuery, CKR_OK, 0},
    {"C_Sign, short buffer", kSign, SignShortBuffer, CKR_BUFFER_TOO_SMALL, 0},
};

/* For "C_Encrypt, null length" the answers wanted are, in order: Init CKR_OK, the call
   CKR_ARGUMENTS_BAD, Finish CKR_OPERATION_NOT_INITIALIZED, Init CKR_OK, Finish CKR_OK. For a short
   buffer they are CKR_OK, CKR_BUFFER_TOO_SMALL, CKR_OPERATION_ACTIVE for the second Init, then
   CKR_OK from Finish. */
static void RunCase(const struct Case* c) {
  Expect(c->name, "Init", Init(c->op), CKR_OK);
  Expect(c->name, "the call", c->call(), c->answer);
  if (c->ends) {
    /* Nothing left to continue, and a new operation starts cleanly. */
    Expect(c->name, "the one-shot call after it", Finish(c->op), CKR_OPERATION_NOT_INITIALIZED);
    /* Starts the operation again so that the closing one-shot call has something to complete in
       both branches. */
    Expect(c->name, "the next Init", Init(c->op), CKR_OK);
  } else {
    /* The refused Init must also leave the running operation intact, which the one-shot call below
       then shows. */
    Expect(c->name, "the next Init while it runs", Init(c->op), CKR_OPERATION_ACTIVE);
  }
  Expect(c->name, "the one-shot call", Finish(c->op), CKR_OK);
}

/* Partial blocks, one-shot and multi-part. */
struct Block {
  const char* name;
  CK_MECHANISM_TYPE mechanism;
  int triple;      /* the 24-byte key */
  int encrypt;     /* else decrypt */
  CK_ULONG update; /* bytes through an update call first (0: none) */
  CK_ULONG last;   /* bytes of the one-shot call, or of the final call's input */
  /* Decides which count is read: last if nonzero, update if zero. */
  int oneShot;
  /* Wanted from the one-shot or the final call; an update before it must succeed in any case. */
  CK_RV answer;
};

/* DES works on blocks of 8 bytes, so 15 bytes leave 7 over and 20 leave 4. Without padding the
   leftover is an error, with one code for encryption and another for decryption. Padded encryption
   takes any length: 15 bytes and 1 byte of padding make 16. Ciphertext must be whole blocks even
   with padding. */
static const struct Block kBlocks[] = {
    {"DES-ECB encryption of 15 bytes", CKM_DES_ECB, 0, 1, 0, 15, 1, CKR_DATA_LEN_RANGE},
    {"DES-CBC encryption of 1 byte", CKM_DES_CBC, 0, 1, 0, 1, 1, CKR_DATA_LEN_RANGE},
    {"DES3-ECB encryption of 20 bytes", CKM_DES3_ECB, 1, 1, 0, 20, 1, CKR_DATA_LEN_RANGE},
    {"DES-CBC update of 7, final", CKM_DES_CBC, 0, 1, 7, 0, 0, CKR_DATA_LEN_RANGE},
    {"DES3-CBC update of 15, final", CKM_DES3_CBC, 1, 1, 15, 0, 0, CKR_DATA_LEN_RANGE},
    {"DES-ECB decryption of 15 bytes", CKM_DES_ECB, 0, 0, 0, 15, 1, CKR_ENCRYPTED_DATA_LEN_RANGE},
    {"DES-CBC-PAD decryption of 12 bytes", CKM_DES_CBC_PAD, 0, 0, 0, 12, 1, CKR_ENCRYPTED_DATA_LEN_RANGE},
    {"DES3-CBC decryption of 4 bytes", CKM_DES3_CBC, 1, 0, 0, 4, 1, CKR_ENCRYPTED_DATA_LEN_RANGE},
    {"DES-CBC update of 7, final", CKM_DES_CBC, 0, 0, 7, 0, 0, CKR_ENCRYPTED_DATA_LEN_RANGE},
    {"DES-CBC-PAD update of 20, final", CKM_DES_CBC_PAD, 0, 0, 20, 0, 0, CKR_ENCRYPTED_DATA_LEN_RANGE},
    {"DES3-CBC-PAD update of 9, final", CKM_DES3_CBC_PAD, 1, 0, 9, 0, 0, CKR_ENCRYPTED_DATA_LEN_RANGE},
    /* Whole blocks, and padding that fills the last one. */
    {"DES-CBC encryption of 16 bytes", CKM_DES_CBC, 0, 1, 0, 16, 1, CKR_OK},
    {"DES-CBC-PAD encryption of 15 bytes", CKM_DES_CBC_PAD, 0, 1, 0, 15, 1, CKR_OK},
    {"DES-CBC-PAD update of 15, final", CKM_DES_CBC_PAD, 0, 1, 15, 0, 0, CKR_OK},
    {"DES3-CBC decryption update of 16, final", CKM_DES3_CBC, 1, 0, 16, 0, 0, CKR_OK},
};

/* Runs the row up to its last call, then starts the same mechanism and key again to show that the
   session is usable, whether that call succeeded or failed. */
static void RunBlock(const struct Block* b) {
  static CK_BYTE iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  CK_MECHANISM m = {b->mechanism, NULL, 0};
  /* ECB takes no parameter, while the CBC mechanisms need an initialization vector of one block, 8
     bytes. */
  if (b->mechanism != CKM_DES_ECB && b->mechanism != CKM_DES3_ECB) {
    m.pParameter = iv;
    m.ulParameterLen = sizeof iv;
  }
  CK_OBJECT_HANDLE key = b->triple ? des3 : des;
  /* Both Init functions have the same signature, so one pointer fixes the direction for the two
     starts below. */
  CK_RV (*init)
  (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE) = b->encrypt ? f->C_EncryptInit : f->C_DecryptInit;
  Expect(b->name, "Init", init(s, &m, key), CKR_OK);
  CK_RV rv;
  if (b->oneShot) {
    length = sizeof out;
    rv = b->encrypt ? f->C_Encrypt(s, data, b->last, out, &length)
                    : f->C_Decrypt(s, data, b->last, out, &length);
  } else {
    length = sizeof out;
    /* A partial block is no error yet, as more bytes may follow. Only the final call knows that
       the data has ended, so the length code is expected there. */
    rv = b->encrypt ? f->C_EncryptUpdate(s, data, b->update, out, &length)
                    : f->C_DecryptUpdate(s, data, b->update, out, &length);
    Expect(b->name, "the update", rv, CKR_OK);
    /* The update replaced the capacity with the number of bytes it wrote, which for 7 bytes of
       input can be 0. */
    length = sizeof out;
    rv = b->encrypt ? f->C_EncryptFinal(s, out, &length) : f->C_DecryptFinal(s, out, &length);
  }
  Expect(b->name, "the last call", rv, b->answer);
  /* Would answer CKR_OPERATION_ACTIVE if the last call had left its operation open. */
  Expect(b->name, "the next Init", init(s, &m, key), CKR_OK);
  /* Sixteen bytes are two whole blocks, valid for each mechanism in the table. The call also ends
     the operation before the next row. */
  length = sizeof out;
  rv = b->encrypt ? f->C_Encrypt(s, data, 16, out, &length) : f->C_Decrypt(s, data, 16, out, &length);
  /* Deciphered blocks of made-up bytes rarely carry valid padding. */
  if (b->encrypt || (b->mechanism != CKM_DES_CBC_PAD && b->mechanism != CKM_DES3_CBC_PAD))
    Expect(b->name, "a whole-block call after it", rv, CKR_OK);
}

/* A failed creation is counted by Expect, and main stops before the handle is used. */
static CK_OBJECT_HANDLE SecretKey(CK_KEY_TYPE type, const CK_BYTE* value, CK_ULONG size) {
  CK_OBJECT_CLASS secret = CKO_SECRET_KEY;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  /* The rows point at locals and parameters, which live until C_CreateObject returns. The cast
     drops const only because CK_ATTRIBUTE holds a plain pointer. */
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &secret, sizeof secret}, {CKA_KEY_TYPE, &type, sizeof type},
                      {CKA_TOKEN, &no, sizeof no},         {CKA_ENCRYPT, &yes, sizeof yes},
                      {CKA_DECRYPT, &yes, sizeof yes},     {CKA_VALUE, (void*)value, size}};
  CK_OBJECT_HANDLE h = 0;
  /* The 6 is the number of rows in t and must change with them. */
  Expect("setup", "C_CreateObject of a secret key", f->C_CreateObject(s, t, 6, &h), CKR_OK);
  return h;
}

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  /* A new token as the suite registers one, an empty file: the first
     login sets its PIN. */
  unlink(argv[2]);
  /* O_EXCL makes this fail if the old file is still there, so the run cannot start on a used
     token. */
  int registered = open(argv[2], O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (registered < 0) return 2;
  close(registered);
  /* RTLD_NOW resolves the module's functions at load, so a missing one fails here and not in the
     middle of a case. */
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    printf("dlopen: %s\n", dlerror());
    return 2;
  }
  /* The only function looked up by name; the others are reached through the list it stores in f. */
  CK_RV (*getList)
  (CK_FUNCTION_LIST_PTR_PTR) = (CK_RV(*)(CK_FUNCTION_LIST_PTR_PTR))dlsym(module, "C_GetFunctionList");
  if (getList == NULL || getList(&f) != CKR_OK) return 2;
  Expect("setup", "C_Initialize", f->C_Initialize(NULL), CKR_OK);
  Expect("setup", "C_OpenSession", f->C_OpenSession(100, CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, &s),
         CKR_OK);
  Expect("setup", "C_Login", f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR) "123456", 6), CKR_OK);
  /* A fixed pattern, the same in each run: 11, 48, 85 and so on, wrapping at 256, so that byte 7
     is 270 - 256 = 14. */
  for (size_t i = 0; i < sizeof data; ++i) data[i] = (CK_BYTE)(i * 37 + 11);
  static const CK_BYTE desValue[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  static const CK_BYTE des3Value[24] = {1,   35, 69, 103, 137, 171, 205, 239, 254, 220, 186, 152,
                                        118, 84, 50, 16,  137, 171, 205, 239, 1,   35,  69,  103};
  des = SecretKey(CKK_DES, desValue, sizeof desValue);
  des3 = SecretKey(CKK_DES3, des3Value, sizeof des3Value);
  CK_MECHANISM generate = {CKM_RSA_PKCS_KEY_PAIR_GEN, NULL, 0};
  /* Gives signatures of 1024 / 8 = 128 bytes, the size of the signature array. */
  CK_ULONG bits = 1024;
  /* Big-endian: 0x010001, which is 65537. */
  CK_BYTE exponent[] = {1, 0, 1};
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  /* CKA_VERIFY_RECOVER here and CKA_SIGN_RECOVER below are asked for because the recover cases use
     this same pair. */
  CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                        {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                        {CKA_TOKEN, &no, sizeof no},
                        {CKA_VERIFY, &yes, sizeof yes},
                        {CKA_VERIFY_RECOVER, &yes, sizeof yes}};
  CK_ATTRIBUTE priv[] = {
      {CKA_TOKEN, &no, sizeof no}, {CKA_SIGN, &yes, sizeof yes}, {CKA_SIGN_RECOVER, &yes, sizeof yes}};
  Expect("setup", "C_GenerateKeyPair",
         f->C_GenerateKeyPair(s, &generate, pub, 5, priv, 3, &publicKey, &privateKey), CKR_OK);
  Expect("setup", "C_SignInit", Init(kSign), CKR_OK);
  length = sizeof signature;
  /* Called directly because Finish would write to out, which later calls overwrite. The verify
     cases read this signature. */
  Expect("setup", "C_Sign", f->C_Sign(s, data, 4, signature, &length), CKR_OK);
  /* Without keys and a signature the rows would only report follow-on failures. */
  if (failures != 0) return 1;

  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) RunCase(&kCases[i]);
  for (size_t i = 0; i < sizeof kBlocks / sizeof kBlocks[0]; ++i) RunBlock(&kBlocks[i]);

  Expect("teardown", "C_CloseSession", f->C_CloseSession(s), CKR_OK);
  Expect("teardown", "C_Finalize", f->C_Finalize(NULL), CKR_OK);
  printf("%zu calls, %zu block cases: %d failures\n", sizeof kCases / sizeof kCases[0],
         sizeof kBlocks / sizeof kBlocks[0], failures);
  return failures == 0 ? 0 : 1;
}
