// The serving side of single sign-on: the command numbers and the
// dispatcher that lays a command's PKCS #11 arguments over its payload in
// the block, calls the server's module and leaves the outputs in place.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/pkcs11/pkcs11_api.h"

// The command numbers: 1001 to 1003 are the wrapper's own; then 1002 plus
// the position in the function list up to C_SetPIN; 1014 the vendor
// C_UnlockPIN; then 1003 plus the position.
enum SsoCommandNumber : uint32_t {
  kSsoAttach = 1001,
  kSsoDetach = 1002,
  kSsoReinitialize = 1003,
  kSsoGetInfo = 1004,
  kSsoGetFunctionList = 1005,
  kSsoGetSlotList = 1006,
  kSsoGetSlotInfo = 1007,
  kSsoGetTokenInfo = 1008,
  kSsoGetMechanismList = 1009,
  kSsoGetMechanismInfo = 1010,
  kSsoInitToken = 1011,
  kSsoInitPIN = 1012,
  kSsoSetPIN = 1013,
  kSsoUnlockPIN = 1014,
  kSsoOpenSession = 1015,
  kSsoCloseSession = 1016,
  kSsoCloseAllSessions = 1017,
  kSsoGetSessionInfo = 1018,
  kSsoLogin = 1021,
  kSsoLogout = 1022,
  kSsoCreateObject = 1023,
  kSsoCopyObject = 1024,
  kSsoDestroyObject = 1025,
  kSsoGetObjectSize = 1026,
  kSsoGetAttributeValue = 1027,
  kSsoSetAttributeValue = 1028,
  kSsoFindObjectsInit = 1029,
  kSsoFindObjects = 1030,
  kSsoFindObjectsFinal = 1031,
  kSsoEncryptInit = 1032,
  kSsoEncrypt = 1033,
  kSsoEncryptUpdate = 1034,
  kSsoEncryptFinal = 1035,
  kSsoDecryptInit = 1036,
  kSsoDecrypt = 1037,
  kSsoDecryptUpdate = 1038,
  kSsoDecryptFinal = 1039,
  kSsoDigestInit = 1040,
  kSsoDigest = 1041,
  kSsoDigestUpdate = 1042,
  kSsoDigestKey = 1043,
  kSsoDigestFinal = 1044,
  kSsoSignInit = 1045,
  kSsoSign = 1046,
  kSsoSignRecoverInit = 1049,
  kSsoSignRecover = 1050,
  kSsoVerifyInit = 1051,
  kSsoVerify = 1052,
  kSsoVerifyRecoverInit = 1055,
  kSsoVerifyRecover = 1056,
  kSsoGenerateKey = 1061,
  kSsoGenerateKeyPair = 1062,
  kSsoWrapKey = 1063,
  kSsoUnwrapKey = 1064,
  kSsoSeedRandom = 1066,
  kSsoGenerateRandom = 1067,
};

// The payload sizes of the fixed-size commands.
inline constexpr size_t kSsoSlotListCapacity = 100;
inline constexpr size_t kSsoSlotListPayload = 1 + 4 + 4 * kSsoSlotListCapacity;

// What the dispatcher calls on the server: the module's function list, the
// vendor C_UnlockPIN, and the wrapper's own commands.
struct SsoServer {
  CK_FUNCTION_LIST_PTR functions = nullptr;
  CK_C_UnlockPIN unlockPin = nullptr;
  void* context = nullptr;
  CK_RV (*attach)(void* context, uint32_t pid) = nullptr;
  CK_RV (*detach)(void* context, uint32_t pid) = nullptr;
  CK_RV (*reinitialize)(void* context) = nullptr;
};

// Runs one command over its payload (size: the bytes of the block after the
// command word). Unknown and not served numbers answer
// CKR_FUNCTION_NOT_SUPPORTED; a field that would end outside the payload
// answers CKR_ARGUMENTS_BAD before the module is called.
CK_RV SsoDispatch(const SsoServer& server, uint32_t command, uint8_t* payload, size_t size);
