// The soft-token store in [Soft Tokens], token initialisation and the card
// serial number.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/base/config.h"
#include "common/base/encode.h"
#include "common/base/helper.h"
#include "common/base/os.h"
#include "common/base/trace.h"
#include "common/crypto/random.h"
#include "common/pkcs11/helper_pkcs11.h"
#include "common/pkcs11/helper_pkcs11_session.h"
#include "common/pkcs11/slot_ranges.h"
#include "common/pkcs11/vsc.h"
#include "common/pkcs11/wrapper_pkcs11.h"
#include "platform/file_ops.h"

namespace {

using helperpkcs11::CSession;

// Keys "1" up to kSoftTokenKeys in this section hold the token file paths, and key n belongs to
// slot 99 + n, so key 1 is slot 100. The PIN settings written by StoreToken sit in the same
// section under names of their own.
constexpr char kSoftTokens[] = "Soft Tokens";
constexpr char kSerialLabel[] = "Card Serial Number";
constexpr size_t kSerialDigits = 16;
constexpr size_t kSerialReadMax = 26;
// With both slashes in the set, a label that passes LabelAllowed stays one file name when it is
// joined to the tokens folder.
constexpr char kNotAllowed[] = "/\\:*?\"<>|()";

std::string Key(long number) { return std::to_string(number); }

// A text wiped when it goes (SO PIN, PUK).
struct CSecretText {
  std::string text;
  ~CSecretText() {
    if (!text.empty()) HelperWipe(text.data(), text.size());
  }
};

// The cut of at most max bytes that ends on a character boundary.
std::string CutLabel(const char* label, size_t max) {
  // The label must not be null. Stepping back over UTF-8 continuation bytes keeps a character
  // whole: with max 32 and a two-byte character at offsets 31 and 32, the cut moves from 32 to 31
  // and drops that character entirely.
  size_t length = std::strlen(label);
  if (length <= max) return std::string(label, length);
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) --cut;
  return std::string(label, cut);
}

bool LabelAllowed(const std::string& label) {
  if (label.empty()) return false;
  // The bytes are read as unsigned so that those of a multi-byte character, 0x80 and up, are not
  // mistaken for control characters. A zero byte is caught by the first test, before strchr could
  // match it with the set's terminator.
  for (unsigned char c : label) {
    if (c < 0x20 || std::strchr(kNotAllowed, c) != nullptr) return false;
  }
  return true;
}

std::string ReadKey(CConfig& config, long number) {
  char value[kHelperPathSize] = {};
  // A failed read and an empty value look the same to the caller, and FreeKey counts both as free.
  if (config.GetString(kSoftTokens, Key(number).c_str(), value, sizeof value) != kConfigOk) return {};
  return value;
}

// The first key from 1 whose value is missing or empty; 0 when none is.
long FreeKey(CConfig& config) {
  // HelperPkcs11DeleteSoftToken closes gaps by moving later entries down, so the first free key
  // normally follows the last used one.
  for (long n = 1; n <= kSoftTokenKeys; ++n) {
    if (ReadKey(config, n).empty()) return n;
  }
  return 0;
}

// The first "<path>.NNN" from 001 that names no file.
bool CopyToFreeName(const std::string& path) {
  // For "a.tkn" the names tried are "a.tkn.001", "a.tkn.002" and so on. The first free name
  // decides the result: a copy that fails there is not tried again under the next number.
  for (int n = 1; n <= 999; ++n) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, ".%03d", n);
    std::string copy = path + suffix;
    if (HelperFileExists(copy.c_str())) continue;
    return platform::CopyFile(path, copy, false);
  }
  return false;
}

// Sets the info object's name after the module made or read the file.
CK_RV NameToken(CK_SLOT_ID slot, const std::string& name) {
  SoftTokenEntry entry;
  entry.name = name;
  entry.logoutAfterSign = 0;
  return VscWriteTokenInfo(slot, entry) ? CKR_OK : CKR_FUNCTION_FAILED;
}

// The module makes a new token only of an empty file, so that a path
// nobody registered never becomes one; an existing file is kept.
bool MakeEmptyTokenFile(const std::string& path) {
  // O_EXCL makes the open fail with EEXIST when the name is already taken, so an existing token is
  // neither truncated nor replaced, and that case counts as success. Mode 0600 keeps a new file to
  // its owner.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) return close(fd) == 0;
  return errno == EEXIST;
}

enum class StoreKind { kCreate, kAdd };

// The pointers are borrowed from the caller and have to stay valid until StoreToken returns. The
// data is used by kAdd alone, the PIN values by kCreate alone.
struct StoreRequest {
  StoreKind kind;
  // Applies when the label is already known: 1 returns the existing token on create, 2 copies its
  // file aside and then deletes the token, 3 deletes it without a copy, and other values keep its
  // key when the slot is a soft one.
  int mode;
  const char* label;
  int pin[3];  // minimum, maximum, type; -1 leaves the configured value
  const uint8_t* data;
  size_t length;
};

// Settles the label, deals with a token of the same name, registers the path in the configuration,
// puts the file in place, lets the module re-read its tokens and names the token last. Path and
// slot are cleared first and filled once the entry is registered, so a later failure returns with
// both already set.
CK_RV StoreToken(const StoreRequest& request, char* pathOut, size_t pathSize, CK_SLOT_ID* slotOut) {
  if (pathOut != nullptr && pathSize > 0) pathOut[0] = '\0';
  if (slotOut != nullptr) *slotOut = 0;
  if (request.label == nullptr || request.label[0] == '\0') {
    Trace("Helper - Token label not specified");
    return CKR_ARGUMENTS_BAD;
  }
  if (std::strlen(request.label) > kSoftTokenLabelLength) {
    Trace("HelperPkcs11 - Maximum 32 characters for TokenLabel");
  }
  // An overlong label is traced and shortened, not refused. The limit counts bytes, so a label
  // with multi-byte characters reaches it with fewer than 32 characters.
  std::string label = CutLabel(request.label, kSoftTokenLabelLength);
  long found = -1;
  char existing[kHelperPathSize] = {};
  // The lookup comes before the character check because an existing token may carry a label that
  // would not be accepted as a file name. A repaired label is looked up again only when this first
  // search found nothing.
  bool known = HelperPkcs11FindSoftToken(label.c_str(), &found, existing, sizeof existing);
  if (!LabelAllowed(label)) {
    // A name from outside never leaves the tokens folder: create repairs
    // it, add refuses it.
    if (request.kind == StoreKind::kAdd) {
      Trace("HelperPkcs11 - TokenLabel not allowed");
      return CKR_ARGUMENTS_BAD;
    }
    std::vector<char> repaired(label.begin(), label.end());
    repaired.push_back('\0');
    HelperPkcs11CheckTokenLabel(repaired.data());
    // HelperPkcs11CheckTokenLabel replaces the characters of kNotAllowed only, so control
    // characters are handled here. A label "a/b" followed by a tab becomes "a_b_".
    for (char& c : repaired) {
      if (c != '\0' && static_cast<unsigned char>(c) < 0x20) c = '_';
    }
    label = repaired.data();
    if (!known) known = HelperPkcs11FindSoftToken(label.c_str(), &found, existing, sizeof existing);
  }
  long keptKey = 0;
  if (known) {
    // Nothing is changed in this case. The returned path is empty when the match is not in a soft
    // slot.
    if (request.mode == 1 && request.kind == StoreKind::kCreate) {
      if (slotOut != nullptr) *slotOut = static_cast<CK_SLOT_ID>(found);
      if (pathOut != nullptr) std::snprintf(pathOut, pathSize, "%s", existing);
      return CKR_OK;
    }
    if (request.mode == 2 || request.mode == 3) {
      // The copy has to succeed before the deletion below removes the file. A match without a
      // path, such as a card, cannot be copied and ends the request here.
      if (request.mode == 2 && (existing[0] == '\0' || !CopyToFreeName(existing))) {
        Trace("HelperPkcs11 - Failed to copy token file");
        return CKR_FUNCTION_FAILED;
      }
      CK_RV rv = HelperPkcs11DeleteSoftToken(static_cast<CK_SLOT_ID>(found));
      if (rv != CKR_OK) return rv;
    } else if (SlotIsSoft(found)) {
      // Keeping the key keeps the slot: a token found in slot 102 is registered again under key 3.
      // After a deletion keptKey stays 0, because the entries have moved and a free key must be
      // searched.
      keptKey = found - 99;
    }
  }
  char folder[kHelperPathSize] = {};
  const bool haveFolder = HelperPkcs11GetTokensDirectory(folder, sizeof folder);
  CConfig config;
  // Opened after the deletion above, which opens and closes the configuration itself, so that
  // FreeKey sees the list already moved up.
  if (config.Open(true) != kConfigOk) return CKR_FUNCTION_FAILED;
  const long key = keptKey != 0 ? keptKey : FreeKey(config);
  CK_SLOT_ID slot = 0;
  std::string path;
  if (key != 0 && haveFolder) {
    slot = static_cast<CK_SLOT_ID>(99 + key);
    path = std::string(folder) + label + ".tkn";
    Trace("Helper - Added from tokens store");
    // Slot 0 marks a failed registration. The configuration is still closed before the function
    // gives up on it.
    if (config.SetString(kSoftTokens, Key(key).c_str(), path.c_str()) != kConfigOk) slot = 0;
    static constexpr const char* kPinKeys[] = {"PinMinLen", "PinMaxLen", "PinType"};
    // These settings belong to the whole section, not to one token, so a create with values other
    // than -1 changes them for the section.
    for (int i = 0; i < 3 && request.kind == StoreKind::kCreate; ++i) {
      if (request.pin[i] != -1) (void)config.SetInt(kSoftTokens, kPinKeys[i], request.pin[i]);
    }
  }
  if (config.Close() != kConfigOk) slot = 0;
  CWrapperPkcs11& w = WrapperPkcs11();
  if (slot == 0) {
    // A full list registers nothing and the module still re-reads its tokens.
    (void)w.Reinitialize();
    return CKR_FUNCTION_FAILED;
  }
  if (pathOut != nullptr) std::snprintf(pathOut, pathSize, "%s", path.c_str());
  if (slotOut != nullptr) *slotOut = slot;
  if (request.kind == StoreKind::kAdd) {
    (void)HelperDeleteFile(path.c_str(), nullptr);
    if (!HelperWriteFile(request.data, request.length, path.c_str())) {
      Trace("HelperPkcs11 - Failed to write token file");
      (void)w.Reinitialize();
      return CKR_FUNCTION_FAILED;
    }
    (void)chmod(path.c_str(), 0600);
  } else if (!MakeEmptyTokenFile(path)) {
    // Not fatal at this point: the result comes from NameToken, after the module has re-read its
    // tokens.
    Trace("HelperPkcs11 - Failed to create token file '%s'", path.c_str());
  }
  (void)w.Reinitialize();
  // Has to follow Reinitialize, since the slot is addressed by number and the module must first
  // have read the new entry.
  CK_RV rv = NameToken(slot, label);
  (void)HelperPostTaskbarCommand(0);
  return rv;
}

// The option's value into a wiped text; empty when missing.
void Option(const char* commandLine, const char* option, CSecretText* value) {
  // An option's value is part of the command line, so a buffer of the full length plus the
  // terminator holds it whatever its size.
  std::vector<char> buffer(std::strlen(commandLine) + 1, '\0');
  if (HelperGetOption(commandLine, option, buffer.data(), buffer.size())) value->text = buffer.data();
  HelperWipe(buffer.data(), buffer.size());
}

// 16 digits: 15 random ones and the Luhn check digit.
bool MakeSerialNumber(char digits[kSerialDigits + 1]) {
  size_t filled = 0;
  uint8_t block[8];
  // Only random bytes that happen to be ASCII digits are kept, which gives each digit the same
  // chance without a modulo bias. Ten of 256 values qualify, so 16 digits take about 51 blocks of
  // 8 bytes on average. The round limit ends the loop if the source yields too few digits.
  for (int rounds = 0; filled < kSerialDigits && rounds < 100000; ++rounds) {
    if (RandomGetBytes(block, sizeof block) != 0) return false;
    for (uint8_t b : block) {
      if (b >= '0' && b <= '9' && filled < kSerialDigits) digits[filled++] = static_cast<char>(b);
    }
  }
  HelperWipe(block, sizeof block);
  if (filled < kSerialDigits) return false;
  unsigned sum = 0;
  // Walks leftwards from the 15th digit and doubles every second one, starting with that digit.
  // The 16th random digit is not read, as the check digit replaces it.
  for (size_t i = 0; i < kSerialDigits - 1; ++i) {
    unsigned d = static_cast<unsigned>(digits[kSerialDigits - 2 - i] - '0');
    if (i % 2 == 0) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
  }
  // For 000000000000018 the 8 doubles to 16 and counts as 7, the 1 counts as 1, the sum is 8 and
  // the check digit is 2. The outer modulo turns 10 into 0 when the sum is a multiple of ten.
  digits[kSerialDigits - 1] = static_cast<char>('0' + (10 - sum % 10) % 10);
  digits[kSerialDigits] = '\0';
  return true;
}

// The label is compared without its terminator, as PKCS#11 strings are not null-terminated.
// Several matching objects give CK_INVALID_HANDLE just as none does.
CK_OBJECT_HANDLE FindSerialObject(CK_SESSION_HANDLE session) {
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_ATTRIBUTE wanted[] = {{CKA_CLASS, &data, sizeof data},
                           {CKA_LABEL, const_cast<char*>(kSerialLabel), sizeof kSerialLabel - 1}};
  return helperpkcs11::FindOne(session, wanted, 2);
}

}  // namespace

bool HelperPkcs11GetTokensDirectory(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return false;
  buffer[0] = '\0';
  char config[kOSPathSize] = {};
  if (!OSGetConfigDirectory(true, config, sizeof config)) return false;
  // No separator is added, so the configuration directory must end with a slash. The result ends
  // with one too, and callers append the file name directly.
  std::string folder = std::string(config) + "tokens/";
  if (folder.size() >= size) return false;
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat does not follow links, so a symbolic link in place of the folder is refused, as is a
  // plain file that made mkdir report EEXIST.
  if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::memcpy(buffer, folder.c_str(), folder.size() + 1);
  return true;
}

// Works in place and keeps the length. The result tells whether something was replaced, not
// whether the label was acceptable.
bool HelperPkcs11CheckTokenLabel(char* label) {
  if (label == nullptr) return false;
  bool changed = false;
  for (char* c = label; *c != '\0'; ++c) {
    if (std::strchr(kNotAllowed, *c) == nullptr) continue;
    Trace("HelperPkcs11 - Character %c not allowed in TokenLabel", *c);
    *c = '_';
    changed = true;
  }
  return changed;
}

// Searches the labels of the present tokens first, then the registered file names, so a registered
// token is found even when the module does not list it. The first search covers every slot
// TokenSlots returns, so the slot found may be a card's.
bool HelperPkcs11FindSoftToken(const char* label, long* slot, char* path, size_t size) {
  Trace("Helper - Find token");
  if (slot != nullptr) *slot = -1;
  if (path != nullptr && size > 0) path[0] = '\0';
  if (label == nullptr || label[0] == '\0') {
    Trace("Helper - Token label not specified");
    return false;
  }
  const std::string wanted = CutLabel(label, kSoftTokenLabelLength);
  long found = -1;
  std::vector<CK_SLOT_ID> slots;
  if (!helperpkcs11::TokenSlots(&slots)) Trace("Helper - Failed to get token list");
  for (CK_SLOT_ID candidate : slots) {
    HelperTokenInfo info;
    // This comparison is exact, while the file name test further down ignores case. The first
    // match in list order wins.
    if (HelperPkcs11GetTokenInfo(candidate, &info) == CKR_OK && wanted == info.label) {
      found = static_cast<long>(candidate);
      break;
    }
  }
  if (found == -1) {
    Trace("Helper - Token not found, test file name");
    char folder[kHelperPathSize] = {};
    if (HelperPkcs11GetTokensDirectory(folder, sizeof folder)) {
      const std::string file = std::string(folder) + wanted + ".tkn";
      CConfig config;
      if (config.Open(false) == kConfigOk) {
        for (long n = 1; n <= kSoftTokenKeys && found == -1; ++n) {
          char value[kHelperPathSize] = {};
          if (config.GetString(kSoftTokens, Key(n).c_str(), value, sizeof value) != kConfigOk) continue;
          // Entries are kept without gaps, so an empty value marks the end of the list. A key that
          // cannot be read is only skipped.
          if (value[0] == '\0') break;
          // For the label "Work", an entry under key 3 that ends in "tokens/work.tkn" matches and
          // gives slot 102.
          if (strcasecmp(value, file.c_str()) == 0) found = 99 + n;
        }
        (void)config.Close();
      }
    }
  }
  if (found == -1) {
    Trace("Helper - Token not found");
    return false;
  }
  Trace("Helper - Token found");
  if (slot != nullptr) *slot = found;
  if (path != nullptr && SlotIsSoft(found)) {
    (void)HelperPkcs11GetSoftTokenPath(static_cast<CK_SLOT_ID>(found), path, size);
  }
  return true;
}

// Soft and remote slots map to keys counted from 1 in separate sections: slot 100 is key 1 of the
// soft tokens, and kFirstRemoteSlot is key 1 of the loaded ones. An empty value counts as missing,
// and the path is left empty on failure.
CK_RV HelperPkcs11GetSoftTokenPath(CK_SLOT_ID slot, char* path, size_t size) {
  if (path == nullptr || size == 0) return CKR_FUNCTION_FAILED;
  path[0] = '\0';
  const char* section = nullptr;
  CK_SLOT_ID key = 0;
  if (SlotIsSoft(slot)) {
    section = kSoftTokens;
    key = slot - 99;
  } else if (SlotIsRemote(slot)) {
    section = "Loaded Tokens";
    key = slot - (kFirstRemoteSlot - 1);
  } else {
    return CKR_FUNCTION_FAILED;
  }
  if (ConfigGetString(section, std::to_string(key).c_str(), path, size) != kConfigOk || path[0] == '\0') {
    path[0] = '\0';
    return CKR_FUNCTION_FAILED;
  }
  return CKR_OK;
}

CK_RV HelperPkcs11CreateSoftToken(int mode, const char* label, int pinMinimum, int pinMaximum, int pinType,
                                  char* path, size_t pathSize, CK_SLOT_ID* slot) {
  StoreRequest request{StoreKind::kCreate, mode, label, {pinMinimum, pinMaximum, pinType}, nullptr, 0};
  return StoreToken(request, path, pathSize, slot);
}

CK_RV HelperPkcs11AddSoftToken(int mode, const char* label, char* path, size_t pathSize, CK_SLOT_ID* slot,
                               const uint8_t* data, size_t length) {
  // Checked before StoreToken runs, so path and slot are left untouched in this case.
  if (data == nullptr || length == 0) return CKR_ARGUMENTS_BAD;
  // An existing token named by mode 1 gets the data like any kept one.
  StoreRequest request{StoreKind::kAdd, mode == 1 ? 0 : mode, label, {-1, -1, -1}, data, length};
  return StoreToken(request, path, pathSize, slot);
}

// Later tokens move down one slot, so slot numbers a caller has kept for them are no longer valid
// afterwards.
CK_RV HelperPkcs11DeleteSoftToken(CK_SLOT_ID slot) {
  if (slot < kFirstSoftSlot) {
    Trace("HelperPkcs11 - Not possible to delete smart cards");
    return CKR_FUNCTION_FAILED;
  }
  if (slot > kLastSoftSlot) {
    // Remote tokens and the empty slot have no [Soft Tokens] key.
    Trace("HelperPkcs11 - Not a soft token slot");
    return CKR_FUNCTION_FAILED;
  }
  SoftTokenEntry entry;
  if (!VscReadTokenInfo(slot, &entry) || entry.path.empty()) {
    Trace("HelperPkcs11 - Soft token entry not found");
    return CKR_FUNCTION_FAILED;
  }
  (void)HelperDeleteFile(entry.path.c_str(), nullptr);
  CConfig config;
  if (config.Open(true) != kConfigOk) return CKR_FUNCTION_FAILED;
  long n = static_cast<long>(slot) - 99;
  // Each later path moves down one key, and the last one is then emptied. With paths A, B and C
  // under keys 1 to 3, deleting slot 101 writes C to key 2, stops at the missing key 4 and empties
  // key 3.
  for (; n < kSoftTokenKeys; ++n) {
    char value[kHelperPathSize] = {};
    if (config.GetString(kSoftTokens, Key(n + 1).c_str(), value, sizeof value) != kConfigOk) break;
    (void)config.SetString(kSoftTokens, Key(n).c_str(), value);
  }
  (void)config.SetString(kSoftTokens, Key(n).c_str(), "");
  CK_RV rv = config.Close() == kConfigOk ? CKR_OK : CKR_FUNCTION_FAILED;
  (void)WrapperPkcs11().Reinitialize();
  (void)HelperPostTaskbarCommand(0);
  return rv;
}

// The profile's PUK and label are written first, read by the module during InitToken and removed
// again whether or not that succeeded. The PIN buffer is kept until the serial number has been
// dealt with, because writing it needs a login as security officer.
CK_RV HelperPkcs11InitToken(CK_SLOT_ID slot, const char* profile, const char* soPin, const char* puk,
                            const char* label) {
  if (profile == nullptr || profile[0] == '\0' || soPin == nullptr) return CKR_ARGUMENTS_BAD;
  // The module reads the PUK and label from the profile's section during
  // the call; they stay there no longer than that.
  if (ConfigSetString(profile, "Puk", puk != nullptr ? puk : "") != kConfigOk ||
      ConfigSetString(profile, "Label", label != nullptr ? label : "") != kConfigOk) {
    Trace("HelperPkcs11 - Failed to set profile '%s'", profile);
    CConfig clean;
    // The first of the two writes may have succeeded, so both keys are removed before giving up.
    if (clean.Open(true) == kConfigOk) {
      (void)clean.DeleteKey(profile, "Puk");
      (void)clean.DeleteKey(profile, "Label");
      (void)clean.Close();
    }
    return CKR_FUNCTION_FAILED;
  }
  std::vector<uint8_t> pin;
  const size_t textLength = std::strlen(soPin);
  // A PIN with this prefix is taken as hex bytes: "0x313233" becomes the three bytes of "123". A
  // conversion that yields nothing leaves an empty PIN.
  if (textLength >= 2 && soPin[0] == '0' && (soPin[1] == 'x' || soPin[1] == 'X')) {
    pin.assign(textLength / 2 + 1, 0);
    int count = HexToBytes(soPin + 2, textLength - 2, pin.data(), pin.size());
    pin.resize(count > 0 ? static_cast<size_t>(count) : 0);
  } else {
    pin.assign(soPin, soPin + textLength);
  }
  CK_RV rv = WrapperPkcs11().InitToken(slot, pin.data(), pin.size(), profile);
  CConfig config;
  bool cleared = config.Open(true) == kConfigOk;
  if (cleared) {
    (void)config.DeleteKey(profile, "Puk");
    (void)config.DeleteKey(profile, "Label");
    cleared = config.Close() == kConfigOk;
  }
  // Only traced: the caller gets the result of InitToken, not that of the cleanup.
  if (!cleared) Trace("HelperPkcs11 - Failed to clear profile '%s'", profile);
  if (rv == CKR_OK) {
    HelperTokenInfo info;
    // PKCS#11 pads the serial number with blanks, so a leading blank means the token reports none.
    // Only then is one written, and a failure there does not change the result.
    if (HelperPkcs11GetTokenInfo(slot, &info) != CKR_OK || info.serialNumber[0] == '\0' ||
        info.serialNumber[0] == ' ') {
      (void)HelperPkcs11WriteCardSerialNumber(slot, pin.data(), pin.size());
    }
  } else {
    Trace("HelperPkcs11 - InitToken failed for profile '%s'", profile);
  }
  if (!pin.empty()) HelperWipe(pin.data(), pin.size());
  (void)HelperPostTaskbarCommand(0);
  return rv;
}

CK_RV HelperPkcs11InitTokenCommand(const char* commandLine) {
  if (commandLine == nullptr) return CKR_ARGUMENTS_BAD;
  CSecretText slot, profile, soPin, puk, label;
  Option(commandLine, "-slotid", &slot);
  Option(commandLine, "-profile", &profile);
  Option(commandLine, "-sopin", &soPin);
  Option(commandLine, "-puk", &puk);
  Option(commandLine, "-label", &label);
  char* end = nullptr;
  const unsigned long id = std::strtoul(slot.text.c_str(), &end, 10);
  // An empty text is refused explicitly because strtoul would turn it into slot 0. Trailing
  // characters, as in "12x", are refused too.
  if (slot.text.empty() || end == nullptr || *end != '\0') return CKR_SLOT_ID_INVALID;
  // A missing profile arrives as an empty string, which HelperPkcs11InitToken rejects. A missing
  // SO PIN arrives as an empty PIN, not as null.
  return HelperPkcs11InitToken(id, profile.text.c_str(), soPin.text.c_str(),
                               puk.text.empty() ? nullptr : puk.text.c_str(),
                               label.text.empty() ? nullptr : label.text.c_str());
}

CK_RV HelperPkcs11ResetToken(CK_SLOT_ID slot, const char* pin) {
  std::vector<CK_UTF8CHAR> copy;
  if (pin != nullptr) copy.assign(pin, pin + std::strlen(pin));
  // A null PIN and an empty one are passed on alike, as a null pointer with length 0.
  CK_RV rv = WrapperResetToken(slot, copy.empty() ? nullptr : copy.data(), copy.size());
  if (!copy.empty()) HelperWipe(copy.data(), copy.size());
  if (rv != CKR_OK) Trace("HelperPkcs11 - ResetToken failed");
  (void)HelperPostTaskbarCommand(0);
  return rv;
}

// A session that does not open, a missing object or an unreadable value gives CKR_OK with an empty
// buffer, so callers must look at the buffer and not just the result.
CK_RV HelperPkcs11ReadCardSerialNumber(CK_SLOT_ID slot, bool group, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return CKR_ARGUMENTS_BAD;
  buffer[0] = '\0';
  char value[kSerialReadMax + 1] = {};
  size_t length = 0;
  {
    CSession session;
    if (session.Open(slot, false) == CKR_OK) {
      CK_OBJECT_HANDLE object = FindSerialObject(session.get());
      CK_ATTRIBUTE attribute{CKA_VALUE, value, kSerialReadMax};
      if (object != CK_INVALID_HANDLE &&
          WrapperPkcs11().GetAttributeValue(session.get(), object, &attribute, 1) == CKR_OK &&
          attribute.ulValueLen <= kSerialReadMax) {
        length = strnlen(value, attribute.ulValueLen);
      }
    }
  }
  if (length == 0) return CKR_OK;
  // Keeps a fifth of the buffer for separators, even when no grouping is asked for. A 16-digit
  // number needs a size of at least 22: 21 * 4 / 5 is 16 and fails, 22 * 4 / 5 is 17 and passes.
  if (length >= size * 4 / 5) return CKR_BUFFER_TOO_SMALL;
  value[length] = '\0';
  std::string text(value, length);
  if (group) {
    std::vector<char> grouped(text.begin(), text.end());
    grouped.resize(text.size() * 2 + 2, '\0');
    HelperCspGroupDigits(grouped.data(), grouped.size());
    text = grouped.data();
  }
  if (text.size() >= size) return CKR_BUFFER_TOO_SMALL;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return CKR_OK;
}

bool HelperPkcs11WriteCardSerialNumber(CK_SLOT_ID slot, const uint8_t* soPin, size_t soPinLength) {
  char digits[kSerialDigits + 1];
  if (!MakeSerialNumber(digits)) return false;
  CSession session;
  // The session is read/write because PKCS#11 does not allow a security officer login with a
  // read-only one.
  if (session.Open(slot, true) != CKR_OK) return false;
  CWrapperPkcs11& w = WrapperPkcs11();
  std::vector<CK_UTF8CHAR> pin(soPin, soPin + soPinLength);
  CK_RV rv = w.Login(session.get(), CKU_SO, pin.empty() ? nullptr : pin.data(), pin.size());
  if (!pin.empty()) HelperWipe(pin.data(), pin.size());
  // An existing login is accepted, but the Logout at the end closes that one as well, since
  // PKCS#11 shares the login state among an application's sessions on a token.
  if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) {
    Trace("HelperPkcs11 - Failed to login as security officer");
    return false;
  }
  bool written = false;
  CK_OBJECT_HANDLE object = FindSerialObject(session.get());
  // Only an existing object is updated. Without one nothing is created and the function returns
  // false.
  if (object != CK_INVALID_HANDLE) {
    CK_ATTRIBUTE attribute{CKA_VALUE, digits, kSerialDigits};
    written = w.SetAttributeValue(session.get(), object, &attribute, 1) == CKR_OK;
  }
  if (!written) Trace("HelperPkcs11 - Failed to write card serial number");
  (void)w.Logout(session.get());
  return written;
}

CK_RV HelperPkcs11GetTokenDetails(CK_SLOT_ID slot, HelperTokenInfo* info, char* path, size_t pathSize) {
  CK_RV rv = HelperPkcs11GetTokenInfo(slot, info);
  if (rv != CKR_OK) return rv;
  // Soft and remote slots return the result of the path lookup, so a failure can come with info
  // already filled in. For card slots the path is not touched.
  if (slot >= kFirstSoftSlot) {
    return path != nullptr ? HelperPkcs11GetSoftTokenPath(slot, path, pathSize) : CKR_OK;
  }
  if (info != nullptr &&
      HelperPkcs11ReadCardSerialNumber(slot, true, info->serialNumber, sizeof info->serialNumber) != CKR_OK) {
    info->serialNumber[0] = '\0';
  }
  return CKR_OK;
}
