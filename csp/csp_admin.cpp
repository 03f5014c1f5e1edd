// Registration and the administration commands of the provider.
#include "csp/csp_admin.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <span>

#include "common/base/brand.h"
#include "common/base/encode.h"
#include "common/base/helper.h"
#include "common/base/registry_helpers.h"
#include "common/base/trace.h"
#include "common/capi/helper_csp.h"
#include "common/capi/provider_library.h"
#include "common/pkcs11/wrapper_pkcs11.h"

namespace {

// Registers the provider and its smart cards in the registry, and removes them again. CspAdmin
// picks one action from the command line; the install and uninstall actions combine the provider
// and card steps. Card entries name their provider, and the provider's key holds its image path.
// Removal follows that chain and judges ownership by the library's file name, so card entries have
// to go while the provider keys still exist.
constexpr size_t kFolderCapacity = 260;
// The last place is for the terminator, so a signature is at most 136 bytes.
constexpr size_t kSignatureCapacity = 273;  // 272 hexadecimal digits
constexpr size_t kProviderNameCapacity = 64;
constexpr size_t kKeyNameCapacity = 128;
// Keeps the number suffix to three characters at most, such as " 99".
constexpr int kPatternNumberMax = 99;
constexpr uint32_t kProvRsaFull = 1;

platform::CRegistry Registry() { return platform::CRegistry(Brand().prefix); }

std::string ProviderKey(const std::string& name) { return std::string(capi::kProviderKeyPath) + "\\" + name; }

std::string ProviderName() {
  char name[kProviderNameCapacity] = {};
  HelperCspGetProviderName(name, sizeof name);
  return name;
}

// Returns -1 for anything but a hexadecimal digit; CspAtrPattern takes that as a position that may
// hold any value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Gives an empty string when the provider or its value is missing, which CspIsSuiteImagePath then
// answers with false.
std::string ImagePathOf(const platform::CRegistry& registry, const std::string& providerName) {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (registry.QueryValue(platform::RegistryRoot::LocalMachine, ProviderKey(providerName), "Image Path",
                          &type, &data) != platform::kRegistryOk) {
    return {};
  }
  std::string text(data.begin(), data.end());
  // Registry strings are stored with their terminator, so the text is cut at the first NUL.
  // Without one, the whole value is kept.
  return text.substr(0, text.find('\0'));
}

}  // namespace

// Turns a pattern into ATR bytes and a mask of the bits that must match, two characters per byte.
// A character that is no hexadecimal digit leaves its half zero in both: "3B6x" gives 3B 60 with
// mask FF F0. A lone last digit fixes the whole byte, so "3B6" gives 3B 60 with mask FF FF. Output
// stops at kCspAtrMax bytes.
void CspAtrPattern(const std::string& pattern, std::vector<uint8_t>* atr, std::vector<uint8_t>* mask) {
  atr->clear();
  mask->clear();
  for (size_t at = 0; at < pattern.size() && atr->size() < kCspAtrMax; at += 2) {
    const int high = HexValue(pattern[at]);
    // A lone last character is the byte's high half.
    const bool lone = at + 1 >= pattern.size();
    const int low = lone ? 0 : HexValue(pattern[at + 1]);
    uint8_t byte = 0, bits = 0;
    if (high >= 0) {
      byte |= static_cast<uint8_t>(high << 4);
      bits |= 0xF0;
    }
    if (lone || low >= 0) {
      byte |= static_cast<uint8_t>(lone ? 0 : low);
      bits |= 0x0F;
    }
    atr->push_back(byte);
    mask->push_back(bits);
  }
}

// Compares only the part after the last slash, ignoring case, so the folder does not matter. A
// path without a slash is never a match.
bool CspIsSuiteImagePath(const char* imagePath) {
  const char* slash = std::strrchr(imagePath, '/');
  if (slash == nullptr) return false;
  return strcasecmp(slash + 1, kCspFileName) == 0 || strcasecmp(slash + 1, kCspMainLibraryFileName) == 0;
}

bool CspRegisterProvider(const uint8_t* signature, size_t count, const char* folder) {
  const platform::CRegistry registry = Registry();
  const std::string key = ProviderKey(ProviderName());
  if (registry.CreateKey(platform::RegistryRoot::LocalMachine, key) != platform::kRegistryOk) return false;
  std::string image = folder != nullptr ? folder : "";
  // The slash is added only where it is missing, and CspIsSuiteImagePath later relies on it to
  // find the file name.
  if (!image.empty() && image.back() != '/') image += '/';
  image += kCspFileName;
  // A registry DWORD is four bytes, lowest first.
  const uint8_t type[4] = {kProvRsaFull, 0, 0, 0};
  // The + 1 stores the terminating NUL as part of the value.
  const auto text =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(image.c_str()), image.size() + 1);
  registry.SetValue(platform::RegistryRoot::LocalMachine, key, "Signature", platform::kRegBinary,
                    std::span<const uint8_t>(signature, count));
  registry.SetValue(platform::RegistryRoot::LocalMachine, key, "Image Path", platform::kRegSz, text);
  registry.SetValue(platform::RegistryRoot::LocalMachine, key, "Type", platform::kRegDword, type);
  return true;
}

int CspInstall(const char* commandLine) {
  char folder[kFolderCapacity] = {};
  char text[kSignatureCapacity] = {};
  HelperGetOption(commandLine, "-path", folder, sizeof folder);
  HelperGetOption(commandLine, "-signature", text, sizeof text);
  std::vector<uint8_t> signature;
  // Digits are taken in pairs and an odd last one is dropped: "A1B2C" gives two bytes. The second
  // test runs only if the first character is not the terminator, so the scan stays inside the
  // buffer.
  for (size_t at = 0; text[at] != '\0' && text[at + 1] != '\0'; at += 2)
    signature.push_back(HexToByte(text + at));
  int result = -1;
  if (!signature.empty() && CspRegisterProvider(signature.data(), signature.size(), folder)) result = 0;
  char none[4];
  // Independent of the registration: the cards are added even if that failed, and result speaks
  // for the provider alone.
  if (HelperGetOption(commandLine, "-addcardsregistry", none, sizeof none)) CspAddCardsRegistry();
  return result;
}

bool CspUnregisterProvider() {
  const platform::CRegistry registry = Registry();
  std::vector<std::string> names;
  if (registry.EnumSubkeys(platform::RegistryRoot::LocalMachine, capi::kProviderKeyPath, &names) !=
      platform::kRegistryOk) {
    return false;
  }
  for (const std::string& name : names) {
    // Goes by image path and not by the current provider name, so registrations under other names
    // are removed too. The names were collected beforehand, so deleting does not disturb the walk.
    if (CspIsSuiteImagePath(ImagePathOf(registry, name).c_str())) {
      registry.DeleteTree(platform::RegistryRoot::LocalMachine, ProviderKey(name));
    }
  }
  return true;
}

int CspUninstall() {
  // Has to run first: it recognises a card through its provider's image path, which the next step
  // deletes.
  CspRemoveCardsRegistry();
  return CspUnregisterProvider() ? 0 : -1;
}

bool CspAddCardsRegistry() {
  const platform::CRegistry registry = Registry();
  if (registry.CreateKey(platform::RegistryRoot::LocalMachine, kCspSmartCardsKeyPath) !=
      platform::kRegistryOk) {
    return false;
  }
  const std::string provider = ProviderName();
  std::string start = BrandGetProductName(nullptr);
  start += " - ";
  CK_ULONG length = 0;
  // The first call asks for the length only, the second fills a buffer of that size.
  if (WrapperListCards(CK_TRUE, nullptr, &length) != CKR_OK || length == 0) {
    Trace("Setup - Failed to get length of list of cards and ATRs");
    return false;
  }
  std::vector<char> list(length + 1, '\0');
  if (WrapperListCards(CK_TRUE, list.data(), &length) != CKR_OK) {
    Trace("Setup - Failed to get list of cards and ATRs");
    return false;
  }
  // The second call may report another length, so the text is cut to it, but never beyond the
  // length first allocated.
  list.resize(std::min<size_t>(length, list.size() - 1));
  const std::string text(list.begin(), list.end());
  bool written = false;
  // "family;pattern;pattern;:family;...:"
  for (size_t family = 0; family < text.size();) {
    size_t end = text.find(':', family);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(family, end - family);
    family = end + 1;
    const size_t semicolon = entry.find(';');
    // Skips anything without a pattern list, including an empty piece between two colons.
    if (semicolon == std::string::npos) continue;
    const std::string familyName = entry.substr(0, semicolon);
    int number = 0;
    for (size_t at = semicolon + 1; at < entry.size();) {
      size_t stop = entry.find(';', at);
      if (stop == std::string::npos) stop = entry.size();
      const std::string pattern = entry.substr(at, stop - at);
      at = stop + 1;
      // Counts before the empty check, so a number reflects the pattern's place in the list even
      // when an empty one is skipped.
      ++number;
      std::vector<uint8_t> atr, mask;
      CspAtrPattern(pattern, &atr, &mask);
      if (atr.empty()) continue;
      std::string name = start + familyName;
      char suffix[8];
      std::snprintf(suffix, sizeof suffix, " %d", std::min(number, kPatternNumberMax));
      // The finished name has at most 127 characters. One that leaves no room for the suffix is
      // cut to that length and goes without a number.
      if (name.size() + std::strlen(suffix) >= kKeyNameCapacity) {
        name.resize(std::min(name.size(), kKeyNameCapacity - 1));
      } else {
        name += suffix;
      }
      const std::string key = std::string(kCspSmartCardsKeyPath) + "\\" + name;
      const auto providerText =
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(provider.c_str()), provider.size() + 1);
      registry.SetValue(platform::RegistryRoot::LocalMachine, key, "Crypto Provider", platform::kRegSz,
                        providerText);
      registry.SetValue(platform::RegistryRoot::LocalMachine, key, "ATR", platform::kRegBinary, atr);
      registry.SetValue(platform::RegistryRoot::LocalMachine, key, "ATRMask", platform::kRegBinary, mask);
      written = true;
    }
  }
  // True as soon as one pattern was processed; a list without usable patterns gives false.
  return written;
}

bool CspRemoveCardsRegistry() {
  const platform::CRegistry registry = Registry();
  std::vector<std::string> cards;
  if (registry.EnumSubkeys(platform::RegistryRoot::LocalMachine, kCspSmartCardsKeyPath, &cards) !=
      platform::kRegistryOk) {
    return false;
  }
  for (const std::string& card : cards) {
    const std::string key = std::string(kCspSmartCardsKeyPath) + "\\" + card;
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // An entry that names no provider cannot be tied to this suite and is left alone.
    if (registry.QueryValue(platform::RegistryRoot::LocalMachine, key, "Crypto Provider", &type, &data) !=
        platform::kRegistryOk) {
      continue;
    }
    std::string provider(data.begin(), data.end());
    provider = provider.substr(0, provider.find('\0'));
    // If the provider's own key is already gone, the path is empty and the card entry stays.
    if (CspIsSuiteImagePath(ImagePathOf(registry, provider).c_str())) {
      registry.DeleteTree(platform::RegistryRoot::LocalMachine, key);
    }
  }
  return true;
}

// The first option found in this order wins, so "-install" together with "-addcardsregistry" goes
// to CspInstall, which looks for the second one itself. Install and uninstall answer 0 for success
// and -1 for failure, while the two card commands answer 1 for success and 0 for failure. A null
// line or one without a known option gives 0.
int CspAdmin(const char* commandLine) {
  const char* line = commandLine != nullptr ? commandLine : "";
  char value[4] = {};
  if (HelperGetOption(line, "-install", value, sizeof value)) return CspInstall(line);
  if (HelperGetOption(line, "-uninstall", value, sizeof value)) return CspUninstall();
  if (HelperGetOption(line, "-addcardsregistry", value, sizeof value)) return CspAddCardsRegistry() ? 1 : 0;
  if (HelperGetOption(line, "-removecardsregistry", value, sizeof value))
    return CspRemoveCardsRegistry() ? 1 : 0;
  return 0;
}
