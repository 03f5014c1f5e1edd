/*
 * Keeps the last error code of the CryptoAPI layer per thread and turns codes into English text.
 * SetLastError stores a code and GetLastError reads it back on the same thread, while ErrorText
 * and IsCancellation work only on the code passed in and leave the stored one alone. The
 * compile-time check ties the layer's constants to the interface's, so a code set under one name
 * is recognised under the other.
 */
#include "common/capi/capi_error.h"

#include <cstddef>

#include "common/capi/cryptoapi_types.h"

namespace capi {

// The layer's own names and the interface's stand for the same numbers.
static_assert(kNteBadKey == NTE_BAD_KEY && kNteBadData == NTE_BAD_DATA && kNteBadSignature == NTE_BAD_SIGNATURE &&
              kNteBadAlgorithm == NTE_BAD_ALGID && kNteBadKeyset == NTE_BAD_KEYSET &&
              kNteProviderNotFound == NTE_KEYSET_NOT_DEF && kNteBadKeysetParam == NTE_BAD_KEYSET_PARAM &&
              kScardWWrongChv == SCARD_W_WRONG_CHV && kScardWCancelledByUser == SCARD_W_CANCELLED_BY_USER &&
              kErrorMoreData == ERROR_MORE_DATA && kErrorCancelled == ERROR_CANCELLED);

namespace {

// Each thread has its own copy, starting at kErrorSuccess. A code must be read on the thread that
// set it; a worker's error has to be handed over explicitly if another thread is to report it.
thread_local uint32_t lastError = kErrorSuccess;

// One row of the text table. The text points to a string literal, so it stays valid for the whole
// run and must not be freed.
struct ErrorName {
  uint32_t code;
  const char* text;
};

// Rows use the layer's own constant where it has one and the interface's macro otherwise. The
// order carries no meaning as long as each code appears once; with a repeated code, the first row
// would win. A new row needs no other change, because the lookup walks the whole array.
constexpr ErrorName kNames[] = {
    {kErrorSuccess, "The operation completed successfully"},
    {kErrorAccessDenied, "Access is denied"},
    {kErrorNotEnoughMemory, "Not enough memory"},
    {kErrorInvalidParameter, "The parameter is incorrect"},
    {kErrorMoreData, "More data is available"},
    {kErrorCancelled, "The operation was cancelled by the user"},
    {kErrorFunctionFailed, "Function failed during execution"},
    {kNteBadKey, "Bad key"},
    {kNteBadData, "Bad data"},
    {kNteBadSignature, "Invalid signature"},
    {kNteBadAlgorithm, "Invalid algorithm specified"},
    {kNteBadKeyset, "Keyset does not exist"},
    {kNteProviderNotFound, "The keyset is not defined"},
    {kNteBadKeysetParam, "The keyset parameter is invalid"},
    {kCryptEMsgError, "An error occurred while performing an operation on a cryptographic message"},
    {kCryptEUnknownAlgorithm, "Unknown cryptographic algorithm"},
    {kCryptEInvalidMsgType, "Invalid cryptographic message type"},
    {kCryptEHashValue, "The hash value is not correct"},
    {kCryptEInvalidIndex, "The index value is not valid"},
    {kCryptESignerNotFound, "The original signer is not found"},
    {kCryptEBadEncode, "An error occurred during encode or decode operation"},
    {kCryptENotFound, "Cannot find object or property"},
    {kCryptEExists, "The object or property already exists"},
    {kCryptENoKeyProperty, "Cannot find the certificate and private key for decryption"},
    {kCryptENoDecryptCert, "Cannot find the certificate and private key to use for decryption"},
    {kCryptEBadMsg, "Not a cryptographic message or the message is not formatted correctly"},
    {kCryptENoSigner, "The signed cryptographic message does not have a signer for the specified signer index"},
    {kScardWWrongChv, "The card cannot be accessed because the wrong PIN was presented"},
    {kScardWCancelledByUser, "The action was cancelled by the user"},
    {ERROR_INVALID_HANDLE, "The handle is invalid"},
    {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system"},
    {ERROR_NO_MORE_ITEMS, "No more data is available"},
    {NTE_BAD_UID, "Bad UID"},
    {NTE_BAD_HASH, "Bad hash"},
    {NTE_BAD_LEN, "Bad length"},
    {NTE_BAD_VER, "Bad version of provider"},
    {NTE_BAD_FLAGS, "Invalid flags specified"},
    {NTE_BAD_TYPE, "Invalid type specified"},
    {NTE_BAD_KEY_STATE, "Key not valid for use in specified state"},
    {NTE_BAD_HASH_STATE, "Hash not valid for use in specified state"},
    {NTE_NO_KEY, "Key does not exist"},
    {NTE_NO_MEMORY, "Insufficient memory available for the operation"},
    {NTE_EXISTS, "Object already exists"},
    {NTE_PERM, "Access denied"},
    {NTE_NOT_FOUND, "Object was not found"},
    {NTE_SIGNATURE_FILE_BAD, "The digital signature file is corrupt"},
    {NTE_PROVIDER_DLL_FAIL, "Provider DLL failed to initialize correctly"},
    {NTE_PROV_DLL_NOT_FOUND, "Provider DLL could not be found"},
    {NTE_FAIL, "An internal error occurred"},
    {NTE_SILENT_CONTEXT, "Provider could not perform the action since the context was acquired as silent"},
    {SCARD_W_CHV_BLOCKED,
     "The card cannot be accessed because the maximum number of PIN entry attempts has been reached"},
};

}  // namespace

// Reading does not reset the code, so repeated calls return the same value until the thread sets
// another.
uint32_t GetLastError() { return lastError; }

void SetLastError(uint32_t code) { lastError = code; }

// Searches the table from the top and never returns null: a code without a row gives "Unknown
// error", so the result can go straight into a message. Callers that need the number must print it
// themselves, since the fallback text does not contain it.
const char* ErrorText(uint32_t code) {
  for (const ErrorName& name : kNames) {
    if (name.code == code) return name.text;
  }
  return "Unknown error";
}

// A cancellation can arrive under either of two codes, the general one or the smart card one, so
// callers should ask here instead of comparing with one of them. A wrong PIN is not a cancellation
// and gives false.
bool IsCancellation(uint32_t code) { return code == kErrorCancelled || code == kScardWCancelledByUser; }

}  // namespace capi
