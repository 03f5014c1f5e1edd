// The update list: a small file in the configuration syntax that names the
// components newer than the installed main library, where to fetch each
// one, and possibly a new address for the list itself; and the rules that
// decide what is offered and what may be installed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One offered component: its description (decoded) and the rest of its
// [Download] entry, "<expected size>:<address>".
struct UpdateItem {
  std::string description;
  std::string data;
};

struct UpdateList {
  // When not empty, nothing else of the list counts.
  std::string redirect;
  std::vector<UpdateItem> items;
};

// Reads the list file alone. The product's section and then its
// " - Plugins" section are walked in file order; every key whose first
// character is a digit names an item of [Download], "<version>:<description>:
// <size>:<address>", offered when it has both separators, its address holds
// a '/' and its version is newer than the installed one (an item whose
// version cannot be read is traced and skipped). False when the file
// cannot be read as a configuration file.
bool UpdateListRead(const char* path, const char* productName, const char* installedVersion,
                    UpdateList* list);

// True when the offered version is newer: both read as four numbers
// (dotted, "2.3.1.100", or eight digits, "02030105"; VersionFromText) and
// compared field by field. An offered text that is no version is never
// newer (the list's reader traces why it was refused); without an
// installed version any version is.
bool UpdateVersionIsNewer(const char* offered, const char* installed);
// The installed version: the main library's own file version, as
// VersionToText writes it (eight digits while every field is below 100).
std::string UpdateInstalledVersion();

// Every '%' followed by two hexadecimal digits becomes the byte they give;
// any other '%' stays, and '+' is left alone.
void UrlDecodeInPlace(char* text);

// What an item's data gives: the expected size (its leading number), the
// address (all after the first ':') and the downloaded file's name (all
// after the address's last '/'). False when there is no ':' or no '/', or
// the name is empty, "." or "..".
struct UpdateTarget {
  uint64_t size = 0;
  std::string address;
  std::string fileName;
};
bool UpdateParseItemData(const std::string& data, UpdateTarget* target);

// The most a cabinet's download may bring: the size the list gives with a
// small margin, or the transfer's fixed bound when the list gives none.
uint64_t UpdateCabinetLimit(uint64_t listedSize);

// Whether a redirect in the list fetched from listAddress may be written as
// the configured update address: only when that list came over https from
// the configured address's host (the one its
// certificate names). Otherwise it is followed for
// this run only.
bool UpdateMayStoreRedirect(const char* listAddress, const char* configuredAddress);

// What may be installed in place of a library of the install folder, after
// its signature verified, by the versions of the two files (as
// VersionTextOfFile gives them, compared as numbers): a newer version; the
// same version only to repair an installed file that fails its own
// signature check; never an older one.
enum class UpdateVerdict { kInstall, kRepair, kRefuseOlder, kRefuseSame };
// installedExists false: nothing to replace, always kInstall.
UpdateVerdict UpdateJudgeComponent(const char* downloadedVersion, bool installedExists,
                                   const char* installedVersion, bool installedVerifies);
