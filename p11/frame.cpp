/*
 * Decides which result codes each export may answer, counts initialisations and running calls, and
 * holds the shared steps for settings, PINs, sessions, input and output. A constant table, indexed
 * by export number, drives the filter. Two atomic counters tie the calls to the teardown: a call
 * enters while the initialisation count is above zero, and finalising clears that count, waits for
 * the running calls to leave and then takes the CryptoKi object down. Settings are read afresh at
 * C_Initialize and handed out as copies under a lock. An output goes through constructor, Prepare,
 * the operation and Finish, in that order.
 */
#include "p11/frame.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <thread>

#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/critical.h"
#include "common/base/strings.h"
#include "p11/card_layer.h"
#include "p11/cryptoki.h"
#include "p11/sslsessions/ssl_session_list.h"
#include "p11/startup.h"

namespace {

// Room for the longest list, C_UnwrapKey with 25 codes once its groups are expanded. The table is
// a compile-time constant, so a list of more than 40 codes stops the build instead of writing past
// the array.
constexpr size_t kMaxCodes = 40;

// A fixed array with a count, because the table must be built at compile time. The entries after
// count stay zero, which equals CKR_OK, so a search has to stop at count.
struct CodeList {
  std::array<CK_RV, kMaxCodes> codes{};
  size_t count = 0;
  constexpr CodeList(std::initializer_list<CK_RV> list) {
    for (CK_RV rv : list) codes[count++] = rv;
  }
};

// One export's filter. When filtered is false the list is empty and is not consulted: whatever
// code the export gives passes.
struct FilterRow {
  P11Export id;
  const char* name;
  bool filtered;
  CodeList codes;
};

// Codes that pass for every filtered export, so the rows need not repeat them. CKR_GENERAL_ERROR
// has to stay here: it is what P11Filter puts in place of a refused code, and the replacement must
// itself be allowed.
constexpr CK_RV kBaseSet[] = {
    CKR_OK, CKR_CANCEL, CKR_HOST_MEMORY, CKR_GENERAL_ERROR, CKR_FUNCTION_FAILED, CKR_FUNCTION_NOT_SUPPORTED};

// The code groups of the filter lists. Every export with pointer arguments
// may answer CKR_ARGUMENTS_BAD for a null one.
#define N_ CKR_CRYPTOKI_NOT_INITIALIZED
// CKR_DEVICE_REMOVED in a list has a second effect: it lets P11Filter turn a CKR_TOKEN_NOT_PRESENT
// that the list lacks into CKR_DEVICE_REMOVED.
#define D_ CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED
#define S_ CKR_SESSION_CLOSED, CKR_SESSION_HANDLE_INVALID
#define A_ CKR_ARGUMENTS_BAD
#define KEYINIT_                                                                                \
  CKR_FUNCTION_CANCELED, CKR_KEY_HANDLE_INVALID, CKR_KEY_SIZE_RANGE, CKR_KEY_TYPE_INCONSISTENT, \
      CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_MECHANISM_INVALID, CKR_MECHANISM_PARAM_INVALID,       \
      CKR_OPERATION_ACTIVE, CKR_USER_NOT_LOGGED_IN
// A keyed operation whose token was logged out after it started answers
// CKR_USER_NOT_LOGGED_IN at its next call.
#define ENCRYPT_                                                               \
  N_, D_, S_, A_, CKR_DATA_INVALID, CKR_DATA_LEN_RANGE, CKR_FUNCTION_CANCELED, \
      CKR_OPERATION_NOT_INITIALIZED, CKR_BUFFER_TOO_SMALL, CKR_USER_NOT_LOGGED_IN
#define DECRYPT_                                                                                   \
  N_, D_, S_, A_, CKR_ENCRYPTED_DATA_INVALID, CKR_ENCRYPTED_DATA_LEN_RANGE, CKR_FUNCTION_CANCELED, \
      CKR_OPERATION_NOT_INITIALIZED, CKR_BUFFER_TOO_SMALL, CKR_USER_NOT_LOGGED_IN
#define DIGEST_                                                                             \
  N_, D_, S_, A_, CKR_DATA_LEN_RANGE, CKR_FUNCTION_CANCELED, CKR_OPERATION_NOT_INITIALIZED, \
      CKR_BUFFER_TOO_SMALL
#define VERIFY_                                                                \
  N_, D_, S_, A_, CKR_DATA_INVALID, CKR_DATA_LEN_RANGE, CKR_FUNCTION_CANCELED, \
      CKR_OPERATION_NOT_INITIALIZED, CKR_SIGNATURE_INVALID, CKR_SIGNATURE_LEN_RANGE, CKR_USER_NOT_LOGGED_IN
// Shared by C_InitToken and C_ResetToken. The session handle codes are left out, so one of those
// coming up from below would reach the application as CKR_GENERAL_ERROR.
#define INITTOKEN_                                                                               \
  N_, D_, A_, CKR_SLOT_ID_INVALID, CKR_PIN_INCORRECT, CKR_SESSION_EXISTS, CKR_TOKEN_NOT_PRESENT, \
      CKR_TOKEN_NOT_RECOGNIZED, CKR_TOKEN_WRITE_PROTECTED
#define GENERATE_                                                                                           \
  N_, D_, S_, A_, CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID,         \
      CKR_FUNCTION_CANCELED, CKR_MECHANISM_INVALID, CKR_MECHANISM_PARAM_INVALID, CKR_OPERATION_ACTIVE,      \
      CKR_SESSION_READ_ONLY, CKR_TEMPLATE_INCOMPLETE, CKR_TEMPLATE_INCONSISTENT, CKR_TOKEN_WRITE_PROTECTED, \
      CKR_USER_NOT_LOGGED_IN
// CKR_CRYPTOKI_NOT_INITIALIZED is not in this list. P11Frame returns that code before it gets to
// the filter, so a call refused there still answers it unchanged.
#define UNLOCKPIN_                                                                                          \
  A_, CKR_DEVICE_ERROR, CKR_DEVICE_REMOVED, CKR_SESSION_HANDLE_INVALID, CKR_PIN_INCORRECT, CKR_PIN_INVALID, \
      CKR_PIN_LEN_RANGE, CKR_PIN_EXPIRED, CKR_PIN_LOCKED, CKR_TOKEN_NOT_PRESENT

// The one name gives both the enumerator and the trace text, so the two cannot drift apart.
#define ROW(name, ...)                                     \
  FilterRow {                                              \
    P11Export::name, #name, true, CodeList { __VA_ARGS__ } \
  }
#define UNFILTERED(name)                       \
  FilterRow {                                  \
    P11Export::name, #name, false, CodeList {} \
  }

// The position of a row is its export's number, since RowOf indexes without searching. A new
// export needs its row at the same place as in P11Export. Adding a code to a group macro widens
// the answers of every row that uses the group.
constexpr FilterRow kFilters[] = {
    ROW(C_Initialize, A_, CKR_CANT_LOCK, CKR_CRYPTOKI_ALREADY_INITIALIZED),
    ROW(C_Finalize, N_, A_),
    ROW(C_GetInfo, N_, A_),
    UNFILTERED(C_GetFunctionList),
    ROW(C_GetSlotList, N_, A_, CKR_BUFFER_TOO_SMALL),
    ROW(C_GetSlotInfo, N_, A_, CKR_DEVICE_ERROR, CKR_SLOT_ID_INVALID),
    ROW(C_GetTokenInfo, N_, D_, A_, CKR_SLOT_ID_INVALID, CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_RECOGNIZED),
    ROW(C_GetMechanismList, N_, D_, A_, CKR_SLOT_ID_INVALID, CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_RECOGNIZED,
        CKR_BUFFER_TOO_SMALL),
    ROW(C_GetMechanismInfo, N_, D_, A_, CKR_SLOT_ID_INVALID, CKR_MECHANISM_INVALID, CKR_TOKEN_NOT_PRESENT,
        CKR_TOKEN_NOT_RECOGNIZED),
    ROW(C_InitToken, INITTOKEN_),
    ROW(C_InitPIN, N_, D_, S_, A_, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE, CKR_SESSION_READ_ONLY,
        CKR_TOKEN_WRITE_PROTECTED, CKR_USER_NOT_LOGGED_IN),
    ROW(C_SetPIN, N_, D_, S_, A_, CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE, CKR_PIN_LOCKED,
        CKR_SESSION_READ_ONLY, CKR_TOKEN_WRITE_PROTECTED),
    ROW(C_OpenSession, N_, D_, A_, CKR_SLOT_ID_INVALID, CKR_SESSION_COUNT, CKR_SESSION_PARALLEL_NOT_SUPPORTED,
        CKR_SESSION_EXISTS, CKR_SESSION_READ_WRITE_SO_EXISTS, CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_RECOGNIZED,
        CKR_TOKEN_WRITE_PROTECTED),
    ROW(C_CloseSession, N_, D_, S_),
    ROW(C_CloseAllSessions, N_, D_, CKR_SLOT_ID_INVALID, CKR_TOKEN_NOT_PRESENT),
    ROW(C_GetSessionInfo, N_, D_, S_, A_),
    ROW(C_GetOperationState, N_, D_, S_, A_, CKR_OPERATION_NOT_INITIALIZED, CKR_BUFFER_TOO_SMALL,
        CKR_STATE_UNSAVEABLE),
    ROW(C_SetOperationState, N_, D_, S_, A_, CKR_KEY_NOT_NEEDED, CKR_KEY_CHANGED, CKR_KEY_NEEDED,
        CKR_SAVED_STATE_INVALID),
    ROW(C_Login, N_, D_, S_, A_, CKR_PIN_INCORRECT, CKR_PIN_INVALID, CKR_PIN_LEN_RANGE, CKR_PIN_EXPIRED,
        CKR_PIN_LOCKED, CKR_SESSION_READ_ONLY_EXISTS, CKR_USER_ALREADY_LOGGED_IN,
        CKR_USER_PIN_NOT_INITIALIZED, CKR_USER_TYPE_INVALID, CKR_USER_ANOTHER_ALREADY_LOGGED_IN,
        CKR_USER_TOO_MANY_TYPES, CKR_OPERATION_NOT_INITIALIZED),
    ROW(C_Logout, N_, D_, S_, CKR_USER_NOT_LOGGED_IN),
    ROW(C_CreateObject, N_, D_, S_, A_, CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_TYPE_INVALID,
        CKR_ATTRIBUTE_VALUE_INVALID, CKR_SESSION_READ_ONLY, CKR_TEMPLATE_INCOMPLETE,
        CKR_TEMPLATE_INCONSISTENT, CKR_TOKEN_WRITE_PROTECTED, CKR_USER_NOT_LOGGED_IN),
    ROW(C_CopyObject, N_, D_, S_, A_, CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_SENSITIVE,
        CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID, CKR_OBJECT_HANDLE_INVALID,
        CKR_SESSION_READ_ONLY, CKR_TEMPLATE_INCONSISTENT, CKR_TOKEN_WRITE_PROTECTED, CKR_USER_NOT_LOGGED_IN),
    ROW(C_DestroyObject, N_, D_, S_, CKR_OBJECT_HANDLE_INVALID, CKR_SESSION_READ_ONLY,
        CKR_TOKEN_WRITE_PROTECTED, CKR_USER_NOT_LOGGED_IN),
    UNFILTERED(C_GetObjectSize),
    ROW(C_GetAttributeValue, N_, D_, S_, A_, CKR_ATTRIBUTE_SENSITIVE, CKR_ATTRIBUTE_TYPE_INVALID,
        CKR_OBJECT_HANDLE_INVALID, CKR_BUFFER_TOO_SMALL),
    ROW(C_SetAttributeValue, N_, D_, S_, A_, CKR_ATTRIBUTE_READ_ONLY, CKR_ATTRIBUTE_TYPE_INVALID,
        CKR_ATTRIBUTE_VALUE_INVALID, CKR_OBJECT_HANDLE_INVALID, CKR_SESSION_READ_ONLY,
        CKR_TEMPLATE_INCONSISTENT, CKR_TOKEN_WRITE_PROTECTED, CKR_BUFFER_TOO_SMALL),
    ROW(C_FindObjectsInit, N_, D_, S_, CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID,
        CKR_OPERATION_ACTIVE, CKR_TEMPLATE_INCONSISTENT),
    ROW(C_FindObjects, N_, D_, S_, A_, CKR_OPERATION_NOT_INITIALIZED),
    ROW(C_FindObjectsFinal, N_, D_, S_, CKR_OPERATION_NOT_INITIALIZED),
    ROW(C_EncryptInit, N_, D_, S_, A_, KEYINIT_),
    ROW(C_Encrypt, ENCRYPT_),
    ROW(C_EncryptUpdate, ENCRYPT_, CKR_KEY_FUNCTION_NOT_PERMITTED),
    ROW(C_EncryptFinal, N_, D_, S_, A_, CKR_DATA_LEN_RANGE, CKR_FUNCTION_CANCELED,
        CKR_OPERATION_NOT_INITIALIZED, CKR_BUFFER_TOO_SMALL, CKR_USER_NOT_LOGGED_IN),
    ROW(C_DecryptInit, N_, D_, S_, A_, KEYINIT_),
    ROW(C_Decrypt, DECRYPT_),
    ROW(C_DecryptUpdate, DECRYPT_, CKR_KEY_FUNCTION_NOT_PERMITTED),
    ROW(C_DecryptFinal, DECRYPT_),
    ROW(C_DigestInit, N_, D_, S_, A_, CKR_FUNCTION_CANCELED, CKR_MECHANISM_INVALID,
        CKR_MECHANISM_PARAM_INVALID, CKR_OPERATION_ACTIVE, CKR_USER_NOT_LOGGED_IN),
    ROW(C_Digest, DIGEST_),
    ROW(C_DigestUpdate, N_, D_, S_, A_, CKR_DATA_LEN_RANGE, CKR_FUNCTION_CANCELED,
        CKR_OPERATION_NOT_INITIALIZED),
    ROW(C_DigestKey, N_, D_, S_, CKR_FUNCTION_CANCELED, CKR_KEY_HANDLE_INVALID, CKR_KEY_SIZE_RANGE,
        CKR_KEY_INDIGESTIBLE, CKR_OPERATION_NOT_INITIALIZED),
    ROW(C_DigestFinal, DIGEST_),
    ROW(C_SignInit, N_, D_, S_, A_, KEYINIT_),
    ROW(C_Sign, N_, D_, S_, A_, CKR_DATA_INVALID, CKR_DATA_LEN_RANGE, CKR_FUNCTION_CANCELED,
        CKR_OPERATION_NOT_INITIALIZED, CKR_PIN_INCORRECT, CKR_BUFFER_TOO_SMALL, CKR_USER_NOT_LOGGED_IN),
    UNFILTERED(C_SignUpdate),
    UNFILTERED(C_SignFinal),
    ROW(C_SignRecoverInit, N_, D_, S_, A_, KEYINIT_),
    ROW(C_SignRecover, ENCRYPT_),
    ROW(C_VerifyInit, N_, D_, S_, A_, KEYINIT_),
    ROW(C_Verify, VERIFY_),
    UNFILTERED(C_VerifyUpdate),
    UNFILTERED(C_VerifyFinal),
    ROW(C_VerifyRecoverInit, N_, D_, S_, A_, KEYINIT_),
    ROW(C_VerifyRecover, VERIFY_, CKR_BUFFER_TOO_SMALL),
    UNFILTERED(C_DigestEncryptUpdate),
    UNFILTERED(C_DecryptDigestUpdate),
    UNFILTERED(C_SignEncryptUpdate),
    UNFILTERED(C_DecryptVerifyUpdate),
    ROW(C_GenerateKey, GENERATE_),
    ROW(C_GenerateKeyPair, GENERATE_),
    ROW(C_WrapKey, N_, D_, S_, A_, CKR_FUNCTION_CANCELED, CKR_KEY_HANDLE_INVALID, CKR_KEY_SIZE_RANGE,
        CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_MECHANISM_INVALID, CKR_MECHANISM_PARAM_INVALID,
        CKR_OPERATION_ACTIVE, CKR_USER_NOT_LOGGED_IN, CKR_KEY_NOT_WRAPPABLE, CKR_KEY_UNEXTRACTABLE,
        CKR_WRAPPING_KEY_HANDLE_INVALID, CKR_WRAPPING_KEY_SIZE_RANGE, CKR_WRAPPING_KEY_TYPE_INCONSISTENT,
        CKR_BUFFER_TOO_SMALL),
    ROW(C_UnwrapKey, N_, D_, S_, A_, CKR_ATTRIBUTE_TYPE_INVALID, CKR_ATTRIBUTE_VALUE_INVALID,
        CKR_FUNCTION_CANCELED, CKR_KEY_FUNCTION_NOT_PERMITTED, CKR_MECHANISM_INVALID,
        CKR_MECHANISM_PARAM_INVALID, CKR_OPERATION_ACTIVE, CKR_SESSION_READ_ONLY, CKR_TEMPLATE_INCOMPLETE,
        CKR_TEMPLATE_INCONSISTENT, CKR_TOKEN_WRITE_PROTECTED, CKR_UNWRAPPING_KEY_HANDLE_INVALID,
        CKR_UNWRAPPING_KEY_SIZE_RANGE, CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT, CKR_USER_NOT_LOGGED_IN,
        CKR_WRAPPED_KEY_INVALID, CKR_WRAPPED_KEY_LEN_RANGE, CKR_BUFFER_TOO_SMALL),
    UNFILTERED(C_DeriveKey),
    ROW(C_SeedRandom, N_, D_, S_, A_, CKR_FUNCTION_CANCELED, CKR_OPERATION_ACTIVE, CKR_USER_NOT_LOGGED_IN,
        CKR_RANDOM_SEED_NOT_SUPPORTED, CKR_RANDOM_NO_RNG),
    ROW(C_GenerateRandom, N_, D_, S_, A_, CKR_FUNCTION_CANCELED, CKR_OPERATION_ACTIVE, CKR_USER_NOT_LOGGED_IN,
        CKR_RANDOM_NO_RNG),
    UNFILTERED(C_GetFunctionStatus),
    UNFILTERED(C_CancelFunction),
    UNFILTERED(C_WaitForSlotEvent),
    UNFILTERED(C_ListCards),
    UNFILTERED(C_FindAuthenticationCertificate),
    ROW(C_UnlockPIN, UNLOCKPIN_),
    UNFILTERED(C_UnblockPIN),
    ROW(C_ResetToken, INITTOKEN_),
    UNFILTERED(C_SetTraceFile),
};

#undef UNFILTERED
#undef ROW
#undef UNLOCKPIN_
#undef GENERATE_
#undef INITTOKEN_
#undef VERIFY_
#undef DIGEST_
#undef DECRYPT_
#undef ENCRYPT_
#undef KEYINIT_
#undef A_
#undef S_
#undef D_
#undef N_

// Runs at compile time. The loop finds swapped rows and a row missing in the middle; the size test
// is needed for a row missing at the end, where all the remaining rows would still match their
// index.
constexpr bool RowsInExportOrder() {
  if (std::size(kFilters) != kP11ExportCount) return false;
  for (size_t i = 0; i < std::size(kFilters); ++i) {
    if (static_cast<size_t>(kFilters[i].id) != i) return false;
  }
  return true;
}
static_assert(RowsInExportOrder(), "one filter row per export, in export order");

// No range check: the id must be a real export. P11Export::kCount would index one past the last
// row.
const FilterRow& RowOf(P11Export id) { return kFilters[static_cast<size_t>(id)]; }

// Module-wide state; C_Initialize and C_Finalize change it, which the
// application runs alone.
std::atomic<unsigned> g_initializeCount{0};
// Calls now inside the frame. A call about to be refused is counted too, for the moment between
// its add and its subtract.
std::atomic<unsigned> g_callsInFlight{0};

// C_Finalize: new calls are refused already; the ones inside finish first.
void WaitForCallsInFlight() {
  while (g_callsInFlight.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// The same, bounded: false when calls are still inside.
bool WaitForCallsInFlight(std::chrono::milliseconds limit) {
  // The steady clock keeps the limit true when the system time is changed during the wait.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (g_callsInFlight.load() != 0) {
    // Tested after the count, so a limit of zero still gives true when no call is inside. The wait
    // can overrun the limit by about one sleep.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Two seconds: the longest that a stuck call may hold up the end of the process, give or take one
// poll.
constexpr std::chrono::milliseconds kUnloadCallsLimit{2000};
// Guards g_settings, and is held just for the copy in or out, not while files are read.
std::mutex g_settingsLock;
P11Settings g_settings;

// Any result other than kConfigOk gives the fallback, even if the call had already written to
// value.
int ReadSetting(CConfig& config, const char* section, const char* key, int fallback) {
  int32_t value = fallback;
  if (config.GetInt(section, key, &value) != kConfigOk) return fallback;
  return value;
}

// Fills a local copy first and publishes it in one step, so P11GetSettings cannot see a half-read
// mixture. If the configuration does not open, the defaults, all zero, replace the settings of an
// earlier C_Initialize.
void ReadSettings() {
  P11Settings settings;
  CConfig config;
  if (config.Open(false) == kConfigOk) {
    settings.enableExternalMutex = ReadSetting(config, "Pkcs11", "EnableExternalMutex", 0);
    settings.loginTimeout = ReadSetting(config, "Pkcs11", "LoginTimeout", 0);
    settings.alwaysLoginForSsl = ReadSetting(config, "Pkcs11", "AlwaysLoginForSSL", 0);
    settings.pinMinDigits = ReadSetting(config, "Pkcs11", "PinMinDigits", 0);
    settings.pinMaxDigits = ReadSetting(config, "Pkcs11", "PinMaxDigits", 0);
    settings.pinReportError = ReadSetting(config, "Pkcs11", "PinReportError", 0);
    settings.randomDisabled = ReadSetting(config, "Pkcs11", "RandomDisabled", 0);
    settings.resetTempFiles = ReadSetting(config, "Pkcs11", "ResetTempFiles", 0);
    settings.serviceWaitCount = Pkcs11ServiceWaitCount(config);
    (void)config.Close();
  }
  // Stands outside the block above so that the first CConfig has been closed before the files are
  // opened a second time. The value is still zero if that first open failed.
  if (settings.resetTempFiles != 0) {
    // LastReset is written, so this needs the files open for writing.
    CConfig writable;
    // A failed open skips the reset without an error; C_Initialize goes on with the settings
    // already read.
    if (writable.Open(true) == kConfigOk) {
      Pkcs11ResetTempFiles(writable);
      (void)writable.Close();
    }
  }
  std::lock_guard<std::mutex> guard(g_settingsLock);
  g_settings = settings;
}

// The tail of P11Frame for C_Initialize and C_Finalize, which cannot run inside the frame: it
// would refuse C_Initialize while the count is zero, and C_Finalize would wait without end for its
// own call to leave.
CK_RV FilterAndTrace(P11Export id, CK_RV rv) {
  rv = P11Filter(id, rv);
  Trace("Pkcs11 - Return %s", GetCkrName(rv));
  return rv;
}

// Copies a text into a blank-padded field, cut at a character boundary.
void CopyPadded(CK_UTF8CHAR* field, size_t size, const std::string& text) {
  // PKCS #11 text fields are filled up with blanks and carry no terminating zero. A 10-byte name
  // in the 32-byte manufacturerID gives 10 bytes and 22 blanks.
  std::memset(field, ' ', size);
  // If a two-byte character would start at the last byte of the field, the cut falls before it and
  // that byte stays blank.
  const size_t n = Utf8CutLength(text.c_str(), size);
  std::memcpy(field, text.data(), n);
}

}  // namespace

// The name is a string literal from the table: it lives as long as the module and is not to be
// freed.
const char* P11ExportName(P11Export id) { return RowOf(id).name; }

bool P11ExportIsFiltered(P11Export id) { return RowOf(id).filtered; }

// Tests from the general to the particular: success, an unfiltered export, the base set, then the
// export's own list. For example CKR_PIN_LOCKED passes for C_Login by its list, but is refused for
// C_InitPIN.
bool P11CodeAllowed(P11Export id, CK_RV rv) {
  if (rv == CKR_OK) return true;
  const FilterRow& row = RowOf(id);
  if (!row.filtered) return true;
  if (std::find(std::begin(kBaseSet), std::end(kBaseSet), rv) != std::end(kBaseSet)) return true;
  // The search ends at count, not at the end of the array, so the unused zero entries take no
  // part.
  return std::find(row.codes.codes.begin(), row.codes.codes.begin() + row.codes.count, rv) !=
         row.codes.codes.begin() + row.codes.count;
}

// CKR_TOKEN_NOT_PRESENT shows the three ways out. C_GetTokenInfo lists it and returns it as it is;
// C_Encrypt does not, but lists CKR_DEVICE_REMOVED, so that is returned; C_GetSlotInfo lists
// neither, so the answer is CKR_GENERAL_ERROR.
CK_RV P11Filter(P11Export id, CK_RV rv) {
  if (P11CodeAllowed(id, rv)) return rv;
  if (rv == CKR_TOKEN_NOT_PRESENT && P11CodeAllowed(id, CKR_DEVICE_REMOVED)) {
    Trace("Pkcs11 - Token removed during the call, CKR_DEVICE_REMOVED returned");
    return CKR_DEVICE_REMOVED;
  }
  Trace("Pkcs11 - Invalid return code %s, CKR_GENERAL_ERROR returned instead", GetCkrName(rv));
  return CKR_GENERAL_ERROR;
}

// Returns a copy, so the caller works with one consistent set even if another C_Initialize
// replaces the settings meanwhile.
P11Settings P11GetSettings() {
  std::lock_guard<std::mutex> guard(g_settingsLock);
  return g_settings;
}

// A snapshot that may be out of date at once. Code that goes on to use the CryptoKi object needs a
// CP11CallInFlight, which also holds off the teardown.
bool P11IsInitialized() { return g_initializeCount.load() > 0; }

// The increment comes before the test of the count, and C_Finalize clears
// the count before it reads the calls: one of the two always sees the other.
CP11CallInFlight::CP11CallInFlight() {
  // With the order reversed, a call could read a count of 1, C_Finalize could clear it and find no
  // calls, and the call would then go on into objects being taken down. Both atomics use the
  // default sequentially consistent order, which this argument relies on.
  g_callsInFlight.fetch_add(1);
  admitted_ = g_initializeCount.load() > 0;
  // A refused call takes its add back here, so the destructor subtracts for admitted calls alone
  // and the counter stays balanced.
  if (!admitted_) g_callsInFlight.fetch_sub(1);
}

CP11CallInFlight::~CP11CallInFlight() {
  if (admitted_) g_callsInFlight.fetch_sub(1);
}

unsigned P11InitializeCount() { return g_initializeCount.load(); }

// A repeated call succeeds with CKR_OK and raises the count, and each such call needs its own
// C_Finalize. A failure on the first call leaves the count at zero, so the module stays
// uninitialised and the application may try again.
CK_RV P11Initialize(CK_VOID_PTR initArgs) {
  // Start-up reads the same files many times over.
  CConfigReadOnce readOnce;
  HelperInitTrace("pkcs11");
  // Comes before the test of the count, so a repeated C_Initialize refreshes the settings as well,
  // though it skips the service wait, the mutex functions and the start of the CryptoKi object.
  ReadSettings();
  Trace("Pkcs11 - C_Initialize ...");
  if (g_initializeCount.load() > 0) {
    Trace("Pkcs11 - C_Initialize() Already initialized");
    ++g_initializeCount;
    return FilterAndTrace(P11Export::C_Initialize, CKR_OK);
  }
  // The service wait and the reader detection share one PC/SC library load
  // and one context.
  const CCardLayer* cardLayer = CardLayer();
  // Held until the function returns, so it spans both the service wait and
  // TheCryptoKi().Initialize(). Without a card layer it stays null and start-up goes on.
  std::unique_ptr<CCardLayerScope> series =
      cardLayer != nullptr ? cardLayer->BeginReaderListSeries() : nullptr;
  const int serviceWaitCount = P11GetSettings().serviceWaitCount;
  if (serviceWaitCount > 0) Pkcs11WaitForService(serviceWaitCount);
  // The application's mutex functions are taken over only when the setting asks for it, and before
  // the CryptoKi object starts. Otherwise initArgs is not looked at here.
  if (P11GetSettings().enableExternalMutex != 0) {
    CK_RV rv = CCritical::SetMutexFunctions(static_cast<const CK_C_INITIALIZE_ARGS*>(initArgs));
    if (rv != CKR_OK) {
      Trace("Pkcs11 - C_Initialize() Installation of mutex pointers failed");
      return FilterAndTrace(P11Export::C_Initialize, rv);
    }
  }
  CK_RV rv = TheCryptoKi().Initialize();
  if (rv != CKR_OK) {
    Trace("Pkcs11 - C_Initialize() Failed to initialize CryptoKi object");
    return FilterAndTrace(P11Export::C_Initialize, rv);
  }
  // Set last: until now CP11CallInFlight refuses the calls of other threads, so none reaches a
  // CryptoKi object that is still starting.
  g_initializeCount = 1;
  return FilterAndTrace(P11Export::C_Initialize, CKR_OK);
}

// Undoes one C_Initialize. With a count of 3, two calls just lower it to 2 and 1, and the third
// does the teardown. The reserved argument is tested at that last one alone.
CK_RV P11Finalize(CK_VOID_PTR reserved) {
  CConfigReadOnce readOnce;
  Trace("Pkcs11 - C_Finalize ...");
  CK_RV rv = CKR_OK;
  const unsigned count = g_initializeCount.load();
  if (count == 0) {
    Trace("Pkcs11 - C_Finalize() Not initialized");
    rv = CKR_CRYPTOKI_NOT_INITIALIZED;
  } else if (count > 1) {
    g_initializeCount = count - 1;
    Trace("Pkcs11 - C_Finalize() Multiple initialize (%u left)", count - 1);
  } else if (reserved != nullptr) {
    // The count stays at 1: the module is still initialised and a later call with a null argument
    // can finish the job.
    Trace("Pkcs11 - C_Finalize() Bad argument");
    rv = CKR_ARGUMENTS_BAD;
  } else {
    // Must come before the wait. While the count is above zero new calls would keep being
    // admitted, and the wait might not end.
    g_initializeCount = 0;
    WaitForCallsInFlight();
    rv = TheCryptoKi().Finalize();
    // A failure is reported but not undone: the count is already zero and the SSL sessions are
    // still removed.
    if (rv != CKR_OK) Trace("Pkcs11 - C_Finalize() Failed to finalize CryptoKi object");
    Pkcs11RemoveSslSessions();
  }
  return FilterAndTrace(P11Export::C_Finalize, rv);
}

void P11FinalizeAtUnload() {
  // Reads and clears the count in one step, so a count of 3 goes straight to zero. Zero means that
  // the application has finalised already, or did not initialise, and there is nothing to take
  // down.
  if (g_initializeCount.exchange(0) == 0) return;
  Trace("Pkcs11 - Finalize at unload");
  // After the time limit the objects are left in place: freeing them would pull them from under
  // the threads still using them, and the process is ending anyway.
  if (!WaitForCallsInFlight(kUnloadCallsLimit)) {
    Trace("Pkcs11 - Calls still running at unload");
    return;
  }
  (void)TheCryptoKi().Finalize();
  Pkcs11RemoveSslSessions();
}

// Counts the ASCII digits and ignores other characters. With a minimum of 4, "12ab" has 2 digits
// and is refused; with a maximum of 6, "123456ab" has 6 and passes. A limit below 1 is switched
// off.
CK_RV P11CheckPinPolicy(const unsigned char* pin, CK_ULONG length, const P11Settings& settings) {
  if (settings.pinMinDigits < 1 && settings.pinMaxDigits < 1) return CKR_OK;
  CK_ULONG digits = 0;
  // A null PIN counts as no digits: it fails any minimum in force but passes when just a maximum
  // is set.
  for (CK_ULONG i = 0; pin != nullptr && i < length; ++i) {
    if (pin[i] >= '0' && pin[i] <= '9') ++digits;
  }
  // The test for at least 1 comes before the cast, since a negative setting would turn into a huge
  // unsigned number.
  if (settings.pinMaxDigits >= 1 && digits > static_cast<CK_ULONG>(settings.pinMaxDigits))
    return CKR_PIN_INVALID;
  if (settings.pinMinDigits >= 1 && digits < static_cast<CK_ULONG>(settings.pinMinDigits))
    return CKR_PIN_INVALID;
  return CKR_OK;
}

CK_INFO P11ModuleInfo() {
  CK_INFO info{};
  // Major and minor number of the PKCS #11 interface, here 2.11.
  info.cryptokiVersion = {2, 11};
  const BrandInfo brand = Brand();
  CopyPadded(info.manufacturerID, sizeof(info.manufacturerID), brand.companyName);
  info.flags = 0;
  CopyPadded(info.libraryDescription, sizeof(info.libraryDescription), brand.productName);
  info.libraryVersion = {4, 4};
  return info;
}

// The token may be used only after CKR_OK. An unknown slot leaves *token untouched; a slot without
// a token sets it to null.
CK_RV P11SlotLookup(P11Export id, CK_SLOT_ID slot, CToken** token) {
  CSlot* found = TheCryptoKi().GetSlot(slot);
  if (found == nullptr) {
    Trace("Pkcs11 - %s() Failed to get slot", P11ExportName(id));
    return CKR_SLOT_ID_INVALID;
  }
  *token = found->GetToken();
  if (*token == nullptr) {
    Trace("Pkcs11 - %s() Failed to get token", P11ExportName(id));
    return CKR_TOKEN_NOT_PRESENT;
  }
  return CKR_OK;
}

// A handle that is not found does not throw. The caller must check Result() before using -> or *,
// which would otherwise go through a null pointer.
CP11Session::CP11Session(P11Export id, CK_SESSION_HANDLE handle)
    : handle_(handle), session_(TheCryptoKi().GetSession(handle)) {
  if (session_ == nullptr) Trace("Pkcs11 - %s() Failed to get session", P11ExportName(id));
}

CP11Session::~CP11Session() {
  // Gives back what GetSession took, so a session that was not found must not be released. Inside
  // P11Frame this runs before the call is counted out, while the CryptoKi object is still up.
  if (session_ != nullptr) TheCryptoKi().ReleaseSession(handle_);
}

CK_RV P11CopyIn(P11Export id, const void* data, CK_ULONG length, CBuffer* buffer, const char* what) {
  // Null with a length of zero is accepted and goes on as empty input.
  if (data == nullptr && length > 0) return CKR_ARGUMENTS_BAD;
  CK_RV rv = buffer->Set(data, length);
  if (rv != CKR_OK) Trace("Pkcs11 - %s() Failed to init %s buffer", P11ExportName(id), what);
  return rv;
}

// The zero makes a size query look like a buffer with no room, so Prepare and the operation need
// no separate path. A null length pointer is tolerated here and refused by Prepare and Finish.
CP11Output::CP11Output(CK_BYTE_PTR out, CK_ULONG_PTR length) : out_(out), length_(length) {
  if (out_ == nullptr && length_ != nullptr) *length_ = 0;
}

CK_RV CP11Output::Prepare(CK_ULONG inputLength) {
  if (length_ == nullptr) return CKR_ARGUMENTS_BAD;
  if (out_ == nullptr) buffer_.MarkSizeQuery();
  // The sum is held at the largest CK_ULONG instead of wrapping round to a small bound. With 16
  // bytes of input the bound is 16 + 65536 = 65552: a claimed length of 4000000000 gets a buffer
  // of 65552 bytes, a claimed 256 gets 256.
  const CK_ULONG bound =
      inputLength > ~CK_ULONG{0} - kP11OutputSlack ? ~CK_ULONG{0} : inputLength + kP11OutputSlack;
  return buffer_.SetLength(std::min(*length_, bound));
}

// Takes the operation's result and must run before the filter sees it, as it turns the answer of a
// size query into success. The caller's length is written for success and for
// CKR_BUFFER_TOO_SMALL.
CK_RV CP11Output::Finish(CK_RV rv) {
  if (length_ == nullptr) return CKR_ARGUMENTS_BAD;
  if (rv == CKR_BUFFER_TOO_SMALL) {
    *length_ = buffer_.GetLength();
    // For a size query, too small is the expected outcome: the length has been reported, so the
    // call succeeds. With a real buffer the code stays, and the caller can retry with the length
    // given.
    return out_ == nullptr ? CKR_OK : rv;
  }
  // Other failures copy nothing out and leave the length alone, which for a null output pointer is
  // the zero set by the constructor.
  if (rv != CKR_OK) return rv;
  if (out_ == nullptr) {
    // A size query that the operation answered at once.
    *length_ = buffer_.GetLength();
    return CKR_OK;
  }
  return buffer_.CopyOut(out_, length_);
}
