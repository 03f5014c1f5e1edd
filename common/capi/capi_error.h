// The CryptoAPI layer's error model: every failing call leaves a Windows
// error number in a per-thread last error, which callers read and trace.
#pragma once

#include <cstdint>

namespace capi {

inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kErrorCancelled = 1223;
inline constexpr uint32_t kErrorFunctionFailed = 1627;
inline constexpr uint32_t kNteBadKey = 0x80090003;
inline constexpr uint32_t kNteBadData = 0x80090005;
inline constexpr uint32_t kNteBadSignature = 0x80090006;
inline constexpr uint32_t kNteBadAlgorithm = 0x80090008;
inline constexpr uint32_t kNteBadKeyset = 0x80090016;
inline constexpr uint32_t kNteProviderNotFound = 0x80090019;
inline constexpr uint32_t kNteBadKeysetParam = 0x8009001F;
inline constexpr uint32_t kCryptEMsgError = 0x80091001;
inline constexpr uint32_t kCryptEUnknownAlgorithm = 0x80091002;
inline constexpr uint32_t kCryptEInvalidMsgType = 0x80091004;
inline constexpr uint32_t kCryptEHashValue = 0x80091007;
inline constexpr uint32_t kCryptEInvalidIndex = 0x80091008;
inline constexpr uint32_t kCryptESignerNotFound = 0x8009100E;
inline constexpr uint32_t kCryptEBadEncode = 0x80092002;
inline constexpr uint32_t kCryptENotFound = 0x80092004;
inline constexpr uint32_t kCryptEExists = 0x80092005;
inline constexpr uint32_t kCryptENoKeyProperty = 0x8009200B;
inline constexpr uint32_t kCryptENoDecryptCert = 0x8009200C;
inline constexpr uint32_t kCryptEBadMsg = 0x8009200D;
inline constexpr uint32_t kCryptENoSigner = 0x8009200E;
inline constexpr uint32_t kScardWWrongChv = 0x8010006B;
inline constexpr uint32_t kScardWCancelledByUser = 0x8010006E;

uint32_t GetLastError();
void SetLastError(uint32_t code);
// A short English text for the traces' "%s"; never null.
const char* ErrorText(uint32_t code);
// True for the two numbers by which a provider reports the user's cancel.
bool IsCancellation(uint32_t code);

}  // namespace capi
