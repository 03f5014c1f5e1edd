// The PC/SC interface as the reader binds it at run time from pcsc-lite:
// our own declarations of the types, values and functions it uses, laid out
// as the library has them on this platform (DWORD and LONG are the width of
// a long).
#pragma once

#include <cstdint>

namespace pcsc {

using DWORD = unsigned long;
using LONG = long;
using SCARDCONTEXT = long;
using SCARDHANDLE = long;

// Minus one stands for "none" here and in kNoHandle, so zero must not be used as a test for an
// unset value.
inline constexpr SCARDCONTEXT kNoContext = -1;
inline constexpr SCARDHANDLE kNoHandle = -1;

// The longest answer to reset ISO 7816-3 allows. It also fixes the size of ReaderState, so it
// cannot be raised just to gain room.
inline constexpr size_t kMaxAtrSize = 33;
// Room for any reader name the library hands out (its own limit is 128).
inline constexpr size_t kReaderNameSize = 256;

// Passed by pointer to the library, so field order and widths must stay. Its length field counts
// the structure itself, 16 bytes where a long has 8.
struct IoRequest {
  unsigned long protocol;
  unsigned long pciLength;
};

// GetStatusChangeFn takes an array of these, so the total size matters as much as the offsets.
// With 8-byte longs and pointers the fields before atr take 40 bytes, atr ends at 73 and padding
// brings the stride to 80. The caller fills currentState, the library eventState.
struct ReaderState {
  const char* reader;
  void* userData;
  DWORD currentState;
  DWORD eventState;
  DWORD atrLength;
  unsigned char atr[kMaxAtrSize];
};

inline constexpr LONG kSuccess = 0;
// With an 8-byte long these codes are positive numbers, 0x80100001 being 2148532225. Compare them
// as LONG; a value cut to a 32-bit int turns negative and no longer matches.
inline constexpr LONG kInternalError = 0x80100001L;
inline constexpr LONG kCancelled = 0x80100002L;
inline constexpr LONG kInvalidHandle = 0x80100003L;
inline constexpr LONG kInsufficientBuffer = 0x80100008L;
inline constexpr LONG kUnknownReader = 0x80100009L;
inline constexpr LONG kTimeout = 0x8010000AL;
inline constexpr LONG kSharingViolation = 0x8010000BL;
inline constexpr LONG kNoSmartcard = 0x8010000CL;
inline constexpr LONG kUnknownError = 0x80100014L;
inline constexpr LONG kNoService = 0x8010001DL;
inline constexpr LONG kServiceStopped = 0x8010001EL;
inline constexpr LONG kNoReadersAvailable = 0x8010002EL;
inline constexpr LONG kRemovedCard = 0x80100069L;

inline constexpr DWORD kScopeUser = 0x0000;
// Protocols are bits and can be offered together: T0 | T1 is 3, and the library reports the one
// chosen through activeProtocol.
inline constexpr DWORD kProtocolT0 = 0x0001;
inline constexpr DWORD kProtocolT1 = 0x0002;
inline constexpr DWORD kShareExclusive = 0x0001;
inline constexpr DWORD kShareShared = 0x0002;
// Dispositions say what happens to the card when a connection or transaction ends.
inline constexpr DWORD kLeaveCard = 0x0000;
inline constexpr DWORD kResetCard = 0x0001;

// SCardStatus state bits.
inline constexpr DWORD kStatePresentCard = 0x0004;
// SCardGetStatusChange event bits.
inline constexpr DWORD kStateUnaware = 0x0000;
// Not interchangeable with kStatePresentCard: eventState is tested with 0x20, the state from
// SCardStatus with 0x04.
inline constexpr DWORD kStatePresent = 0x0020;

// The upper 16 bits are the attribute class and the lower 16 the tag: 0x10100 is class 1, tag
// 0x0100.
inline constexpr DWORD kAttrVendorName = 0x10100;
inline constexpr DWORD kAttrVendorIfdType = 0x10101;
inline constexpr DWORD kAttrVendorIfdVersion = 0x10102;
inline constexpr DWORD kAttrVendorIfdSerial = 0x10103;
inline constexpr DWORD kAttrMaxIfsd = 0x30125;

// Reader control codes and the pin-pad features they report.
constexpr DWORD ControlCode(DWORD code) { return 0x42000000 + code; }
// 3400 is 0xD48, so the request code is 0x42000D48.
inline constexpr DWORD kGetFeatureRequest = ControlCode(3400);
// Feature numbers are tags in the reply to kGetFeatureRequest; the control code to send for a
// feature is the value found under its tag, not one built with ControlCode.
inline constexpr uint8_t kFeatureVerifyPinDirect = 0x06;
inline constexpr uint8_t kFeatureModifyPinDirect = 0x07;

using EstablishContextFn = LONG (*)(DWORD scope, const void* reserved1, const void* reserved2,
                                    SCARDCONTEXT* context);
using ReleaseContextFn = LONG (*)(SCARDCONTEXT context);
using ListReadersFn = LONG (*)(SCARDCONTEXT context, const char* groups, char* readers, DWORD* length);
using GetStatusChangeFn = LONG (*)(SCARDCONTEXT context, DWORD timeout, ReaderState* states, DWORD count);
using CancelFn = LONG (*)(SCARDCONTEXT context);
using ConnectFn = LONG (*)(SCARDCONTEXT context, const char* reader, DWORD shareMode, DWORD protocols,
                           SCARDHANDLE* card, DWORD* activeProtocol);
using ReconnectFn = LONG (*)(SCARDHANDLE card, DWORD shareMode, DWORD protocols, DWORD initialization,
                             DWORD* activeProtocol);
using DisconnectFn = LONG (*)(SCARDHANDLE card, DWORD disposition);
using BeginTransactionFn = LONG (*)(SCARDHANDLE card);
using EndTransactionFn = LONG (*)(SCARDHANDLE card, DWORD disposition);
using StatusFn = LONG (*)(SCARDHANDLE card, char* readerName, DWORD* readerLength, DWORD* state,
                          DWORD* protocol, unsigned char* atr, DWORD* atrLength);
using TransmitFn = LONG (*)(SCARDHANDLE card, const IoRequest* sendPci, const unsigned char* send,
                            DWORD sendLength, IoRequest* receivePci, unsigned char* receive,
                            DWORD* receiveLength);
using GetAttribFn = LONG (*)(SCARDHANDLE card, DWORD attribute, unsigned char* value, DWORD* length);
using ControlFn = LONG (*)(SCARDHANDLE card, DWORD code, const void* send, DWORD sendLength, void* receive,
                           DWORD receiveLength, DWORD* returned);
using StringifyErrorFn = const char* (*)(LONG code);

}  // namespace pcsc
