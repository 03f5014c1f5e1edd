// The card factory: the driver for the card in a reader, by the [ATR]
// entries of the configuration, then by the drivers' ATR patterns; what it
// found is recorded under [Atr]. And the card list of C_ListCards.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/base/config.h"
#include "common/base/critical.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "p11/card/card.h"
#include "p11/card/card_drivers.h"
#include "p11/card/drivers/card_library.h"
#include "p11/card/reader.h"

namespace {

constexpr size_t kAtrMax = 64;
constexpr size_t kAtrTextMax = 128;
constexpr size_t kPatternListMax = 1024;
constexpr const char* kAtrSection = "ATR";

// Identifications in different readers run one at a time: the pattern
// tables and the [Atr] record are module-wide. Like the library list below,
// never destroyed: the polling thread may identify a card until the
// module's exit handler, registered before they are made, stops it.
CCritical& IdentificationLock() {
  static CCritical* const lock = new CCritical(CCritical::kLazy);
  return *lock;
}

struct TestDriver {
  std::string atrList;
  CardCreateFunction create = nullptr;
  std::span<const CardConfigName> names;
};

TestDriver& TheTestDriver() {
  static TestDriver driver;
  return driver;
}

// The card libraries the configuration names, in matching order (key "1"
// first), each with the ATR patterns it reported. Rebuilt by every
// identification, under the identification lock.
struct CardLibraryEntry {
  std::string path;
  std::string atrList;
};
constexpr int kCardLibraryKeys = 16;

std::vector<CardLibraryEntry>& TheCardLibraries() {
  static auto* const libraries = new std::vector<CardLibraryEntry>;
  return *libraries;
}

// Library paths come from the machine file only: a user's own file must
// not choose code for every program that loads the module.
void LoadLibraries() {
  std::vector<CardLibraryEntry>& libraries = TheCardLibraries();
  libraries.clear();
  CConfig config;
  if (config.OpenOne(false, ConfigFile::Machine) != kConfigOk) {
    Trace("Card - Failed to open configuration file");
    return;
  }
  std::vector<std::string> paths;
  for (int key = 1; key <= kCardLibraryKeys; ++key) {
    char path[kCardLibraryPathMax + 1] = {};
    if (config.GetString("Card Libraries", std::to_string(key).c_str(), path, sizeof path) == kConfigOk &&
        path[0])
      paths.emplace_back(path);
  }
  config.Close();
  for (const std::string& path : paths) {
    char list[kCardLibraryAtrListMax + 1];
    size_t length = kCardLibraryAtrListMax;
    if (CCardLibrary::GetAtrList(path.c_str(), list, &length) != CKR_OK) continue;
    libraries.push_back({path, std::string(list, length)});
  }
}

std::string AtrText(const uint8_t* atr, size_t length) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += kHex[atr[i] >> 4];
    text += kHex[atr[i] & 0x0F];
  }
  return text;
}

bool BeginsWithNoCase(const std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return text.size() >= n && StringCompareNoCaseN(text.c_str(), prefix, n) == 0;
}

std::unique_ptr<CCard> Build(CardCreateFunction create, CReader* reader, const uint8_t* atr, size_t length) {
  if (create == nullptr) return nullptr;
  try {
    return create(reader, atr, length);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The [ATR] entries, user file first, then machine file; the last entry
// that matches and names a driver wins.
std::unique_ptr<CCard> FromConfiguration(CReader* reader, const uint8_t* atr, size_t length,
                                         const std::string& text) {
  CConfig config;
  if (config.Open(false) != kConfigOk) return nullptr;
  std::unique_ptr<CCard> driver;
  for (bool userFile : {true, false}) {
    std::string section;
    std::string key;
    std::string value;
    int32_t index = 0;
    while (config.EnumEntries(userFile, &section, &key, &value, &index) == kConfigOk) {
      if (StringCompareNoCase(section.c_str(), kAtrSection) != 0 || key.empty()) continue;
      if (value.size() > kAtrTextMax) value.resize(kAtrTextMax);
      if (!CCard::MatchAtr(value.c_str(), text.c_str(), text.size())) continue;
      const std::span<const CardConfigName> names =
          TheTestDriver().names.empty() ? CardConfigNames() : TheTestDriver().names;
      for (const CardConfigName& name : names) {
        if (!BeginsWithNoCase(key, name.prefix)) continue;
        std::unique_ptr<CCard> built = Build(name.create, reader, atr, length);
        if (built != nullptr && built->Initialize(atr, length) != CKR_OK) {
          Trace("Card - Initialize card failed (from config)");
          built.reset();
        }
        if (built != nullptr) driver = std::move(built);
        break;
      }
    }
  }
  config.Close();
  return driver;
}

// Whether a piece of the list matches the ATR text over the piece's length.
bool ListMatches(const char* list, const std::string& text) {
  std::string work(list, std::min(std::strlen(list), kPatternListMax));
  if (work.empty() || work.back() != ';') work += ';';
  size_t start = 0;
  for (size_t end = work.find(';'); end != std::string::npos; start = end + 1, end = work.find(';', start)) {
    const std::string piece = work.substr(start, end - start);
    if (piece.size() <= 4) continue;
    if (CCard::MatchAtr(piece.c_str(), text.c_str(), piece.size())) return true;
  }
  return false;
}

// A card library that recognises the card appends ":" and its path to the
// ATR text, when that fits the record.
std::unique_ptr<CCard> FromPatterns(CReader* reader, const uint8_t* atr, size_t length, std::string& text) {
  for (const CardLibraryEntry& library : TheCardLibraries()) {
    if (!ListMatches(library.atrList.c_str(), text)) continue;
    std::unique_ptr<CCard> driver = CCardLibrary::Create(reader, library.path.c_str(), atr, length);
    if (driver == nullptr) continue;
    if (text.size() + 1 + library.path.size() <= kAtrTextMax) text += ":" + library.path;
    return driver;
  }
  const TestDriver& test = TheTestDriver();
  if (test.create != nullptr && ListMatches(test.atrList.c_str(), text)) {
    std::unique_ptr<CCard> driver = Build(test.create, reader, atr, length);
    if (driver != nullptr) return driver;
  }
  for (CardFamilyId id : CardFamilyMatchOrder()) {
    const CardFamily& family = CardFamilyOf(id);
    if (family.create == nullptr) continue;
    char list[kPatternListMax + 2];
    size_t size = kPatternListMax - 1;
    if (CardGetAtrList(id, list, &size) != CKR_OK) continue;
    if (!ListMatches(list, text)) continue;
    std::unique_ptr<CCard> driver = Build(family.create, reader, atr, length);
    if (driver != nullptr) return driver;
  }
  return nullptr;
}

std::string LastCardText(const CCard* driver) {
  if (driver == nullptr) return std::string();
  CK_UTF8CHAR field[kAtrTextMax];
  driver->GetModel(field, sizeof field);
  size_t n = sizeof field;
  while (n > 0 && field[n - 1] == ' ') --n;
  char version[48];
  std::snprintf(version, sizeof version, " %d.%d.%d", driver->versionMajor(), driver->versionMinor() / 10,
                driver->versionMinor() % 10);
  return std::string(reinterpret_cast<const char*>(field), n) + version;
}

void Record(const CCard* driver, const std::string& text) {
  CConfig config;
  if (config.OpenOne(true, ConfigFile::User) != kConfigOk) return;
  const std::string last = LastCardText(driver);
  config.SetString("Atr", "LastCard", last.c_str());
  config.SetString("Atr", driver != nullptr ? "LastAtr" : "LastUnknownAtr", text.c_str());
  config.Close();
  Trace("Card - Last: '%s'", last.c_str());
}

}  // namespace

void CardFactorySetTestDriver(const char* atrList, CardCreateFunction create) {
  CCriticalGuard guard(IdentificationLock());
  TestDriver& driver = TheTestDriver();
  driver.atrList = atrList != nullptr ? atrList : "";
  driver.create = create;
}

void CardFactorySetTestConfigNames(std::span<const CardConfigName> names) {
  CCriticalGuard guard(IdentificationLock());
  TheTestDriver().names = names;
}

std::unique_ptr<CCard> CCard::Identify(CReader* reader) {
  if (reader == nullptr) return nullptr;
  uint8_t atr[kAtrMax] = {};
  size_t length = sizeof atr;
  if (reader->ConnectAndOpenCard(atr, &length) != CKR_OK) {
    Trace("Card - Failed to open card");
    return nullptr;
  }
  length = std::min(length, sizeof atr);
  std::string text = AtrText(atr, length);
  Trace("Card - ATR: %s (%d)", text.c_str(), static_cast<int>(length));

  CCriticalGuard guard(IdentificationLock());
  LoadLibraries();
  std::unique_ptr<CCard> driver = FromConfiguration(reader, atr, length, text);
  if (driver == nullptr) driver = FromPatterns(reader, atr, length, text);
  Record(driver.get(), text);
  if (driver == nullptr) driver.reset(new (std::nothrow) CCard(reader));
  return driver;
}

CK_RV CCard::ListCards(char* buffer, CK_ULONG* length, bool flag) {
  if (length == nullptr) return CKR_ARGUMENTS_BAD;
  const size_t capacity = buffer != nullptr ? *length : 0;
  size_t used = 0;
  *length = 0;
  if (buffer != nullptr) {
    if (capacity == 0) return CKR_BUFFER_TOO_SMALL;
    buffer[0] = '\0';
  }
  // Each piece keeps room for the NUL.
  auto add = [&](const char* piece) {
    const size_t n = std::strlen(piece);
    if (used + n + 1 > capacity) return false;
    std::memcpy(buffer + used, piece, n + 1);
    used += n;
    *length = used;
    return true;
  };
  for (const CardFamily& family : CardFamilies()) {
    if (buffer == nullptr) {
      size_t size = 0;
      CardGetAtrList(family.id, nullptr, &size);
      *length += (flag ? std::strlen(family.name) + 1 : 0) + size + 1;
      continue;
    }
    if (flag && (!add(family.name) || !add(";"))) return CKR_BUFFER_TOO_SMALL;
    size_t room = capacity - used;
    if (CardGetAtrList(family.id, buffer + used, &room) != CKR_OK) return CKR_BUFFER_TOO_SMALL;
    used += room - 1;
    *length = used;
    if (!add(flag ? ":" : ";")) return CKR_BUFFER_TOO_SMALL;
  }
  return CKR_OK;
}
