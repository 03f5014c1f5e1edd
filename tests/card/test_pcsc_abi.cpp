// The module's own declarations of the PC/SC interface against pcsc-lite's
// headers: layouts, values and function types.
#include <PCSC/reader.h>
#include <PCSC/winscard.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "p11/card/pcsc_types.h"

namespace {

// Checks the module's own PC/SC declarations against pcsc-lite's headers, so that calls made
// through the pcsc:: types pass what the library expects. Layouts and signatures are compared by
// static_assert, so a difference there stops the build before a test can run. The constants are
// compared in one runtime test, which names those that differ. The parts lean on one another: two
// function types mention the module's own structures, and they fit pcsc-lite's functions only
// because the layout checks hold as well.
static_assert(sizeof(pcsc::DWORD) == sizeof(DWORD) && sizeof(pcsc::LONG) == sizeof(LONG));
// Compared as types and not by size, because the signature checks further down need exact types:
// two integer types of equal size would still make different function types.
static_assert(std::is_same_v<pcsc::SCARDCONTEXT, SCARDCONTEXT> &&
              std::is_same_v<pcsc::SCARDHANDLE, SCARDHANDLE>);
// SCardTransmit takes pointers to this structure, so its size and the place of its length field
// must be the same on both sides of the call.
static_assert(sizeof(pcsc::IoRequest) == sizeof(SCARD_IO_REQUEST));
static_assert(offsetof(pcsc::IoRequest, pciLength) == offsetof(SCARD_IO_REQUEST, cbPciLength));
// SCardGetStatusChange takes an array of these. The library steps through it by its own structure
// size, so a different size here would shift the second element and those after it.
static_assert(sizeof(pcsc::ReaderState) == sizeof(SCARD_READERSTATE));
static_assert(offsetof(pcsc::ReaderState, currentState) == offsetof(SCARD_READERSTATE, dwCurrentState));
static_assert(offsetof(pcsc::ReaderState, eventState) == offsetof(SCARD_READERSTATE, dwEventState));
static_assert(offsetof(pcsc::ReaderState, atrLength) == offsetof(SCARD_READERSTATE, cbAtr));
// The ATR bytes lie inside the structure itself, so their offset and the array size compared below
// have to agree for the library to write them where the module reads them.
static_assert(offsetof(pcsc::ReaderState, atr) == offsetof(SCARD_READERSTATE, rgbAtr));
static_assert(pcsc::kMaxAtrSize == MAX_ATR_SIZE);
// At least as large is enough here: a bigger name buffer still holds the longest reader name,
// while a smaller one could be too short.
static_assert(pcsc::kReaderNameSize >= MAX_READERNAME);

// One constant under both spellings. Both sides are held as long, so that error codes, flags and
// attribute numbers go through the same comparison.
struct Value {
  const char* name;
  long ours;
  long theirs;
};

// A new constant in pcsc_types.h is checked only once it has a row here; nothing collects the
// constants by itself.
TEST(PcscAbi, ValuesMatchPcscLite) {
  const Value values[] = {
      {"SCARD_S_SUCCESS", pcsc::kSuccess, SCARD_S_SUCCESS},
      {"SCARD_F_INTERNAL_ERROR", pcsc::kInternalError, SCARD_F_INTERNAL_ERROR},
      {"SCARD_E_CANCELLED", pcsc::kCancelled, SCARD_E_CANCELLED},
      {"SCARD_E_INVALID_HANDLE", pcsc::kInvalidHandle, SCARD_E_INVALID_HANDLE},
      {"SCARD_E_INSUFFICIENT_BUFFER", pcsc::kInsufficientBuffer, SCARD_E_INSUFFICIENT_BUFFER},
      {"SCARD_E_UNKNOWN_READER", pcsc::kUnknownReader, SCARD_E_UNKNOWN_READER},
      {"SCARD_E_TIMEOUT", pcsc::kTimeout, SCARD_E_TIMEOUT},
      {"SCARD_E_SHARING_VIOLATION", pcsc::kSharingViolation, SCARD_E_SHARING_VIOLATION},
      {"SCARD_E_NO_SMARTCARD", pcsc::kNoSmartcard, SCARD_E_NO_SMARTCARD},
      {"SCARD_F_UNKNOWN_ERROR", pcsc::kUnknownError, SCARD_F_UNKNOWN_ERROR},
      {"SCARD_E_NO_SERVICE", pcsc::kNoService, SCARD_E_NO_SERVICE},
      {"SCARD_E_SERVICE_STOPPED", pcsc::kServiceStopped, SCARD_E_SERVICE_STOPPED},
      {"SCARD_E_NO_READERS_AVAILABLE", pcsc::kNoReadersAvailable, SCARD_E_NO_READERS_AVAILABLE},
      {"SCARD_W_REMOVED_CARD", pcsc::kRemovedCard, SCARD_W_REMOVED_CARD},
      {"SCARD_SCOPE_USER", static_cast<long>(pcsc::kScopeUser), SCARD_SCOPE_USER},
      {"SCARD_PROTOCOL_T0", static_cast<long>(pcsc::kProtocolT0), SCARD_PROTOCOL_T0},
      {"SCARD_PROTOCOL_T1", static_cast<long>(pcsc::kProtocolT1), SCARD_PROTOCOL_T1},
      {"SCARD_SHARE_EXCLUSIVE", static_cast<long>(pcsc::kShareExclusive), SCARD_SHARE_EXCLUSIVE},
      {"SCARD_SHARE_SHARED", static_cast<long>(pcsc::kShareShared), SCARD_SHARE_SHARED},
      {"SCARD_LEAVE_CARD", static_cast<long>(pcsc::kLeaveCard), SCARD_LEAVE_CARD},
      {"SCARD_RESET_CARD", static_cast<long>(pcsc::kResetCard), SCARD_RESET_CARD},
      {"SCARD_PRESENT", static_cast<long>(pcsc::kStatePresentCard), SCARD_PRESENT},
      {"SCARD_STATE_UNAWARE", static_cast<long>(pcsc::kStateUnaware), SCARD_STATE_UNAWARE},
      {"SCARD_STATE_PRESENT", static_cast<long>(pcsc::kStatePresent), SCARD_STATE_PRESENT},
      {"SCARD_ATTR_VENDOR_NAME", static_cast<long>(pcsc::kAttrVendorName), SCARD_ATTR_VENDOR_NAME},
      {"SCARD_ATTR_VENDOR_IFD_TYPE", static_cast<long>(pcsc::kAttrVendorIfdType), SCARD_ATTR_VENDOR_IFD_TYPE},
      {"SCARD_ATTR_VENDOR_IFD_VERSION", static_cast<long>(pcsc::kAttrVendorIfdVersion),
       SCARD_ATTR_VENDOR_IFD_VERSION},
      {"SCARD_ATTR_VENDOR_IFD_SERIAL_NO", static_cast<long>(pcsc::kAttrVendorIfdSerial),
       SCARD_ATTR_VENDOR_IFD_SERIAL_NO},
      {"SCARD_ATTR_MAX_IFSD", static_cast<long>(pcsc::kAttrMaxIfsd), SCARD_ATTR_MAX_IFSD},
      {"CM_IOCTL_GET_FEATURE_REQUEST", static_cast<long>(pcsc::kGetFeatureRequest),
       CM_IOCTL_GET_FEATURE_REQUEST},
      {"FEATURE_VERIFY_PIN_DIRECT", pcsc::kFeatureVerifyPinDirect, FEATURE_VERIFY_PIN_DIRECT},
      {"FEATURE_MODIFY_PIN_DIRECT", pcsc::kFeatureModifyPinDirect, FEATURE_MODIFY_PIN_DIRECT},
  };
  // EXPECT lets the loop go on after a difference, so one run reports each constant that is wrong,
  // by its pcsc-lite name.
  for (const Value& v : values) EXPECT_EQ(v.ours, v.theirs) << v.name;
}

// Our function types are pcsc-lite's, with our structures in place of its
// own where it passes one.
template <typename Ours, typename Theirs>
constexpr bool kSame = std::is_same_v<Ours, Theirs>;
// The function types must be identical, down to const and the width of each parameter. Calling a
// function through a pointer of another type is undefined behaviour, and the compiler could not
// warn about it where the address comes from a library loaded at run time.
static_assert(kSame<pcsc::EstablishContextFn, decltype(&::SCardEstablishContext)>);
static_assert(kSame<pcsc::ReleaseContextFn, decltype(&::SCardReleaseContext)>);
static_assert(kSame<pcsc::ListReadersFn, decltype(&::SCardListReaders)>);
static_assert(kSame<pcsc::ConnectFn, decltype(&::SCardConnect)>);
static_assert(kSame<pcsc::ReconnectFn, decltype(&::SCardReconnect)>);
static_assert(kSame<pcsc::DisconnectFn, decltype(&::SCardDisconnect)>);
static_assert(kSame<pcsc::BeginTransactionFn, decltype(&::SCardBeginTransaction)>);
static_assert(kSame<pcsc::EndTransactionFn, decltype(&::SCardEndTransaction)>);
static_assert(kSame<pcsc::StatusFn, decltype(&::SCardStatus)>);
static_assert(kSame<pcsc::GetAttribFn, decltype(&::SCardGetAttrib)>);
static_assert(kSame<pcsc::ControlFn, decltype(&::SCardControl)>);
static_assert(kSame<pcsc::CancelFn, decltype(&::SCardCancel)>);
static_assert(kSame<pcsc::StringifyErrorFn, decltype(&::pcsc_stringify_error)>);
// TransmitFn cannot be compared with SCardTransmit directly: IoRequest and SCARD_IO_REQUEST are
// distinct types even with equal layouts. This line fixes the module's signature, and the next one
// pcsc-lite's, with the two structures as the sole difference. Change the pair together, or the
// comparison no longer says anything.
static_assert(kSame<pcsc::TransmitFn, LONG (*)(SCARDHANDLE, const pcsc::IoRequest*, LPCBYTE, DWORD,
                                               pcsc::IoRequest*, LPBYTE, LPDWORD)>);
static_assert(kSame<decltype(&::SCardTransmit), LONG (*)(SCARDHANDLE, const SCARD_IO_REQUEST*, LPCBYTE, DWORD,
                                                         SCARD_IO_REQUEST*, LPBYTE, LPDWORD)>);
// Split in two for the same reason as TransmitFn, here because of the reader state array.
static_assert(kSame<pcsc::GetStatusChangeFn, LONG (*)(SCARDCONTEXT, DWORD, pcsc::ReaderState*, DWORD)>);
static_assert(
    kSame<decltype(&::SCardGetStatusChange), LONG (*)(SCARDCONTEXT, DWORD, SCARD_READERSTATE*, DWORD)>);

}  // namespace
