// Our own declaration of the CryptoAPI provider interface: the integer and
// handle types, the flag, parameter, algorithm and error values, the few
// byte records, the provider table a caller hands to CPAcquireContext and
// the 25 provider functions. Written from the interface's documented
// values; handles are pointer-sized so that a record's address fits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ui.h"

namespace capi {

using BOOL = int32_t;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using ALG_ID = uint32_t;
using HCRYPTPROV = uintptr_t;
using HCRYPTKEY = uintptr_t;
using HCRYPTHASH = uintptr_t;
using HWND = WindowHandle;
using LPCWSTR = const char16_t*;

// ---- provider types, flags, parameters ----
inline constexpr DWORD PROV_RSA_FULL = 1;
// This value sets the top four bits and the other context flags one low bit each, so they can be
// combined in one dwFlags. A test for it should compare all four bits.
inline constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
inline constexpr DWORD CRYPT_NEWKEYSET = 0x8;
inline constexpr DWORD CRYPT_DELETEKEYSET = 0x10;
inline constexpr DWORD CRYPT_MACHINE_KEYSET = 0x20;
inline constexpr DWORD CRYPT_SILENT = 0x40;
// Passed in dwFlags of CPGetProvParam while enumerating: CRYPT_FIRST starts again from the first
// entry.
inline constexpr DWORD CRYPT_FIRST = 1;
inline constexpr DWORD CRYPT_NEXT = 2;
// A bit in the answer to PP_IMPTYPE, not a call flag, so sharing the value 8 with CRYPT_NEWKEYSET
// does no harm.
inline constexpr DWORD CRYPT_IMPL_REMOVABLE = 8;

// PP_CLIENT_HWND is set and PP_ENUMALGS is read. Both are 1, so a parameter number has a meaning
// only together with the function it is passed to.
inline constexpr DWORD PP_CLIENT_HWND = 1;
inline constexpr DWORD PP_ENUMALGS = 1;
// Gives one container name per call, until ERROR_NO_MORE_ITEMS ends the list.
inline constexpr DWORD PP_ENUMCONTAINERS = 2;
inline constexpr DWORD PP_IMPTYPE = 3;
inline constexpr DWORD PP_NAME = 4;
inline constexpr DWORD PP_VERSION = 5;
inline constexpr DWORD PP_CONTAINER = 6;
inline constexpr DWORD PP_KEYSET_SEC_DESCR = 8;
inline constexpr DWORD PP_PROVTYPE = 0x10;
// Fills the 88-byte PROV_ENUMALGS_EX, where PP_ENUMALGS fills the 32-byte PROV_ENUMALGS.
inline constexpr DWORD PP_ENUMALGS_EX = 0x16;
// CPSetProvParam has no length parameter, so the PIN is passed as zero-terminated text.
inline constexpr DWORD PP_KEYEXCHANGE_PIN = 0x20;
inline constexpr DWORD PP_SIGNATURE_PIN = 0x21;
inline constexpr DWORD PP_UNIQUE_CONTAINER = 0x24;

inline constexpr DWORD HP_ALGID = 1;
inline constexpr DWORD HP_HASHVAL = 2;
// Answers with a DWORD, so a caller can size its buffer before asking for HP_HASHVAL.
inline constexpr DWORD HP_HASHSIZE = 4;

// CPGenKey takes these two in its Algid parameter as well. They cannot be mistaken for algorithms,
// as the smallest CALG value below is 0x2400.
inline constexpr DWORD AT_KEYEXCHANGE = 1;
inline constexpr DWORD AT_SIGNATURE = 2;

// In CPGenKey the upper 16 bits of dwFlags carry the key length: 2048 is 0x800, so 0x08000001 asks
// for an exportable 2048-bit key.
inline constexpr DWORD CRYPT_EXPORTABLE = 1;
inline constexpr DWORD CRYPT_USER_PROTECTED = 2;
// A flag of signing and verifying that leaves the hash's identifier out of the padded block. It
// equals CRYPT_EXPORTABLE but goes to other functions.
inline constexpr DWORD CRYPT_NOHASHOID = 1;

inline constexpr DWORD KP_IV = 1;
inline constexpr DWORD KP_PADDING = 3;
inline constexpr DWORD KP_MODE = 4;
inline constexpr DWORD KP_PERMISSIONS = 6;
inline constexpr DWORD KP_ALGID = 7;
// Counted in bits, like KP_KEYLEN: a DES block is 64, so divide by 8 before sizing buffers.
inline constexpr DWORD KP_BLOCKLEN = 8;
inline constexpr DWORD KP_KEYLEN = 9;
inline constexpr DWORD KP_EFFECTIVE_KEYLEN = 0x13;
inline constexpr DWORD KP_CERTIFICATE = 0x1A;
// The value for KP_PADDING. Padding is always added: with 8-byte blocks 13 bytes become 16 and 16
// become 24, so the buffer given to CPEncrypt must have room for it.
inline constexpr DWORD PKCS5_PADDING = 1;
// The values for KP_MODE; that CRYPT_MODE_CBC equals PKCS5_PADDING does not matter, since each
// belongs to its own parameter.
inline constexpr DWORD CRYPT_MODE_CBC = 1;
inline constexpr DWORD CRYPT_MODE_ECB = 2;
// A bit in the KP_PERMISSIONS mask, not a flag for CPExportKey.
inline constexpr DWORD CRYPT_EXPORT = 4;

// The blob types stand in BLOBHEADER.bType and in dwBlobType of CPExportKey; CUR_BLOB_VERSION goes
// into bVersion.
inline constexpr BYTE SIMPLEBLOB = 1;
inline constexpr BYTE PUBLICKEYBLOB = 6;
inline constexpr BYTE PRIVATEKEYBLOB = 7;
inline constexpr BYTE CUR_BLOB_VERSION = 2;

// ---- algorithms ----
inline constexpr ALG_ID CALG_MD2 = 0x8001;
// An identifier is the sum of a class, a type and a number. CALG_SHA1 is the hash class 0x8000
// plus 4; CALG_3DES is the cipher class 0x6000, the block type 0x600 and 3; CALG_RC4 has the
// stream type 0x800 instead.
inline constexpr ALG_ID CALG_MD4 = 0x8002;
inline constexpr ALG_ID CALG_MD5 = 0x8003;
inline constexpr ALG_ID CALG_SHA1 = 0x8004;
// A keyed hash, like CALG_HMAC: CPCreateHash needs a key in hKey for these two, while plain hashes
// take 0.
inline constexpr ALG_ID CALG_MAC = 0x8005;
// An MD5 and a SHA-1 value side by side, 16 + 20 = 36 bytes.
inline constexpr ALG_ID CALG_SSL3_SHAMD5 = 0x8008;
inline constexpr ALG_ID CALG_HMAC = 0x8009;
inline constexpr ALG_ID CALG_RSA_SIGN = 0x2400;
inline constexpr ALG_ID CALG_RSA_KEYX = 0xA400;
inline constexpr ALG_ID CALG_DES = 0x6601;
inline constexpr ALG_ID CALG_RC2 = 0x6602;
inline constexpr ALG_ID CALG_3DES = 0x6603;
// Triple DES with two keys, the first used again in the third pass: 16 key bytes against 24 for
// CALG_3DES.
inline constexpr ALG_ID CALG_3DES_112 = 0x6609;
inline constexpr ALG_ID CALG_RC4 = 0x6801;

// ---- errors (the thread's last error) ----
inline constexpr DWORD ERROR_SUCCESS = 0;
// Small numbers are system errors. Those from 0x80090001 on have the top bit set and must be
// compared as unsigned: 0x80090016 in an int32_t would read -2146893802.
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
// The buffer was too small; the length parameter then tells the size needed, and the call can be
// repeated.
inline constexpr DWORD ERROR_MORE_DATA = 234;
// The regular end of an enumeration rather than a failure.
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_CANCELLED = 1223;
inline constexpr DWORD NTE_BAD_UID = 0x80090001;
inline constexpr DWORD NTE_BAD_HASH = 0x80090002;
inline constexpr DWORD NTE_BAD_KEY = 0x80090003;
inline constexpr DWORD NTE_BAD_LEN = 0x80090004;
inline constexpr DWORD NTE_BAD_DATA = 0x80090005;
inline constexpr DWORD NTE_BAD_SIGNATURE = 0x80090006;
inline constexpr DWORD NTE_BAD_VER = 0x80090007;
inline constexpr DWORD NTE_BAD_ALGID = 0x80090008;
inline constexpr DWORD NTE_BAD_FLAGS = 0x80090009;
inline constexpr DWORD NTE_BAD_TYPE = 0x8009000A;
inline constexpr DWORD NTE_BAD_KEY_STATE = 0x8009000B;
inline constexpr DWORD NTE_BAD_HASH_STATE = 0x8009000C;
inline constexpr DWORD NTE_NO_KEY = 0x8009000D;
inline constexpr DWORD NTE_NO_MEMORY = 0x8009000E;
inline constexpr DWORD NTE_EXISTS = 0x8009000F;
inline constexpr DWORD NTE_PERM = 0x80090010;
inline constexpr DWORD NTE_NOT_FOUND = 0x80090011;
inline constexpr DWORD NTE_BAD_PROV_TYPE = 0x80090014;
inline constexpr DWORD NTE_BAD_KEYSET = 0x80090016;
inline constexpr DWORD NTE_KEYSET_NOT_DEF = 0x80090019;
inline constexpr DWORD NTE_SIGNATURE_FILE_BAD = 0x8009001C;
inline constexpr DWORD NTE_PROVIDER_DLL_FAIL = 0x8009001D;
inline constexpr DWORD NTE_PROV_DLL_NOT_FOUND = 0x8009001E;
inline constexpr DWORD NTE_BAD_KEYSET_PARAM = 0x8009001F;
inline constexpr DWORD NTE_FAIL = 0x80090020;
// The operation needed a dialog, but the context was acquired with CRYPT_SILENT.
inline constexpr DWORD NTE_SILENT_CONTEXT = 0x80090022;
// CHV is the card's PIN check. After a wrong PIN another try makes sense; after a blocked one it
// does not.
inline constexpr DWORD SCARD_W_WRONG_CHV = 0x8010006B;
inline constexpr DWORD SCARD_W_CHV_BLOCKED = 0x8010006C;
inline constexpr DWORD SCARD_W_CANCELLED_BY_USER = 0x8010006E;

// ---- byte records (little-endian, no padding) ----
struct BLOBHEADER {
  BYTE bType;
  BYTE bVersion;
  WORD reserved;
  ALG_ID aiKeyAlg;
};
struct RSAPUBKEY {
  // "RSA1" in a public key blob and "RSA2" in a private one, read as bytes.
  DWORD magic;
  // Also gives the size of what follows: in a public key blob the modulus comes next, bitlen / 8
  // bytes, lowest byte first. For 2048 bits the blob is 8 + 12 + 256 = 276 bytes.
  DWORD bitlen;
  DWORD pubexp;
};
struct PROV_ENUMALGS {
  ALG_ID aiAlgid;
  DWORD dwBitLen;
  // Counts the terminating zero of szName.
  DWORD dwNameLen;
  char szName[20];
};
struct PROV_ENUMALGS_EX {
  ALG_ID aiAlgid;
  DWORD dwDefaultLen;
  DWORD dwMinLen;
  DWORD dwMaxLen;
  DWORD dwProtocols;
  DWORD dwNameLen;
  char szName[20];
  DWORD dwLongNameLen;
  char szLongName[40];
};
// The records are exchanged as raw bytes, so padding would shift the fields on one side. Here the
// sizes are the plain sums, such as 1 + 1 + 2 + 4 = 8 for BLOBHEADER.
static_assert(sizeof(BLOBHEADER) == 8 && sizeof(RSAPUBKEY) == 12);
static_assert(sizeof(PROV_ENUMALGS) == 32 && sizeof(PROV_ENUMALGS_EX) == 88);

// ---- the provider table ----

// Version 3 is the interface's last one; 4 is ours: the same fields and, at
// the end, the caller's last-error setter, so that what the provider sets
// reaches the caller's thread across the library boundary (each side links
// its own copy of the last-error value). A provider handed an older table
// keeps its own value.
inline constexpr DWORD kVTableVersionWithLastError = 4;

// Both sides must agree on this layout, so new fields may only go at the end, together with a new
// version number.
struct VTableProvStruc {
  DWORD Version;
  BOOL (*FuncVerifyImage)(const char* image, const BYTE* signature);
  BOOL (*FuncReturnhWnd)(HWND* window);
  DWORD dwProvType;
  BYTE* pbContextInfo;
  DWORD cbContextInfo;
  char* pszProvName;
  // Present only from version 4 on. Read Version first, since an older table ends before this
  // field.
  void (*FuncSetLastError)(DWORD code);
};
// With 8-byte pointers each DWORD that precedes a pointer is padded to 8: Version at 0, the
// functions at 8 and 16, dwProvType at 24, then 32, 40 and 48, and the setter at 56, 64 bytes in
// all.
static_assert(sizeof(void*) != 8 ||
              (sizeof(VTableProvStruc) == 64 && offsetof(VTableProvStruc, FuncReturnhWnd) == 16 &&
               offsetof(VTableProvStruc, FuncSetLastError) == 56));

// ---- the provider functions ----
#define VRN_CSP_FUNCTIONS(X)                                                                                \
  X(CPAcquireContext,                                                                                       \
    (HCRYPTPROV * phProv, const char* szContainer, DWORD dwFlags, VTableProvStruc* pVTable))                \
  X(CPCreateHash, (HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH * phHash))     \
  X(CPDecrypt, (HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,             \
                BYTE * pbData, DWORD * pdwDataLen))                                                         \
  X(CPDeriveKey, (HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY * phKey))  \
  X(CPDestroyHash, (HCRYPTPROV hProv, HCRYPTHASH hHash))                                                    \
  X(CPDestroyKey, (HCRYPTPROV hProv, HCRYPTKEY hKey))                                                       \
  X(CPDuplicateHash,                                                                                        \
    (HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD * pdwReserved, DWORD dwFlags, HCRYPTHASH * phHash))          \
  X(CPDuplicateKey,                                                                                         \
    (HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD * pdwReserved, DWORD dwFlags, HCRYPTKEY * phKey))              \
  X(CPEncrypt, (HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,             \
                BYTE * pbData, DWORD * pdwDataLen, DWORD dwBufLen))                                         \
  X(CPExportKey, (HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags,     \
                  BYTE * pbData, DWORD * pdwDataLen))                                                       \
  X(CPGenKey, (HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY * phKey))                           \
  X(CPGenRandom, (HCRYPTPROV hProv, DWORD dwLen, BYTE * pbBuffer))                                          \
  X(CPGetHashParam,                                                                                         \
    (HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE * pbData, DWORD * pdwDataLen, DWORD dwFlags))  \
  X(CPGetKeyParam,                                                                                          \
    (HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE * pbData, DWORD * pdwDataLen, DWORD dwFlags))    \
  X(CPGetProvParam, (HCRYPTPROV hProv, DWORD dwParam, BYTE * pbData, DWORD * pdwDataLen, DWORD dwFlags))    \
  X(CPGetUserKey, (HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY * phUserKey))                               \
  X(CPHashData, (HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags))   \
  X(CPHashSessionKey, (HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags))                  \
  X(CPImportKey, (HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,  \
                  HCRYPTKEY* phKey))                                                                        \
  X(CPReleaseContext, (HCRYPTPROV hProv, DWORD dwFlags))                                                    \
  X(CPSetHashParam, (HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)) \
  X(CPSetKeyParam, (HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags))    \
  X(CPSetProvParam, (HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags))                   \
  X(CPSignHash, (HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags, \
                 BYTE * pbSignature, DWORD * pdwSigLen))                                                    \
  X(CPVerifySignature, (HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD dwSigLen,        \
                        HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags))

// The provider's functions as a caller binds them, one pointer each.
struct CspFunctions {
// Turns each list entry into a member, such as BOOL (*CPReleaseContext)(HCRYPTPROV hProv, DWORD
// dwFlags). It starts as null, so an unbound function can be told from a bound one.
#define VRN_CSP_POINTER(name, params) BOOL(*name) params = nullptr;
  VRN_CSP_FUNCTIONS(VRN_CSP_POINTER)
#undef VRN_CSP_POINTER
};

// Must equal the number of entries in VRN_CSP_FUNCTIONS: one entry more would not compile, one
// fewer would leave a null name at the end. Names and pointers come from the same list, so both
// follow the same order.
inline constexpr size_t kCspFunctionCount = 25;
// The exported names in the interface's order.
inline constexpr const char* kCspFunctionNames[kCspFunctionCount] = {
#define VRN_CSP_NAME(name, params) #name,
    VRN_CSP_FUNCTIONS(VRN_CSP_NAME)
#undef VRN_CSP_NAME
};

}  // namespace capi
