// The ISO 7816 instruction bytes (interindustry commands of parts 4, 8 and
// 9) every card driver speaks. A driver keeps only its card's proprietary
// instructions to itself; a card that sends an interindustry command under
// a proprietary class byte still names it here.
#pragma once

#include <cstdint>

inline constexpr uint8_t kInsEraseBinary = 0x0E;
inline constexpr uint8_t kInsVerify = 0x20;
inline constexpr uint8_t kInsMse = 0x22;  // MANAGE SECURITY ENVIRONMENT
inline constexpr uint8_t kInsChangeReferenceData = 0x24;
inline constexpr uint8_t kInsPso = 0x2A;  // PERFORM SECURITY OPERATION
inline constexpr uint8_t kInsResetRetryCounter = 0x2C;
inline constexpr uint8_t kInsActivateFile = 0x44;
inline constexpr uint8_t kInsGenerateKeyPair = 0x46;
inline constexpr uint8_t kInsExternalAuthenticate = 0x82;
inline constexpr uint8_t kInsGetChallenge = 0x84;
inline constexpr uint8_t kInsInternalAuthenticate = 0x88;
inline constexpr uint8_t kInsSelect = 0xA4;
inline constexpr uint8_t kInsReadBinary = 0xB0;
inline constexpr uint8_t kInsGetResponse = 0xC0;
inline constexpr uint8_t kInsGetData = 0xCA;
inline constexpr uint8_t kInsUpdateBinary = 0xD6;
inline constexpr uint8_t kInsPutData = 0xDA;
inline constexpr uint8_t kInsCreateFile = 0xE0;
inline constexpr uint8_t kInsDeleteFile = 0xE4;
