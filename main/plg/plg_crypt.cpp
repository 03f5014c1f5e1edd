/*
 * Loads the encrypted-drive module when a drive name is configured, and passes the host's commands
 * to its function table. SetProperty collects the arguments one by one, and Invoke hands them to
 * the driver together, so they must be set before the command. Without a usable driver the table
 * stays null, and commands answer kMissing. The configured drives can still be listed, since
 * EnumProperty reads them from the configuration.
 */
#include "main/plg/plg_crypt.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/base/brand.h"
#include "common/base/config.h"
#include "common/base/encode.h"
#include "common/base/helper.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "common/pkcs11/pkcs11_api.h"
#include "common/signature/signature.h"
#include "platform/drives.h"
#include "platform/fd.h"
#include "platform/library.h"

namespace {

constexpr int32_t kMissing = static_cast<int32_t>(CKR_FUNCTION_FAILED);
constexpr size_t kNameSize = 256;
constexpr size_t kRecordSize = 516;
constexpr size_t kPathSize = 260;
constexpr int kMostDrives = 100;

// Digits at the start of the text, or false.
bool Number(const char* text, int32_t* value) {
  // A sign or leading blank is refused and leaves value untouched; trailing text is ignored, so
  // "12ab" gives 12.
  if (text[0] < '0' || text[0] > '9') return false;
  *value = std::atoi(text);
  return true;
}

}  // namespace

CPlgCrypt::CPlgCrypt(CPlgPartHost& host) : CPlgPart(host) { LoadDriver(); }

CPlgCrypt::~CPlgCrypt() {
  UnloadDriver();
  Clear();
}

void CPlgCrypt::LoadDriver() {
  char name[kNameSize] = {};
  ConfigGetString("Crypt", "Name", name, sizeof name);
  driveName_ = name;
  // Without a drive name the module is not even opened.
  if (driveName_.empty()) return;
  const std::string file = Brand().prefix + "xcrypt.so";
  // The main library's folder first; its copy refused, the install folder's.
  const std::vector<std::string> paths = HelperSiblingPaths(file.c_str());
  if (paths.empty()) Trace("PlgCrypt - Library not available (%s)", file.c_str());
  for (const std::string& path : paths) {
    // The first library that loads ends the search; if its table then proves unusable, the
    // remaining paths are not tried.
    if (LoadLibraryAt(path)) break;
  }
  if (module_ != nullptr) {
    auto exportTable = reinterpret_cast<CryptExportProc>(platform::LibrarySymbol(module_, "CryptExport"));
    // The order matters: the table is filled before initialize is looked at, and initialize must
    // answer non-zero, unlike the export, where 0 is success.
    if (exportTable == nullptr || exportTable(&table_) != 0 || table_.initialize == nullptr ||
        table_.initialize() == 0) {
      Trace("PlgCrypt - Crypt driver for %s not available", driveName_.c_str());
      // Not UnloadDriver, which would call terminate on a driver that never came up.
      UnloadLibrary();
    }
  }
  // An empty name is how "CryptName" tells the host that no driver is there.
  if (module_ == nullptr) driveName_.clear();
}

bool CPlgCrypt::LoadLibraryAt(const std::string& path) {
  // What was verified is what gets loaded: the same descriptor.
  platform::CFd library(SignatureOpenLibrary(path.c_str()));
  if (library.get() < 0) {
    Trace("PlgCrypt - Library not available (%s)", path.c_str());
  } else if (SignatureVerifyDescriptor(library.get(), path.c_str()) != CKR_OK) {
    Trace("PlgCrypt - Library not verified (%s)", path.c_str());
  } else if ((module_ = platform::LibraryLoadDescriptor(library.get())) == nullptr) {
    Trace("PlgCrypt - Library not available (%s)", path.c_str());
  }
  // module_ itself is the result; it stays null when opening, verifying or loading fails.
  return module_ != nullptr;
}

void CPlgCrypt::UnloadLibrary() {
  // The entries point into the library, so they are reset before it is freed; null entries then
  // make Invoke answer kMissing.
  table_ = CryptDriverTable{};
  if (module_ != nullptr) platform::LibraryFree(module_);
  module_ = nullptr;
}

void CPlgCrypt::UnloadDriver() {
  if (module_ == nullptr) return;
  if (table_.terminate != nullptr) table_.terminate();
  UnloadLibrary();
}

void CPlgCrypt::SetProperty(const char* name, const char* value) {
  if (value == nullptr) value = "";
  if (Is(name, "Password")) {
    password_.Assign(value);
  } else if (Is(name, "Path")) {
    path_ = value;
  } else if (Is(name, "Name")) {
    name_ = value;
  } else if (Is(name, "KeyId")) {
    keyId_ = value;
  } else if (Is(name, "Drive")) {
    // Takes a letter or a number: "c", "C" and "2" all give drive 2. Other text keeps the previous
    // drive.
    const char c = value[0];
    if (c >= 'a' && c <= 'z') {
      drive_ = c - 'a';
    } else if (c >= 'A' && c <= 'Z') {
      drive_ = c - 'A';
    } else {
      Number(value, &drive_);
    }
  } else if (Is(name, "Size")) {
    Number(value, &size_);
  } else if (Is(name, "Quick")) {
    int32_t quick = 0;
    // Only a number other than 0 turns this on; "true" or an empty text turns it off.
    quick_ = Number(value, &quick) && quick != 0;
  }
}

const char* CPlgCrypt::GetProperty(const char* name) {
  if (Is(name, "CryptName")) {
    result_ = driveName_;
    return result_.c_str();
  }
  if (Is(name, "CryptAvailableDrives")) {
    // Bit 0 stands for A, so the loop runs from bit 3 to bit 25. With D and F in use the text
    // starts "E;G;H;".
    const uint32_t used = platform::DriveLettersInUse(Brand().prefix);
    result_.clear();
    for (int letter = 'D' - 'A'; letter <= 'Z' - 'A'; ++letter) {
      if ((used & (1u << letter)) != 0) continue;
      result_ += static_cast<char>('A' + letter);
      result_ += ';';
    }
    return result_.c_str();
  }
  return nullptr;
}

const char* CPlgCrypt::EnumProperty(const char* /*name*/, int index) {
  if (index < 0 || index >= kMostDrives) return nullptr;
  char value[kRecordSize] = {};
  // The configuration counts from 1, so index 0 reads the entry "1" and index 99 the entry "100".
  // A missing or empty entry gives null.
  if (ConfigGetString("Crypt", std::to_string(index + 1).c_str(), value, sizeof value) != kConfigOk ||
      value[0] == '\0')
    return nullptr;
  Utf8ToAnsiBuffer(value, value);
  char path[kPathSize] = {};
  HelperGetField(value, ';', 2, path, sizeof path);
  const char letter = value[0];
  const bool isLetter = (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z');
  // Setting bit 0x20 turns the letter into lower case, so both "E" and "e" give drive 4. A record
  // without a leading letter is never asked about and is returned unchanged.
  const int32_t drive = isLetter ? (letter | 0x20) - 'a' : -1;
  const bool mounted = isLetter && table_.isMounted != nullptr && table_.isMounted(drive, path) != 0;
  result_ = value;
  // The letter's case carries the state: a record starting with "e" comes back with "E" when
  // mounted and "e" when not.
  if (isLetter) result_[0] = static_cast<char>(mounted ? letter & ~0x20 : letter | 0x20);
  return result_.c_str();
}

// A null table entry and an unknown command give the same kMissing; otherwise the driver's own
// answer is returned.
int32_t CPlgCrypt::Invoke(const char* command) {
  const CryptDriverTable& t = table_;
  const char* password = password_.c_str();
  if (Is(command, "CryptFormat"))
    return t.format != nullptr ? t.format(drive_, name_.c_str(), path_.c_str(), password, size_,
                                          keyId_.c_str(), quick_ ? 1 : 0, 0)
                               : kMissing;
  if (Is(command, "CryptConfigAdd") || Is(command, "CryptConfigDelete"))
    return t.configure != nullptr
               ? t.configure(Is(command, "CryptConfigAdd") ? 1 : 0, drive_, name_.c_str(), path_.c_str())
               : kMissing;
  if (Is(command, "CryptMount"))
    return t.mount != nullptr ? t.mount(0, drive_, keyId_.c_str(), name_.c_str(), path_.c_str(), 0, 0)
                              : kMissing;
  if (Is(command, "CryptMountAll")) return t.mountAll != nullptr ? t.mountAll(0) : kMissing;
  // Both unmount commands pass force as 1; the host has no property here to change that.
  if (Is(command, "CryptUnmount")) return t.unmount != nullptr ? t.unmount(drive_, 1) : kMissing;
  if (Is(command, "CryptUnmountAll")) return t.unmountAll != nullptr ? t.unmountAll(1) : kMissing;
  return kMissing;
}

// Only the host's arguments are reset; the loaded driver and its name stay, so commands still work
// afterwards.
void CPlgCrypt::Clear() {
  password_.Clear();
  path_.clear();
  name_.clear();
  keyId_.clear();
  parent_ = 0;
  drive_ = 0;
  size_ = 0;
  // Quick is on after a reset, so a full format needs "Quick" set to "0" again.
  quick_ = true;
}
