/*
 * Turns a downloaded list file into either one redirect address or a set of offered items, and
 * answers the questions that follow from it: how an item's data splits, how much its download may
 * bring, and whether a library or a redirect may be accepted. UpdateListRead gathers names and
 * entries in one pass, joins them afterwards and puts the matches through OfferedItem. An item's
 * data string is the input of UpdateParseItemData, and the size found there is the input of
 * UpdateCabinetLimit. Version decisions rest on VersionFromText and VersionCompare. No state is
 * kept here between calls.
 */
#include "main/dialogs/update_list.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/base/config.h"
#include "common/base/strings.h"
#include "common/base/trace.h"
#include "common/base/version.h"
#include "common/net/http.h"
#include "platform/folders.h"

namespace {

// Sizes the Redirect buffer and bounds a [Download] entry; the strict comparison leaves room for a
// terminator, so 4095 characters pass and 4096 do not.
constexpr size_t kValueSize = 4096;
constexpr const char* kPluginSuffix = " - Plugins";
constexpr const char* kDownloadSection = "Download";
// A cabinet may come out a little larger than the list says.
constexpr uint64_t kCabinetSlack = 4096;

// A name as the configuration reader matches it, without regard to case.
std::string Folded(std::string text) {
  for (char& c : text) c = FoldCase(c);
  return text;
}

// The terminating zero also gives -1, which is how UrlDecodeInPlace notices a text that ends
// inside an escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Without an installed version every version is newer.
bool NewerThanInstalled(const VersionNumber& offered, const char* installed) {
  VersionNumber installedVersion;
  // Installed text that cannot be read counts like a missing version, so the offer wins.
  if (VersionFromText(installed != nullptr ? installed : "", &installedVersion) != VersionParse::kOk)
    return true;
  return VersionCompare(offered, installedVersion) > 0;
}

// "<version>:<description>:<rest>" of a [Download] entry, offered when the
// rest holds a '/' and the version is newer.
bool OfferedItem(const std::string& name, const std::string& entry, const char* installedVersion,
                 UpdateItem* item) {
  size_t first = entry.find(':');
  size_t second = first == std::string::npos ? first : entry.find(':', first + 1);
  if (second == std::string::npos) return false;
  std::string rest = entry.substr(second + 1);
  if (rest.find('/') == std::string::npos) return false;
  const std::string version = entry.substr(0, first);
  VersionNumber offered;
  if (VersionParse read = VersionFromText(version, &offered); read != VersionParse::kOk) {
    Trace("DlgUpdate - Version '%s' of '%s' refused: %s", version.c_str(), name.c_str(),
          VersionParseProblem(read));
    return false;
  }
  if (!NewerThanInstalled(offered, installedVersion)) return false;
  std::string description = entry.substr(first + 1, second - first - 1);
  // Decoding shortens the text but not the string's size, so the next line copies only up to the
  // new terminator: "Card%20tool" keeps size 11 and yields the 9 characters of "Card tool".
  UrlDecodeInPlace(description.data());
  item->description = description.c_str();
  item->data = rest;
  return true;
}

}  // namespace

bool UpdateListRead(const char* path, const char* productName, const char* installedVersion,
                    UpdateList* list) {
  if (list == nullptr) return false;
  *list = UpdateList();
  CConfig config;
  // The list is reset before this test, so a false return leaves it empty and not with the items
  // of an earlier read.
  if (path == nullptr || !platform::PathExists(path) || config.Open(false, path) != kConfigOk) return false;
  const std::string product = productName != nullptr ? productName : "";
  const std::string plugins = product + kPluginSuffix;
  char value[kValueSize];
  if (config.GetStringFrom(true, product.c_str(), "Redirect", value, sizeof value) == kConfigOk &&
      value[0] != '\0') {
    list->redirect = value;
    return true;
  }
  // One pass over the file: the digit-initial keys of both sections in file
  // order, and the items of the first [Download] section by name (the first
  // line of a name counts, as a look-up finds it), so a long list costs no
  // more than reading it.
  std::vector<std::string> productNames, pluginNames;
  std::vector<std::pair<std::string, std::string>> downloadEntries;
  enum class Seen { kBefore, kIn, kAfter } downloadSection = Seen::kBefore;
  // In the product sections name receives an item's name; in [Download] it receives the entry, and
  // key is the item's name.
  std::string section, key, name;
  for (int32_t index = 0; config.EnumEntries(true, &section, &key, &name, &index) == kConfigOk;) {
    const bool inDownload = StringCompareNoCase(section.c_str(), kDownloadSection) == 0;
    // Once another section's entry has been seen, a later [Download] section is no longer
    // collected.
    if (downloadSection == Seen::kIn && !inDownload) downloadSection = Seen::kAfter;
    if (inDownload && downloadSection != Seen::kAfter) {
      downloadSection = Seen::kIn;
      // A line without a value is not stored, so a later line of the same name can take its place.
      if (!name.empty()) downloadEntries.emplace_back(Folded(std::move(key)), std::move(name));
      continue;
    }
    if (key.empty() || key[0] < '0' || key[0] > '9' || name.empty()) continue;
    if (StringCompareNoCase(section.c_str(), product.c_str()) == 0) {
      productNames.push_back(std::move(name));
    } else if (StringCompareNoCase(section.c_str(), plugins.c_str()) == 0) {
      pluginNames.push_back(std::move(name));
    }
  }
  // The index points into the entries, which no longer move.
  std::unordered_map<std::string_view, const std::string*> download;
  download.reserve(downloadEntries.size());
  // try_emplace leaves an existing key alone, which is what makes the first line of a repeated
  // name count.
  for (const auto& [folded, entry] : downloadEntries) download.try_emplace(folded, &entry);
  const char* installed = installedVersion != nullptr ? installedVersion : "";
  // Product items come before plugin items even when the file has the sections the other way
  // round. A name listed twice is offered twice.
  for (const auto* names : {&productNames, &pluginNames}) {
    for (const std::string& item : *names) {
      auto found = download.find(Folded(item));
      UpdateItem offered;
      // A value longer than a look-up's buffer is no item.
      if (found != download.end() && found->second->size() < kValueSize &&
          OfferedItem(item, *found->second, installed, &offered)) {
        list->items.push_back(std::move(offered));
      }
    }
  }
  return true;
}

uint64_t UpdateCabinetLimit(uint64_t listedSize) {
  if (listedSize == 0) return kHttpDownloadLimit;
  // A listed size of 160000 gives a margin of 10000 + 4096 and so a limit of 174096.
  const uint64_t margin = listedSize / 16 + kCabinetSlack;
  // Comparing with UINT64_MAX - margin avoids a sum that wraps round to a tiny limit; the margin
  // itself is too small to overflow.
  return listedSize > UINT64_MAX - margin ? UINT64_MAX : listedSize + margin;
}

bool UpdateVersionIsNewer(const char* offered, const char* installed) {
  VersionNumber offeredVersion;
  return VersionFromText(offered != nullptr ? offered : "", &offeredVersion) == VersionParse::kOk &&
         NewerThanInstalled(offeredVersion, installed);
}

std::string UpdateInstalledVersion() { return VersionTextOfFile(nullptr, false); }

void UrlDecodeInPlace(char* text) {
  if (text == nullptr) return;
  // Decoding in place works because out never passes in: each step writes one byte and reads one
  // or three.
  char* out = text;
  for (const char* in = text; *in != '\0'; ++in) {
    int high = in[0] == '%' ? HexValue(in[1]) : -1;
    // in[2] is read only after in[1] proved to be a digit, so a text ending in "%" or "%4" is not
    // read past its end and keeps those characters.
    int low = high >= 0 ? HexValue(in[2]) : -1;
    if (low >= 0) {
      *out++ = static_cast<char>(high << 4 | low);
      in += 2;
    } else {
      *out++ = *in;
    }
  }
  *out = '\0';
}

bool UpdateParseItemData(const std::string& data, UpdateTarget* target) {
  if (target == nullptr) return false;
  *target = UpdateTarget();
  // The first ':' ends the size; later ones, as in a scheme or a port, stay in the address.
  size_t colon = data.find(':');
  if (colon == std::string::npos) return false;
  std::string address = data.substr(colon + 1);
  size_t slash = address.rfind('/');
  if (slash == std::string::npos) return false;
  std::string name = address.substr(slash + 1);
  // A name that is no file would leave the download folder.
  if (name.empty() || name == "." || name == "..") return false;
  // The number stops at the ':'. Without leading digits it is 0, for which UpdateCabinetLimit
  // falls back to the fixed bound.
  target->size = std::strtoull(data.c_str(), nullptr, 10);
  target->address = std::move(address);
  target->fileName = std::move(name);
  return true;
}

bool UpdateMayStoreRedirect(const char* listAddress, const char* configuredAddress) {
  char listHost[kHttpHostSize], listPath[kHttpPathSize], host[kHttpHostSize], path[kHttpPathSize];
  HttpService listService, service;
  uint16_t listPort = 0, port = 0;
  uint32_t listFlags = 0, flags = 0;
  if (!HttpParseUrl(listAddress, listHost, listPath, &listService, &listPort, &listFlags) ||
      !HttpParseUrl(configuredAddress, host, path, &service, &port, &flags)) {
    return false;
  }
  // Https is the http service with the secure flag set, so both must be tested.
  const bool https = listService == HttpService::kHttp && (listFlags & kHttpFlagSecure) != 0;
  return https && StringCompareNoCase(listHost, host) == 0;
}

UpdateVerdict UpdateJudgeComponent(const char* downloadedVersion, bool installedExists,
                                   const char* installedVersion, bool installedVerifies) {
  if (!installedExists) return UpdateVerdict::kInstall;
  VersionNumber downloaded, installed;
  // A library without a version is never newer; one installed without a
  // version is older than any.
  if (VersionFromText(downloadedVersion != nullptr ? downloadedVersion : "", &downloaded) !=
      VersionParse::kOk)
    return UpdateVerdict::kRefuseOlder;
  if (VersionFromText(installedVersion != nullptr ? installedVersion : "", &installed) != VersionParse::kOk)
    return UpdateVerdict::kInstall;
  const int order = VersionCompare(downloaded, installed);
  if (order > 0) return UpdateVerdict::kInstall;
  if (order < 0) return UpdateVerdict::kRefuseOlder;
  return installedVerifies ? UpdateVerdict::kRefuseSame : UpdateVerdict::kRepair;
}
