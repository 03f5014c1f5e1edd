#include "common/capi/capi_error.h"

#include <cstddef>

namespace capi {
namespace {

thread_local uint32_t lastError = kErrorSuccess;

struct ErrorName {
  uint32_t code;
  const char* text;
};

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
};

}  // namespace

uint32_t GetLastError() { return lastError; }

void SetLastError(uint32_t code) { lastError = code; }

const char* ErrorText(uint32_t code) {
  for (const ErrorName& name : kNames) {
    if (name.code == code) return name.text;
  }
  return "Unknown error";
}

bool IsCancellation(uint32_t code) { return code == kErrorCancelled || code == kScardWCancelledByUser; }

}  // namespace capi
