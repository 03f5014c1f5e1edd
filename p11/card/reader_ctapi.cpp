/*
 * Drives a card terminal through a native library that is loaded at run time. The constructor only
 * parses the configured name; Initialize loads the library, opens and resets the terminal and
 * reads its identity, and Release undoes this in reverse. Terminal and card commands alike pass
 * through Data, which picks the receiver by address and lets one exchange run at a time per
 * reader. Transmit sends card commands straight on, or wraps them for PIN entry on the keypad when
 * a mode is armed. The configured names are listed from a module-wide copy, while the check before
 * loading reads the machine file afresh.
 */
#include "p11/card/reader_ctapi.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "common/base/config.h"
#include "common/base/trace.h"
#include "p11/card/card_settings.h"
#include "platform/library.h"

namespace {

constexpr size_t kPathLimit = 260;
constexpr size_t kNameLimit = 32;
constexpr size_t kTypeLimit = 8;
constexpr size_t kEntryLimit = 255;
constexpr int kEntryKeys = 10;

// Addresses for CT_data: the first two are destinations, the third is the source given with each
// command.
constexpr uint8_t kToCard = 0;
constexpr uint8_t kToTerminal = 1;
constexpr uint8_t kFromHost = 2;

constexpr uint8_t kResetTerminal[] = {0x20, 0x11, 0x00, 0x00, 0x00};
constexpr uint8_t kRequestIcc[] = {0x20, 0x12, 0x01, 0xF1, 0x00};
// RESET CT of the card unit, the whole ATR back.
constexpr uint8_t kResetIcc[] = {0x20, 0x11, 0x01, 0x01, 0x00};
constexpr uint8_t kStatusManufacturer[] = {0x20, 0x13, 0x00, 0x46, 0x00};
constexpr uint8_t kStatusUnits[] = {0x20, 0x13, 0x00, 0x81, 0x00};
constexpr uint8_t kStatusCard[] = {0x20, 0x13, 0x01, 0x80, 0x00};
constexpr size_t kAtrAnswer = 256;
constexpr size_t kManufacturerAnswer = 64;
constexpr size_t kUnitsAnswer = 16;
constexpr size_t kCardStatusAnswer = 16;
// Tag and length bytes plus three fields of kField bytes: 2 + 3 * 5 = 17, so the name can be built
// without reading past the answer.
constexpr size_t kManufacturerMinimum = 17;
constexpr size_t kField = 5;
constexpr uint8_t kKeypadUnit = 'P';

constexpr size_t kApduHeader = 5;
// What PinPadCommand adds around the card command: 9 bytes in front and the 3-byte timeout object
// behind. Modifying takes one more in front, the position of the new PIN.
constexpr size_t kVerifyOverhead = 12;
constexpr size_t kModifyOverhead = 13;
// The 5-byte header plus one 8-byte PIN block, or two blocks (21) for a change. Shorter commands
// are not examined for a length byte.
constexpr size_t kVerifyLengthHint = 13;
constexpr size_t kModifyLengthHint = 21;
constexpr uint8_t kTimeoutObject[] = {0x80, 0x01, 0x0A};

// The module-wide copy of the configured list; empty until the first fill.
struct TerminalList {
  std::mutex lock;
  // Tells a stored list that is empty from one that was never read.
  bool stored = false;
  std::string names;
};

// Never destroyed: readers are listed from the polling thread until the
// module's exit handler, registered before this is made, stops it.
TerminalList& TheList() {
  static TerminalList* const list = new TerminalList;
  return *list;
}

// [CTAPI] "1", "2", ... up to the first missing key, from the machine file
// only: a user's file must not choose the native code that every PKCS #11
// application loads.
std::vector<std::string> ConfiguredNames() {
  std::vector<std::string> names;
  for (int key = 1; key <= kEntryKeys; ++key) {
    char value[kEntryLimit + 1] = "";
    if (ConfigGetStringFromMachine("CTAPI", std::to_string(key).c_str(), value, sizeof value) != kConfigOk)
      break;
    names.emplace_back(value);
  }
  return names;
}

// A decimal 16-bit number.
bool ParseNumber(std::string_view text, uint16_t* value) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n > 0xFFFF) return false;
  *value = static_cast<uint16_t>(n);
  return true;
}

bool EndsOk(const uint8_t* answer, size_t length) {
  return length >= 2 && answer[length - 2] == 0x90 && answer[length - 1] == 0x00;
}

}  // namespace

// "1,2,/lib/x.so" gives terminal 1, port 2 and the path; only the first two commas separate, so
// the path may hold more. A malformed name leaves parsed_ false and an overlong path leaves path_
// empty, and Refused turns both down later. Name and type stay empty until the terminal has
// reported them.
CReaderCTAPI::CReaderCTAPI(const char* name) {
  configuredName_ = name != nullptr ? name : "";
  name_.clear();
  type_.clear();
  maxTransfer_ = CardSettingsGet().maxTransfer;
  std::string_view text(configuredName_);
  size_t first = text.find(',');
  size_t second = first == std::string_view::npos ? first : text.find(',', first + 1);
  if (second == std::string_view::npos) return;
  std::string_view path = text.substr(second + 1);
  if (!ParseNumber(text.substr(0, first), &ctn_) ||
      !ParseNumber(text.substr(first + 1, second - first - 1), &pn_))
    return;
  if (path.size() < kPathLimit) path_ = path;
  parsed_ = true;
}

// The base destructor cannot reach this class's Release, so the library has to be closed and
// unloaded here.
CReaderCTAPI::~CReaderCTAPI() { Release(); }

CK_RV CReaderCTAPI::CloseCard() { return CKR_OK; }

// Only a terminal the machine file names is loaded, and only by an absolute
// path: a reader name can also come from elsewhere (a PC/SC reader whose
// name holds commas).
bool CReaderCTAPI::Refused() const {
  if (!parsed_ || path_.empty() || path_[0] != '/') return true;
  for (const std::string& name : ConfiguredNames()) {
    if (name == configuredName_) return false;
  }
  return true;
}

// Returns -1 without a call while no library is loaded, or when the command does not fit the
// interface's 16-bit length. On entry *responseLength is the room in the response, on return the
// bytes received, and 0 when the library's call failed.
int8_t CReaderCTAPI::Data(uint8_t destination, const uint8_t* command, size_t length, uint8_t* response,
                          size_t* responseLength) {
  if (data_ == nullptr || length > 0xFFFF) return -1;
  uint8_t dad = destination;
  uint8_t sad = kFromHost;
  uint16_t room = *responseLength > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(*responseLength);
  int8_t rc;
  {
    std::lock_guard<std::mutex> guard(dataLock_);
    rc = data_(ctn_, &dad, &sad, static_cast<uint16_t>(length), const_cast<uint8_t*>(command), &room,
               response);
  }
  // A library that claims more than the room it was given has failed.
  if (rc == 0 && room > *responseLength) rc = -1;
  *responseLength = rc == 0 ? room : 0;
  return rc;
}

bool CReaderCTAPI::Initialize() {
  // A repeated Initialize must first give up the library it already holds, or that handle would be
  // lost.
  Release();
  const char* path = path_.c_str();
  // Refused has to be asked first: loading a library already runs its code.
  if (Refused() || (library_ = platform::LibraryLoad(path_)) == nullptr) {
    Trace("CTAPI - Failed to load library '%s'", path);
    return false;
  }
  init_ = reinterpret_cast<InitFn>(platform::LibrarySymbol(library_, "CT_init"));
  close_ = reinterpret_cast<CloseFn>(platform::LibrarySymbol(library_, "CT_close"));
  data_ = reinterpret_cast<DataFn>(platform::LibrarySymbol(library_, "CT_data"));
  // CT_close may be missing; Release then simply skips it.
  if (init_ == nullptr || data_ == nullptr) {
    Trace("CTAPI - Failed to get function addresses for library '%s'", path);
    Release();
    return false;
  }
  int8_t rc = init_(ctn_, pn_);
  if (rc != 0) {
    Trace("CTAPI - Failed to initialize library '%s' (%d)", path, rc);
    Release();
    return false;
  }
  // Set as soon as CT_init has succeeded, so that Release calls CT_close when one of the later
  // steps fails.
  initialized_ = true;
  uint8_t answer[kManufacturerAnswer];
  size_t length = sizeof answer;
  rc = Data(kToTerminal, kResetTerminal, sizeof kResetTerminal, answer, &length);
  if (rc != 0) {
    Trace("CTAPI - Failed to reset card terminal");
    Trace("CTAPI - Failed to reset card terminal '%s' (%d)", path, rc);
    Release();
    return false;
  }
  // An unexpected status is only traced; just a failed exchange ends the initialization.
  if (length != 2 || !EndsOk(answer, length)) Trace("CTAPI - Bad reset response");
  if (!ReadTerminalIdentity()) {
    Release();
    return false;
  }
  return true;
}

// GET STATUS of the manufacturer data object (name and type) and of the
// functional units (the keypad).
bool CReaderCTAPI::ReadTerminalIdentity() {
  const char* path = path_.c_str();
  uint8_t manufacturer[kManufacturerAnswer];
  size_t manufacturerLength = sizeof manufacturer;
  uint8_t units[kUnitsAnswer];
  size_t unitsLength = sizeof units;
  struct Query {
    const uint8_t* command;
    uint8_t* answer;
    size_t* length;
    const char* bad;
  } queries[] = {
      {kStatusManufacturer, manufacturer, &manufacturerLength, "CTAPI - Bad name status response '%s' (%d)"},
      {kStatusUnits, units, &unitsLength, "CTAPI - Bad data status response '%s' (%d)"},
  };
  for (const Query& q : queries) {
    int8_t rc = Data(kToTerminal, q.command, kApduHeader, q.answer, q.length);
    if (rc != 0) {
      Trace("CTAPI - Failed to get status");
      Trace("CTAPI - Failed to get status '%s' (%d)", path, rc);
      return false;
    }
    // Both queries must end in 90 00. An answer that passes but has an unexpected layout is not an
    // error; it only leaves the name, the type or the keypad flag unset.
    if (!EndsOk(q.answer, *q.length)) {
      Trace(q.bad, path, rc);
      return false;
    }
  }
  // The answer is a tag, a length byte, the value and two status bytes, so its total is the length
  // byte plus 4: a 15-byte value makes 19.
  if (manufacturerLength >= kManufacturerMinimum && manufacturerLength == manufacturer[1] + 4u) {
    const char* fields = reinterpret_cast<const char*>(manufacturer + 2);
    char name[kNameLimit + 1];
    // Three 5-byte fields, the blanks and a port of up to five digits take at most 23 characters,
    // within kNameLimit. The precision also bounds the reads, as the fields have no terminator.
    std::snprintf(name, sizeof name, "%.*s %.*s %.*s %d", static_cast<int>(kField), fields,
                  static_cast<int>(kField), fields + kField, static_cast<int>(kField), fields + 2 * kField,
                  static_cast<int>(pn_));
    char type[kTypeLimit + 1];
    std::snprintf(type, sizeof type, "%.*s", static_cast<int>(kField), fields);
    name_ = name;
    type_ = type;
  }
  // The length check also bounds the loop: in a 16-byte answer at most 12 units can be listed, one
  // byte each.
  if (CardSettingsGet().checkPinPad && unitsLength == units[1] + 4u && units[1] != 0) {
    for (size_t i = 0; i < units[1]; ++i) {
      if (units[2 + i] == kKeypadUnit) pinPad_ = true;
    }
  }
  return true;
}

// Can be called repeatedly and after a half-finished Initialize. CT_close must run before the
// library is unloaded, and only if CT_init succeeded; with data_ cleared, later exchanges fail in
// Data instead of jumping into unloaded code.
bool CReaderCTAPI::Release() {
  if (library_ == nullptr) return true;
  if (initialized_ && close_ != nullptr) close_(ctn_);
  initialized_ = false;
  platform::LibraryFree(library_);
  library_ = nullptr;
  init_ = nullptr;
  close_ = nullptr;
  data_ = nullptr;
  return true;
}

CK_RV CReaderCTAPI::OpenCard(uint8_t* atr, size_t* length) {
  return CardCommand(kRequestIcc, sizeof kRequestIcc, "CTAPI - Failed to request icc", atr, length);
}

CK_RV CReaderCTAPI::ResetCard() {
  uint8_t atr[kAtrAnswer];
  size_t length = sizeof atr;
  CK_RV rv = CardCommand(kResetIcc, sizeof kResetIcc, "CTAPI - Failed to reset icc", atr, &length);
  // Only the first status byte is compared, so 90 01 passes as well as 90 00. The ATR itself is
  // dropped.
  if (rv == CKR_OK && (length < 2 || atr[length - 2] != 0x90)) {
    Trace("CTAPI - Bad reset response");
    rv = CKR_DEVICE_ERROR;
  }
  return rv;
}

// On entry *length is the room in atr, and it must cover the status bytes too: a 20-byte ATR needs
// 22. If the room is too small, nothing is copied and *length keeps its value.
CK_RV CReaderCTAPI::CardCommand(const uint8_t* command, size_t commandLength, const char* failure,
                                uint8_t* atr, size_t* length) {
  if (atr == nullptr || length == nullptr) return CKR_ARGUMENTS_BAD;
  uint8_t answer[kAtrAnswer];
  size_t answerLength = sizeof answer;
  if (Data(kToTerminal, command, commandLength, answer, &answerLength) != 0) {
    Trace("%s", failure);
    return CKR_DEVICE_ERROR;
  }
  if (answerLength > *length) {
    Trace("CTAPI - Buffer too small (%d needed)", static_cast<int>(answerLength));
    return CKR_DEVICE_ERROR;
  }
  // The terminal's two status bytes stay behind the ATR.
  std::memcpy(atr, answer, answerLength);
  *length = answerLength;
  return CKR_OK;
}

bool CReaderCTAPI::IsCardPresent() {
  uint8_t answer[kCardStatusAnswer];
  size_t length = sizeof answer;
  // Five bytes are a tag, a length, one byte of card state and the status word; bit 0 of the state
  // means a card is inserted. A failed exchange counts as no card.
  return Data(kToTerminal, kStatusCard, sizeof kStatusCard, answer, &length) == 0 && length >= 5 &&
         (answer[2] & 0x01) != 0;
}

CK_RV CReaderCTAPI::Transmit(const uint8_t* command, size_t length, uint8_t* response, size_t* responseLength,
                             uint32_t) {
  if (command == nullptr || response == nullptr || responseLength == nullptr) return CKR_ARGUMENTS_BAD;
  // An armed mode applies to this one command.
  const uint8_t armed = pinPadMode_;
  CK_RV rv = CKR_OK;
  // Verify wins over modify, and modify over unblock, if several bits are set. The BCD bit alone
  // selects no PIN entry, and the command then goes to the card unchanged.
  if ((armed & kPinPadVerify) != 0) {
    rv = VerifyPinPad(command, length, response, responseLength);
  } else if ((armed & kPinPadModify) != 0) {
    rv = ModifyPinPad(command, length, response, responseLength);
  } else if ((armed & kPinPadUnblock) != 0) {
    rv = UnblockPinPad(command, length, response, responseLength);
  } else if (Data(kToCard, command, length, response, responseLength) != 0) {
    Trace("CTAPI - Failed to request icc");
    rv = CKR_DEVICE_ERROR;
  }
  // Cleared only after the command, because PinPadCommand still reads the BCD bit from
  // pinPadMode_.
  pinPadMode_ = 0;
  return rv;
}

CK_RV CReaderCTAPI::VerifyPinPad(const uint8_t* apdu, size_t length, uint8_t* response,
                                 size_t* responseLength) {
  return PinPadCommand(false, apdu, length, response, responseLength);
}

CK_RV CReaderCTAPI::ModifyPinPad(const uint8_t* apdu, size_t length, uint8_t* response,
                                 size_t* responseLength) {
  return PinPadCommand(true, apdu, length, response, responseLength);
}

CK_RV CReaderCTAPI::UnblockPinPad(const uint8_t*, size_t, uint8_t*, size_t*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// PERFORM VERIFICATION or MODIFY VERIFICATION DATA: the card command in the
// command-to-perform object, with the coding and the places where the
// terminal puts the PINs typed on its keypad. A command without a PIN
// block, or too long for one-byte lengths, is refused before it is sent.
CK_RV CReaderCTAPI::PinPadCommand(bool modify, const uint8_t* apdu, size_t n, uint8_t* response,
                                  size_t* responseLength) {
  size_t overhead = modify ? kModifyOverhead : kVerifyOverhead;
  if (n < kApduHeader) return CKR_ARGUMENTS_BAD;
  // The outer length byte counts everything after the first five bytes, so a verify command may
  // have up to 248 bytes and a modify command up to 247.
  if (n + overhead - kApduHeader > 0xFF) return CKR_ARGUMENTS_BAD;
  size_t hint = modify ? kModifyLengthHint : kVerifyLengthHint;
  // Tells whether the PIN block starts with a length byte. Blocks of plain padding begin with two
  // equal bytes, FF FF for example, and give 0; a block beginning 24 FF gives 4, the low half of
  // 24. The value goes into the upper half of the control byte, so 24 FF without BCD makes 0x41.
  uint8_t k = n >= hint && apdu[5] != apdu[6] ? (apdu[5] & 0x0F) : 0;
  uint8_t control = static_cast<uint8_t>(k << 4);
  if ((pinPadMode_ & kPinPadBcd) == 0) control |= 0x01;
  std::vector<uint8_t> command;
  try {
    // With the full size reserved, the later inserts need no allocation, so running out of memory
    // is caught here.
    command.reserve(n + overhead);
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  // For a 13-byte verify command the outer length is 20, the 0x52 object holds 15 bytes (control,
  // position and the command) and 25 bytes are sent in all. Positions count from 1 within the card
  // command: 6 is the first byte after its header, 7 the one behind a length byte.
  command = {0x20,
             static_cast<uint8_t>(modify ? 0x19 : 0x18),
             0x01,
             0x00,
             static_cast<uint8_t>(n + overhead - kApduHeader),
             0x52,
             static_cast<uint8_t>(n + (modify ? 3 : 2)),
             control,
             static_cast<uint8_t>(k > 0 ? 7 : 6)};
  // The new PIN goes where the old one goes in its block: one byte in
  // when the blocks start with a length byte.
  if (modify) command.push_back(static_cast<uint8_t>((n - 5) / 2 + (k > 0 ? 7 : 6)));
  command.insert(command.end(), apdu, apdu + n);
  command.insert(command.end(), std::begin(kTimeoutObject), std::end(kTimeoutObject));
  size_t answerLength = *responseLength;
  if (Data(kToTerminal, command.data(), command.size(), response, &answerLength) != 0 || answerLength != 2) {
    Trace("CTAPI - Failed to perform verification");
    return CKR_DEVICE_ERROR;
  }
  *responseLength = 2;
  // These two statuses mean that no PIN entry was completed. Any other status, a wrong PIN
  // included, returns CKR_OK and is left in the response for the caller to judge.
  if (response[0] == 0x64 && (response[1] == 0x01 || response[1] == 0x00)) return CKR_CANCEL;
  return CKR_OK;
}

// Two names of 6 characters take 14 bytes, as each brings its own NUL. The lock is held while the
// file is read, so concurrent callers cannot fill the copy twice.
CK_RV CReaderCTAPI::ListReaders(char* buffer, size_t* size) {
  if (size == nullptr) return CKR_ARGUMENTS_BAD;
  TerminalList& list = TheList();
  std::lock_guard<std::mutex> guard(list.lock);
  std::string names;
  if (list.stored) {
    names = list.names;
  } else {
    for (const std::string& name : ConfiguredNames()) {
      names += name;
      names += '\0';
    }
  }
  // A too small buffer gets nothing, and the size it would need, so that
  // the caller can ask again instead of losing the terminals.
  if (buffer != nullptr && *size < names.size()) {
    *size = names.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  if (buffer != nullptr) {
    std::memcpy(buffer, names.data(), names.size());
    // Only a call that delivers the names fixes the list. A size query stores nothing, so the
    // fetch after it reads the file again and may need a different size.
    if (!list.stored) {
      list.names = names;
      list.stored = true;
    }
  }
  *size = names.size();
  return CKR_OK;
}

void CReaderCTAPI::ForgetListForTest() {
  TerminalList& list = TheList();
  std::lock_guard<std::mutex> guard(list.lock);
  list.stored = false;
  list.names.clear();
}
